// The snapshot store driven through quarnel-invoke, as the configure view calls it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json/writer.h"
#include "support/harness_client.h"
#include "support/session_gen.h"

namespace quarnel {
namespace {

using fixture::TempDir;
using testing::HarnessClient;

std::string folder_arg(const std::filesystem::path& p) {
  return "{\"sessionFolder\":" + json::quoted(p.string());
}

std::string snapshot_json(const std::string& name, int start) {
  return R"({"name":")" + name + R"(","created_at":"2024-05-01T12:00:00.000Z","start_frame":)" +
         std::to_string(start) +
         R"(,"end_frame":480000,"ref_channel":3,"tracks":[{"index":0,"name":"Kick","mode":"Mono","enabled":true}]})";
}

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
  EXPECT_EQ(h.call("rename_snapshot", f + R"(,"oldName":"Nope","newName":"Intro"})").error_text(),
            "Validation error: Snapshot 'Intro' already exists");
  EXPECT_EQ(h.call("delete_snapshot", f + R"(,"name":"Verse"})").error_text(),
            "Validation error: Snapshot 'Verse' not found");
  ASSERT_TRUE(h.call("delete_snapshot", f + R"(,"name":"Intro"})").ok);
  ASSERT_TRUE(h.call("delete_snapshot", f + R"(,"name":"Chorus"})").ok);
  EXPECT_EQ(h.call("list_snapshots", f + "}").ok->dump(), "[]");
  std::ifstream in(tmp / ".quarnel-snapshots.json", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "{\n  \"version\": 1,\n  \"snapshots\": []\n}");
  EXPECT_FALSE(std::filesystem::exists(tmp / ".quarnel-snapshots.json.tmp"));
}

TEST(SnapshotHarness, ArgumentRefusalsRunNothing) {
  TempDir tmp;
  const auto f = folder_arg(tmp.path());
  HarnessClient h;
  EXPECT_EQ(
      h.call("save_snapshot", f + R"(,"snapshot":{"name":"A","created_at":"t","start_frame":0,)"
                                  R"("end_frame":0,"ref_channel":0},"overwrite":false})")
          .error_text(),
      "invalid args `snapshot` for command `save_snapshot`: missing field `tracks`");
  EXPECT_EQ(h.call("save_snapshot", f + R"(,"snapshot":["A","t",0,-1,0,[]],"overwrite":false})")
                .error_text(),
            "invalid args `snapshot` for command `save_snapshot`: invalid value: integer `-1`, "
            "expected u64");
  EXPECT_EQ(h.call("save_snapshot", f + R"(,"snapshot":["A","t",0,0,0,[],"x"],"overwrite":false})")
                .error_text(),
            "invalid args `snapshot` for command `save_snapshot`: invalid length 7, expected fewer "
            "elements in array");
  EXPECT_EQ(
      h.call("save_snapshot", f + ",\"snapshot\":" + snapshot_json("A", 0) + "}").error_text(),
      "command save_snapshot missing required key overwrite");
  EXPECT_EQ(h.call("rename_snapshot", f + R"(,"oldName":"A"})").error_text(),
            "command rename_snapshot missing required key newName");
  EXPECT_FALSE(std::filesystem::exists(tmp / ".quarnel-snapshots.json"));
}

TEST(SnapshotHarness, MissingFolderAndZeroByte) {
  TempDir tmp;
  const auto missing = folder_arg(tmp / "nowhere");
  HarnessClient h;
  EXPECT_EQ(h.call("list_snapshots", missing + "}").ok->dump(), "[]");
  EXPECT_EQ(h.call("save_snapshot",
                   missing + ",\"snapshot\":" + snapshot_json("A", 0) + ",\"overwrite\":false}")
                .error_text(),
            "IO error: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(tmp / "nowhere"));

  std::ofstream(tmp / "victim") << "precious";
  std::string zero = "{\"sessionFolder\":";
  json::append_string(zero, (tmp / "victim").string() + std::string(1, '\0'));
  EXPECT_EQ(h.call("save_snapshot",
                   zero + ",\"snapshot\":" + snapshot_json("A", 0) + ",\"overwrite\":true}")
                .error_text(),
            "IO error: file name contained an unexpected NUL byte");
  std::ifstream in(tmp / "victim");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "precious");
}

}  // namespace
}  // namespace quarnel
