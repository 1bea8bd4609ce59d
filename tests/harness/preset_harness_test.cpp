// Presets and CSV names driven through quarnel-invoke, as the configure view calls them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json/writer.h"
#include "support/harness_client.h"
#include "support/session_gen.h"
#include "support/test_helpers.h"

namespace quarnel {
namespace {

using fixture::SessionBuilder;
using fixture::TempDir;
using fixture::WavFormat;
using testing::HarnessClient;

TEST(PresetHarness, SaveAfterTrackUpdateThenLoadBack) {
  TempDir tmp;
  auto s = SessionBuilder(tmp / "rec").format(WavFormat::pcm(3, 48000, 24)).sd1_files({10}).write();
  const auto preset = tmp / "track-preset.json";
  fixture::write_text(preset, std::string(4096, '#'));  // an older, longer file is replaced whole
  HarnessClient h(testing::quiet_harness_env(tmp.path()));
  ASSERT_TRUE(h.call("load_session", "{\"sd1Path\":" + json::quoted(s.sd1.string()) + "}").ok);
  // In the JSON, \"In\" puts a quote character in the first name and \\L a single backslash after
  // non-ASCII text in the second; the empty third name must be kept as "" rather than defaulted.
  auto updated =
      h.call("update_track_config",
             R"({"tracks":[{"index":0,"name":"Kick \"In\"","mode":"Mono","enabled":true},)"
             R"({"index":1,"name":"기타\\L","mode":"StereoLeft","enabled":false},)"
             R"({"index":2,"name":"","mode":"StereoRight","enabled":false}]})");
  ASSERT_TRUE(updated.ok) << updated.error_text();
  auto saved = h.call("save_preset",
                      R"({"name":"Custom Preset","path":)" + json::quoted(preset.string()) + "}");
  ASSERT_TRUE(saved.ok) << saved.error_text();
  // A successful save answers JSON null, not the written text.
  EXPECT_EQ(saved.ok->dump(), "null");
  EXPECT_EQ(fixture::read_text(preset),
            "{\n"
            "  \"name\": \"Custom Preset\",\n"
            "  \"tracks\": [\n"
            "    {\n"
            "      \"index\": 0,\n"
            "      \"name\": \"Kick \\\"In\\\"\",\n"
            "      \"mode\": \"Mono\",\n"
            "      \"enabled\": true\n"
            "    },\n"
            "    {\n"
            "      \"index\": 1,\n"
            "      \"name\": \"기타\\\\L\",\n"
            "      \"mode\": \"StereoLeft\",\n"
            "      \"enabled\": false\n"
            "    },\n"
            "    {\n"
            "      \"index\": 2,\n"
            "      \"name\": \"\",\n"
            "      \"mode\": \"StereoRight\",\n"
            "      \"enabled\": false\n"
            "    }\n"
            "  ]\n"
            "}");
  // A "track-preset.json.tmp" left next to the preset after the save fails this test.
  EXPECT_FALSE(std::filesystem::exists(tmp / "track-preset.json.tmp"));

  // The answer is only the compact track array, without the preset's name, and the escaped names
  // come back unchanged.
  auto loaded = h.call("load_preset", "{\"path\":" + json::quoted(preset.string()) + "}");
  ASSERT_TRUE(loaded.ok) << loaded.error_text();
  EXPECT_EQ(loaded.ok->dump(),
            R"([{"index":0,"name":"Kick \"In\"","mode":"Mono","enabled":true},)"
            R"({"index":1,"name":"기타\\L","mode":"StereoLeft","enabled":false},)"
            R"({"index":2,"name":"","mode":"StereoRight","enabled":false}])");
}

// Any name the folder can hold can be saved; a link is written through, not replaced.
TEST(PresetHarness, LongNameAndLinkSave) {
  TempDir tmp;
  auto s = SessionBuilder(tmp / "rec").format(WavFormat::pcm(1, 48000, 24)).sd1_files({10}).write();
  std::filesystem::create_directory(tmp / "presets");
  // 235 'p's plus ".json" make a 240-byte file name.
  const auto long_name = tmp / "presets" / (std::string(235, 'p') + ".json");
  const auto real = tmp / "presets" / "real.json";
  fixture::write_text(real, "old");
  std::filesystem::permissions(
      real, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The link target is relative, so it resolves to real.json inside "presets".
  std::filesystem::create_symlink("real.json", tmp / "presets" / "link.json");
  HarnessClient h(testing::quiet_harness_env(tmp.path()));
  ASSERT_TRUE(h.call("load_session", "{\"sd1Path\":" + json::quoted(s.sd1.string()) + "}").ok);
  for (const auto& path : {long_name, tmp / "presets" / "link.json"}) {
    auto saved =
        h.call("save_preset", R"({"name":"P","path":)" + json::quoted(path.string()) + "}");
    EXPECT_TRUE(saved.ok) << saved.error_text();
  }
  // A one-channel session whose tracks were never updated saves its default track: "Ch 1", Mono,
  // enabled.
  const std::string expected =
      "{\n  \"name\": \"P\",\n  \"tracks\": [\n    {\n      \"index\": 0,\n      \"name\": "
      "\"Ch 1\",\n      \"mode\": \"Mono\",\n      \"enabled\": true\n    }\n  ]\n}";
  EXPECT_EQ(fixture::read_text(long_name), expected);
  EXPECT_EQ(fixture::read_text(real), expected);
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "presets" / "link.json"));
  EXPECT_EQ(std::filesystem::status(real).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Exactly the three entries: no temporary file is left, and the link was not replaced by a file
  // of its own.
  EXPECT_EQ(fixture::folder_entries(tmp / "presets"),
            (std::vector<std::string>{"link.json", long_name.filename().string(), "real.json"}));
}

// Loading a preset and importing CSV names work without a session; only the save refuses.
TEST(PresetHarness, WithoutSession) {
  TempDir tmp;
  // A preset in array form, [name, [[index, name, mode, enabled]]], loads as track objects, and
  // index 40 is kept even though no session limits the channels.
  fixture::write_text(tmp / "p.json", R"(["x",[[40,"Far","Mono",false]]])");
  fixture::write_text(tmp / "bad.json",
                      R"({"name":"x","tracks":[{"index":0,"name":"a","mode":"Mono"}]})");
  fixture::write_text(tmp / "names.csv", "\xEF\xBB\xBFNo,Name\n1, Kick \n2,\n3,\"Snare, top\"\n");
  HarnessClient h(testing::quiet_harness_env(tmp.path()));
  EXPECT_EQ(h.call("save_preset",
                   R"({"name":"P","path":)" + json::quoted((tmp / "p2.json").string()) + "}")
                .error_text(),
            "Validation error: No session loaded");
  // The refused save writes no file.
  EXPECT_FALSE(std::filesystem::exists(tmp / "p2.json"));
  EXPECT_EQ(h.call("load_preset", "{\"path\":" + json::quoted((tmp / "p.json").string()) + "}")
                .ok->dump(),
            R"([{"index":40,"name":"Far","mode":"Mono","enabled":false}])");
  EXPECT_EQ(h.call("load_preset", "{\"path\":" + json::quoted((tmp / "bad.json").string()) + "}")
                .error_text(),
            "Validation error: Invalid preset file: missing field `enabled` at line 1 column 58");
  EXPECT_EQ(
      h.call("import_csv_names", "{\"path\":" + json::quoted((tmp / "names.csv").string()) + "}")
          .ok->dump(),
      R"(["Name","Kick","Snare, top"])");
}

TEST(PresetHarness, ArgumentRefusals) {
  TempDir tmp;
  HarnessClient h(testing::quiet_harness_env(tmp.path()));
  EXPECT_EQ(h.call("save_preset", R"({"path":"/tmp/x.json"})").error_text(),
            "command save_preset missing required key name");
  EXPECT_EQ(h.call("save_preset", R"({"name":"P","path":7})").error_text(),
            "invalid args `path` for command `save_preset`: invalid type: integer `7`, expected a "
            "string");
  EXPECT_EQ(h.call("import_csv_names", R"({"path":"names.tsv"})").error_text(),
            "Validation error: Cannot resolve path 'names.tsv': No such file or directory (os "
            "error 2)");
}

}  // namespace
}  // namespace quarnel
