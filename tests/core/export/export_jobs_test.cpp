// The export body: jobs, file names, the block loop's messages and ranges, card routing, and
// what a failure leaves in the output folder.
#include "core/export/export_jobs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/file/file.h"
#include "core/file/internal.h"
#include "core/json/record.h"
#include "core/json/value.h"
#include "support/fakes.h"
#include "support/process.h"
#include "support/read_only_folder.h"
#include "support/readback.h"
#include "support/session_gen.h"
#include "support/test_helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace quarnel;
using exporter::ExportInput;
using exporter::ExportJob;
using exporter::ExportProgress;
using fixture::Card;
using fixture::FileSizeLimit;
using fixture::folder_entries;
using fixture::IsAppError;
using fixture::RecordingChannel;
using session::TrackConfig;
using session::TrackMode;
namespace rb = quarnel::testing::readback;

/// The export's progress messages that `channel` received, read back.
std::vector<ExportProgress> progress_of(const RecordingChannel& channel) {
  std::vector<ExportProgress> out;
  for (const json::Value& v : channel.parsed()) {
    auto u = [&](const char* key) { return v.find(key)->as_uint(); };
    out.push_back(ExportProgress{v.find("current_track")->as_string(), u("track_number"),
                                 u("total_tracks"), u("frames_written"), u("total_frames"),
                                 static_cast<float>(v.find("percent")->as_number()),
                                 u("bytes_written"), u("total_bytes")});
  }
  return out;
}

/// Runs `body` on a thread of its own and ends the test program when it has not returned
/// within `limit`: a hang fails in seconds instead of at the suite's timeout.
template <class Body>
auto within_deadline(std::chrono::seconds limit, Body body) {
  std::packaged_task<decltype(body())()> task(std::move(body));
  auto done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: still running after %lld s\n",
                 static_cast<long long>(limit.count()));
    std::_Exit(1);
  }
  runner.join();
  return done.get();
}

TrackConfig track(std::uint64_t index, std::string name, TrackMode mode = TrackMode::Mono,
                  bool enabled = true) {
  return TrackConfig{index, std::move(name), mode, enabled};
}

// ---- jobs and names ---------------------------------------------------------------------

TEST(BuildJobs, PairsConsumeTheNextTrackAndLoneOrDisabledPartsGiveNothing) {
  struct Case {
    const char* what;
    std::vector<TrackConfig> tracks;
    std::size_t total_channels;
    std::vector<ExportJob> expected;
  };
  const Case cases[] = {
      {"mono tracks, one disabled",
       {track(0, "A"), track(1, "B", TrackMode::Mono, false), track(2, "C")},
       3,
       {{"A", {0}}, {"C", {2}}}},
      {"a left track takes the next one whatever its mode",
       {track(0, "A"), track(1, "L", TrackMode::StereoLeft), track(2, "R", TrackMode::StereoRight),
        track(3, "B"), track(4, "L2", TrackMode::StereoLeft), track(5, "M")},
       6,
       {{"A", {0}}, {"L", {1, 2}}, {"B", {3}}, {"L2", {4, 5}}}},
      {"a disabled partner is consumed too",
       {track(0, "L", TrackMode::StereoLeft), track(1, "R", TrackMode::Mono, false)},
       2,
       {{"L", {0, 1}}}},
      {"a disabled left track exports neither half",
       {track(0, "L", TrackMode::StereoLeft, false), track(1, "R", TrackMode::StereoRight)},
       2,
       {}},
      {"a left track with no channel after it is exported alone",
       {track(0, "A"), track(1, "L", TrackMode::StereoLeft)},
       2,
       {{"A", {0}}, {"L", {1}}}},
      {"all disabled", {track(0, "A", TrackMode::Mono, false)}, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(exporter::build_jobs(c.tracks, c.total_channels), c.expected);
  }
}

// The page shows the names the export writes by the same rule (ui's format.js): both are held
// to one table of cases.
TEST(OutputFileName, AddsTheSuffixAndKeepsEveryNameInsideTheFolder) {
  const auto table =
      std::filesystem::path(QUARNEL_SOURCE_DIR) / "tests" / "support" / "output_file_names.json";
  auto doc = json::parse(fixture::read_text(table));
  ASSERT_TRUE(doc) << doc.error().display();
  ASSERT_FALSE(doc->as_array().empty());
  for (const json::Value& c : doc->as_array()) {
    const json::Value* suffix = c.find("suffix");
    const std::string& name = c.find("name")->as_string();
    EXPECT_EQ(exporter::output_file_name(
                  name, suffix->is_null() ? std::nullopt : std::optional(suffix->as_string())),
              c.find("file")->as_string())
        << name;
  }
}

TEST(ExportProgressJson, KeysInOrderAndShortestFloats) {
  std::string out;
  json::Writer w(out);
  exporter::write_json(
      w, ExportProgress{"", 0, 3, 4096, 24000, 4096.0f / 24000.0f * 100.0f, 49152, 288000});
  EXPECT_EQ(
      out,
      R"({"current_track":"","track_number":0,"total_tracks":3,"frames_written":4096,)"
      R"("total_frames":24000,"percent":17.066666,"bytes_written":49152,"total_bytes":288000})");
  out.clear();
  json::Writer w2(out);
  exporter::write_json(w2, exporter::ExportResult{{"Kick.wav", "Pair.wav"}});
  EXPECT_EQ(out, R"({"files":["Kick.wav","Pair.wav"],"total_files":2})");
}

// ---- the export body ----------------------------------------------------------------------

class ExportBody : public fixture::TempDirTest {
 protected:
  fixture::BuiltSession write_session(fixture::SessionBuilder builder) {
    built_ = builder.write();
    fs::create_directories(out());
    return *built_;
  }
  fs::path out() const { return dir("out"); }

  session::Session load() {
    auto loaded = session::Session::load(built_->sd1, built_->sd2);
    if (!loaded) throw std::runtime_error(loaded.error().display());
    return std::move(*loaded);
  }

  ExportInput input(const session::Session& s, std::vector<TrackConfig> tracks,
                    wav::OutputFormat format = wav::OutputFormat::Int24) {
    ExportInput in;
    in.output_dir = out();
    in.tracks = std::move(tracks);
    in.sd1_files = s.sd1_files;
    in.sd2_files = s.sd2_files;
    in.header = s.header;
    in.sd1_total_frames = s.sd1_total_frames;
    in.sd2_total_frames = s.sd2_total_frames;
    in.format = format;
    return in;
  }

  // The samples an output file must hold for global `channels` over [start, start + count).
  std::vector<double> expected(const std::vector<std::uint32_t>& channels, std::uint64_t start,
                               std::uint64_t count, std::string_view format) {
    return rb::expected_samples(*built_, channels, start, count, format);
  }

  std::optional<fixture::BuiltSession> built_;
};

TEST_F(ExportBody, WritesEveryJobOverARangeThatCrossesFileBoundaries) {
  write_session(fixture::SessionBuilder(dir("rec"))
                    .format(fixture::WavFormat::pcm(4, 48000, 24))
                    .sd1_files({3000, 5000, 2000}));
  auto s = load();
  RecordingChannel progress;
  auto in = input(s,
                  {track(0, "Kick"), track(1, "Gtr", TrackMode::StereoLeft),
                   track(2, "x", TrackMode::StereoRight), track(3, "Off", TrackMode::Mono, false)},
                  wav::OutputFormat::Int32);
  in.start_frame = 2500;
  in.end_frame = 9000;
  in.file_suffix = "live";
  auto result = QUARNEL_ASSERT_OK(exporter::run_export_jobs(std::move(in), progress));
  EXPECT_EQ(result.files, (std::vector<std::string>{"Kick_live.wav", "Gtr_live.wav"}));
  EXPECT_EQ(folder_entries(out()), (std::vector<std::string>{"Gtr_live.wav", "Kick_live.wav"}));

  // Checked by ffmpeg's reader, not our own.
  EXPECT_EQ(rb::decode_ffmpeg(out() / "Kick_live.wav"), expected({0}, 2500, 6500, "int32"));
  EXPECT_EQ(rb::decode_ffmpeg(out() / "Gtr_live.wav"), expected({1, 2}, 2500, 6500, "int32"));

  // 6500 frames: a block of 4096 (63.0 %), then 2404 (100 %), then the final message.
  const std::uint64_t total_bytes = 6500ull * 3 * 3;
  EXPECT_EQ(progress_of(progress),
            (std::vector<ExportProgress>{
                {"", 0, 2, 4096, 6500, 4096.0f / 6500.0f * 100.0f, 4096ull * 9, total_bytes},
                {"", 0, 2, 6500, 6500, 100.0f, total_bytes, total_bytes},
                {"Complete", 2, 2, 6500, 6500, 100.0f, total_bytes, total_bytes}}));
}

TEST_F(ExportBody, MessagesComeAboutOncePerWholePercent) {
  write_session(fixture::SessionBuilder(dir("rec"))
                    .format(fixture::WavFormat::pcm(2, 48000, 16))
                    .sd1_files({4096 * 150 + 10}));
  auto s = load();
  RecordingChannel progress;
  auto in = input(s, {track(0, "A"), track(1, "B")});
  in.end_frame = 4096 * 150;  // 150 blocks of two thirds of a percent each
  ASSERT_THAT(exporter::run_export_jobs(std::move(in), progress), fixture::IsOk());
  // Each block moves the percent by two thirds: the first block always reports, then every
  // block that has moved it by at least 1 since the last report, i.e. blocks 1, 3, 5, ...,
  // 149. Block 150 (100 %) is only 0.67 past block 149 and sends nothing; "Complete" follows.
  auto messages = progress_of(progress);
  ASSERT_EQ(messages.size(), 75u + 1);
  for (std::uint64_t k = 0; k < 75; ++k) {
    const std::uint64_t frames = (2 * k + 1) * 4096;
    EXPECT_EQ(messages[k], (ExportProgress{"", 0, 2, frames, 4096 * 150,
                                           static_cast<float>(frames) / (4096.0f * 150) * 100.0f,
                                           frames * 2 * 2, 4096 * 150 * 4}))
        << "message " << k;
  }
  EXPECT_EQ(messages.back().current_track, "Complete");
}

TEST_F(ExportBody, RangeEdgesAndDisabledTracks) {
  write_session(fixture::SessionBuilder(dir("rec"))
                    .format(fixture::WavFormat::pcm(2, 44100, 24))
                    .sd1_files({1000, 1000}));
  auto s = load();
  const std::vector<TrackConfig> both = {track(0, "A"), track(1, "B")};
  struct Case {
    const char* what;
    std::vector<TrackConfig> tracks;
    std::optional<std::uint64_t> start, end;
    std::vector<ExportProgress> messages;
    std::uint64_t file_frames;
  };
  const Case cases[] = {
      {"the whole session by default",
       both,
       std::nullopt,
       std::nullopt,
       {{"", 0, 2, 2000, 2000, 100.0f, 12000, 12000},
        {"Complete", 2, 2, 2000, 2000, 100.0f, 12000, 12000}},
       2000},
      {"start at end: files without samples, only the final message",
       both,
       500,
       500,
       {{"Complete", 2, 2, 0, 0, 100.0f, 0, 0}},
       0},
      {"start after end", both, 700, 600, {{"Complete", 2, 2, 0, 0, 100.0f, 0, 0}}, 0},
      {"an end beyond the card stops at the card's end but reports the plan",
       both,
       1500,
       9000,
       {{"", 0, 2, 500, 7500, 500.0f / 7500.0f * 100.0f, 3000, 45000},
        {"Complete", 2, 2, 7500, 7500, 100.0f, 45000, 45000}},
       500},
      {"no enabled track: the range is still read, no file is made",
       {track(0, "A", TrackMode::Mono, false), track(1, "B", TrackMode::Mono, false)},
       0,
       100,
       {{"", 0, 0, 100, 100, 100.0f, 0, 0}, {"Complete", 0, 0, 100, 100, 100.0f, 0, 0}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(out())) fs::remove(e.path());
    RecordingChannel progress;
    auto in = input(s, c.tracks);
    in.start_frame = c.start;
    in.end_frame = c.end;
    auto result = exporter::run_export_jobs(std::move(in), progress);
    ASSERT_THAT(result, fixture::IsOk());
    EXPECT_EQ(progress_of(progress), c.messages);
    std::vector<std::string> names;
    for (const auto& t : c.tracks) {
      if (t.enabled) names.push_back(t.name + ".wav");
    }
    EXPECT_EQ(result->files, names);
    for (const auto& name : names) {
      EXPECT_EQ(fs::file_size(out() / name), 68 + 3 * c.file_frames) << name;
    }
    if (names.empty()) {
      EXPECT_TRUE(folder_entries(out()).empty());
    }
  }
}

TEST_F(ExportBody, TwoCardsRouteChannelsToTheirCardAndPairAcrossCards) {
  // 4 channels per card; the second card ends 1500 frames before the first.
  write_session(fixture::SessionBuilder(dir("rec"))
                    .format(fixture::WavFormat::pcm(4, 48000, 32))
                    .sd1_files({6000})
                    .sd2_files({2500, 2000}));
  auto s = load();
  RecordingChannel progress;
  auto in = input(s,
                  {track(0, "A"), track(1, "B", TrackMode::Mono, false),
                   track(2, "C", TrackMode::Mono, false), track(3, "Cross", TrackMode::StereoLeft),
                   track(4, "x", TrackMode::StereoRight), track(5, "Pair2", TrackMode::StereoLeft),
                   track(6, "y", TrackMode::Mono), track(7, "Last", TrackMode::StereoLeft)},
                  wav::OutputFormat::Float32);
  in.start_frame = 100;
  auto result = QUARNEL_ASSERT_OK(exporter::run_export_jobs(std::move(in), progress));
  EXPECT_EQ(result.files,
            (std::vector<std::string>{"A.wav", "Cross.wav", "Pair2.wav", "Last.wav"}));
  EXPECT_EQ(rb::decode_ffmpeg(out() / "A.wav"), expected({0}, 100, 5900, "float32"));
  // Channel 3 from the first card, channel 4 (the second card's first) silent after its end.
  EXPECT_EQ(rb::decode_ffmpeg(out() / "Cross.wav"), expected({3, 4}, 100, 5900, "float32"));
  EXPECT_EQ(rb::decode_ffmpeg(out() / "Pair2.wav"), expected({5, 6}, 100, 5900, "float32"));
  EXPECT_EQ(rb::decode_ffmpeg(out() / "Last.wav"), expected({7}, 100, 5900, "float32"));
  auto probe = rb::probe_stream(out() / "Pair2.wav");
  ASSERT_TRUE(probe);
  EXPECT_EQ(rb::text_field(*probe, "duration_ts"), "4400");
  auto messages = progress_of(progress);
  EXPECT_EQ(messages.back(), (ExportProgress{"Complete", 4, 4, 5900, 5900, 100.0f, 5900ull * 4 * 6,
                                             5900ull * 4 * 6}));
}

TEST_F(ExportBody, PaddedFramesAndTwentyBitSamplesAreReadWhereTheyLie) {
  fixture::WavFormat f = fixture::WavFormat::pcm(3, 48000, 20);
  f.block_align = 12;  // three 3-byte samples and 3 bytes of padding per frame
  write_session(fixture::SessionBuilder(dir("rec")).format(f).sd1_files({5000, 3000}));
  auto s = load();
  RecordingChannel progress;
  auto in = input(s,
                  {track(0, "A", TrackMode::Mono, false), track(1, "Pair", TrackMode::StereoLeft),
                   track(2, "R", TrackMode::StereoRight)},
                  wav::OutputFormat::Int32);
  ASSERT_THAT(exporter::run_export_jobs(std::move(in), progress), fixture::IsOk());
  EXPECT_EQ(rb::decode_ffmpeg(out() / "Pair.wav"), expected({1, 2}, 0, 8000, "int32"));
}

TEST_F(ExportBody, SeekFailuresNameTheCardAndTouchNoFile) {
  write_session(fixture::SessionBuilder(dir("rec"))
                    .format(fixture::WavFormat::pcm(2, 48000, 16))
                    .sd1_files({1000})
                    .sd2_files({400}));
  auto s = load();
  fixture::write_file(out() / "B.wav", fixture::Bytes{7, 7, 7});
  const std::vector<TrackConfig> card2_only = {
      track(0, "A", TrackMode::Mono, false), track(1, "x", TrackMode::Mono, false), track(2, "B")};
  struct Case {
    std::uint64_t start;
    std::string message;
  };
  const Case cases[] = {
      {1000,
       "Export error: SD1 seek to frame 1000 failed: IO error: Frame 1000 is beyond total frames "
       "1000"},
      {400,
       "Export error: SD2 seek to frame 400 failed: IO error: Frame 400 is beyond total frames "
       "400"},
  };
  for (const Case& c : cases) {
    RecordingChannel progress;
    auto in = input(s, card2_only);
    in.start_frame = c.start;
    EXPECT_THAT(exporter::run_export_jobs(std::move(in), progress),
                IsAppError(AppError::Kind::Export, c.message));
    EXPECT_TRUE(progress_of(progress).empty());
    EXPECT_EQ(folder_entries(out()), std::vector<std::string>{"B.wav"});
    EXPECT_EQ(fixture::read_file(out() / "B.wav"), (std::vector<std::uint8_t>{7, 7, 7}));
  }
}

TEST_F(ExportBody, NamesAreMadeSafeAndDuplicateOrEmptyNamesAreRefusedBeforeWriting) {
  write_session(fixture::SessionBuilder(dir("rec")).format(fixture::WavFormat::pcm(3, 48000, 24)));
  auto s = load();
  {
    RecordingChannel progress;
    // Characters that show nothing beside one that shows are written as typed.
    const std::string shown = " \u200bok\u3164\u2800 ";
    auto result = exporter::run_export_jobs(
        input(s, {track(0, "../../escape"), track(1, "a\\b\x01"), track(2, shown)}), progress);
    ASSERT_THAT(result, fixture::IsOk());
    const std::vector<std::string> files = {" \u200bok\u3164\u2800 .wav", ".._.._escape.wav",
                                            "a_b_.wav"};
    EXPECT_EQ(result->files, (std::vector<std::string>{files[1], files[2], files[0]}));
    EXPECT_EQ(folder_entries(out()), files);
  }
  for (const auto& e : fs::directory_iterator(out())) fs::remove(e.path());
  // Refused before any file is made; an empty name even before the recording is read (the
  // range given would fail its first seek).
  struct Case {
    std::vector<TrackConfig> tracks;
    std::optional<std::uint64_t> start;
    std::string message;
  };
  const Case refused[] = {
      // "a/b" and "a\b" both become a_b.wav.
      {{track(0, "a/b"), track(1, "c"), track(2, "a\\b")},
       std::nullopt,
       "Export error: Duplicate output file name: a_b.wav"},
      {{track(0, "A"), track(1, ""), track(2, "")},
       std::nullopt,
       "Export error: Track on channel 2 has no name"},
      {{track(0, "A"), track(1, "", TrackMode::StereoLeft), track(2, "R", TrackMode::StereoRight)},
       std::nullopt,
       "Export error: Track on channel 2 has no name"},
      {{track(0, "A", TrackMode::Mono, false), track(1, "B"), track(2, "")},
       1u << 30,
       "Export error: Track on channel 3 has no name"},
      // White space alone, trimmed as CSV names are, is no name either.
      {{track(0, "A"), track(1, "   "), track(2, "")},
       std::nullopt,
       "Export error: Track on channel 2 has a name of only white space"},
      {{track(0, "\t"), track(1, "B"), track(2, "C")},
       std::nullopt,
       "Export error: Track on channel 1 has a name of only white space"},
      {{track(0, "A"), track(1, "\u3000", TrackMode::StereoLeft), track(2, "R")},
       1u << 30,
       "Export error: Track on channel 2 has a name of only white space"},
      {{track(0, "A"), track(1, "B"), track(2, " \u00a0\r\n\u2028\u0085")},
       std::nullopt,
       "Export error: Track on channel 3 has a name of only white space"},
      // So are characters that show nothing, alone or with white space: format characters,
      // Hangul fillers, the blank Braille pattern.
      {{track(0, "A"), track(1, "\u200b"), track(2, "")},
       std::nullopt,
       "Export error: Track on channel 2 has a name of only white space"},
      {{track(0, " \u2060\ufeff\u200e "), track(1, "B"), track(2, "C")},
       std::nullopt,
       "Export error: Track on channel 1 has a name of only white space"},
      {{track(0, "A"), track(1, "\u3164", TrackMode::StereoLeft), track(2, "R")},
       std::nullopt,
       "Export error: Track on channel 2 has a name of only white space"},
      {{track(0, "A"), track(1, "B"), track(2, "\u115f\u1160 \uffa0\u3000\u2800")},
       std::nullopt,
       "Export error: Track on channel 3 has a name of only white space"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.message);
    RecordingChannel progress;
    auto in = input(s, c.tracks);
    in.start_frame = c.start;
    EXPECT_THAT(exporter::run_export_jobs(std::move(in), progress),
                IsAppError(AppError::Kind::Export, c.message));
    EXPECT_TRUE(folder_entries(out()).empty());
    EXPECT_TRUE(progress_of(progress).empty());
  }
  // Only the tracks written need a name: a disabled one and a pair's right half do not.
  RecordingChannel progress;
  EXPECT_THAT(exporter::run_export_jobs(input(s, {track(0, "", TrackMode::Mono, false),
                                                  track(1, "L", TrackMode::StereoLeft),
                                                  track(2, "", TrackMode::StereoRight)}),
                                        progress),
              fixture::IsOk());
  EXPECT_EQ(folder_entries(out()), std::vector<std::string>{"L.wav"});
}

// Volumes that ignore letter case (exFAT, the usual export disk) hold one file for names that
// differ only in case: such pairs are duplicates too.
TEST_F(ExportBody, NamesThatDifferOnlyInLetterCaseAreDuplicates) {
  write_session(fixture::SessionBuilder(dir("rec")).format(fixture::WavFormat::pcm(3, 48000, 24)));
  auto s = load();
  const std::pair<std::string, std::string> pairs[] = {
      {"Kick", "KICK"},  {"Ärger", "äRGER"}, {"Ωmega", "ωMEGA"}, {"Бас", "бАС"},
      {"Łódź", "łÓDŹ"},  {"Ґ", "ґ"},         {"Ÿ", "ÿ"},         {"Ά", "ά"},
      {"Ạ", "ạ"},        {"Ǆ", "ǆ"},         {"ǅ", "ǆ"},         {"\u212Aick", "kick"},
      {"ΣΟΦΟΣ", "σοφος"}};
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(first);
    RecordingChannel progress;
    EXPECT_THAT(exporter::run_export_jobs(
                    input(s, {track(0, first), track(1, "Other"), track(2, second)}), progress),
                IsAppError(AppError::Kind::Export,
                           "Export error: Duplicate output file name: " + second + ".wav"));
    EXPECT_TRUE(folder_entries(out()).empty());
  }
  RecordingChannel progress;
  EXPECT_THAT(
      exporter::run_export_jobs(input(s, {track(0, "ß"), track(1, "SS"), track(2, "s")}), progress),
      fixture::IsOk())
      << "letters that are not one another's capital stay apart";
  EXPECT_THAT(
      exporter::run_export_jobs(input(s, {track(0, "Ÿ"), track(1, "Ź"), track(2, "y")}), progress),
      fixture::IsOk());
  EXPECT_EQ(folder_entries(out()).size(), 6u);
}

// A name of digits exported into a card's own folder would become part of the recording, which
// then no longer loads; elsewhere it is an ordinary name.
TEST_F(ExportBody, DigitNamesAreRefusedInsideTheRecordingsFolders) {
  write_session(fixture::SessionBuilder(dir("rec"))
                    .format(fixture::WavFormat::pcm(2, 48000, 16))
                    .sd1_files({100, 100})
                    .sd2_files({150}));
  auto s = load();
  for (const fs::path& card : {built_->sd1, *built_->sd2}) {
    for (const char* name : {"1", "00000001", "3"}) {
      SCOPED_TRACE(card.string() + " " + name);
      const auto before = folder_entries(card);
      auto in = input(s, {track(0, "Kick"), track(1, name)});
      in.output_dir = card;
      RecordingChannel progress;
      EXPECT_THAT(
          exporter::run_export_jobs(std::move(in), progress),
          IsAppError(AppError::Kind::Export, std::string("Export error: Output file ") + name +
                                                 ".wav would be read as part of the "
                                                 "recording in " +
                                                 card.string()));
      EXPECT_EQ(folder_entries(card), before);
    }
  }
  ASSERT_THAT(session::Session::load(built_->sd1, built_->sd2), fixture::IsOk());
  RecordingChannel progress;
  auto elsewhere = exporter::run_export_jobs(input(s, {track(0, "1"), track(1, "2")}), progress);
  ASSERT_THAT(elsewhere, fixture::IsOk());
  EXPECT_EQ(folder_entries(out()), (std::vector<std::string>{"1.wav", "2.wav"}));
}

// Temporary files of exports whose process has ended are removed by the next export into the
// folder; those of exports still running (in this process or another) are left alone.
TEST_F(ExportBody, StaleTemporariesOfEndedExportsAreRemoved) {
  write_session(fixture::SessionBuilder(dir("rec")).format(fixture::WavFormat::pcm(2, 48000, 16)));
  auto s = load();
  // A process that starts an export's temporary file and is killed before it finishes.
  auto leave_temporary = [&](bool wait_to_be_killed) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      auto temp = file::TempFile::create(out() / "Kick.wav", 0666, wav::kExportTempPrefix);
      if (!temp || ::write(temp->fd(), "partial", 7) != 7) ::_exit(1);
      (void)::write(ready[1], "r", 1);
      if (wait_to_be_killed) ::pause();
      ::_exit(0);  // no destructors: the file stays behind as after a crash
    }
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    return child;
  };
  const pid_t ended = leave_temporary(false);
  ::waitpid(ended, nullptr, 0);
  const pid_t running = leave_temporary(true);
  auto own = file::TempFile::create(out() / "Other.wav", 0666, wav::kExportTempPrefix);
  ASSERT_THAT(own, fixture::IsOk());
  const auto before = folder_entries(out());
  ASSERT_EQ(before.size(), 3u);

  RecordingChannel progress;
  ASSERT_THAT(exporter::run_export_jobs(input(s, {track(0, "Kick")}), progress), fixture::IsOk());
  auto after = folder_entries(out());
  EXPECT_EQ(after.size(), 3u);
  EXPECT_TRUE(std::find(after.begin(), after.end(), "Kick.wav") != after.end());
  const std::string ended_prefix = std::string(wav::kExportTempPrefix) +
                                   std::string(file::computer_tag()) + "-" + std::to_string(ended) +
                                   "-";
  for (const auto& name : after) EXPECT_FALSE(name.starts_with(ended_prefix)) << name;
  const std::string running_prefix = std::string(wav::kExportTempPrefix) +
                                     std::string(file::computer_tag()) + "-" +
                                     std::to_string(running) + "-";
  EXPECT_EQ(std::count_if(after.begin(), after.end(),
                          [&](const std::string& n) { return n.starts_with(running_prefix); }),
            1);
  EXPECT_TRUE(fs::exists(own->path()));
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
}

TEST_F(ExportBody, AFailedExportLeavesEveryExistingFileAsItWas) {
  write_session(fixture::SessionBuilder(dir("rec"))
                    .format(fixture::WavFormat::pcm(3, 48000, 24))
                    .sd1_files({200000}));
  auto s = load();
  const std::vector<std::uint8_t> old_kick(5000, 0x4B);
  fixture::write_file(out() / "Kick.wav", old_kick);
  const std::vector<TrackConfig> tracks = {track(0, "Kick"), track(1, "Snare"), track(2, "Hat")};

  {
    SCOPED_TRACE("a later file cannot be created: a folder holds its name");
    fs::create_directory(out() / "Hat.wav");
    RecordingChannel progress;
    EXPECT_THAT(exporter::run_export_jobs(input(s, tracks), progress),
                IsAppError(AppError::Kind::Export, "Export error: Failed to create output file " +
                                                       (out() / "Hat.wav").string() +
                                                       " (track \"Hat\"): Is a directory (os "
                                                       "error 21)"));
    EXPECT_EQ(folder_entries(out()), (std::vector<std::string>{"Hat.wav", "Kick.wav"}));
    EXPECT_EQ(fixture::read_file(out() / "Kick.wav"), old_kick);
    fs::remove(out() / "Hat.wav");
  }
  {
    SCOPED_TRACE("writing fails in the middle of the range");
    RecordingChannel progress;
    std::optional<Result<exporter::ExportResult>> result;
    {
      FileSizeLimit limit(100000);
      result.emplace(exporter::run_export_jobs(input(s, tracks), progress));
    }
    EXPECT_THAT(*result, IsAppError(AppError::Kind::Export,
                                    "Export error: Write error: File too large (os error 27)"));
    EXPECT_EQ(folder_entries(out()), std::vector<std::string>{"Kick.wav"});
    EXPECT_EQ(fixture::read_file(out() / "Kick.wav"), old_kick);
    auto messages = progress_of(progress);
    ASSERT_FALSE(messages.empty());
    EXPECT_LT(messages.back().frames_written, 200000u);  // nothing after the failure
  }
  {
    SCOPED_TRACE("a successful export replaces the file");
    RecordingChannel progress;
    ASSERT_THAT(exporter::run_export_jobs(input(s, tracks), progress), fixture::IsOk());
    EXPECT_EQ(fs::file_size(out() / "Kick.wav"), 68u + 3 * 200000);
    EXPECT_EQ(folder_entries(out()),
              (std::vector<std::string>{"Hat.wav", "Kick.wav", "Snare.wav"}));
  }
}

// The conversion threads take the blocks at their own pace from a ring of a few slots. However
// many there are, the files, the messages and the error are those of one thread writing each
// block to every file in job order.
TEST_F(ExportBody, AnyNumberOfConversionThreadsGivesTheSameFilesMessagesAndError) {
  // 40 blocks and a part, over a file boundary: the ring is refilled many times.
  write_session(fixture::SessionBuilder(dir("rec"))
                    .format(fixture::WavFormat::pcm(6, 48000, 24))
                    .sd1_files({4096 * 25 + 700, 4096 * 15}));
  auto s = load();
  const std::vector<TrackConfig> tracks = {track(0, "A"),
                                           track(1, "Pair", TrackMode::StereoLeft),
                                           track(2, "x", TrackMode::StereoRight),
                                           track(3, "B"),
                                           track(4, "C"),
                                           track(5, "D")};
  struct File {
    const char* name;
    std::uint32_t first_channel;
    std::uint16_t channels;
  };
  const File files[] = {
      {"A.wav", 0, 1}, {"Pair.wav", 1, 2}, {"B.wav", 3, 1}, {"C.wav", 4, 1}, {"D.wav", 5, 1}};
  // 24-bit samples written as 24 bits keep their bytes: each file ends with its channels'
  // frames as the recording interleaves them.
  auto expect_files = [&](std::uint64_t frames) {
    const fixture::SampleFn recorded = [&](std::uint32_t ch, std::uint64_t f) {
      return built_->sample(ch, f);
    };
    for (const File& f : files) {
      SCOPED_TRACE(f.name);
      const auto bytes = fixture::read_file(out() / f.name);
      const auto want = fixture::audio_bytes(fixture::WavFormat::pcm(f.channels, 48000, 24),
                                             recorded, f.first_channel, 0, frames);
      ASSERT_EQ(bytes.size(), 68u + want.size());
      EXPECT_TRUE(std::equal(want.begin(), want.end(), bytes.end() - want.size()));
    }
  };

  std::vector<ExportProgress> whole_messages, failed_messages;
  for (unsigned threads : {1u, 2u, 3u, 5u, 8u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    exporter::ExportTuning tuning;
    tuning.threads = threads;
    tuning.writer.buffer_bytes = 16 * 1024;  // a failing write comes soon after the size limit
    {
      RecordingChannel progress;
      ASSERT_THAT(exporter::run_export_jobs(input(s, tracks), progress, tuning), fixture::IsOk());
      expect_files(4096 * 40 + 700);
      if (whole_messages.empty()) whole_messages = progress_of(progress);
      EXPECT_EQ(progress_of(progress), whole_messages);
    }
    {
      SCOPED_TRACE("a single block, shorter than a whole one");
      RecordingChannel progress;
      auto in = input(s, tracks);
      in.end_frame = 1000;
      ASSERT_THAT(exporter::run_export_jobs(std::move(in), progress, tuning), fixture::IsOk());
      expect_files(1000);
      EXPECT_EQ(progress_of(progress).size(), 2u);
    }
    {
      // The pair's file, twice the size of the others, fails first, in the middle of the
      // range; the others fail at a later block. Nothing is reported from the pair's failing
      // block on, though the other threads may have gone further.
      SCOPED_TRACE("a writer fails");
      RecordingChannel progress;
      std::optional<Result<exporter::ExportResult>> result;
      {
        FileSizeLimit limit(300000);
        result.emplace(exporter::run_export_jobs(input(s, tracks), progress, tuning));
      }
      EXPECT_THAT(*result, IsAppError(AppError::Kind::Export,
                                      "Export error: Write error: File too large (os error 27)"));
      if (failed_messages.empty()) failed_messages = progress_of(progress);
      EXPECT_EQ(progress_of(progress), failed_messages);
    }
  }
  // The pair fails soon after frame 300000 / 6, the others near 300000 / 3: the messages are
  // those of the blocks before the pair's failure.
  ASSERT_FALSE(failed_messages.empty());
  EXPECT_LT(failed_messages.back().frames_written, 300000u / 6 + 4 * 4096);
  ASSERT_LT(failed_messages.size(), whole_messages.size());
  EXPECT_TRUE(std::equal(failed_messages.begin(), failed_messages.end(), whole_messages.begin()));
}

TEST_F(ExportBody, Rf64IsChosenFromThePlannedSizeAndReadBackBySoxAndFfmpeg) {
  write_session(fixture::SessionBuilder(dir("rec"))
                    .format(fixture::WavFormat::pcm(2, 48000, 16))
                    .sd1_files({3000, 3000}));
  auto s = load();
  RecordingChannel progress;
  exporter::ExportTuning tuning;
  tuning.writer.max_plain_data_bytes = 5000 * 3;  // mono 24-bit: 5000 frames fit, 5001 do not
  auto in = input(s, {track(0, "Big"), track(1, "Small")});
  in.end_frame = 5001;
  ASSERT_THAT(exporter::run_export_jobs(std::move(in), progress, tuning), fixture::IsOk());
  auto in2 = input(s, {track(0, "Fits")});
  in2.end_frame = 5000;
  ASSERT_THAT(exporter::run_export_jobs(std::move(in2), progress, tuning), fixture::IsOk());
  // An end far beyond the recording plans only the frames the card holds.
  auto in3 = input(s, {track(0, "Tail")});
  in3.start_frame = 1000;
  in3.end_frame = 1'000'000'000;
  ASSERT_THAT(exporter::run_export_jobs(std::move(in3), progress, tuning), fixture::IsOk());
  EXPECT_EQ(fixture::read_file(out() / "Tail.wav").size(), 68u + 3 * 5000);

  EXPECT_EQ(fixture::read_file(out() / "Big.wav").size(), 104u + 3 * 5001);
  EXPECT_EQ(fixture::read_file(out() / "Fits.wav").size(), 68u + 3 * 5000);
  for (const char* name : {"Big.wav", "Small.wav"}) {
    SCOPED_TRACE(name);
    const std::uint32_t ch = std::string(name) == "Big.wav" ? 0 : 1;
    EXPECT_EQ(rb::decode_ffmpeg(out() / name), expected({ch}, 0, 5001, "int24"));
    EXPECT_EQ(rb::decode_sox(out() / name), expected({ch}, 0, 5001, "int24"));
  }
}

// Every planned name is tried on the output folder before any audio is read or any file is
// replaced: a name the file system refuses ends the export with the folder as it was.
TEST_F(ExportBody, ANameTheFolderCannotHoldIsRefusedBeforeAnythingIsReadOrReplaced) {
  write_session(fixture::SessionBuilder(dir("rec")).format(fixture::WavFormat::pcm(3, 48000, 24)));
  auto s = load();
  fixture::write_file(out() / "A.wav", fixture::Bytes{1, 2, 3});
  const std::string long_name(252, 'x');  // 256 bytes with ".wav": one more than a name holds
  RecordingChannel progress;
  EXPECT_THAT(
      exporter::run_export_jobs(input(s, {track(0, "A"), track(1, "B"), track(2, long_name)}),
                                progress),
      IsAppError(AppError::Kind::Export,
                 "Export error: The output folder cannot hold a file named " + long_name +
                     ".wav (track \"" + long_name + "\"): File name too long (os error 36)"));
  EXPECT_TRUE(progress_of(progress).empty());
  EXPECT_EQ(folder_entries(out()), std::vector<std::string>{"A.wav"});
  EXPECT_EQ(fixture::read_file(out() / "A.wav"), (fixture::Bytes{1, 2, 3}));

  {
    SCOPED_TRACE("a folder that takes no new file at all");
    std::optional<Result<exporter::ExportResult>> refused;
    {
      fixture::ReadOnlyFolder read_only(out());
      refused.emplace(
          exporter::run_export_jobs(input(s, {track(0, "A"), track(1, "B")}), progress));
    }
    EXPECT_THAT(*refused, IsAppError(AppError::Kind::Export,
                                     "Export error: Failed to create output file " +
                                         (out() / "B.wav").string() +
                                         " (track \"B\"): Permission denied (os error 13)"));
    EXPECT_EQ(folder_entries(out()), std::vector<std::string>{"A.wav"});
  }
  EXPECT_TRUE(progress_of(progress).empty());

  // The longest name the folder holds is exported, and the names tried leave nothing behind.
  const std::string longest(251, 'y');
  ASSERT_THAT(exporter::run_export_jobs(input(s, {track(0, "A"), track(1, longest)}), progress),
              fixture::IsOk());
  EXPECT_EQ(folder_entries(out()), (std::vector<std::string>{"A.wav", longest + ".wav"}));
}

// A folder that can be written and searched but not read cannot be opened to flush it: every
// file is renamed into place, and once renamed the files are saved, so the export succeeds.
TEST_F(ExportBody, AFolderThatCannotBeFlushedKeepsEveryFileAndTheExportSucceeds) {
  write_session(fixture::SessionBuilder(dir("rec")).format(fixture::WavFormat::pcm(3, 48000, 24)));
  auto s = load();
  fixture::write_file(out() / "B.wav", fixture::Bytes{9});
  fs::permissions(out(), fs::perms::owner_write | fs::perms::owner_exec);
  std::optional<Result<exporter::ExportResult>> result;
  RecordingChannel progress;
  {
    fixture::WithoutPermissionOverride as_user;
    result.emplace(exporter::run_export_jobs(
        input(s, {track(0, "A"), track(1, "B"), track(2, "C")}), progress));
  }
  fs::permissions(out(), fs::perms::owner_all);
  ASSERT_THAT(*result, fixture::IsOk());
  EXPECT_EQ((*result)->files, (std::vector<std::string>{"A.wav", "B.wav", "C.wav"}));
  EXPECT_EQ(folder_entries(out()), (std::vector<std::string>{"A.wav", "B.wav", "C.wav"}));
  for (const char* name : {"A.wav", "B.wav", "C.wav"}) {
    EXPECT_EQ(fs::file_size(out() / name), 68u + 3 * 1000) << name;
  }
  EXPECT_EQ(progress_of(progress).back().current_track, "Complete");
}

TEST_F(ExportBody, EveryFileIsRenamedAndTheFolderFlushedOnceAfterTheLast) {
  write_session(fixture::SessionBuilder(dir("rec")).format(fixture::WavFormat::pcm(3, 48000, 24)));
  auto s = load();
  RecordingChannel progress;
  std::vector<fixture::RecordedDiskCalls::Event> events;
  {
    fixture::RecordedDiskCalls disk;
    QUARNEL_ASSERT_OK(exporter::run_export_jobs(
        input(s, {track(0, "A"), track(1, "B"), track(2, "C")}), progress));
    events = disk.events();
  }
  struct stat folder {};
  ASSERT_EQ(::stat(out().c_str(), &folder), 0);
  using Kind = fixture::RecordedDiskCalls::Event::Kind;
  std::vector<std::string> order;  // renames by target name, and flushes of the output folder
  for (const auto& e : events) {
    if (e.kind == Kind::Rename) order.push_back(fs::path(e.to).filename().string());
    if (e.kind == Kind::FolderFlush && e.dev == folder.st_dev && e.ino == folder.st_ino)
      order.push_back("flush");
  }
  // The renames go side by side, in any order.
  ASSERT_EQ(order.size(), 4u);
  std::sort(order.begin(), order.end() - 1);
  EXPECT_EQ(order, (std::vector<std::string>{"A.wav", "B.wav", "C.wav", "flush"}));
}

// Every folder a file was renamed in is flushed: the output folder for a plain name, and the
// folder a name that is a link leads to for that one.
TEST_F(ExportBody, EveryFolderAFileWasRenamedInIsFlushed) {
  write_session(fixture::SessionBuilder(dir("rec")).format(fixture::WavFormat::pcm(2, 48000, 24)));
  auto s = load();
  fs::create_directories(dir("elsewhere"));
  fixture::write_file(dir("elsewhere") / "kept.wav", fixture::Bytes{9});
  fs::create_symlink(dir("elsewhere") / "kept.wav", out() / "B.wav");
  RecordingChannel progress;
  std::vector<fixture::RecordedDiskCalls::Event> events;
  {
    fixture::RecordedDiskCalls disk;
    QUARNEL_ASSERT_OK(
        exporter::run_export_jobs(input(s, {track(0, "A"), track(1, "B")}), progress));
    events = disk.events();
  }
  for (const fs::path& folder : {out(), dir("elsewhere")}) {
    SCOPED_TRACE(folder.string());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const auto& e) {
      return e.kind == fixture::RecordedDiskCalls::Event::Kind::FolderFlush && e.dev == st.st_dev &&
             e.ino == st.st_ino;
    }));
  }
  EXPECT_EQ(fs::file_size(dir("elsewhere") / "kept.wav"), 68u + 3 * 1000);
}

// A final name appears in the output folder only by renaming a finished file into place:
// nothing else is created or removed under one, so another program (or another export) that
// writes a file of the same name meanwhile never loses it to this export.
TEST_F(ExportBody, FinalNamesAppearOnlyByRenamingAFinishedFile) {
  write_session(fixture::SessionBuilder(dir("rec")).format(fixture::WavFormat::pcm(3, 48000, 24)));
  auto s = load();
  fixture::write_file(out() / "B.wav", fixture::Bytes{9});
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, out().c_str(),
                                IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM),
            0);
  RecordingChannel progress;
  ASSERT_THAT(
      exporter::run_export_jobs(input(s, {track(0, "A"), track(1, "B"), track(2, "C")}), progress),
      fixture::IsOk());
  std::vector<std::string> moved_in;
  alignas(inotify_event) char buf[64 * 1024];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      const std::string name = e->len ? e->name : "";
      if ((e->mask & IN_MOVED_TO) && !name.starts_with(file::kEndedTurnPrefix)) {
        moved_in.push_back(name);
      } else {
        // Temporaries, and the turn the renames take, which other computers see too (moved
        // aside as it ends).
        EXPECT_TRUE(name.starts_with(wav::kExportTempPrefix) || name == file::kTurnFileName ||
                    name.starts_with(file::kEndedTurnPrefix))
            << "an entry other than a temporary one was created or removed: " << name;
      }
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(watch);
  std::sort(moved_in.begin(), moved_in.end());  // renamed side by side
  EXPECT_EQ(moved_in, (std::vector<std::string>{"A.wav", "B.wav", "C.wav"}));
}

// An export ended abruptly at any step (the window closed, the power cut, the card pulled)
// leaves under each final name either the file that was there or the whole new one, and the
// next export into the folder leaves exactly its files: the leftovers of the killed one go.
TEST_F(ExportBody, AnExportKilledAtAnyStepLeavesOnlyWholeFilesUnderFinalNames) {
  write_session(fixture::SessionBuilder(dir("rec"))
                    .format(fixture::WavFormat::pcm(3, 48000, 24))
                    .sd1_files({5000}));
  auto s = load();
  const std::vector<TrackConfig> tracks = {track(0, "A"), track(1, "B"), track(2, "C")};
  const std::vector<std::string> names = {"A.wav", "B.wav", "C.wav"};
  const fixture::Bytes old_take{9, 9, 9};
  // The whole files, as an export that is not disturbed writes them.
  std::map<std::string, fixture::Bytes> whole;
  {
    RecordingChannel progress;
    ASSERT_THAT(exporter::run_export_jobs(input(s, tracks), progress), fixture::IsOk());
    for (const auto& name : names) whole[name] = fixture::read_file(out() / name);
  }
  std::size_t step = 1;
  for (;; ++step) {
    SCOPED_TRACE("ended at disk call " + std::to_string(step));
    fs::remove_all(out());
    fs::create_directories(out());
    fixture::write_file(out() / "B.wav", old_take);
    const pid_t child = ::fork();
    if (child == 0) {
      fixture::RecordedDiskCalls disk;
      disk.exit_at = step;
      RecordingChannel progress;
      ::_exit(exporter::run_export_jobs(input(s, tracks), progress) ? 3 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == 3) << "exit code " << code;
    for (const auto& entry : folder_entries(out())) {
      // Leftovers, and a turn whose holder ended: the next export clears them.
      if (entry.starts_with(wav::kExportTempPrefix) || entry == file::kTurnFileName ||
          entry.starts_with(file::kEndedTurnPrefix)) {
        continue;
      }
      ASSERT_TRUE(whole.contains(entry)) << entry;
      const auto bytes = fixture::read_file(out() / entry);
      EXPECT_TRUE(bytes == whole[entry] || (entry == "B.wav" && bytes == old_take)) << entry;
    }
    EXPECT_TRUE(fs::exists(out() / "B.wav"));
    RecordingChannel progress;
    ASSERT_THAT(exporter::run_export_jobs(input(s, tracks), progress), fixture::IsOk());
    EXPECT_EQ(folder_entries(out()), names);
    if (code == 3) break;  // the export ran to its end before this step
  }
  // Removing the names tried, flushing and renaming three files, flushing the folder.
  EXPECT_GE(step, 9u);
}

// The renames confirm the folder's turn one by one: a turn lost after the first take was placed
// (this computer asleep past the stale limit while another computer broke its turn file and took
// the folder) places nothing more. The other takes stay as they were, no temporary stays, and the
// answer names the new holder and the take placed.
TEST_F(ExportBody, ATurnLostBetweenRenamesPlacesNothingMoreAndSaysWhatWasPlaced) {
  write_session(fixture::SessionBuilder(dir("rec")).format(fixture::WavFormat::pcm(3, 48000, 24)));
  auto s = load();
  const fixture::Bytes old_take{9, 9, 9};
  for (const char* name : {"A.wav", "B.wav", "C.wav"}) fixture::write_file(out() / name, old_take);
  const fs::path turn = out() / std::string(file::kTurnFileName);
  const std::string theirs = fmt::format("0badc0de 4242 {} stage-laptop\n", std::time(nullptr));
  fixture::RecordedDiskCalls disk;
  // As the first take is renamed, this computer sleeps past the stale limit, and meanwhile
  // another computer breaks its turn file and takes the folder.
  disk.before_rename = [&, done = false](int, const char* name) mutable {
    if (done || std::string_view(name) != "A.wav") return;
    done = true;
    file::detail::pass_time_away(std::chrono::seconds(125));
    fixture::write_text(out() / "theirs", theirs);
    fs::rename(out() / "theirs", turn);
  };
  RecordingChannel progress;
  const auto done =
      exporter::run_export_jobs(input(s, {track(0, "A"), track(1, "B"), track(2, "C")}), progress);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind(), AppError::Kind::Export);
  EXPECT_THAT(done.error().display(),
              ::testing::StartsWith("Export error: Failed to replace output file " +
                                    (out() / "B.wav").string() + ": Folder \"" + out().string() +
                                    "\" is no longer this Quarnel's turn"));
  EXPECT_THAT(done.error().display(),
              ::testing::HasSubstr("it is in use by Quarnel on computer \"stage-laptop\" since "));
  EXPECT_THAT(done.error().display(), ::testing::EndsWith(" (takes placed: A.wav)"));
  EXPECT_NE(fixture::read_file(out() / "A.wav"), old_take);
  EXPECT_EQ(fixture::read_file(out() / "B.wav"), old_take);
  EXPECT_EQ(fixture::read_file(out() / "C.wav"), old_take);
  EXPECT_EQ(fixture::read_text(turn), theirs);
  EXPECT_EQ(folder_entries(out()), (std::vector<std::string>{std::string(file::kTurnFileName),
                                                             "A.wav", "B.wav", "C.wav"}));
}

// Another computer that holds the output folder's turn (its turn file, fresh) is named before
// any audio is read, where the export will need that turn to replace a take; an export of new
// names only, which needs no turn on a local disk, goes ahead.
TEST_F(ExportBody, AnotherComputersTurnIsNamedBeforeAnyAudioIsRead) {
  write_session(fixture::SessionBuilder(dir("rec")).format(fixture::WavFormat::pcm(2, 48000, 24)));
  auto s = load();
  const fs::path turn = out() / std::string(file::kTurnFileName);
  const std::string theirs = fmt::format("0badc0de 4242 {} stage-laptop\n", std::time(nullptr));
  for (const bool take : {true, false}) {
    SCOPED_TRACE(take ? "a take to replace" : "new names only");
    fs::remove_all(out());
    fs::create_directories(out());
    if (take) fixture::write_file(out() / "A.wav", fixture::Bytes{9});
    fixture::write_text(turn, theirs);
    RecordingChannel progress;
    auto done = exporter::run_export_jobs(input(s, {track(0, "A"), track(1, "B")}), progress);
    EXPECT_EQ(fixture::read_text(turn), theirs);
    if (!take) {
      EXPECT_THAT(done, fixture::IsOk());
      continue;
    }
    ASSERT_FALSE(done.has_value());
    EXPECT_THAT(
        done.error().display(),
        ::testing::StartsWith("IO error: Folder \"" + out().string() +
                              "\" is in use by Quarnel on computer \"stage-laptop\" since "));
    EXPECT_TRUE(progress.messages().empty()) << "audio was read before the turn was asked";
    EXPECT_EQ(fixture::folder_entries(out()),
              (std::vector<std::string>{std::string(file::kTurnFileName), "A.wav"}));
    EXPECT_EQ(fixture::read_file(out() / "A.wav"), fixture::Bytes{9});
  }
}

// An exception thrown by one piece of side-by-side work reaches the caller once every piece
// has ended, whichever thread ran it; the others still run.
TEST(SideBySide, AThrownErrorReachesTheCallerAfterEveryPieceHasRun) {
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(threads);
    std::atomic<int> ran{0};
    EXPECT_THROW(exporter::side_by_side(40, threads,
                                        [&](std::size_t i) {
                                          ++ran;
                                          if (i == 17) throw std::runtime_error("piece 17");
                                        }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 40);
  }
}

// A file placed under a final name by someone else after the checks (a new file, or a new
// file in place of the one the user agreed to replace) is never removed or replaced: the export
// fails at that name, keeping the other files it renamed (side by side, all are tried).
TEST_F(ExportBody, AFilePlacedUnderAFinalNameMeanwhileIsKept) {
  write_session(fixture::SessionBuilder(dir("rec")).format(fixture::WavFormat::pcm(3, 48000, 24)));
  auto s = load();
  struct Case {
    const char* what;
    const char* placed;  ///< the name given another file while the export runs
    std::vector<std::string> renamed;
    const char* failed;   ///< how the failed rename reads
    const char* changed;  ///< what it says happened to the name
  };
  for (const Case& c :
       {Case{"a new name taken", "C.wav", {"A.wav", "B.wav"}, "Failed to create", " was made"},
        Case{"the file to replace swapped",
             "B.wav",
             {"A.wav", "C.wav"},
             "Failed to replace",
             " was replaced"}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out());
    fs::create_directories(out());
    fixture::write_file(out() / "B.wav", fixture::Bytes{9});
    RecordingChannel progress;
    progress.on_send = [&, first = true](const std::string&) mutable {
      if (!first) return;
      first = false;
      fs::remove(out() / c.placed);
      fixture::write_file(out() / c.placed, fixture::Bytes{7, 7});
    };
    EXPECT_THAT(
        exporter::run_export_jobs(input(s, {track(0, "A"), track(1, "B"), track(2, "C")}),
                                  progress),
        IsAppError(AppError::Kind::Export,
                   std::string("Export error: ") + c.failed + " output file " +
                       (out() / c.placed).string() + ": " + (out() / c.placed).string() +
                       c.changed +
                       " by another program while the new file was written (takes placed: " +
                       c.renamed[0] + ", " + c.renamed[1] + ")"));
    EXPECT_EQ(fixture::read_file(out() / c.placed), (fixture::Bytes{7, 7}));
    for (const auto& name : c.renamed) EXPECT_EQ(fs::file_size(out() / name), 68u + 3 * 1000);
    std::vector<std::string> left = c.renamed;
    left.push_back(c.placed);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(folder_entries(out()), left);
  }
}

// The file a final name may replace is told by identity that the export's own renames and
// other changes of its attributes leave alone: two names of one file (what backup and
// de-duplication tools leave) are both replaced, also when the file's mode changes meanwhile.
TEST_F(ExportBody, TwoNamesOfOneFileAreBothReplaced) {
  write_session(fixture::SessionBuilder(dir("rec")).format(fixture::WavFormat::pcm(3, 48000, 24)));
  auto s = load();
  fixture::write_file(out() / "Kick.wav", fixture::Bytes{9});
  fs::create_hard_link(out() / "Kick.wav", out() / "Snare.wav");
  RecordingChannel progress;
  progress.on_send = [&, first = true](const std::string&) mutable {
    if (first) {
      EXPECT_EQ(::chmod((out() / "Kick.wav").c_str(), 0640), 0);
    }
    first = false;
  };
  EXPECT_THAT(exporter::run_export_jobs(input(s, {track(0, "Kick"), track(1, "Snare")}), progress),
              fixture::IsOk());
  for (const char* name : {"Kick.wav", "Snare.wav"}) {
    EXPECT_EQ(fs::file_size(out() / name), 68u + 3 * 1000) << name;
    EXPECT_EQ(fs::hard_link_count(out() / name), 1u) << name;
  }
  EXPECT_EQ(folder_entries(out()), (std::vector<std::string>{"Kick.wav", "Snare.wav"}));
}

// The private folder in which new names are tried takes them whatever the umask leaves its
// owner (0222 would make it read-only).
TEST_F(ExportBody, NewNamesAreWrittenWhateverTheUmask) {
  write_session(fixture::SessionBuilder(dir("rec")).format(fixture::WavFormat::pcm(3, 48000, 24)));
  auto s = load();
  RecordingChannel progress;
  const mode_t mask = ::umask(0222);
  std::optional<Result<exporter::ExportResult>> result;
  {
    fixture::WithoutPermissionOverride as_user;
    result.emplace(
        exporter::run_export_jobs(input(s, {track(0, "Kick"), track(1, "Snare")}), progress));
  }
  ::umask(mask);
  EXPECT_THAT(*result, fixture::IsOk());
  EXPECT_EQ(folder_entries(out()), (std::vector<std::string>{"Kick.wav", "Snare.wav"}));
}

// A share that cannot replace a file by renaming another over it (an SFTP server without that
// extension) is found out before any audio is read or written: the export that would replace a
// take is refused at once, naming the take, and leaves the folder as it was.
TEST_F(ExportBody, AFolderThatCannotReplaceByRenamingIsRefusedBeforeAnythingIsWritten) {
  write_session(fixture::SessionBuilder(dir("rec")).format(fixture::WavFormat::pcm(3, 48000, 24)));
  auto s = load();
  const fixture::Bytes take{1, 2, 3};
  fixture::write_file(out() / "B.wav", take);
  RecordingChannel progress;
  Result<exporter::ExportResult> r = fail(AppError::validation("not run"));
  {
    fixture::RecordedDiskCalls disk;
    disk.rename = [](int, const char*, int, const char*) {
      errno = EPERM;
      return -1;
    };
    r = exporter::run_export_jobs(input(s, {track(0, "A"), track(1, "B"), track(2, "C")}),
                                  progress);
  }
  EXPECT_THAT(r, IsAppError(AppError::Kind::Export,
                            "Export error: The output folder cannot replace a file by renaming "
                            "another over it, so " +
                                (out() / "B.wav").string() +
                                " (track \"B\") cannot be replaced: Operation not permitted (os "
                                "error 1)"));
  EXPECT_TRUE(progress_of(progress).empty());
  EXPECT_EQ(folder_entries(out()), std::vector<std::string>{"B.wav"});
  EXPECT_EQ(fixture::read_file(out() / "B.wav"), take);
}

// In a shared folder with the sticky bit only a file's owner may replace it: another user's
// file is refused before any audio is read or any file touched, naming the track and the file.
TEST_F(ExportBody, AnotherUsersFileInAStickyFolderIsRefusedBeforeAnythingIsTouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to an ordinary user needs the superuser";
  write_session(fixture::SessionBuilder(dir("rec")).format(fixture::WavFormat::pcm(3, 48000, 24)));
  auto s = load();
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(out().c_str(), 01777), 0);
  const fixture::Bytes mine{1}, theirs{2};
  fixture::write_file(out() / "Kick.wav", mine);
  ASSERT_EQ(::chown((out() / "Kick.wav").c_str(), fixture::kUnprivilegedUid, -1), 0);
  fixture::write_file(out() / "Snare.wav", theirs);  // the superuser's: another user's
  const auto answer = fixture::as_unprivileged_user([&] {
    RecordingChannel progress;
    auto r = exporter::run_export_jobs(
        input(s, {track(0, "Kick"), track(1, "Snare"), track(2, "Hat")}), progress);
    return (r ? std::string("ok") : r.error().display()) + "|" +
           std::to_string(progress_of(progress).size());
  });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "Export error: Failed to create output file " +
                         (out() / "Snare.wav").string() +
                         " (track \"Snare\"): Operation not permitted (os error 1)|0");
  EXPECT_EQ(folder_entries(out()), (std::vector<std::string>{"Kick.wav", "Snare.wav"}));
  EXPECT_EQ(fixture::read_file(out() / "Kick.wav"), mine);
  EXPECT_EQ(fixture::read_file(out() / "Snare.wav"), theirs);
}

TEST_F(ExportBody, AReadFailureAfterSomeBlocksReportsThoseBlocksAndNothingAfter) {
  // The second file disappears while the first is being exported.
  write_session(fixture::SessionBuilder(dir("rec"))
                    .format(fixture::WavFormat::pcm(2, 48000, 16))
                    .sd1_files({4096 * 100 + 100, 4096 * 20}));
  auto s = load();
  fixture::write_file(out() / "A.wav", fixture::Bytes{5});
  RecordingChannel progress;
  progress.on_send = [&, first = true](const std::string&) mutable {
    if (first) fs::remove(built_->sd1_files[1]);
    first = false;
  };
  // A hang in the failing read (a thread waiting for a block that never comes) fails here.
  EXPECT_THAT(
      within_deadline(
          std::chrono::seconds(30),
          [&] {
            return exporter::run_export_jobs(input(s, {track(0, "A"), track(1, "B")}), progress);
          }),
      IsAppError(AppError::Kind::Io, "IO error: No such file or directory (os error 2)"));
  auto messages = progress_of(progress);
  ASSERT_FALSE(messages.empty());
  // Blocks 1 to 100 were read and written; block 101 failed in its read. The percent moves
  // by 0.83 per block, so every second block reports: 1, 3, ..., 99.
  ASSERT_EQ(messages.size(), 50u);
  EXPECT_EQ(messages.back().frames_written, 4096u * 99);
  EXPECT_EQ(messages.back().current_track, "");
  EXPECT_EQ(folder_entries(out()), std::vector<std::string>{"A.wav"});
  EXPECT_EQ(fixture::read_file(out() / "A.wav"), std::vector<std::uint8_t>{5});
}

}  // namespace
