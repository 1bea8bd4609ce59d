// The session commands driven through quarnel-invoke, as the page would call them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json/writer.h"
#include "support/harness_client.h"
#include "support/session_gen.h"

namespace quarnel {
namespace {

using fixture::SessionBuilder;
using fixture::TempDir;
using fixture::WavFormat;
using testing::HarnessClient;

// with_sd2 false leaves sd2Path out even when the session has a second card.
std::string load_args(const fixture::BuiltSession& s, bool with_sd2 = true) {
  std::string args = "{\"sd1Path\":" + json::quoted(s.sd1.string());
  if (with_sd2 && s.sd2) args += ",\"sd2Path\":" + json::quoted(s.sd2->string());
  return args + "}";
}

TEST(SessionCommands, BeforeAnyLoad) {
  TempDir tmp;
  HarnessClient h(testing::quiet_harness_env(tmp.path()));
  // Before any load, get_session_info answers null rather than an error.
  EXPECT_EQ(h.call("get_session_info").ok->dump(), "null");
  EXPECT_EQ(h.call("update_track_config", R"({"tracks":[]})").error_text(),
            "Validation error: No session loaded");
  // Command names are case-sensitive: "Load_session" is not found.
  EXPECT_EQ(h.call("Load_session", "{}").error_text(), "command Load_session not found");
}

TEST(SessionCommands, LoadsTwoCardsAndAnswersTheFiguresInOrder) {
  TempDir tmp;
  auto s = SessionBuilder(tmp.path())
               .format(WavFormat::pcm(2, 48000, 24))
               .sd1_files({1000, 500})
               .sd2_files({96000})
               .log({.sample_rate = 48000,
                     .file_count = 3,
                     .marker_count = std::nullopt,
                     .markers = {48000, 0, 96000},
                     .mode = 3,
                     .size = 1576})
               .write();
  HarnessClient h(testing::quiet_harness_env(tmp.path()));
  auto loaded = h.call("load_session", load_args(s));
  ASSERT_TRUE(loaded.ok) << loaded.error_text();
  std::string info = loaded.ok->dump();
  // The answer holds the resolved folder paths, so the expected text resolves them too.
  auto canonical = [](const std::filesystem::path& p) {
    return std::filesystem::canonical(p).string();
  };
  std::string expected_prefix =
      "{\"sd1_folder\":" + json::quoted(canonical(s.sd1)) +
      ",\"sd2_folder\":" + json::quoted(canonical(*s.sd2)) +
      ",\"sd1_file_count\":2,\"sd2_file_count\":1,\"total_channels\":4,"
      "\"sample_rate\":48000,\"bits_per_sample\":24,\"total_frames\":96000,"
      "\"duration_seconds\":2.0,\"tracks\":[";
  // Only the prefix is compared exactly; the rest of the answer is checked by searching for
  // pieces.
  EXPECT_EQ(info.substr(0, expected_prefix.size()), expected_prefix);
  // Default names count from 1: channel index 3 is "Ch 4", and it closes the track list.
  EXPECT_NE(info.find("{\"index\":3,\"name\":\"Ch 4\",\"mode\":\"Mono\",\"enabled\":true}]"),
            std::string::npos);
  // Of the log's markers {48000, 0, 96000}, the 0 does not appear among the tags; the others keep
  // their order, with 48000 / 48000 = 1.0 s and 96000 / 48000 = 2.0 s.
  EXPECT_NE(info.find("\"tags\":[{\"sample_position\":48000,\"time_seconds\":1.0},"
                      "{\"sample_position\":96000,\"time_seconds\":2.0}],"
                      "\"recording_mode\":\"DualSdCard1\",\"file_count_mismatch\":true}"),
            std::string::npos)
      << info;
  // get_session_info answers byte for byte what load_session answered.
  EXPECT_EQ(h.call("get_session_info").ok->dump(), info);
}

TEST(SessionCommands, FailedLoadKeepsThePreviousSession) {
  TempDir tmp;
  auto good = SessionBuilder(tmp / "good").format(WavFormat::pcm(2, 48000, 16)).write();
  auto gap = SessionBuilder(tmp / "gap")
                 .format(WavFormat::pcm(2, 48000, 16))
                 .sd1_files({10, 10, 10})
                 .write();
  // Removing the second of three files leaves a gap, which the load names by the expected and the
  // next file.
  std::filesystem::remove(gap.sd1_files[1]);
  HarnessClient h(testing::quiet_harness_env(tmp.path()));
  auto first = h.call("load_session", load_args(good));
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(h.call("load_session", load_args(gap)).error_text(),
            "Validation error: Missing file in sequence: expected 00000002.WAV but next file is "
            "00000003.WAV");
  EXPECT_EQ(h.call("load_session",
                   "{\"sd1Path\":" + json::quoted(good.sd1.string()) + ",\"sd2Path\":\"\"}")
                .error_text(),
            "Validation error: Empty path");
  EXPECT_EQ(h.call("load_session", "{}").error_text(),
            "command load_session missing required key sd1Path");
  // After the three refused loads, the session is still exactly the first one.
  EXPECT_EQ(h.call("get_session_info").ok->dump(), first.ok->dump());
}

TEST(SessionCommands, TrackUpdates) {
  TempDir tmp;
  auto s = SessionBuilder(tmp.path()).format(WavFormat::pcm(4, 48000, 24)).write();
  HarnessClient h(testing::quiet_harness_env(tmp.path()));
  ASSERT_TRUE(
      h.call("load_session", "{\"sd1Path\":" + json::quoted(s.sd1.string()) + ",\"sd2Path\":null}")
          .ok);

  // Later updates win, unknown indices are ignored, the array form is accepted.
  auto r = h.call("update_track_config", R"({"tracks":[
      {"index":1,"name":"Kick","mode":"Mono","enabled":true},
      {"index":1,"name":"Kick In","mode":{"StereoLeft":null},"enabled":false,"colour":"red"},
      [2,"Snare","StereoRight",true],
      {"index":99,"name":"Ghost","mode":"Mono","enabled":true}]})");
  // Index 1 ends with its second entry: the object form {"StereoLeft":null} and the unknown
  // "colour" key are accepted, and index 99 changes nothing.
  ASSERT_TRUE(r.ok) << r.error_text();
  EXPECT_EQ(r.ok->dump(), "null");

  // A bad element refuses the whole call before anything changes.
  auto bad = h.call("update_track_config", R"({"tracks":[
      {"index":0,"name":"Changed","mode":"Mono","enabled":true},
      {"index":3,"name":"x","mode":"Mono"}]})");
  // Unlike a preset file's error, this missing-field message gives no line or column.
  EXPECT_EQ(bad.error_text(),
            "invalid args `tracks` for command `update_track_config`: missing field `enabled`");
  auto lower = h.call("update_track_config",
                      R"({"tracks":[{"index":0,"name":"x","mode":"mono","enabled":true}]})");
  // Mode names are case-sensitive.
  EXPECT_EQ(lower.error_text(),
            "invalid args `tracks` for command `update_track_config`: unknown variant `mono`, "
            "expected one of "
            "`Mono`, `StereoLeft`, `StereoRight`");

  std::string info = h.call("get_session_info").ok->dump();
  // Index 0 is still "Ch 1", so the refused call's first element was never applied.
  EXPECT_NE(
      info.find("\"tracks\":[{\"index\":0,\"name\":\"Ch 1\",\"mode\":\"Mono\",\"enabled\":true},"
                "{\"index\":1,\"name\":\"Kick In\",\"mode\":\"StereoLeft\",\"enabled\":false},"
                "{\"index\":2,\"name\":\"Snare\",\"mode\":\"StereoRight\",\"enabled\":true},"
                "{\"index\":3,\"name\":\"Ch 4\",\"mode\":\"Mono\",\"enabled\":true}]"),
      std::string::npos)
      << info;

  // Loading again brings the default tracks back.
  ASSERT_TRUE(h.call("load_session", "{\"sd1Path\":" + json::quoted(s.sd1.string()) + "}").ok);
  EXPECT_NE(h.call("get_session_info")
                .ok->dump()
                .find("{\"index\":1,\"name\":\"Ch 2\",\"mode\":\"Mono\""),
            std::string::npos);
}

// send returns a request id without waiting, and both answers are collected afterwards by id;
// finish then answers the harness's exit status, 0 here.
TEST(SessionCommands, HarnessAnswersEveryPendingCommandBeforeExit) {
  TempDir tmp;
  HarnessClient h(testing::quiet_harness_env(tmp.path()));
  int a = h.send("get_session_info");
  int b = h.send("no_such_command");
  EXPECT_TRUE(h.wait(a).ok);
  EXPECT_EQ(h.wait(b).error_text(), "command no_such_command not found");
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
}  // namespace quarnel
