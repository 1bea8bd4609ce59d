/*
 * Tests the preset file format and its reading and saving. to_file_text writes a fixed layout with
 * two-space indents, keys in a set order and no trailing newline, and parse_preset reads that text
 * back, also taking extra keys and array forms, with each failure reported as one message that
 * ends in a line and a column. On disk, save_to_file replaces the whole file and leaves no
 * temporary behind, even when the write fails, the folder is read-only or links sit at temporary
 * names. load_from_file sorts its failures into Io and Validation kinds.
 */
#include "core/preset/preset.h"

#include <gtest/gtest.h>

#include "support/fakes.h"
#include "support/read_only_folder.h"
#include "support/test_helpers.h"

namespace quarnel::preset {
namespace {

using fixture::IsAppError;
using Kind = AppError::Kind;
using session::TrackMode;

// ---- the file format ---------------------------------------------------------------------

TEST(PresetFormat, OneTrackByteForByte) {
  // A preset is the name followed by its tracks, and each track is index, name, mode and enabled,
  // in that order. The expected text shows that order in the file as well: index, name, mode,
  // enabled.
  Preset p{"Custom Preset", {{0, "Ch 1", TrackMode::Mono, true}}};
  EXPECT_EQ(to_file_text(p),
            "{\n"
            "  \"name\": \"Custom Preset\",\n"
            "  \"tracks\": [\n"
            "    {\n"
            "      \"index\": 0,\n"
            "      \"name\": \"Ch 1\",\n"
            "      \"mode\": \"Mono\",\n"
            "      \"enabled\": true\n"
            "    }\n"
            "  ]\n"
            "}");
}

// An empty track list is written inline as [], not spread over lines like a list that has tracks.
TEST(PresetFormat, EmptyNameAndTrackList) {
  EXPECT_EQ(to_file_text(Preset{}), "{\n  \"name\": \"\",\n  \"tracks\": []\n}");
}

TEST(PresetFormat, EscapesOnlyWhatJsonNeedsAndRoundTrips) {
  // The cases cover quotes, a backslash, a newline and a tab, non-ASCII text, all three modes and
  // both enabled values. The index 7 at list position 2 shows that indices are stored as given,
  // not taken from their position.
  Preset p{"Mix \"A\"",
           {{0, "Kick \"in\"", TrackMode::StereoLeft, false},
            {1, "back\\slash\nline\ttab", TrackMode::StereoRight, true},
            {7, "보컬 리드", TrackMode::Mono, true}}};
  std::string text = to_file_text(p);
  // The raw strings show the escapes as they appear in the file: a quote becomes \", a backslash
  // is doubled, and newline and tab become \n and \t.
  EXPECT_NE(text.find(R"("name": "Kick \"in\"")"), std::string::npos);
  EXPECT_NE(text.find(R"("name": "back\\slash\nline\ttab")"), std::string::npos);
  EXPECT_NE(text.find("\"name\": \"보컬 리드\""), std::string::npos);  // raw UTF-8, no \u
  // Comparing the parsed preset with the one written shows that to_file_text keeps every field
  // parse_preset needs.
  auto back = parse_preset(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, p);
}

// ---- reading rules -----------------------------------------------------------------------

struct ReadCase {
  const char* label;
  std::string text;
  // The error text must match exactly, including the line and column of the reader's message.
  const char* message;  ///< nullptr: reads fine
};

// Each case parses its text once. It must either succeed or fail with exactly the given message.
class PresetReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PresetReading, AnswersTheReadersMessage) {
  auto r = parse_preset(GetParam().text);
  if (GetParam().message == nullptr) {
    EXPECT_TRUE(r.has_value()) << r.error();
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), GetParam().message);
  }
}

// Unknown keys at any depth are ignored at both levels. A preset may also be a two-element array
// and a track a four-element array in field order, and a mode may be a one-key object with a null
// value. Columns count from 1 at the first byte. In MissingName the text {"tracks": []} is 14
// bytes long, so the missing key is reported at column 14, the closing brace, once the whole
// object has been read. IndexTooLarge is one above the largest u64, and the reader reports it as a
// floating-point value.
INSTANTIATE_TEST_SUITE_P(
    Preset, PresetReading,
    ::testing::Values(
        ReadCase{"ExtraKeysBothLevels",
                 R"({"x":{"deep":[1,{"y":null}]},"name":"P","tracks":[)"
                 R"({"index":0,"color":"red","name":"a","mode":"Mono","enabled":true}],"v":2})",
                 nullptr},
        ReadCase{"ArrayForms",
                 R"(["P", [[0, "a", "StereoLeft", true], [1, "b", {"StereoRight": null}, false]]])",
                 nullptr},
        ReadCase{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        ReadCase{"ByteOrderMark", "\xEF\xBB\xBF{\"name\":\"P\",\"tracks\":[]}",
                 "expected value at line 1 column 1"},
        ReadCase{"TrailingText", "{\"name\":\"P\",\"tracks\":[]}\n x",
                 "trailing characters at line 2 column 2"},
        ReadCase{"MissingName", R"({"tracks": []})", "missing field `name` at line 1 column 14"},
        ReadCase{"KeysAreCaseSensitive", R"({"Name": "P", "tracks": []})",
                 "missing field `name` at line 1 column 27"},
        ReadCase{"TrackMissingMode",
                 R"({"name":"P","tracks":[{"index":0,"name":"a","enabled":true}]})",
                 "missing field `mode` at line 1 column 59"},
        ReadCase{"TrackMissingIndexAndEnabled",
                 R"({"name":"P","tracks":[{"name":"a","mode":"Mono"}]})",
                 "missing field `index` at line 1 column 48"},
        ReadCase{"DuplicateKey", "{\n  \"name\": \"P\",\n  \"name\": \"Q\",\n  \"tracks\": []\n}",
                 "duplicate field `name` at line 3 column 8"},
        ReadCase{"NegativeIndex",
                 R"({"name":"P","tracks":[{"index":-1,"name":"a","mode":"Mono","enabled":true}]})",
                 "invalid value: integer `-1`, expected u64 at line 1 column 33"},
        ReadCase{"FractionalIndex",
                 R"({"name":"P","tracks":[{"index":1.5,"name":"a","mode":"Mono","enabled":true}]})",
                 "invalid type: floating point `1.5`, expected u64 at line 1 column 34"},
        ReadCase{
            "IndexTooLarge",
            R"({"name":"P","tracks":[{"index":18446744073709551616,"name":"a","mode":"Mono","enabled":true}]})",
            "invalid value: floating point `18446744073709551616.0`, expected u64 at line 1 column "
            "51"},
        ReadCase{
            "IndexFarBelowZero",
            R"({"name":"P","tracks":[{"index":-99999999999999999999,"name":"a","mode":"Mono","enabled":true}]})",
            "invalid value: floating point `-1e20`, expected u64 at line 1 "
            "column 52"},
        ReadCase{"UnknownMode",
                 R"({"name":"P","tracks":[{"index":0,"name":"a","mode":"mono","enabled":true}]})",
                 "unknown variant `mono`, expected one of `Mono`, `StereoLeft`, `StereoRight` at "
                 "line 1 column 57"},
        ReadCase{"NameNotString", R"({"name":5,"tracks":[]})",
                 "invalid type: integer `5`, expected a string at line 1 column 9"},
        ReadCase{"TracksNotArray", R"({"name":"P","tracks":{}})",
                 "invalid type: map, expected a sequence at line 1 column 23"},
        ReadCase{"NotAnObject", R"("P")",
                 "invalid type: string \"P\", expected struct Preset at line 1 column 3"},
        ReadCase{"TrackNotAnObject", R"({"name":"P","tracks":[true]})",
                 "invalid type: boolean `true`, expected struct PresetTrack at line 1 column 26"},
        ReadCase{"PresetArrayTooShort", R"(["P"])",
                 "invalid length 1, expected struct Preset with 2 elements at line 1 column 5"},
        ReadCase{
            "TrackArrayTooShort", R"(["P",[[0,"a","Mono"]]])",
            "invalid length 3, expected struct PresetTrack with 4 elements at line 1 column 20"},
        ReadCase{"PresetArrayTooLong", R"(["P",[],7])", "trailing characters at line 1 column 9"},
        ReadCase{"TrackArrayTooLong", R"(["P",[[0,"a","Mono",true,"x"]]])",
                 "trailing characters at line 1 column 28"},
        // Values are read where they stand: a bad value before the end of its object is
        // reported ahead of a key that turns out to be missing.
        ReadCase{"BadValueBeforeMissingKey", R"({"tracks":[{"index":"0"}]})",
                 "invalid type: string \"0\", expected u64 at line 1 column 23"},
        ReadCase{"DuplicateAfterBadFirstValue", R"({"name":1,"name":"P","tracks":[]})",
                 "invalid type: integer `1`, expected a string at line 1 column 9"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- files ---------------------------------------------------------------------------------

class PresetFile : public fixture::TempDirTest {};

TEST_F(PresetFile, SaveReplacesLongerFileWholeAndLeavesNoTemporary) {
  auto path = dir("p.json");
  // A 5000-byte file is much longer than the new text. Any leftover x after the save would show
  // that the old file was overwritten in place rather than replaced whole.
  fixture::write_text(path, std::string(5000, 'x'));
  Preset p{"P", {{3, "Snare", TrackMode::Mono, false}}};
  ASSERT_THAT(p.save_to_file(path), fixture::IsOk());
  EXPECT_EQ(fixture::read_text(path), to_file_text(p));
  // A listing with only p.json shows that no temporary file is left in the folder.
  EXPECT_EQ(fixture::folder_entries(dir()), std::vector<std::string>{"p.json"});
  auto back = Preset::load_from_file(path);
  ASSERT_THAT(back, fixture::IsOk());
  EXPECT_EQ(*back, p);
}

TEST_F(PresetFile, FailedWriteKeepsThePreviousPresetAndNoTemporary) {
  auto path = dir("p.json");
  const std::string old = to_file_text(Preset{"Old", {{0, "Kick", TrackMode::Mono, true}}});
  fixture::write_text(path, old);
  Preset replacement{"New", {}};
  // Twenty tracks make the new text longer than the old one, so a size limit set to the old length
  // stops the write part-way.
  for (int k = 0; k < 20; ++k) replacement.tracks.push_back({0, "Longer", TrackMode::Mono, true});
  {
    // The new file is longer than the old one, so its write fails part-way as on a full disk.
    fixture::FileSizeLimit limit(old.size());
    // The limit turns the write failure into errno 27, and the save reports it as an Io error.
    EXPECT_THAT(replacement.save_to_file(path),
                IsAppError(Kind::Io, "IO error: File too large (os error 27)"));
  }
  // These checks run after the block that holds the limit. The old text is still whole and nothing
  // else is in the folder, so the failed write never touched p.json.
  EXPECT_EQ(fixture::read_text(path), old);
  EXPECT_EQ(fixture::folder_entries(dir()), std::vector<std::string>{"p.json"});
}

// A link planted at the name a temporary file once had is not followed: the preset lands at
// its own path as a regular file, and neither the link nor its target changes.
TEST_F(PresetFile, PlantedLinkAtTheOldTemporaryNameIsLeftAlone) {
  const auto outside = dir("notes.json");
  fixture::write_text(outside, "my notes");
  std::filesystem::create_symlink(outside, dir("p.json.tmp"));
  // A second link is planted at the temporary name of the link's own target, notes.json, so a save
  // that used either name would show up.
  std::filesystem::create_symlink(outside, dir("notes.json.tmp"));
  const Preset p{"P", {{1, "Bass", TrackMode::Mono, true}}};
  ASSERT_THAT(p.save_to_file(dir("p.json")), fixture::IsOk());
  // p.json being a regular file shows that the save did not write through the link at p.json.tmp
  // and then rename that link into place.
  EXPECT_FALSE(std::filesystem::is_symlink(dir("p.json")));
  EXPECT_EQ(fixture::read_text(dir("p.json")), to_file_text(p));
  EXPECT_EQ(fixture::read_text(outside), "my notes");
  // All four entries remain, so the save neither removed the links nor left a temporary of its
  // own.
  EXPECT_EQ(fixture::folder_entries(dir()),
            (std::vector<std::string>{"notes.json", "notes.json.tmp", "p.json", "p.json.tmp"}));
}

// Any name the folder can hold can be saved, the longest one included.
TEST_F(PresetFile, LongNamesSaveAndLeaveNoTemporary) {
  const Preset p{"P", {{1, "Bass", TrackMode::Mono, true}}};
  for (std::size_t bytes : {240u, 255u}) {
    // ".json" is five bytes, so the whole name is exactly the given number of bytes, 240 or 255.
    const std::string name = std::string(bytes - 5, 'n') + ".json";
    ASSERT_THAT(p.save_to_file(dir(name)), fixture::IsOk()) << bytes;
    EXPECT_EQ(fixture::read_text(dir(name)), to_file_text(p));
    std::filesystem::remove(dir(name));
    // After the saved file is removed the folder must be empty, so no temporary was left even for
    // the longest name.
    EXPECT_TRUE(std::filesystem::is_empty(dir()));
  }
}

TEST_F(PresetFile, ReadOnlyFolderKeepsThePreviousPreset) {
  auto path = dir("p.json");
  const std::string old = to_file_text(Preset{"Old", {}});
  fixture::write_text(path, old);
  {
    // The folder is read-only only inside this block, and the save fails with errno 13 as an Io
    // error.
    fixture::ReadOnlyFolder ro(dir());
    const Preset replacement{"New", {}};
    EXPECT_THAT(replacement.save_to_file(path),
                IsAppError(Kind::Io, "IO error: Permission denied (os error 13)"));
  }
  // After the block the old text is unchanged and no other entry exists.
  EXPECT_EQ(fixture::read_text(path), old);
  EXPECT_EQ(fixture::folder_entries(dir()), std::vector<std::string>{"p.json"});
}

TEST_F(PresetFile, LoadFailures) {
  // Text that is not valid UTF-8 fails as Io, before any JSON parsing. Open errors for a missing
  // path or a directory are Io too.
  fixture::write_text(dir("latin1.json"), "{\"name\":\"Caf\xE9\",\"tracks\":[]}");
  EXPECT_THAT(Preset::load_from_file(dir("latin1.json")),
              IsAppError(Kind::Io, "IO error: stream did not contain valid UTF-8"));
  EXPECT_THAT(Preset::load_from_file(dir("absent.json")),
              IsAppError(Kind::Io, "IO error: No such file or directory (os error 2)"));
  EXPECT_THAT(Preset::load_from_file(dir()),
              IsAppError(Kind::Io, "IO error: Is a directory (os error 21)"));
  // A byte-order mark is not skipped. The JSON reader rejects it at column 1, and load_from_file
  // passes that message on with the "Invalid preset file:" prefix as a Validation error, the same
  // message PresetReading's ByteOrderMark case expects.
  fixture::write_text(dir("bom.json"), "\xEF\xBB\xBF{}");
  EXPECT_THAT(
      Preset::load_from_file(dir("bom.json")),
      IsAppError(Kind::Validation,
                 "Validation error: Invalid preset file: expected value at line 1 column 1"));
}

}  // namespace
}  // namespace quarnel::preset
