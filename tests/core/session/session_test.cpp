/*
 * Exercises Session::load, which takes one or two card folders, gathers their numbered WAV files,
 * checks the numbering and formats, sums frame counts and reads the first card's SE_LOG.BIN.
 * Session::info() then condenses the loaded session, and write_json renders it with keys in a
 * fixed order. The cases build real files in a temporary folder through SessionBuilder and
 * WavBuilder and compare exact error kinds and messages, so any change of wording in the loader
 * shows up here. The last tests cover the JSON form of track modes and configs and how paths with
 * invalid UTF-8 become text.
 */
#include "core/session/session.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <ctime>
#include <filesystem>

#include "core/json/value.h"
#include "support/session_gen.h"
#include "support/test_helpers.h"

namespace quarnel::session {
namespace {

namespace fs = std::filesystem;
using fixture::Card;
using fixture::IsAppError;
using fixture::SessionBuilder;
using fixture::WavBuilder;
using fixture::WavFormat;
using Kind = AppError::Kind;

// Renders the info as the JSON text that write_json produces, for whole-string comparison.
std::string json_of(const SessionInfo& info) {
  std::string out;
  json::Writer w(out);
  write_json(w, info);
  return out;
}

// Sets both access and modification time to noon local time on the given day. Setting tm_isdst to
// -1 lets mktime decide daylight saving, and noon keeps the calendar day unchanged by an hour's
// shift either way.
void set_mtime_local(const fs::path& p, int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  const timeval times[2] = {{std::mktime(&tm), 0}, {std::mktime(&tm), 0}};
  ASSERT_EQ(::utimes(p.c_str(), times), 0);
}

class SessionTest : public fixture::TempDirTest {
 protected:
  // Writes bare files with the given names into <dir>/card and answers that folder.
  fs::path card_with(std::initializer_list<const char*> names) {
    const fs::path folder = dir("card");
    fs::create_directories(folder);
    for (const char* name : names)
      WavBuilder(WavFormat::pcm(2, 48000, 16)).frames(4).write(folder / name);
    return folder;
  }
};

TEST_F(SessionTest, TwoCardSessionFiguresAndJson) {
  const auto s = SessionBuilder(dir())
                     .format(WavFormat::pcm(2, 48000, 24))
                     .sd1_files({1000, 500})
                     .sd2_files({96000})
                     .log({.markers = {48000, 0, 96000}, .mode = 3})
                     .write();
  // The recording date in the JSON, 20230517, is taken from this first file's time.
  set_mtime_local(s.sd1_files[0], 2023, 5, 17);

  const Session session = QUARNEL_ASSERT_OK(Session::load(s.sd1, s.sd2));
  EXPECT_EQ(session.sd1_files, s.sd1_files);
  EXPECT_EQ(session.sd2_files, s.sd2_files);
  // The first card holds 1000 + 500 frames, and the second card's single file holds 96000.
  EXPECT_EQ(session.sd1_total_frames, 1500u);
  EXPECT_EQ(session.sd2_total_frames, 96000u);
  // 44 is the size of a plain header: the 12-byte RIFF header, a 24-byte fmt chunk with a 16-byte
  // payload, and the 8-byte data chunk header.
  EXPECT_EQ(session.header.data_offset, 44u);

  const std::string sd1 = s.sd1.string(), sd2 = s.sd2->string();
  // Two channels on each card give four Mono tracks. Here total_frames is the second card's 96000,
  // so the duration is 96000 / 48000 = 2.0 s, and the log's zero marker slot leaves two tags.
  EXPECT_EQ(json_of(session.info()),
            R"({"sd1_folder":")" + sd1 + R"(","sd2_folder":")" + sd2 +
                R"(","sd1_file_count":2,"sd2_file_count":1,"total_channels":4,)"
                R"("sample_rate":48000,"bits_per_sample":24,"total_frames":96000,)"
                R"("duration_seconds":2.0,"tracks":[)"
                R"({"index":0,"name":"Ch 1","mode":"Mono","enabled":true},)"
                R"({"index":1,"name":"Ch 2","mode":"Mono","enabled":true},)"
                R"({"index":2,"name":"Ch 3","mode":"Mono","enabled":true},)"
                R"({"index":3,"name":"Ch 4","mode":"Mono","enabled":true}],)"
                R"("recording_date":"20230517","tags":[)"
                R"({"sample_position":48000,"time_seconds":1.0},)"
                R"({"sample_position":96000,"time_seconds":2.0}],)"
                R"("recording_mode":"DualSdCard1","file_count_mismatch":false})");
}

TEST_F(SessionTest, OneCardSessionWithoutLog) {
  const auto s =
      SessionBuilder(dir()).format(WavFormat::pcm(8, 44100, 16)).sd1_files({10, 20, 30}).write();
  // Without a log, the mode falls back to SingleSd, with no tags and no file-count mismatch. The
  // frames are 10 + 20 + 30 = 60, so the duration is 60 / 44100 s.
  const Session session = QUARNEL_ASSERT_OK(Session::load(s.sd1, std::nullopt));
  const SessionInfo info = session.info();
  EXPECT_EQ(info.sd2_folder, std::nullopt);
  EXPECT_EQ(info.sd1_file_count, 3u);
  EXPECT_EQ(info.sd2_file_count, 0u);
  EXPECT_EQ(info.total_channels, 8);
  EXPECT_EQ(info.total_frames, 60u);
  EXPECT_DOUBLE_EQ(info.duration_seconds, 60.0 / 44100.0);
  EXPECT_EQ(info.recording_mode, RecordingMode::SingleSd);
  EXPECT_TRUE(info.tags.empty());
  EXPECT_FALSE(info.file_count_mismatch);
  // Here the date comes from the file's real time, so only its eight-character form is checked.
  EXPECT_EQ(info.recording_date.size(), 8u);
  // A missing second card is written as JSON null rather than left out.
  EXPECT_NE(json_of(info).find(R"("sd2_folder":null,)"), std::string::npos);
}

TEST_F(SessionTest, ThirtyTwoChannelsOnTwoCardsGiveSixtyFourDefaultTracks) {
  const auto s = SessionBuilder(dir())
                     .format(WavFormat::pcm(32, 48000, 24))
                     .sd1_files({4})
                     .sd2_files({4})
                     .write();
  // 32 channels per file on two cards give 64 tracks, indexed from 0 and named from Ch 1, all Mono
  // and enabled.
  const Session session = QUARNEL_ASSERT_OK(Session::load(s.sd1, s.sd2));
  ASSERT_EQ(session.tracks.size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(session.tracks[i],
              (TrackConfig{i, "Ch " + std::to_string(i + 1), TrackMode::Mono, true}));
  }
}

TEST_F(SessionTest, LogModeAndMismatchComeFromFirstCardOnly) {
  // The first card's log expects 3 files where only 2 exist, which sets the mismatch. The second
  // card's log, with mode 4 and a marker, is never read, so loading both cards still gives
  // DualSdCard1 and no tags.
  const auto s = SessionBuilder(dir())
                     .sd1_files({4, 4})
                     .sd2_files({4})
                     .log({.file_count = 3, .mode = 3})
                     .sd2_log({.markers = {5}, .mode = 4})
                     .write();
  const SessionInfo one = QUARNEL_ASSERT_OK(Session::load(s.sd1, std::nullopt)).info();
  EXPECT_EQ(one.recording_mode, RecordingMode::DualSdCard1);
  EXPECT_TRUE(one.file_count_mismatch);
  const SessionInfo two = QUARNEL_ASSERT_OK(Session::load(s.sd1, s.sd2)).info();
  EXPECT_EQ(two.recording_mode, RecordingMode::DualSdCard1);
  EXPECT_TRUE(two.tags.empty());
}

TEST_F(SessionTest, LowerCaseExtensionAndCompanionFiles) {
  // Lower-case .wav files load. The ._ companion, the .txt and .wave files and the non-decimal
  // name 0000000a.wav are all passed over without breaking the sequence.
  const auto s = SessionBuilder(dir()).extension("wav").sd1_files({4, 4}).write();
  fixture::write_file(s.sd1 / "._00000001.wav", fixture::Bytes(10));
  fixture::write_file(s.sd1 / "00000003.txt", fixture::Bytes(10));
  fixture::write_file(s.sd1 / "00000003.wave", fixture::Bytes(10));
  fixture::write_file(s.sd1 / "0000000a.wav", fixture::Bytes(10));
  const Session session = QUARNEL_ASSERT_OK(Session::load(s.sd1, std::nullopt));
  EXPECT_EQ(session.sd1_files, s.sd1_files);
}

// File-sequence failures: names in a folder and the message they give.
struct SequenceCase {
  // Used as the test name and, through PrintTo, in failure output.
  const char* name;
  std::vector<const char*> files;
  const char* message;  ///< after "Validation error: "
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

// Names are sorted as text, so 10.wav follows 1.wav, and the expected name is printed as 8
// zero-padded digits with an upper-case extension. 00000001.WAV and 00000001.wav both count as
// number 1, and a 9-digit name is still read as a number. Twenty nines exceed the 64-bit range, so
// that name is refused outright.
const SequenceCase kSequenceCases[] = {
    {"Gap",
     {"00000001.WAV", "00000002.WAV", "00000003.WAV", "00000005.WAV"},
     "Missing file in sequence: expected 00000004.WAV but next file is 00000005.WAV"},
    {"NotStartingAtOne",
     {"00000002.WAV"},
     "Missing file in sequence: expected 00000001.WAV but next file is 00000002.WAV"},
    {"UnpaddedSortByName",
     {"1.wav", "2.wav", "3.wav", "4.wav", "5.wav", "6.wav", "7.wav", "8.wav", "9.wav", "10.wav"},
     "Missing file in sequence: expected 00000002.WAV but next file is 00000010.WAV"},
    {"SameNumberTwoCases",
     {"00000001.WAV", "00000001.wav"},
     "Missing file in sequence: expected 00000002.WAV but next file is 00000001.WAV"},
    {"WideNumber",
     {"00000001.WAV", "123456789.WAV"},
     "Missing file in sequence: expected 00000002.WAV but next file is 123456789.WAV"},
    {"BeyondSixtyFourBits",
     {"99999999999999999999.WAV"},
     "Invalid file name: 99999999999999999999"},
};

class SequenceTest : public SessionTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(SequenceTest, IsRefused) {
  fs::create_directories(dir("card"));
  // Every name gets a valid 4-frame file, so only the names decide the outcome.
  for (const char* name : GetParam().files) {
    WavBuilder(WavFormat::pcm(2, 48000, 16)).frames(4).write(dir("card") / name);
  }
  EXPECT_THAT(Session::load(dir("card"), std::nullopt),
              IsAppError(Kind::Validation, std::string("Validation error: ") + GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(Cases, SequenceTest, ::testing::ValuesIn(kSequenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, FolderWithoutWavFilesIsRefused) {
  fs::create_directories(dir("card"));
  fixture::write_file(dir("card") / "00000001.txt", fixture::Bytes(4));
  fixture::write_file(dir("card") / "._00000001.WAV", fixture::Bytes(4));
  // The .txt file and the ._ companion do not count as recordings, leaving none.
  EXPECT_THAT(Session::load(dir("card"), std::nullopt),
              IsAppError(Kind::Validation,
                         "Validation error: No WAV files found in " + dir("card").string()));

  // This first card loads, so the empty second folder is what fails, with a message that names
  // SD2.
  const auto s = SessionBuilder(dir("s")).write();
  fs::create_directories(dir("empty"));
  EXPECT_THAT(Session::load(s.sd1, dir("empty")),
              IsAppError(Kind::Validation, "Validation error: No WAV files found in SD2 folder: " +
                                               dir("empty").string()));
}

TEST_F(SessionTest, MissingFolderIsAnOsError) {
  // The operating system's message and error number are passed through as an IO error.
  EXPECT_THAT(Session::load(dir("nowhere"), std::nullopt),
              IsAppError(Kind::Io, "IO error: No such file or directory (os error 2)"));
}

TEST_F(SessionTest, FolderNamedLikeRecordingIsKeptAndFailsAsHeader) {
  // A directory carrying a recording's name is kept in the file list and fails only when its
  // header is read.
  fs::create_directories(dir("card") / "00000001.WAV");
  EXPECT_THAT(Session::load(dir("card"), std::nullopt),
              IsAppError(Kind::Io, "IO error: Is a directory (os error 21)"));
}

TEST_F(SessionTest, HeaderErrorOfLaterFileIsPassedOn) {
  const auto s = SessionBuilder(dir()).sd1_files({4, 4, 4}).write();
  // Bytes 8 to 11 of a RIFF file hold the form type. Replacing WAVE in the third file shows that a
  // header error from a later file is reported unchanged.
  fixture::patch_bytes(s.sd1_files[2], 8, fixture::Bytes{'A', 'V', 'I', ' '});
  EXPECT_THAT(Session::load(s.sd1, std::nullopt),
              IsAppError(Kind::WavFormat, "WAV format error: Not a WAVE file"));
}

TEST_F(SessionTest, FirstCardFileWithOtherFormatIsRefused) {
  const auto s = SessionBuilder(dir())
                     .format(WavFormat::pcm(2, 48000, 24))
                     .sd1_files({4, 4, 4})
                     .tweak([](Card, std::size_t i, WavBuilder& w) {
                       // Only the second file changes, to 96000 Hz, so the error names that file
                       // rather than the first.
                       if (i == 1) w = WavBuilder(WavFormat::pcm(2, 96000, 24)).frames(4);
                     })
                     .write();
  EXPECT_THAT(Session::load(s.sd1, std::nullopt),
              IsAppError(Kind::WavFormat, "WAV format error: File " + s.sd1_files[1].string() +
                                              " has incompatible format"));
}

TEST_F(SessionTest, SecondCardWithOtherBitDepthIsRefused) {
  const auto s = SessionBuilder(dir())
                     .format(WavFormat::pcm(2, 48000, 32))
                     .sd2_format(WavFormat::pcm(2, 48000, 24))
                     .sd1_files({4})
                     .sd2_files({4, 4})
                     .write();
  // A 24-bit second card against a 32-bit first card is refused, and the error names the second
  // card's first file.
  EXPECT_THAT(Session::load(s.sd1, s.sd2),
              IsAppError(Kind::WavFormat, "WAV format error: SD2 file " + s.sd2_files[0].string() +
                                              " has incompatible format with SD1"));
}

TEST_F(SessionTest, SecondCardSequenceIsChecked) {
  const auto s = SessionBuilder(dir()).sd1_files({4}).sd2_files({4, 4}).write();
  // Removing the second card's first file leaves a sequence that starts at 2.
  fs::remove(s.sd2_files[0]);
  EXPECT_THAT(Session::load(s.sd1, s.sd2),
              IsAppError(Kind::Validation,
                         "Validation error: Missing file in sequence: expected 00000001.WAV but "
                         "next file is 00000002.WAV"));
}

// Formats the sample readers cannot decode are refused at load, on either card.
struct UnsupportedCase {
  const char* name;
  WavFormat format;
  const char* what;  ///< text after "has unsupported format: "
};

void PrintTo(const UnsupportedCase& c, std::ostream* os) { *os << c.name; }

// Overrides only the block alignment, so frames can be made too small or padded while every other
// header field stays as built.
WavFormat with_align(WavFormat f, std::uint16_t align) {
  f.block_align = align;
  return f;
}

// The frame-size cases compare the alignment with channels × bytes per sample: 4 × 3 = 12 exceeds
// 6, and 2 × 2 = 4 exceeds 3. The messages give the limits of 768000 Hz and 32767 channels.
const UnsupportedCase kUnsupported[] = {
    {"FloatTag", WavFormat::ieee_float(2, 48000), "floating-point samples"},
    {"ExtensibleFloat", WavFormat::extensible(2, 48000, 32, 3), "floating-point samples"},
    {"FrameSmallerThanSamples", with_align(WavFormat::pcm(4, 48000, 24), 6),
     "block alignment 6 is smaller than 4 channels of 3 bytes"},
    {"OddFrame", with_align(WavFormat::pcm(2, 48000, 16), 3),
     "block alignment 3 is smaller than 2 channels of 2 bytes"},
    // Widths no sample reader decodes: they would be exported as silence.
    {"SixtyFourBitSamples", WavFormat::pcm(2, 48000, 64), "64 bits per sample"},
    {"ZeroBitSamples", with_align(WavFormat::pcm(2, 48000, 0), 2), "0 bits per sample"},
    // A rate that would size preview and onset buffers in gigabytes.
    {"RateOfFourGigahertz", WavFormat::pcm(2, 4'294'967'295u, 16),
     "sample rate 4294967295 Hz is above 768000 Hz"},
    // Two such cards would wrap the 16-bit channel total.
    {"MoreChannelsThanTwoCardsCanCount", WavFormat::pcm(32768, 48000, 8),
     "32768 channels, more than 32767"},
};

class UnsupportedTest : public SessionTest,
                        public ::testing::WithParamInterface<UnsupportedCase> {};

TEST_P(UnsupportedTest, FirstCardIsRefused) {
  // There are two files, and the error names the first, so the check fires on that file.
  const auto s = SessionBuilder(dir()).format(GetParam().format).sd1_files({4, 4}).write();
  EXPECT_THAT(Session::load(s.sd1, std::nullopt),
              IsAppError(Kind::WavFormat, "WAV format error: File " + s.sd1_files[0].string() +
                                              " has unsupported format: " + GetParam().what));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnsupportedTest, ::testing::ValuesIn(kUnsupported),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, ZeroBlockAlignIsRefused) {
  const auto s = SessionBuilder(dir())
                     .format(WavFormat::pcm(2, 48000, 16))
                     .tweak([](Card, std::size_t, WavBuilder& w) {
                       fixture::Bytes fmt = fixture::fmt_payload(WavFormat::pcm(2, 48000, 16));
                       // Bytes 12 and 13 of the fmt payload are the block alignment. Zeroing them
                       // gives 0, below 2 × 2 bytes, on every file, since the tweak ignores the
                       // index.
                       fmt[12] = fmt[13] = 0;
                       w.fmt_chunk(fmt);
                     })
                     .write();
  EXPECT_THAT(Session::load(s.sd1, std::nullopt),
              IsAppError(Kind::WavFormat, "WAV format error: File " + s.sd1_files[0].string() +
                                              " has unsupported format: block alignment 0 is "
                                              "smaller than 2 channels of 2 bytes"));
}

TEST_F(SessionTest, FloatOnSecondCardIsRefused) {
  // The four compared fields agree, so only the format check tells the cards apart.
  const auto s = SessionBuilder(dir())
                     .format(WavFormat::pcm(2, 48000, 32))
                     .sd2_format(WavFormat::extensible(2, 48000, 32, 3))
                     .sd1_files({4})
                     .sd2_files({4})
                     .write();
  // The message names the second card's file, showing that the format check also runs on that
  // card.
  EXPECT_THAT(Session::load(s.sd1, s.sd2),
              IsAppError(Kind::WavFormat, "WAV format error: SD2 file " + s.sd2_files[0].string() +
                                              " has unsupported format: floating-point samples"));
}

TEST_F(SessionTest, LargerBlockAlignAndExtensibleIntegerLoad) {
  // An extensible header with integer subformat 1 and an 8-byte frame, larger than the 2 × 3 = 6
  // bytes of samples, is accepted and its 10 frames are counted.
  const auto s = SessionBuilder(dir())
                     .format(with_align(WavFormat::extensible(2, 48000, 24, 1), 8))
                     .sd1_files({10})
                     .write();
  const Session session = QUARNEL_ASSERT_OK(Session::load(s.sd1, std::nullopt));
  EXPECT_EQ(session.sd1_total_frames, 10u);
}

TEST(TrackModeTest, ReadsNameOrSingleKeyObject) {
  // Accepts a bare variant name or an object with exactly one variant key whose value is null.
  // Names are case-sensitive, and the error carries a line and column.
  auto read = [](std::string_view text) { return read_track_mode(*json::parse(text)); };
  EXPECT_EQ(read(R"("Mono")"), TrackMode::Mono);
  EXPECT_EQ(read(R"("StereoRight")"), TrackMode::StereoRight);
  EXPECT_EQ(read(R"({"StereoLeft": null})"), TrackMode::StereoLeft);
  EXPECT_EQ(read(R"("mono")").error(),
            "unknown variant `mono`, expected one of `Mono`, `StereoLeft`, `StereoRight` at line 1 "
            "column 6");
  EXPECT_FALSE(read(R"({"StereoLeft": 1})").has_value());
  EXPECT_FALSE(read(R"({"Mono": null, "StereoLeft": null})").has_value());
  EXPECT_FALSE(read("1").has_value());
}

TEST(TrackConfigJsonTest, KeysInOrderModeByName) {
  std::string out;
  json::Writer w(out);
  // Keys come out as index, name, mode, enabled, with the quotes in the name escaped and the mode
  // written by its name.
  write_json(w, TrackConfig{5, "Kick \"In\"", TrackMode::StereoLeft, false});
  EXPECT_EQ(out, R"({"index":5,"name":"Kick \"In\"","mode":"StereoLeft","enabled":false})");
}

TEST(PathTextTest, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split because c is a hex digit and would otherwise extend the \xff escape. The
  // invalid byte 0xFF becomes U+FFFD, encoded EF BF BD, while the bytes around it are kept.
  EXPECT_EQ(path_text(fs::path("/a/b\xff"
                               "c")),
            "/a/b\xEF\xBF\xBD"
            "c");
}

}  // namespace
}  // namespace quarnel::session
