// Exports and snapshot saves onto a band's network share: a folder mounted with sshfs over the
// loopback from an SSH server of the test's own (tests/support/sshfs.h), driven through
// quarnel-invoke. Skips with one line where the machine cannot mount such a share.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/json/writer.h"
#include "support/harness_client.h"
#include "support/readback.h"
#include "support/session_gen.h"
#include "support/sshfs.h"
#include "support/test_helpers.h"

namespace quarnel {
namespace {

namespace fs = std::filesystem;
namespace rb = testing::readback;
using fixture::SessionBuilder;
using fixture::ShareOptions;
using fixture::SshfsShare;
using fixture::TempDir;
using fixture::WavFormat;
using testing::HarnessClient;

// ---- exports onto a share whose files show the NAS account's owner ------------------------

// The sshfs options a band may mount with: none beyond the defaults, a rename that works
// around servers without an atomic replacing rename, and writes that wait for the server.
class ShareExport : public ::testing::TestWithParam<std::vector<std::string>> {
 protected:
  // Writes a 4-channel session on the local disk and exports two tracks (a mono one and a
  // pair across two files) into a new folder on the share; answers the export's answer.
  void export_onto_share() {
    share_ = std::make_unique<SshfsShare>(
        ShareOptions{.other_owner = true, .mount_options = GetParam()});
    if (!share_->ready()) GTEST_SKIP() << share_->why_not();
    out_ = share_->mount_point() / "Takes";
    fs::create_directory(out_);
    session_ = SessionBuilder(tmp_ / "rec")
                   .format(WavFormat::pcm(4, 48000, 24))
                   .sd1_files({3000, 2500})
                   .write();
    HarnessClient h(testing::quiet_harness_env(tmp_.path()));
    load(h, session_);
    configure(h, {{0, "Mono"},
                  {1, "Pair", "StereoLeft"},
                  {2, "R", "StereoRight"},
                  {3, "Off", "Mono", false}});
    answer_ = h.call("export_tracks",
                     "{\"outputDir\":" + json::quoted(out_.string()) + ",\"onProgress\":{}}");
  }

  TempDir tmp_;
  std::unique_ptr<SshfsShare> share_;
  fs::path out_;
  fixture::BuiltSession session_;
  testing::HarnessAnswer answer_;
};

TEST_P(ShareExport, FilesHoldTheSourceSamples) {
  export_onto_share();
  if (IsSkipped()) return;
  ASSERT_TRUE(answer_.ok) << answer_.error_text();
  EXPECT_EQ(answer_.ok->dump(), R"({"files":["Mono.wav","Pair.wav"],"total_files":2})");
  // The case this share stands for: what the program makes there is not owned by its user.
  struct stat made {};
  ASSERT_EQ(::stat((out_ / "Mono.wav").c_str(), &made), 0);
  EXPECT_NE(made.st_uid, ::geteuid());
  EXPECT_EQ(made.st_uid, share_->owner());
  const struct {
    const char* file;
    std::vector<std::uint32_t> channels;
  } outputs[] = {{"Mono.wav", {0}}, {"Pair.wav", {1, 2}}};
  for (const auto& o : outputs) {
    SCOPED_TRACE(o.file);
    const auto want = rb::expected_samples(session_, o.channels, 0, 5500, "int24");
    EXPECT_EQ(rb::decode_ffmpeg(out_ / o.file), want) << "ffmpeg";
    EXPECT_EQ(rb::decode_sndfile(out_ / o.file, tmp_.path(), false), want) << "libsndfile";
  }
}

// Whatever the share shows as the files' owner, the export removes its temporary files and
// its folder of name probes once it is done.
TEST_P(ShareExport, LeavesNothingButTheExportedFiles) {
  export_onto_share();
  if (IsSkipped()) return;
  ASSERT_TRUE(answer_.ok) << answer_.error_text();
  const std::vector<std::string> exported = {"Mono.wav", "Pair.wav"};
  EXPECT_EQ(fixture::folder_entries(out_), exported) << "through the mount";
  EXPECT_EQ(fixture::folder_entries(share_->served() / "Takes"), exported) << "on the server";
}

INSTANTIATE_TEST_SUITE_P(MountOptions, ShareExport,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"workaround=rename"},
                                           std::vector<std::string>{"sshfs_sync"}),
                         [](const auto& info) {
                           return info.param.empty()              ? std::string("Defaults")
                                  : info.param[0] == "sshfs_sync" ? std::string("SshfsSync")
                                                                  : std::string("WorkaroundRename");
                         });

// ---- two computers on one share ------------------------------------------------------------

std::string snapshot_args(const fs::path& folder, const std::string& name, int start) {
  return "{\"sessionFolder\":" + json::quoted(folder.string()) + R"(,"snapshot":{"name":")" + name +
         R"(","created_at":"2024-05-01T12:00:00.000Z","start_frame":)" + std::to_string(start) +
         R"(,"end_frame":480000,"ref_channel":3,"tracks":[{"index":0,"name":"Kick",)"
         R"("mode":"Mono","enabled":true}]},"overwrite":false})";
}

// Two mounts of one folder stand for two computers saving snapshots of one session at once:
// every save answered ok is in the store afterwards (a save that cannot be kept answers an
// error).
TEST(ShareSnapshots, SavesFromTwoComputersAtOnceAreAllKept) {
  SshfsShare share({.mounts = 2});
  if (!share.ready()) GTEST_SKIP() << share.why_not();
  constexpr int kComputers = 2;
  constexpr int kSaves = 15;
  std::vector<std::unique_ptr<HarnessClient>> computers;
  std::vector<std::vector<int>> ids(kComputers);
  for (int c = 0; c < kComputers; ++c) computers.push_back(std::make_unique<HarnessClient>());
  // Every request is sent before any answer is read, so the two run side by side.
  for (int k = 0; k < kSaves; ++k) {
    for (int c = 0; c < kComputers; ++c) {
      const std::string name = "c" + std::to_string(c) + "-" + std::to_string(k);
      ids[c].push_back(
          computers[c]->send("save_snapshot", snapshot_args(share.mount_point(c), name, k)));
    }
  }
  std::set<std::string> saved, errors;
  for (int c = 0; c < kComputers; ++c) {
    for (int k = 0; k < kSaves; ++k) {
      const auto answer = computers[c]->wait(ids[c][k]);
      if (answer.ok) {
        saved.insert("c" + std::to_string(c) + "-" + std::to_string(k));
      } else {
        errors.insert(answer.error_text());
      }
    }
  }
  // The store as the server holds it, past both mounts' caches.
  HarnessClient reader;
  const auto listed = reader.call(
      "list_snapshots", "{\"sessionFolder\":" + json::quoted(share.served().string()) + "}");
  ASSERT_TRUE(listed.ok) << listed.error_text();
  std::set<std::string> stored;
  for (const auto& s : listed.ok->as_array()) stored.insert(s.find("name")->as_string());
  std::vector<std::string> lost;
  for (const auto& name : saved) {
    if (!stored.contains(name)) lost.push_back(name);
  }
  std::string refusals;
  for (const auto& e : errors) refusals += "\n  " + e;
  EXPECT_EQ(lost, std::vector<std::string>{})
      << saved.size() << " saves answered ok, " << stored.size()
      << " in the store; refusals:" << refusals;
}

}  // namespace
}  // namespace quarnel
