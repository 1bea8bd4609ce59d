// The snapshot store driven through quarnel-invoke, as the configure view calls it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "core/json/writer.h"
#include "support/harness_client.h"
#include "support/session_gen.h"
#include "support/test_helpers.h"

namespace quarnel {
namespace {

using fixture::TempDir;
using testing::HarnessClient;

// Builds only the opening of the argument object, without its closing brace, so each caller
// appends its own members and the final "}"; the path goes through json::quoted, so quotes or
// backslashes in it stay valid JSON.
std::string folder_arg(const std::filesystem::path& p) {
  return "{\"sessionFolder\":" + json::quoted(p.string());
}

// One snapshot exactly as list_snapshots gives it back, with only the name and start_frame
// varying, so a list answer can be compared as text with what was saved.
std::string snapshot_json(const std::string& name, int start) {
  return R"({"name":")" + name + R"(","created_at":"2024-05-01T12:00:00.000Z","start_frame":)" +
         std::to_string(start) +
         R"(,"end_frame":480000,"ref_channel":3,"tracks":[{"index":0,"name":"Kick","mode":"Mono","enabled":true}]})";
}

// A save answers null. A second save under a taken name is refused without overwrite and replaces
// the snapshot with it (start 0 becomes 5). The list then still has Intro ahead of Chorus, which
// is Verse renamed, so an overwrite and a rename each keep the snapshot's place.
TEST(SnapshotHarness, PageRoundOfCalls) {
  TempDir tmp;
  const auto f = folder_arg(tmp.path());
  HarnessClient h;
  EXPECT_EQ(h.call("list_snapshots", f + "}").ok->dump(), "[]");
  EXPECT_EQ(h.call("save_snapshot",
                   f + ",\"snapshot\":" + snapshot_json("Intro", 0) + ",\"overwrite\":false}")
                .ok->dump(),
            "null");
  ASSERT_TRUE(h.call("save_snapshot",
                     f + ",\"snapshot\":" + snapshot_json("Verse", 10) + ",\"overwrite\":false}")
                  .ok);
  auto again = h.call("save_snapshot",
                      f + ",\"snapshot\":" + snapshot_json("Intro", 5) + ",\"overwrite\":false}");
  EXPECT_EQ(again.error_text(), "Validation error: Snapshot 'Intro' already exists");
  ASSERT_TRUE(h.call("save_snapshot",
                     f + ",\"snapshot\":" + snapshot_json("Intro", 5) + ",\"overwrite\":true}")
                  .ok);
  ASSERT_TRUE(h.call("rename_snapshot", f + R"(,"oldName":"Verse","newName":"Chorus"})").ok);
  EXPECT_EQ(h.call("list_snapshots", f + "}").ok->dump(),
            "[" + snapshot_json("Intro", 5) + "," + snapshot_json("Chorus", 10) + "]");
  // Neither name is valid here, and the refusal names the taken new name rather than the missing
  // old one, so the new name is checked first.
  EXPECT_EQ(h.call("rename_snapshot", f + R"(,"oldName":"Nope","newName":"Intro"})").error_text(),
            "Validation error: Snapshot 'Intro' already exists");
  // Verse now exists only as Chorus, so deleting it under its old name is refused.
  EXPECT_EQ(h.call("delete_snapshot", f + R"(,"name":"Verse"})").error_text(),
            "Validation error: Snapshot 'Verse' not found");
  ASSERT_TRUE(h.call("delete_snapshot", f + R"(,"name":"Intro"})").ok);
  ASSERT_TRUE(h.call("delete_snapshot", f + R"(,"name":"Chorus"})").ok);
  EXPECT_EQ(h.call("list_snapshots", f + "}").ok->dump(), "[]");
  // Deleting the last snapshot keeps the store file, written with two-space indents and an empty
  // list, and no .tmp file is left beside it.
  EXPECT_EQ(fixture::read_text(tmp / ".quarnel-snapshots.json"),
            "{\n  \"version\": 1,\n  \"snapshots\": []\n}");
  EXPECT_FALSE(std::filesystem::exists(tmp / ".quarnel-snapshots.json.tmp"));
}

// Refused arguments never reach the store: the check after the last call finds no store file
// created.
TEST(SnapshotHarness, ArgumentRefusalsRunNothing) {
  TempDir tmp;
  const auto f = folder_arg(tmp.path());
  HarnessClient h;
  EXPECT_EQ(
      h.call("save_snapshot", f + R"(,"snapshot":{"name":"A","created_at":"t","start_frame":0,)"
                                  R"("end_frame":0,"ref_channel":0},"overwrite":false})")
          .error_text(),
      "invalid args `snapshot` for command `save_snapshot`: missing field `tracks`");
  // In the array form the fields go name, created_at, start_frame, end_frame, ref_channel, tracks,
  // so the -1 lands in end_frame and is refused as not u64.
  EXPECT_EQ(h.call("save_snapshot", f + R"(,"snapshot":["A","t",0,-1,0,[]],"overwrite":false})")
                .error_text(),
            "invalid args `snapshot` for command `save_snapshot`: invalid value: integer `-1`, "
            "expected u64");
  // A seventh element is one more than the six fields hold.
  EXPECT_EQ(h.call("save_snapshot", f + R"(,"snapshot":["A","t",0,0,0,[],"x"],"overwrite":false})")
                .error_text(),
            "invalid args `snapshot` for command `save_snapshot`: invalid length 7, expected fewer "
            "elements in array");
  // overwrite has no default: a save without it is refused by the key's name.
  EXPECT_EQ(
      h.call("save_snapshot", f + ",\"snapshot\":" + snapshot_json("A", 0) + "}").error_text(),
      "command save_snapshot missing required key overwrite");
  EXPECT_EQ(h.call("rename_snapshot", f + R"(,"oldName":"A"})").error_text(),
            "command rename_snapshot missing required key newName");
  EXPECT_FALSE(std::filesystem::exists(tmp / ".quarnel-snapshots.json"));
}

// Folders that are empty, relative, missing, a file, or cut short by a zero byte are refused
// by every snapshot command before anything is read or written.
TEST(SnapshotHarness, FoldersThatAreNotExistingFullPathsAreRefused) {
  TempDir tmp;
  fixture::write_text(tmp / "victim", "precious");
  HarnessClient h;
  const std::string requests[][2] = {
      {"list_snapshots", "}"},
      {"save_snapshot", ",\"snapshot\":" + snapshot_json("A", 0) + ",\"overwrite\":true}"},
      {"delete_snapshot", R"(,"name":"A"})"},
      {"rename_snapshot", R"(,"oldName":"A","newName":"B"})"},
  };
  // The last folder is the victim's path with a zero byte appended; cut at that byte it would name
  // the file. The refusal echoes each folder as given.
  for (const std::string& folder :
       {std::string(), std::string("relative"), (tmp / "nowhere").string(),
        (tmp / "victim").string(), (tmp / "victim").string() + std::string(1, '\0')}) {
    for (const auto& [cmd, rest] : requests) {
      SCOPED_TRACE(cmd + " " + folder);
      EXPECT_EQ(h.call(cmd, folder_arg(folder) + rest).error_text(),
                "Validation error: Snapshot folder is not an existing folder given by its full "
                "path: \"" +
                    folder + "\"");
    }
  }
  EXPECT_EQ(fixture::folder_entries(tmp.path()), std::vector<std::string>{"victim"});
  // A relative folder would resolve against the test's working folder, so no store may appear
  // there either.
  EXPECT_FALSE(std::filesystem::exists(".quarnel-snapshots.json"));
  EXPECT_EQ(fixture::read_text(tmp / "victim"), "precious");
}

// Another program that holds the folder's lock for good: the save gives up with an error
// naming the folder, and the commands after it are answered.
TEST(SnapshotHarness, FolderLockedByAnotherProgramDoesNotStopTheCommands) {
  TempDir tmp;
  const auto f = folder_arg(tmp.path());
  // The test takes an exclusive flock on the folder itself, standing for another program, and
  // holds it until the descriptor is closed below.
  const int other = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  HarnessClient h;
  const int save = h.send("save_snapshot",
                          f + ",\"snapshot\":" + snapshot_json("A", 0) + ",\"overwrite\":false}");
  const int list = h.send("list_snapshots", f + "}");
  // The save gives up with an error instead of waiting for good.
  EXPECT_EQ(h.wait(save).error_text(),
            "IO error: Folder \"" + tmp.path().string() + "\" is locked by another program");
  // The list is answered while the lock is still held.
  EXPECT_EQ(h.wait(list).ok->dump(), "[]");
  ::close(other);
  // Once the lock is released, the same save succeeds, so the refused one left nothing in the
  // store.
  EXPECT_TRUE(h.call("save_snapshot",
                     f + ",\"snapshot\":" + snapshot_json("A", 0) + ",\"overwrite\":false}")
                  .ok);
}

// Several programs saving into one folder at once: every save that answers success is kept,
// and the store always reads.
TEST(SnapshotHarness, SavesFromSeveralProcessesAtOnceAreAllKept) {
  TempDir tmp;
  const auto f = folder_arg(tmp.path());
  constexpr int kProcesses = 3;
  constexpr int kSaves = 40;
  std::vector<std::unique_ptr<HarnessClient>> clients;
  std::vector<std::vector<int>> ids(kProcesses);
  // Three processes each make 40 saves, named p<process>-<round>, which gives 120 names. In rounds
  // 0, 8, 16, 24 and 32 each process also sends a list whose answer is never read, so reads run
  // among the writes.
  for (int p = 0; p < kProcesses; ++p) clients.push_back(std::make_unique<HarnessClient>());
  // Every request is sent before any answer is read, so the processes run side by side.
  for (int k = 0; k < kSaves; ++k) {
    for (int p = 0; p < kProcesses; ++p) {
      const std::string name = "p" + std::to_string(p) + "-" + std::to_string(k);
      ids[p].push_back(clients[p]->send(
          "save_snapshot",
          f + ",\"snapshot\":" + snapshot_json(name, k) + ",\"overwrite\":false}"));
      if (k % 8 == 0) clients[p]->send("list_snapshots", f + "}");
    }
  }
  std::set<std::string> saved;
  for (int p = 0; p < kProcesses; ++p) {
    for (int k = 0; k < kSaves; ++k) {
      const auto answer = clients[p]->wait(ids[p][k]);
      // An empty error text means the save answered ok.
      EXPECT_EQ(answer.error_text(), "");
      if (answer.ok) saved.insert("p" + std::to_string(p) + "-" + std::to_string(k));
    }
  }
  EXPECT_EQ(saved.size(), std::size_t{kProcesses * kSaves});
  const auto listed = clients[0]->call("list_snapshots", f + "}");
  ASSERT_TRUE(listed.ok) << listed.error_text();
  std::set<std::string> stored;
  for (const auto& s : listed.ok->as_array()) stored.insert(s.find("name")->as_string());
  // Every save answered ok must be listed. The folder holds only the store afterwards, with no
  // temporary or lock file.
  EXPECT_EQ(stored, saved);
  EXPECT_EQ(fixture::folder_entries(tmp.path()),
            std::vector<std::string>{".quarnel-snapshots.json"});
}

}  // namespace
}  // namespace quarnel
