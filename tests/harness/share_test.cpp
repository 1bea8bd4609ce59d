// Exports and snapshot saves onto a band's network share: a folder mounted with sshfs over the
// loopback from an SSH server of the test's own (tests/support/sshfs.h), driven through
// quarnel-invoke, some standing for other computers, whose clocks may be off (libfaketime).
// Skips with one line where the machine cannot mount such a share or has no libfaketime.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/file/file.h"
#include "core/json/writer.h"
#include "support/harness_client.h"
#include "support/process.h"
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
using Environment = std::map<std::string, std::string>;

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

// What became of snapshot saves sent from several computers at once: the names answered ok,
// the refusals' texts, and the names in the store as the server holds it.
struct SavesAtOnce {
  std::set<std::string> saved;
  std::set<std::string> refusals;
  std::set<std::string> stored;

  std::vector<std::string> lost() const {
    std::vector<std::string> out;
    for (const auto& name : saved) {
      if (!stored.contains(name)) out.push_back(name);
    }
    return out;
  }
  std::string told() const {
    std::string out = std::to_string(saved.size()) + " saves answered ok, " +
                      std::to_string(stored.size()) + " in the store; refusals:";
    for (const auto& e : refusals) out += "\n  " + e;
    return out;
  }
};

// Computer c, a harness started with `computers[c]` as its extra environment, saves `saves`
// snapshots ("c<c>-<k>") of the session in mount c of `share`. Every request is sent before
// any answer is read, so the computers save side by side.
SavesAtOnce save_at_once(const SshfsShare& share, const std::vector<Environment>& computers,
                         int saves) {
  std::vector<std::unique_ptr<HarnessClient>> harnesses;
  std::vector<std::vector<int>> ids(computers.size());
  for (const auto& env : computers) harnesses.push_back(std::make_unique<HarnessClient>(env));
  auto name = [](std::size_t c, int k) {
    return "c" + std::to_string(c) + "-" + std::to_string(k);
  };
  for (int k = 0; k < saves; ++k) {
    for (std::size_t c = 0; c < computers.size(); ++c) {
      ids[c].push_back(harnesses[c]->send(
          "save_snapshot", testing::save_snapshot_args(share.mount_point(c), name(c, k), k)));
    }
  }
  SavesAtOnce out;
  for (std::size_t c = 0; c < computers.size(); ++c) {
    for (int k = 0; k < saves; ++k) {
      const auto answer = harnesses[c]->wait(ids[c][k]);
      if (answer.ok) {
        out.saved.insert(name(c, k));
      } else {
        out.refusals.insert(answer.error_text());
      }
    }
  }
  // The store as the server holds it, past the mounts' caches.
  out.stored = testing::listed_snapshots(share.served());
  return out;
}

// Two mounts of one folder stand for two computers saving snapshots of one session at once:
// every save answered ok is in the store afterwards (a save that cannot be kept answers an
// error).
TEST(ShareSnapshots, SavesFromTwoComputersAtOnceAreAllKept) {
  SshfsShare share({.mounts = 2});
  if (!share.ready()) GTEST_SKIP() << share.why_not();
  const SavesAtOnce saves = save_at_once(share, {Environment{}, Environment{}}, 15);
  EXPECT_EQ(saves.lost(), std::vector<std::string>{}) << saves.told();
}

// Three computers save snapshots of one session at once through a link of 30 ms round trip:
// one whose clock agrees with the share's, one whose clock is five minutes behind and one five
// minutes ahead. A turn is judged by the share's clock alone, so none takes another's live turn
// for a stopped one (which would let two rewrite the store at once and lose a save), and each
// waits as long as turns take to change hands there: every save is answered ok and kept.
TEST(ShareSnapshots, SavesFromComputersWhoseClocksAreOffAllSucceedThroughASlowLinkAndAreKept) {
  const auto behind = fixture::clock_off_env(std::chrono::minutes(-5));
  if (!behind) GTEST_SKIP() << behind.error();
  const auto ahead = fixture::clock_off_env(std::chrono::minutes(5));
  if (!ahead) GTEST_SKIP() << ahead.error();
  SshfsShare share({.delay_ms = 15, .mounts = 3});
  if (!share.ready()) GTEST_SKIP() << share.why_not();
  std::vector<Environment> computers = {{}, *behind, *ahead};
  computers[0]["QUARNEL_INVOKE_COMPUTER"] = "5e7c10c4 stage-desktop";
  computers[1]["QUARNEL_INVOKE_COMPUTER"] = "0be41d00 behind-laptop";
  computers[2]["QUARNEL_INVOKE_COMPUTER"] = "0a4ead00 ahead-laptop";
  constexpr int kSaves = 8;
  const SavesAtOnce saves = save_at_once(share, computers, kSaves);
  EXPECT_EQ(saves.saved.size(), 3u * kSaves) << saves.told();
  EXPECT_EQ(saves.lost(), std::vector<std::string>{}) << saves.told();
}

// A turn changing hands on a share takes many round trips, so a waiter there keeps a patience
// that grows with them, well past the 3 s of a local disk: another computer holding the folder
// for 4.5 s through a link of 50 ms round trip is waited for, and the save goes ahead.
TEST(ShareSnapshots, AWaiterKeepsAPatienceFitForTheSharesRoundTrip) {
  SshfsShare share({.delay_ms = 25, .mounts = 2});
  if (!share.ready()) GTEST_SKIP() << share.why_not();
  const auto folder = file::Folder::open(share.mount_point(0));
  ASSERT_TRUE(folder.has_value()) << folder.error().display();
  auto held = file::FolderLock::acquire(*folder);
  ASSERT_TRUE(held.has_value()) << held.error().display();
  HarnessClient other(Environment{{"QUARNEL_INVOKE_COMPUTER", "0be41d00 other-laptop"}});
  const int id =
      other.send("save_snapshot", testing::save_snapshot_args(share.mount_point(1), "waited", 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  { const file::FolderLock released = std::move(*held); }
  const auto answer = other.wait(id);
  EXPECT_TRUE(answer.ok) << answer.error_text();
}

// Something that is no turn file under the turn file's name on the share (a folder, a link that
// anyone using the share could have made there) never goes by itself: a save is refused at once,
// naming it and whose it is, rather than waiting and saying only that the folder is locked.
TEST(ShareSnapshots, WhatIsNoTurnFileUnderItsNameIsNamed) {
  SshfsShare share({.other_owner = true});
  if (!share.ready()) GTEST_SKIP() << share.why_not();
  const fs::path turn = share.mount_point() / file::kTurnFileName;
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a folder", [&] { fs::create_directory(turn); }},
      {"a symbolic link", [&] { fs::create_symlink("set-list.txt", turn); }},
  };
  HarnessClient h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    struct stat st {};
    ASSERT_EQ(::lstat(turn.c_str(), &st), 0);
    const std::string owner = st.st_uid == 0 ? "root" : SshfsShare::kNasUser;
    const auto answer =
        h.call("save_snapshot", testing::save_snapshot_args(share.mount_point(), "refused", 0));
    EXPECT_EQ(answer.error_text(), "IO error: Folder \"" + share.mount_point().string() +
                                       "\" cannot take turns between programs: " + turn.string() +
                                       " is " + c.what + " of user \"" + owner +
                                       "\", not a turn file of Quarnel's; this user may remove it");
    fs::remove(turn);
  }
  EXPECT_EQ(fixture::folder_entries(share.served()), std::vector<std::string>{});
}

// ---- a computer that stopped while holding a folder's turn ----------------------------------

// Another computer's turn file, written moments ago, stands in the output folder (its holder
// stopped there, or is renaming its own files). An export onto a share needs that turn for its
// renames, whether they replace a take or make new names: it names the holder before any audio
// is written, rather than after writing it all, and leaves the folder as it was.
class ShareTurns : public ::testing::TestWithParam<bool> {};

TEST_P(ShareTurns, AnExportNamesAnotherComputersTurnBeforeWritingAudio) {
  const bool replaces_a_take = GetParam();
  SshfsShare share({.other_owner = true});
  if (!share.ready()) GTEST_SKIP() << share.why_not();
  TempDir tmp;
  const fs::path out = share.mount_point() / "Takes";
  fs::create_directory(out);
  const std::string take = "the take exported yesterday";
  if (replaces_a_take) fixture::write_text(out / "Mono.wav", take);
  // Through the mount, so the file's time is the share's.
  fixture::write_text(out / file::kTurnFileName,
                      "0badc0de 4242 " + std::to_string(std::time(nullptr)) + " stopped-laptop\n");
  struct stat turn {};
  ASSERT_EQ(::stat((out / file::kTurnFileName).c_str(), &turn), 0);
  const std::time_t since = turn.st_mtim.tv_sec;
  std::tm tm{};
  ASSERT_NE(::localtime_r(&since, &tm), nullptr);
  char since_text[32];
  std::strftime(since_text, sizeof since_text, "%Y-%m-%d %H:%M:%S", &tm);

  const auto session =
      SessionBuilder(tmp / "rec").format(WavFormat::pcm(2, 48000, 24)).sd1_files({3000}).write();
  HarnessClient h(testing::quiet_harness_env(tmp.path()));
  load(h, session);
  configure(h, {{0, "Mono"}, {1, "Off", "Mono", false}});
  const auto answer = h.call(
      "export_tracks", "{\"outputDir\":" + json::quoted(out.string()) + ",\"onProgress\":{}}");
  EXPECT_EQ(answer.error_text(),
            "IO error: Folder \"" + out.string() +
                "\" is in use by Quarnel on computer \"stopped-laptop\" since " + since_text +
                " by the folder's clock");
  EXPECT_EQ(answer.progress.size(), 0u) << "progress was sent: audio was written";
  std::vector<std::string> left = {std::string(file::kTurnFileName)};
  if (replaces_a_take) {
    EXPECT_EQ(fixture::read_text(out / "Mono.wav"), take);
    left.push_back("Mono.wav");
  }
  EXPECT_EQ(fixture::folder_entries(share.served() / "Takes"), left);
}

INSTANTIATE_TEST_SUITE_P(Export, ShareTurns, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "ReplacingATake" : "MakingNewFiles");
});

}  // namespace
}  // namespace quarnel
