// The preset commands: saving the loaded session's tracks, loading a preset as track updates,
// importing names from a CSV file.
#include "core/commands/preset_commands.h"

#include <gtest/gtest.h>

#include "core/commands/app_state.h"
#include "core/preset/preset.h"
#include "support/fakes.h"
#include "support/test_helpers.h"

namespace quarnel::commands {
namespace {

using fixture::IsAppError;
using Kind = AppError::Kind;
using preset::Preset;
using preset::to_file_text;
using session::TrackMode;

// Each test starts from an AppState with no session loaded, and the temp directory from the base
// fixture gives each test its own files.
class PresetCommands : public fixture::TempDirTest {
 protected:
  // Installs a session holding only these tracks through the session lock, so the commands see it
  // as loaded; an ASSERT failure here returns only from this helper, not from the test.
  void load_tracks(std::vector<session::TrackConfig> tracks) {
    auto guard = state_.session.lock();
    ASSERT_TRUE(guard.has_value());
    session::Session s;
    s.tracks = std::move(tracks);
    **guard = std::move(s);
  }
  AppState state_;
};

TEST_F(PresetCommands, SaveWritesEveryTrackOfTheSession) {
  load_tracks({{0, "Kick", TrackMode::Mono, true},
               {1, "OH L", TrackMode::StereoLeft, true},
               {2, "OH R", TrackMode::StereoRight, false}});
  // The upper-case extension is accepted, as are p.Json and names.CSV below, so the extension
  // check ignores case.
  auto path = dir("track-preset.JSON");
  ASSERT_THAT(save_preset(state_, "", path.string()), fixture::IsOk());
  // Comparing with to_file_text of a preset with the same empty name and tracks fixes the saved
  // file to the serializer's exact output, with tracks in session order.
  EXPECT_EQ(fixture::read_text(path),
            to_file_text(Preset{"",
                                {{0, "Kick", TrackMode::Mono, true},
                                 {1, "OH L", TrackMode::StereoLeft, true},
                                 {2, "OH R", TrackMode::StereoRight, false}}}));
}

TEST_F(PresetCommands, SaveWithEmptyTrackList) {
  load_tracks({});
  ASSERT_THAT(save_preset(state_, "Custom Preset", dir("p.json").string()), fixture::IsOk());
  // An empty session still writes a file, with two-space indentation and an empty tracks array.
  EXPECT_EQ(fixture::read_text(dir("p.json")),
            "{\n  \"name\": \"Custom Preset\",\n  \"tracks\": []\n}");
}

TEST_F(PresetCommands, SaveRefusals) {
  // With no session loaded the save fails, and the check two lines down shows no file appears.
  EXPECT_THAT(save_preset(state_, "P", dir("p.json").string()),
              IsAppError(Kind::Validation, "Validation error: No session loaded"));
  EXPECT_FALSE(std::filesystem::exists(dir("p.json")));

  load_tracks({{0, "Ch 1", TrackMode::Mono, true}});
  EXPECT_THAT(save_preset(state_, "P", dir("p.txt").string()),
              IsAppError(Kind::Validation, "Validation error: File extension not allowed for " +
                                               dir("p.txt").string()));
  EXPECT_THAT(save_preset(state_, "P", ""),
              IsAppError(Kind::Validation, "Validation error: Empty path"));

  // A poisoned session lock is reported as a Validation error carrying the lock's message, and the
  // file is still not written even though a session was loaded.
  fixture::poison(state_.session);
  EXPECT_THAT(
      save_preset(state_, "P", dir("p.json").string()),
      IsAppError(Kind::Validation,
                 "Validation error: Lock error: poisoned lock: another task failed inside"));
  EXPECT_FALSE(std::filesystem::exists(dir("p.json")));
}

TEST_F(PresetCommands, LoadAnswersTracksUnchangedWithoutSession) {
  // Load returns the file's entries unchanged and in file order: index 99 and a repeated index 0
  // both pass, no session is needed, and the preset's name is not part of the result.
  fixture::write_text(
      dir("p.Json"),
      R"({"name":"ignored","tracks":[{"index":99,"name":"Far","mode":"StereoRight","enabled":false},)"
      R"({"index":0,"name":"A","mode":"Mono","enabled":true},{"index":0,"name":"B","mode":"Mono","enabled":true}]})");
  auto tracks = load_preset(dir("p.Json").string());
  ASSERT_THAT(tracks, fixture::IsOk());
  EXPECT_EQ(*tracks, (std::vector<TrackConfigUpdate>{{99, "Far", TrackMode::StereoRight, false},
                                                     {0, "A", TrackMode::Mono, true},
                                                     {0, "B", TrackMode::Mono, true}}));

  // The body is not a preset, yet the error names the extension, so the extension is checked
  // before the file is parsed.
  fixture::write_text(dir("p.txt"), "{}");
  EXPECT_THAT(load_preset(dir("p.txt").string()),
              IsAppError(Kind::Validation, "Validation error: File extension not allowed for " +
                                               dir("p.txt").string()));
  // The missing-field error gives the parser's position: the text is 13 characters long, and
  // column 13 is the closing brace where the object ends without a name.
  fixture::write_text(dir("bad.json"), R"({"tracks":[]})");
  EXPECT_THAT(load_preset(dir("bad.json").string()),
              IsAppError(Kind::Validation,
                         "Validation error: Invalid preset file: missing field `name` at line 1 "
                         "column 13"));
}

TEST_F(PresetCommands, SavedPresetLoadsBackAsUpdates) {
  // Names with a quote, a backslash, a newline, non-ASCII text and an empty name check that saving
  // escapes each one and loading restores it exactly.
  std::vector<session::TrackConfig> tracks = {{0, "Kick \"D112\"", TrackMode::Mono, true},
                                              {1, "기타\\앰프\n2", TrackMode::StereoLeft, false},
                                              {2, "", TrackMode::StereoRight, true}};
  load_tracks(tracks);
  ASSERT_THAT(save_preset(state_, "Custom Preset", dir("p.json").string()), fixture::IsOk());
  auto back = load_preset(dir("p.json").string());
  ASSERT_THAT(back, fixture::IsOk());
  ASSERT_EQ(back->size(), tracks.size());
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    EXPECT_EQ((*back)[k], (TrackConfigUpdate{tracks[k].index, tracks[k].name, tracks[k].mode,
                                             tracks[k].enabled}));
  }
}

class CsvFile : public fixture::TempDirTest {};

TEST_F(CsvFile, CommandChecksTheExtensionFirst) {
  fixture::write_text(dir("names.CSV"), "1,Kick\n");
  auto ok = import_csv_names(dir("names.CSV").string());
  ASSERT_THAT(ok, fixture::IsOk());
  EXPECT_EQ(*ok, std::vector<std::string>{"Kick"});
  // Files holding valid CSV text are still refused, by their extension alone.
  for (const char* name : {"names.tsv", "names.txt"}) {
    fixture::write_text(dir(name), "1,Kick\n");
    EXPECT_THAT(import_csv_names(dir(name).string()),
                IsAppError(Kind::Validation, "Validation error: File extension not allowed for " +
                                                 dir(name).string()));
  }
}

}  // namespace
}  // namespace quarnel::commands
