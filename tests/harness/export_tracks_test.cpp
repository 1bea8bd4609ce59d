// export_tracks and check_duplicate_names driven through quarnel-invoke, with the written
// files read back by ffprobe/ffmpeg, sox and libsndfile and compared with the source samples.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json/writer.h"
#include "support/exfat.h"
#include "support/harness_client.h"
#include "support/readback.h"
#include "support/session_gen.h"
#include "support/test_helpers.h"

namespace quarnel {
namespace {

namespace fs = std::filesystem;
namespace rb = testing::readback;
using fixture::BuiltSession;
using fixture::SessionBuilder;
using fixture::TempDir;
using fixture::WavFormat;
using testing::HarnessAnswer;
using testing::HarnessClient;
using testing::Track;

/// Reads `file` with every independent reader and compares with `want`.
void expect_readers_agree(const fs::path& file, const std::vector<double>& want,
                          std::size_t channels, std::string_view format, std::uint32_t rate,
                          const fs::path& scratch) {
  // Every failure below is labelled with the file name, since each test calls this helper for
  // several files.
  SCOPED_TRACE(file.filename().string());
  // Maps each output format to the codec_name and bits_per_sample that ffprobe should report; at()
  // throws for any other name, so callers pass only these three.
  static const std::map<std::string_view, std::pair<std::string, std::string>> codecs = {
      {"int24", {"pcm_s24le", "24"}},
      {"int32", {"pcm_s32le", "32"}},
      {"float32", {"pcm_f32le", "32"}}};
  // A fatal assertion here returns from this helper only, so the calling test goes on to check its
  // other files.
  auto probe = rb::probe_stream(file);
  ASSERT_TRUE(probe) << "ffprobe refused the file";
  EXPECT_EQ(rb::text_field(*probe, "codec_name"), codecs.at(format).first);
  EXPECT_EQ(rb::text_field(*probe, "bits_per_sample"), codecs.at(format).second);
  EXPECT_EQ(rb::text_field(*probe, "channels"), std::to_string(channels));
  EXPECT_EQ(rb::text_field(*probe, "sample_rate"), std::to_string(rate));
  // want holds interleaved samples, so its size divided by channels is the frame count; 8000
  // values in two channels give 4000.
  EXPECT_EQ(rb::text_field(*probe, "duration_ts"), std::to_string(want.size() / channels));

  // ffmpeg and libsndfile must reproduce every sample exactly, whatever the output format.
  EXPECT_EQ(rb::decode_ffmpeg(file), want) << "ffmpeg";
  EXPECT_EQ(rb::decode_sndfile(file, scratch, format == "float32"), want) << "libsndfile";
  auto sox = rb::decode_sox(file);
  ASSERT_TRUE(sox) << "sox refused the file";
  // Checking the size first keeps the indexed loop below inside both vectors.
  ASSERT_EQ(sox->size(), want.size());
  // sox keeps samples as 32-bit integers: floats come back within one step of 2^-31.
  const double tolerance = format == "float32" ? 1.0 / 2147483648.0 : 0.0;
  // ASSERT_NEAR stops at the first sample that differs, so a bad file gives one message instead of
  // thousands.
  for (std::size_t k = 0; k < want.size(); ++k) {
    ASSERT_NEAR((*sox)[k], want[k], tolerance) << "sox, sample " << k;
  }
}

// ---- source depths x output formats -----------------------------------------------------

struct FormatCase {
  // Bit depth of the generated recording that is read.
  std::uint16_t source_bits;
  // The outputFormat string sent to export_tracks.
  std::string format;
};
// gtest uses this to print a case as, for example, "16-bit to int24" in failure messages.
void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.source_bits << "-bit to " << c.format;
}

class ExportFormats : public ::testing::TestWithParam<FormatCase> {};

// Four 44.1 kHz channels across two SD1 files of 3000 and 2500 frames, 5500 frames in all.
TEST_P(ExportFormats, IndependentReadersSeeTheSourceSamples) {
  const FormatCase& c = GetParam();
  TempDir tmp;
  auto s = SessionBuilder(tmp / "rec")
               .format(WavFormat::pcm(4, 44100, c.source_bits))
               .sd1_files({3000, 2500})
               .write();
  fs::create_directory(tmp / "out");
  HarnessClient h(testing::quiet_harness_env(tmp.path()));
  load(h, s);
  // Channel 0 is mono, channels 1 and 2 form a stereo pair named by its left track, and channel 3
  // is switched off, so only two files are expected.
  configure(
      h,
      {{0, "Mono"}, {1, "Pair", "StereoLeft"}, {2, "R", "StereoRight"}, {3, "Off", "Mono", false}});
  // 1000..5000 crosses from the first file into the second.
  auto r = h.call("export_tracks", "{\"outputDir\":" + json::quoted((tmp / "out").string()) +
                                       ",\"startFrame\":1000,\"endFrame\":5000,\"outputFormat\":" +
                                       json::quoted(c.format) + ",\"onProgress\":{}}");
  ASSERT_TRUE(r.ok) << r.error_text();
  // Files are listed in track order; the right track's name "R" produces no file of its own.
  EXPECT_EQ(r.ok->dump(), R"({"files":["Mono.wav","Pair.wav"],"total_files":2})");
  // expected_samples takes a start frame and a frame count: 1000 and 4000 cover exactly the
  // requested 1000..5000.
  expect_readers_agree(tmp / "out" / "Mono.wav", rb::expected_samples(s, {0}, 1000, 4000, c.format),
                       1, c.format, 44100, tmp.path());
  expect_readers_agree(tmp / "out" / "Pair.wav",
                       rb::expected_samples(s, {1, 2}, 1000, 4000, c.format), 2, c.format, 44100,
                       tmp.path());
}

// Nine cases, pairing each of the 16-, 24- and 32-bit sources with each of the three output
// formats.
INSTANTIATE_TEST_SUITE_P(Matrix, ExportFormats,
                         ::testing::Values(FormatCase{16, "int24"}, FormatCase{16, "float32"},
                                           FormatCase{16, "int32"}, FormatCase{24, "int24"},
                                           FormatCase{24, "float32"}, FormatCase{24, "int32"},
                                           FormatCase{32, "int24"}, FormatCase{32, "float32"},
                                           FormatCase{32, "int32"}));

// ---- two cards --------------------------------------------------------------------------

TEST(ExportTwoCards, PairsOnTheSecondCardAndAcrossTheCards) {
  TempDir tmp;
  // 32 channels per card; the second card is 700 frames shorter.
  auto s = SessionBuilder(tmp / "rec")
               .format(WavFormat::pcm(32, 48000, 24))
               .sd1_files({1200, 1000})
               .sd2_files({1500})
               .write();
  // Two output folders keep the second export apart from the files written by the first.
  fs::create_directory(tmp / "a");
  fs::create_directory(tmp / "b");
  HarnessClient h(testing::quiet_harness_env(tmp.path()));
  load(h, s);
  // 64 tracks, one per channel over both cards, all mono and switched off until changed below.
  std::vector<Track> tracks;
  for (std::uint64_t k = 0; k < 64; ++k)
    tracks.push_back({k, "Ch" + std::to_string(k), "Mono", false});
  // The two-field form leaves the other fields at their defaults, which export as an enabled mono
  // track (Kick.wav appears).
  tracks[0] = {0, "Kick"};
  tracks[32] = {32, "Keys", "StereoLeft"};
  tracks[33] = {33, "Keys R", "StereoRight"};
  configure(h, tracks);
  auto first = h.call("export_tracks", "{\"outputDir\":" + json::quoted((tmp / "a").string()) +
                                           ",\"onProgress\":{}}");
  ASSERT_TRUE(first.ok) << first.error_text();
  EXPECT_EQ(first.ok->dump(), R"({"files":["Kick.wav","Keys.wav"],"total_files":2})");
  expect_readers_agree(tmp / "a" / "Kick.wav", rb::expected_samples(s, {0}, 0, 2200, "int24"), 1,
                       "int24", 48000, tmp.path());
  // The pair lies wholly on the second card, which holds 1500 frames, yet the export still runs
  // the 2200 frames of the first card; expected_samples gives what the readers should see.
  expect_readers_agree(tmp / "a" / "Keys.wav", rb::expected_samples(s, {32, 33}, 0, 2200, "int24"),
                       2, "int24", 48000, tmp.path());

  // The last channel of the first card paired with the first of the second.
  tracks[32] = {32, "Keys", "Mono", false};
  // Kick and Keys are switched off so the second export writes only the cross-card pair.
  tracks[0] = {0, "Kick", "Mono", false};
  // As the expected samples show, Across pairs channel 31 with channel 32, even though track 32
  // itself is switched off and writes no file.
  tracks[31] = {31, "Across", "StereoLeft"};
  configure(h, tracks);
  // With startFrame 100 and no endFrame, the export runs to frame 2200, which is 2100 frames.
  auto second = h.call("export_tracks", "{\"outputDir\":" + json::quoted((tmp / "b").string()) +
                                            ",\"startFrame\":100,\"onProgress\":{}}");
  ASSERT_TRUE(second.ok) << second.error_text();
  EXPECT_EQ(second.ok->dump(), R"({"files":["Across.wav"],"total_files":1})");
  expect_readers_agree(tmp / "b" / "Across.wav",
                       rb::expected_samples(s, {31, 32}, 100, 2100, "int24"), 2, "int24", 48000,
                       tmp.path());
}

// ---- the command surface ------------------------------------------------------------------

TEST(ExportCommand, MessagesAnswerAndFormatNames) {
  TempDir tmp;
  auto s =
      SessionBuilder(tmp / "rec").format(WavFormat::pcm(1, 48000, 24)).sd1_files({1000}).write();
  HarnessClient h(testing::quiet_harness_env(tmp.path()));
  load(h, s);
  // One enabled mono track over a single 1000-frame, 24-bit file, shared by every case below.
  configure(h, {{0, "Kick"}});
  struct Case {
    std::string format_arg;  // JSON text, or "" to leave the key out
    std::string codec;
  };
  // Absent, null, empty and unknown names all give 24-bit integer output; FLOAT32 and Pcm32 show
  // that names match without regard to case and that Pcm32 selects 32-bit integers.
  const Case cases[] = {
      {"", "pcm_s24le"},        {"null", "pcm_s24le"},        {"\"\"", "pcm_s24le"},
      {"\"s16\"", "pcm_s24le"}, {"\"FLOAT32\"", "pcm_f32le"}, {"\"Pcm32\"", "pcm_s32le"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("outputFormat " + c.format_arg);
    // A fresh folder per case means each probe reads the file that case wrote.
    const fs::path out = tmp / ("out" + std::to_string(n++));
    fs::create_directory(out);
    // fileSuffix "live" is joined to the track name with an underscore, giving Kick_live.wav.
    std::string args = "{\"outputDir\":" + json::quoted(out.string()) + ",\"fileSuffix\":\"live\"";
    if (!c.format_arg.empty()) args += ",\"outputFormat\":" + c.format_arg;
    HarnessAnswer a = h.call("export_tracks", args + ",\"onProgress\":{}}");
    ASSERT_TRUE(a.ok) << a.error_text();
    EXPECT_EQ(a.ok->dump(), R"({"files":["Kick_live.wav"],"total_files":1})");
    // Exactly two messages: one after the track's data, then one named "Complete" with
    // track_number 1.
    ASSERT_EQ(a.progress.size(), 2u);
    // 3000 bytes is 1000 frames of the 24-bit mono source at 3 bytes each; the same figure is
    // expected when the output is 32-bit.
    EXPECT_EQ(a.progress[0].dump(),
              R"({"current_track":"","track_number":0,"total_tracks":1,"frames_written":1000,)"
              R"("total_frames":1000,"percent":100.0,"bytes_written":3000,"total_bytes":3000})");
    EXPECT_EQ(a.progress[1].dump(),
              R"({"current_track":"Complete","track_number":1,"total_tracks":1,)"
              R"("frames_written":1000,"total_frames":1000,"percent":100.0,"bytes_written":3000,)"
              R"("total_bytes":3000})");
    auto probe = rb::probe_stream(out / "Kick_live.wav");
    ASSERT_TRUE(probe);
    EXPECT_EQ(rb::text_field(*probe, "codec_name"), c.codec);
  }
}

TEST(ExportCommand, RefusalsAndErrorsReachThePageAsText) {
  TempDir tmp;
  // Two 16-bit channels in a session whose default length, as the seek error shows, is 1000
  // frames.
  auto s = SessionBuilder(tmp / "rec").format(WavFormat::pcm(2, 48000, 16)).write();
  fs::create_directory(tmp / "out");
  const std::string out = json::quoted((tmp / "out").string());
  HarnessClient h(testing::quiet_harness_env(tmp.path()));
  // Before load, even a well-formed request is refused with "No session loaded".
  EXPECT_EQ(h.call("export_tracks", "{\"outputDir\":" + out + ",\"onProgress\":{}}").error_text(),
            "Validation error: No session loaded");
  load(h, s);
  EXPECT_EQ(h.call("export_tracks", "{\"onProgress\":{}}").error_text(),
            "command export_tracks missing required key outputDir");
  // onProgress is required even though it carries only an empty object.
  EXPECT_EQ(h.call("export_tracks", "{\"outputDir\":" + out + "}").error_text(),
            "command export_tracks missing required key onProgress");
  EXPECT_EQ(h.call("export_tracks", "{\"outputDir\":\"\",\"onProgress\":{}}").error_text(),
            "Validation error: Empty path");
  // startFrame equal to the total, 1000, is refused, and the text nests the seek failure inside
  // the export error.
  EXPECT_EQ(
      h.call("export_tracks", "{\"outputDir\":" + out + ",\"startFrame\":1000,\"onProgress\":{}}")
          .error_text(),
      "Export error: SD1 seek to frame 1000 failed: IO error: Frame 1000 is beyond total "
      "frames 1000");
  // Two tracks with the same name collide on Same.wav.
  configure(h, {{0, "Same"}, {1, "Same"}});
  HarnessAnswer dup = h.call("export_tracks", "{\"outputDir\":" + out + ",\"onProgress\":{}}");
  EXPECT_EQ(dup.error_text(), "Export error: Duplicate output file name: Same.wav");
  // Refusal comes before any progress message is sent or any file is written, so the folder stays
  // empty.
  EXPECT_TRUE(dup.progress.empty());
  EXPECT_TRUE(fs::is_empty(tmp / "out"));
}

// ---- onto an exFAT disk ---------------------------------------------------------------------

// The usual export disk: one file for names that differ only in letter case, and characters
// such as ":" refused. An export either is refused with nothing written, or the disk holds
// every file it reports.
TEST(ExportToExfat, NamesThatDifferOnlyInCaseAreRefusedAndOthersAreAllKept) {
  fixture::ExfatVolume disk;
  // Without a mounted exFAT volume the test is skipped, and the reason is shown.
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  TempDir tmp;
  auto s = SessionBuilder(tmp / "rec").format(WavFormat::pcm(2, 48000, 24)).write();
  HarnessClient h(testing::quiet_harness_env(tmp.path()));
  load(h, s);
  struct Case {
    std::string first, second;
    bool refused;
  };
  // Each refused pair differs only in letter case, the Kelvin sign against k included; the kept
  // pairs show that ß and SS, Ÿ and Ź, and a and á count as different names.
  const Case cases[] = {
      {"Ґ", "ґ", true},  {"Ÿ", "ÿ", true},       {"Ά", "ά", true},      {"Ạ", "ạ", true},
      {"Ǆ", "ǆ", true},  {"Kick", "KICK", true}, {"\u212A", "k", true}, {"ß", "SS", false},
      {"Ÿ", "Ź", false}, {"a", "á", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " / " + c.second);
    // Each case gets its own numbered folder on the volume, so earlier files cannot cause a
    // collision.
    const fs::path out = disk.root() / std::to_string(n++);
    fs::create_directory(out);
    configure(h, {{0, c.first}, {1, c.second}});
    HarnessAnswer a = h.call(
        "export_tracks", "{\"outputDir\":" + json::quoted(out.string()) + ",\"onProgress\":{}}");
    if (c.refused) {
      // The message names the second of the two names, the one that collides with the first.
      EXPECT_EQ(a.error_text(), "Export error: Duplicate output file name: " + c.second + ".wav");
      EXPECT_TRUE(a.progress.empty());
      EXPECT_TRUE(fs::is_empty(out));
    } else {
      ASSERT_TRUE(a.ok) << a.error_text();
      EXPECT_EQ(a.ok->dump(), "{\"files\":[" + json::quoted(c.first + ".wav") + "," +
                                  json::quoted(c.second + ".wav") + "],\"total_files\":2}");
      // Both files must exist as separate entries on the disk, not one file under two names.
      EXPECT_EQ(fixture::folder_entries(out).size(), 2u);
      EXPECT_EQ(rb::decode_ffmpeg(out / (c.first + ".wav")),
                rb::expected_samples(s, {0}, 0, 1000, "int24"));
      EXPECT_EQ(rb::decode_ffmpeg(out / (c.second + ".wav")),
                rb::expected_samples(s, {1}, 0, 1000, "int24"));
    }
  }
}

// A name the disk cannot hold fails the export before any audio is read: an older take of
// another track in the folder stays as it was.
TEST(ExportToExfat, ANameTheDiskRefusesFailsBeforeAnyFileIsReplaced) {
  fixture::ExfatVolume disk;
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  TempDir tmp;
  auto s = SessionBuilder(tmp / "rec").format(WavFormat::pcm(3, 48000, 24)).write();
  // An earlier take of track A, whose exact bytes are checked again at the end.
  const fixture::Bytes old_take(3000, 0x41);
  fixture::write_file(disk.root() / "A.wav", old_take);
  HarnessClient h(testing::quiet_harness_env(tmp.path()));
  load(h, s);
  // A and B are valid names; "Vox: Lead" holds a colon, which the volume refuses.
  configure(h, {{0, "A"}, {1, "B"}, {2, "Vox: Lead"}});
  HarnessAnswer a = h.call("export_tracks", "{\"outputDir\":" + json::quoted(disk.root().string()) +
                                                ",\"onProgress\":{}}");
  EXPECT_EQ(a.error_text(),
            "Export error: The output folder cannot hold a file named Vox: Lead.wav (track \"Vox: "
            "Lead\"): No such file or directory (os error 2)");
  EXPECT_TRUE(a.progress.empty());
  // Neither B.wav nor any other new file exists, and A.wav still holds the old take.
  EXPECT_EQ(fixture::folder_entries(disk.root()), std::vector<std::string>{"A.wav"});
  EXPECT_EQ(fixture::read_file(disk.root() / "A.wav"), old_take);
}

// ---- check_duplicate_names ----------------------------------------------------------------

TEST(CheckDuplicateNames, ReportsTheNamesWhoseFilesExist) {
  TempDir tmp;
  const fs::path out = tmp / "out";
  fs::create_directory(out);
  // Existing entries: a suffixed file, a plain file, a file named after a slash or backslash, a
  // folder with a .wav name and a link to nothing.
  fixture::write_file(out / "Kick_live.wav", fixture::Bytes{1});
  fixture::write_file(out / "Snare.wav", fixture::Bytes{1});
  fixture::write_file(out / "a_b.wav", fixture::Bytes{1});
  fs::create_directory(out / "Folder.wav");
  fs::create_symlink(out / "nowhere", out / "Dangling.wav");
  HarnessClient h(testing::quiet_harness_env(tmp.path()));
  struct Case {
    std::string names;
    std::string suffix;  // JSON text, or "" to leave the key out
    std::string answer;
  };
  // A folder named Folder.wav counts as taken; null and "" suffixes act like no suffix; a repeated
  // name is reported each time, in request order; "a/b" and "a\\b" both map to a_b.wav while "ab"
  // does not; a dangling link is not reported.
  const Case cases[] = {
      {R"([])", "", "[]"},
      {R"(["Kick","Snare"])", R"("live")", R"(["Kick"])"},
      {R"(["Kick","Snare","Folder"])", "", R"(["Snare","Folder"])"},
      {R"(["Snare"])", "null", R"(["Snare"])"},
      {R"(["Snare"])", R"("")", R"(["Snare"])"},
      {R"(["Snare","Kick","Snare"])", "", R"(["Snare","Snare"])"},
      {R"(["a/b","a\\b","ab"])", "", R"(["a/b","a\\b"])"},
      {R"(["Dangling"])", "", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names + " " + c.suffix);
    std::string args = "{\"outputDir\":" + json::quoted(out.string()) + ",\"names\":" + c.names;
    if (!c.suffix.empty()) args += ",\"fileSuffix\":" + c.suffix;
    HarnessAnswer a = h.call("check_duplicate_names", args + "}");
    ASSERT_TRUE(a.ok) << a.error_text();
    EXPECT_EQ(a.ok->dump(), c.answer);
  }
  // outputDir must be a folder; an existing file there is refused with its full path.
  EXPECT_EQ(
      h.call("check_duplicate_names",
             "{\"outputDir\":" + json::quoted((out / "Snare.wav").string()) + ",\"names\":[]}")
          .error_text(),
      "Validation error: Output path is not a directory: " + (out / "Snare.wav").string());
  EXPECT_EQ(
      h.call("check_duplicate_names", "{\"outputDir\":\"/usr\",\"names\":[\"x\"]}").error_text(),
      "Validation error: Access to system directory /usr is forbidden");
}

}  // namespace
}  // namespace quarnel
