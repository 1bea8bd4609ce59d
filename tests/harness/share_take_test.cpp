// What another computer does to a share while this one works there: a take it replaces during
// an export is kept (the export is refused naming it), and a snapshot store it replaced after
// this computer looked at it is read whole. Driven through quarnel-invoke on a folder mounted
// twice with sshfs over the loopback (tests/support/sshfs.h), one mount per computer; skips
// with one line where the machine cannot mount such a share.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json/writer.h"
#include "core/wav/writer.h"
#include "support/harness_client.h"
#include "support/session_gen.h"
#include "support/sshfs.h"
#include "support/test_helpers.h"

namespace quarnel {
namespace {

namespace fs = std::filesystem;
using fixture::SessionBuilder;
using fixture::ShareOptions;
using fixture::SshfsShare;
using fixture::TempDir;
using fixture::WavFormat;
using testing::HarnessClient;

// The export's temporary files in `folder` (on the server's own disk): regular files only, not
// its folder of name probes.
std::size_t export_temporaries(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().filename().native().starts_with(wav::kExportTempPrefix) &&
        entry.is_regular_file(ec)) {
      ++n;
    }
  }
  return n;
}

// ---- a take replaced from another computer during an export ----------------------------

// Through mount a, an export replaces 8 takes; while it writes their audio, another computer
// (mount b) renames a newer T01.wav over the old one. The export is refused naming T01.wav,
// as on a local disk, and the newer take is kept.
TEST(ShareTakes, ATakeReplacedThroughAnotherMountDuringAnExportIsKept) {
  SshfsShare share({.mounts = 2});
  if (!share.ready()) GTEST_SKIP() << share.why_not();
  TempDir tmp;
  const fs::path a = share.mount_point(0) / "Takes";
  const fs::path b = share.mount_point(1) / "Takes";
  fs::create_directory(a);
  constexpr int kTakes = 8;
  auto take = [](int k) { return "T0" + std::to_string(k + 1) + ".wav"; };
  for (int k = 0; k < kTakes; ++k) fixture::write_text(a / take(k), "yesterday's take");
  // Both computers have looked at the takes.
  for (int k = 0; k < kTakes; ++k) {
    struct stat st;
    ASSERT_EQ(::stat((b / take(k)).c_str(), &st), 0);
  }
  // Long enough that the audio takes a while to write onto the share.
  const auto session = SessionBuilder(tmp / "rec")
                           .format(WavFormat::pcm(kTakes, 48000, 24))
                           .sd1_files({3'000'000})
                           .write();
  HarnessClient h(testing::quiet_harness_env(tmp.path()));
  load(h, session);
  std::vector<testing::Track> tracks;
  for (int k = 0; k < kTakes; ++k) {
    tracks.push_back({static_cast<std::uint64_t>(k), "T0" + std::to_string(k + 1)});
  }
  configure(h, tracks);
  const int id =
      h.send("export_tracks", "{\"outputDir\":" + json::quoted(a.string()) + ",\"onProgress\":{}}");
  // Once every new file is being written (the takes to replace were looked at by then), the
  // other computer replaces T01.wav.
  const fs::path served = share.served() / "Takes";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (export_temporaries(served) < kTakes && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(export_temporaries(served), static_cast<std::size_t>(kTakes));
  const std::string newer = "the take recorded on the other computer during the export";
  fixture::write_text(b / "T01.part", newer);
  fs::rename(b / "T01.part", b / take(0));
  const bool still_writing = export_temporaries(served) == kTakes;
  const auto answer = h.wait(id);
  ASSERT_TRUE(still_writing) << "the export had renamed its files before T01.wav was replaced: "
                                "the session is too short for this machine";
  EXPECT_NE(answer.error_text().find("Failed to replace output file " + (a / take(0)).string() +
                                     ": " + (a / take(0)).string() +
                                     " was replaced by another program while the new file was "
                                     "written"),
            std::string::npos)
      << (answer.ok ? "the export answered ok" : answer.error_text());
  EXPECT_EQ(fixture::read_text(served / take(0)), newer);
  EXPECT_EQ(fixture::read_text(b / take(0)), newer);
  // Nothing of the export is left behind.
  EXPECT_EQ(export_temporaries(served), 0u);
}

// ---- a store that another computer made longer -----------------------------------------

// Computer b looks at the session's snapshots; computer a then saves two more (its store
// replaces the one b saw by a longer one); b's next save reads the store whole and keeps
// every snapshot, where a length b remembered would cut it and call it invalid.
TEST(ShareTakes, AStoreGrownByAnotherMountIsReadWhole) {
  SshfsShare share({.mounts = 2});
  if (!share.ready()) GTEST_SKIP() << share.why_not();
  const fs::path a = share.mount_point(0);
  const fs::path b = share.mount_point(1);
  HarnessClient on_a;
  HarnessClient on_b;
  ASSERT_TRUE(on_a.call("save_snapshot", testing::save_snapshot_args(a, "first")).ok);
  // A look through b: b now remembers the store as it is.
  const auto listed =
      on_b.call("list_snapshots", "{\"sessionFolder\":" + json::quoted(b.string()) + "}");
  ASSERT_TRUE(listed.ok) << listed.error_text();
  ASSERT_EQ(listed.ok->as_array().size(), 1u);
  const std::string store = (b / ".quarnel-snapshots.json").string();
  {
    struct stat st;
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
  }
  ASSERT_TRUE(on_a.call("save_snapshot", testing::save_snapshot_args(a, "second")).ok);
  ASSERT_TRUE(on_a.call("save_snapshot", testing::save_snapshot_args(a, "third")).ok);
  const auto saved = on_b.call("save_snapshot", testing::save_snapshot_args(b, "from b"));
  EXPECT_TRUE(saved.ok) << saved.error_text();
  EXPECT_EQ(testing::listed_snapshots(share.served()),
            (std::set<std::string>{"first", "second", "third", "from b"}));
}

}  // namespace
}  // namespace quarnel
