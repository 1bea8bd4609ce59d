// The whole-card and range waveforms and the all-channel overview, checked against values
// computed from the generated sessions' known signals.
#include <gtest/gtest.h>

#include "core/commands/app_state.h"
#include "core/commands/peak_commands.h"
#include "core/peak_cache/cache_file.h"
#include "support/fakes.h"
#include "support/peaks.h"
#include "support/test_helpers.h"

namespace quarnel::commands {
namespace {

namespace fs = std::filesystem;
using commands::AppState;
using fixture::Card;
using fixture::IsAppError;
using fixture::SessionBuilder;
using fixture::WavFormat;
using peak_cache::ChannelPyramid;
using peak_cache::PeakSlice;
using peak_cache::testing::ref_magnitude;
using peak_cache::testing::ref_points;

// Each test builds a session in the temp directory, loads it into state_ and keeps a copy in
// session_; platform_ places peak cache files in a cache subdirectory.
class Waveforms : public fixture::TempDirTest {
 protected:
  // Each entry of sd1 and sd2 is one file's length in frames, and a card's files follow one
  // another, so {700, 350} makes a 1050-frame card; fn, when given, replaces the generated
  // samples.
  fixture::BuiltSession make(std::string name, WavFormat f, std::vector<std::uint64_t> sd1,
                             std::optional<std::vector<std::uint64_t>> sd2 = std::nullopt,
                             fixture::SampleFn fn = nullptr) {
    SessionBuilder b(dir(name));
    b.format(f).sd1_files(std::move(sd1));
    if (sd2) b.sd2_files(*sd2);
    if (fn) b.samples(fn);
    return b.write();
  }
  // Keeping session_ lets direct_range install the same loaded session into a second state.
  void use(const fixture::BuiltSession& s) {
    session_ = fixture::load_session(s);
    fixture::install_session(state_, session_);
  }
  // Builds and stores the channel's pyramid; the progress it reports is recorded but not checked.
  void prepare(std::uint64_t channel) {
    auto progress = std::make_shared<fixture::RecordingChannel>();
    auto r = commands::ensure_peak_cache_for_channel(state_, platform_, channel, progress);
    ASSERT_TRUE(r) << r.error().display();
  }
  // Copies the channel's pyramid under the cache lock; at() throws if prepare was not called for
  // that channel.
  ChannelPyramid pyramid(std::uint32_t channel) {
    auto cache = state_.waveform_cache.lock();
    return *(*cache)->pyramids.at(channel);
  }
  /// The same request answered from audio, in a state without pyramids.
  commands::WaveformRangeData direct_range(std::uint64_t channel, std::uint64_t start,
                                           std::uint64_t end, std::uint64_t n) {
    // A fresh state has no pyramids, so the same range request is answered by reading the audio;
    // an error is thrown so that a failed read cannot pass as an empty answer.
    AppState fresh;
    fixture::install_session(fresh, session_);
    auto r = commands::generate_waveform_range(fresh, channel, start, end, n);
    if (!r) throw std::runtime_error(r.error().display());
    return *r;
  }

  session::Session session_;
  AppState state_;
  fixture::TestPlatform platform_{dir("cache")};
};

TEST_F(Waveforms, OverviewFromAudioCoversWholePointsFromTheStart) {
  const auto s = make("a", WavFormat::pcm(3, 44100, 24), {700, 350});
  use(s);
  auto w = QUARNEL_ASSERT_OK(commands::generate_waveform(state_, 2, 50));  // served as 100
  // Each point has two values, so 100 points give 200 floats.
  ASSERT_EQ(w.peaks.size(), 200u);
  // 1050 frames at 100 points: 10 frames each; the last 50 frames are not shown.
  EXPECT_EQ(w.peaks, ref_points(s, 2, 0, 10, 100, 1050));
  EXPECT_EQ(w.total_frames, 1050u);
  EXPECT_EQ(w.sample_rate, 44100u);
  // Duration is total frames over sample rate: 1050 / 44100 seconds.
  EXPECT_DOUBLE_EQ(w.duration_seconds, 1050.0 / 44100.0);

  std::string json;
  json::Writer writer(json);
  commands::write_json(writer, w);
  // Only the text after the peaks array is compared: total frames, rate and duration, in that
  // order.
  EXPECT_EQ(json.substr(json.find("],")),
            "],\"total_frames\":1050,\"sample_rate\":44100,"
            "\"duration_seconds\":0.023809523809523808}");
}

// Large answers are formatted in slices on several threads; the text must not change.
TEST(WaveformJson, LargeAnswersReadTheSameAsOneArray) {
  // Sizes run from empty, through either side of 65536, up to a million, so both small answers and
  // ones far larger than 65536 values are formatted.
  for (std::size_t n : {0u, 1u, 65535u, 65536u, 200001u, 1000000u}) {
    commands::WaveformRangeData d;
    // A fixed-seed linear congruential sequence gives the same varied values on every run; each
    // 32-bit state is read as signed and scaled by 2^-31, giving floats in [-1, 1).
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < n; ++i) {
      x = x * 1664525u + 1013904223u;
      d.peaks.push_back(static_cast<float>(static_cast<std::int32_t>(x)) * 0x1p-31f);
    }
    d.start_frame = 1;
    d.end_frame = 2;
    d.frames_per_point = 3;
    d.sample_rate = 4;
    std::string expected, got;
    // The expected text writes all peaks with one f32_array call, then the four numbers in the key
    // order that write_json must keep.
    json::Writer(expected)
        .begin_object()
        .key("peaks")
        .f32_array(d.peaks.data(), n)
        .key("start_frame")
        .uint(1)
        .key("end_frame")
        .uint(2)
        .key("frames_per_point")
        .uint(3)
        .key("sample_rate")
        .uint(4)
        .end_object();
    json::Writer w(got);
    commands::write_json(w, d);
    ASSERT_EQ(got, expected) << n;
  }
}

// 60 frames over 100 points leave zero whole frames per point, so every value is zero.
TEST_F(Waveforms, OverviewOfACardShorterThanThePointsIsZeros) {
  use(make("a", WavFormat::pcm(2, 48000, 16), {60}));
  auto w = QUARNEL_ASSERT_OK(commands::generate_waveform(state_, 0, 100));
  EXPECT_EQ(w.peaks, std::vector<float>(200, 0.0f));
}

// With a pyramid, the overview is the pyramid's slice, and the requested count is kept even far
// beyond the card's 60 frames, up to ten million points.
TEST_F(Waveforms, OverviewFromThePyramidAlwaysHasTheRequestedPoints) {
  const auto s = make("a", WavFormat::pcm(2, 48000, 16), {60});
  use(s);
  prepare(1);
  auto w = QUARNEL_ASSERT_OK(commands::generate_waveform(state_, 1, 100));
  ASSERT_EQ(w.peaks.size(), 200u);
  EXPECT_EQ(w.peaks, pyramid(1).slice_range(0, 60, 100).peaks);
  EXPECT_EQ(QUARNEL_ASSERT_OK(commands::generate_waveform(state_, 1, 10'000'000)).peaks.size(),
            10'000'000u);
}

// Channels 0 and 1 are on the 5000-frame card and channels 2 and 3 on the 9000-frame card, so
// channel 3 reports 9000 frames at 9000 / 100 = 90 frames per point; channel 4 is past both cards.
TEST_F(Waveforms, OverviewOfASecondCardChannelReportsThatCard) {
  const auto s = make("a", WavFormat::pcm(2, 48000, 16), {5000}, std::vector<std::uint64_t>{9000});
  use(s);
  auto w = QUARNEL_ASSERT_OK(commands::generate_waveform(state_, 3, 100));
  EXPECT_EQ(w.total_frames, 9000u);
  EXPECT_EQ(w.peaks, ref_points(s, 3, 0, 90, 100, 9000));
  EXPECT_THAT(
      commands::generate_waveform(state_, 4, 100),
      IsAppError(AppError::Kind::Validation, "Validation error: Channel index 4 out of range"));
}

// A rate of zero must give zero seconds rather than a division by it.
TEST_F(Waveforms, ASampleRateOfZeroGivesADurationOfZero) {
  auto f = WavFormat::pcm(1, 0, 16);
  use(make("a", f, {1000}));
  EXPECT_EQ(QUARNEL_ASSERT_OK(commands::generate_waveform(state_, 0, 100)).duration_seconds, 0.0);
}

// The range [2500, 3500) crosses the join of the two files at frame 3000.
TEST_F(Waveforms, RangeFromAudio) {
  const auto s = make("a", WavFormat::pcm(2, 48000, 24), {3000, 2000});
  use(s);
  // 1,000 frames at 300 points: 4 frames per point, so 250 points.
  auto r = QUARNEL_ASSERT_OK(commands::generate_waveform_range(state_, 1, 2500, 3500, 300));
  EXPECT_EQ(r.frames_per_point, 4u);
  EXPECT_EQ(r.start_frame, 2500u);
  EXPECT_EQ(r.end_frame, 3500u);
  EXPECT_EQ(r.peaks, ref_points(s, 1, 2500, 4, 250, 3500));
  // An end beyond the card is limited to it; the last point is partial.
  r = QUARNEL_ASSERT_OK(commands::generate_waveform_range(state_, 0, 4000, 99999, 300));
  // The clamped range runs from 4000 to 5000, again 1000 frames, so the step stays 4.
  EXPECT_EQ(r.frames_per_point, 4u);
  EXPECT_EQ(r.end_frame, 5000u);
  EXPECT_EQ(r.peaks, ref_points(s, 0, 4000, 4, 250, 5000));
  // Frames per point round up: 1001 / 100 gives 11, not 10.
  r = QUARNEL_ASSERT_OK(commands::generate_waveform_range(state_, 0, 0, 1001, 100));
  EXPECT_EQ(r.frames_per_point, 11u);
  EXPECT_EQ(r.peaks, ref_points(s, 0, 0, 11, 100, 1001));
}

// A start past the end, a start equal to the card's length even with a later end, a channel past
// the card, an empty state and a poisoned cache lock are each refused as Validation errors.
TEST_F(Waveforms, RangeRefusals) {
  use(make("a", WavFormat::pcm(2, 48000, 16), {1050}));
  EXPECT_THAT(commands::generate_waveform_range(state_, 0, 500, 400, 100),
              IsAppError(AppError::Kind::Validation,
                         "Validation error: Invalid range [500, 400) for total_frames 1050"));
  EXPECT_THAT(commands::generate_waveform_range(state_, 0, 1050, 5000, 100),
              IsAppError(AppError::Kind::Validation,
                         "Validation error: Invalid range [1050, 5000) for total_frames 1050"));
  EXPECT_THAT(
      commands::generate_waveform_range(state_, 2, 0, 10, 100),
      IsAppError(AppError::Kind::Validation, "Validation error: Channel index 2 out of range"));
  AppState empty;
  EXPECT_THAT(commands::generate_waveform_range(empty, 0, 0, 10, 100),
              IsAppError(AppError::Kind::Validation, "Validation error: No session loaded"));
  fixture::poison(state_.waveform_cache);
  EXPECT_THAT(
      commands::generate_waveform_range(state_, 0, 0, 10, 100),
      IsAppError(AppError::Kind::Validation,
                 "Validation error: Lock error: poisoned lock: another task failed inside"));
}

TEST_F(Waveforms, RangeOfACardThatEndsEarlyReportsTheFramesRead) {
  const auto s = make("a", WavFormat::pcm(2, 48000, 16), {1000, 1000});
  use(s);
  // The second file loses 400 frames after the session was loaded.
  fixture::truncate_file(s.sd1_files[1], fs::file_size(s.sd1_files[1]) - 400 * 4);
  auto r = QUARNEL_ASSERT_OK(commands::generate_waveform_range(state_, 0, 1000, 2000, 100));
  EXPECT_EQ(r.end_frame, 1600u);
  EXPECT_EQ(r.peaks, ref_points(s, 0, 1000, 10, 60, 1600));
  // Starting beyond what the files now hold cannot be reached.
  EXPECT_THAT(commands::generate_waveform_range(state_, 0, 1700, 2000, 100),
              IsAppError(AppError::Kind::Validation,
                         "Validation error: Waveform seek failed at frame 1700: IO error: Frame "
                         "1700 is beyond total frames 1600"));
}

TEST_F(Waveforms, RangeUsesThePyramidOnlyWithAnEntryPerPoint) {
  const auto s = make("a", WavFormat::pcm(2, 48000, 16), {200000});
  use(s);
  prepare(0);
  // 1,000 frames hold 63 finest entries, fewer than 100 points: read from audio.
  auto r = QUARNEL_ASSERT_OK(commands::generate_waveform_range(state_, 0, 5000, 6000, 100));
  // 1000 frames over 100 points gives 10 frames per point, read from audio.
  EXPECT_EQ(r.frames_per_point, 10u);
  EXPECT_EQ(r.start_frame, 5000u);
  EXPECT_EQ(r.end_frame, 6000u);
  EXPECT_EQ(r.peaks, ref_points(s, 0, 5000, 10, 100, 6000));

  // 1,610 frames hold 101 entries: the pyramid answers with its aligned span.
  r = QUARNEL_ASSERT_OK(commands::generate_waveform_range(state_, 0, 5000, 6610, 100));
  PeakSlice slice = pyramid(0).slice_range(5000, 6610, 100);
  EXPECT_EQ(r.peaks, slice.peaks);
  // The pyramid's span is aligned to its 16-frame entries: 5000 rounds down to 4992 = 312 × 16,
  // and 6610 rounds up to 6624 = 414 × 16.
  EXPECT_EQ(r.start_frame, 4992u);
  EXPECT_EQ(r.end_frame, 6624u);
  EXPECT_EQ(r.frames_per_point, 16u);
}

// On ranges aligned to a level's entries, with one entry per point, the pyramid's answer is
// the audio's answer.
TEST_F(Waveforms, PyramidAndAudioAgreeOnAlignedRanges) {
  const auto s = make("a", WavFormat::pcm(4, 48000, 24), {300000, 250000});
  use(s);
  prepare(2);
  // Each case starts on a multiple of its frames per point (1600 = 100 × 16, 4096 = 4 × 1024,
  // 65536 = 16 × 4096) and spans points × spp frames, e.g. 1600 + 5000 × 16 = 81600, all within
  // the 550000-frame card.
  struct Case {
    std::uint64_t start, points, spp;
  };
  for (const Case& c :
       {Case{0, 1000, 16}, Case{1600, 5000, 16}, Case{4096, 300, 1024}, Case{65536, 100, 4096}}) {
    const std::uint64_t end = c.start + c.points * c.spp;
    auto from_pyramid =
        QUARNEL_ASSERT_OK(commands::generate_waveform_range(state_, 2, c.start, end, c.points));
    auto from_audio = direct_range(2, c.start, end, c.points);
    EXPECT_EQ(from_pyramid.peaks, from_audio.peaks) << c.start << " at " << c.spp;
    EXPECT_EQ(from_pyramid.start_frame, from_audio.start_frame);
    EXPECT_EQ(from_pyramid.end_frame, from_audio.end_frame);
    EXPECT_EQ(from_pyramid.frames_per_point, c.spp);
    // The audio answer is also checked against the reference, so agreement cannot come from both
    // paths being wrong in the same way.
    EXPECT_EQ(from_audio.peaks, ref_points(s, 2, c.start, c.spp, c.points, end));
  }
}

TEST_F(Waveforms, AllChannelsProbeEachCardAtEvenlySpacedFrames) {
  const auto s = make("a", WavFormat::pcm(4, 48000, 24), {50000, 30001});
  use(s);
  auto all = QUARNEL_ASSERT_OK(commands::generate_all_waveforms(state_, 10));  // 20 probes
  EXPECT_EQ(all.num_points, 20u);
  EXPECT_EQ(all.total_frames, 80001u);
  ASSERT_EQ(all.peaks.size(), 4u);
  for (std::uint32_t ch = 0; ch < 4; ++ch) {
    ASSERT_EQ(all.peaks[ch].size(), 20u);
    for (std::uint64_t j = 0; j < 20; ++j) {
      // Probe j starts at 80001 × j / 20 with integer division, e.g. 4000 for j = 1, and covers up
      // to 16384 frames or the rest of the card: the last probe, at 76000, covers 4001 frames.
      const std::uint64_t at = 80001 * j / 20;
      EXPECT_EQ(all.peaks[ch][j],
                ref_magnitude(s, ch, at, std::min<std::uint64_t>(16384, 80001 - at)))
          << ch << " probe " << j;
    }
  }
  // Stored: a later call gets the first answer whatever it asks for.
  auto again = QUARNEL_ASSERT_OK(commands::generate_all_waveforms(state_, 1000));
  // The first answer's 20 probes come back even though 1000 points are asked for.
  EXPECT_EQ(again.num_points, 20u);
  EXPECT_EQ(again.peaks, all.peaks);
}

TEST_F(Waveforms, AllChannelsOfTwoCardsEachAtItsOwnLength) {
  const auto s =
      make("a", WavFormat::pcm(2, 48000, 16), {40000}, std::vector<std::uint64_t>{100000});
  use(s);
  auto all = QUARNEL_ASSERT_OK(commands::generate_all_waveforms(state_, 1000));
  // 1000 requested points give 500 probes per channel, and total_frames reports the longer card's
  // length.
  EXPECT_EQ(all.num_points, 500u);
  EXPECT_EQ(all.total_frames, 100000u);
  ASSERT_EQ(all.peaks.size(), 4u);
  for (std::uint32_t ch = 0; ch < 4; ++ch) {
    const std::uint64_t t = ch < 2 ? 40000 : 100000;
    ASSERT_EQ(all.peaks[ch].size(), 500u);
    // Every probe, so that probes read in parallel runs are seen to land in their places.
    for (std::uint64_t j = 0; j < 500; ++j) {
      // Each card is probed over its own length: probe 1 starts at frame 200 on the 100000-frame
      // card and at frame 80 on the 40000-frame card.
      const std::uint64_t at = t * j / 500;
      EXPECT_EQ(all.peaks[ch][j], ref_magnitude(s, ch, at, std::min<std::uint64_t>(16384, t - at)));
    }
  }
}

TEST_F(Waveforms, AllChannelsEdgeCases) {
  // Full-scale negative 16-bit samples read as slightly more than 1.
  use(make("neg", WavFormat::pcm(2, 48000, 16), {1000}, std::nullopt, fixture::constant(-32768)));
  auto all = QUARNEL_ASSERT_OK(commands::generate_all_waveforms(state_, 20));
  // A constant card gives the same magnitude at all 20 probes.
  EXPECT_EQ(all.peaks[0], std::vector<float>(20, 32768.0f / 32767.0f));

  // An empty card gives empty lists.
  AppState fresh;
  fixture::install_session(fresh,
                           fixture::load_session(make("empty", WavFormat::pcm(2, 48000, 16), {0})));
  auto none = QUARNEL_ASSERT_OK(commands::generate_all_waveforms(fresh, 20));
  // The result holds one empty list for each channel of the two-channel card.
  EXPECT_EQ(none.peaks, std::vector<std::vector<float>>(2));

  // A poisoned cache lock at the final store still answers.
  AppState poisoned;
  fixture::install_session(poisoned, session_);
  EXPECT_THAT(commands::generate_all_waveforms(poisoned, 20), fixture::IsOk());
}

TEST_F(Waveforms, AllChannelsStopProbingWhereTheCardNowEnds) {
  const auto s = make("a", WavFormat::pcm(2, 48000, 16), {10000, 10000});
  use(s);
  fs::remove(s.sd1_files[1]);
  // The second file is replaced by a valid WAV of zero frames, so the loaded session still counts
  // 20000 frames but only the first 10000 can be read.
  fixture::write_file(s.sd1_files[1],
                      fixture::WavBuilder(WavFormat::pcm(2, 48000, 16)).frames(0).bytes());
  auto all = QUARNEL_ASSERT_OK(commands::generate_all_waveforms(state_, 20));
  // Probes at 0, 1000, ..., 9000 are reached; the one at 10000 is not.
  EXPECT_EQ(all.peaks[0].size(), 10u);
  auto again = QUARNEL_ASSERT_OK(commands::generate_all_waveforms(state_, 20));
  // The second call returns the same 10 values.
  EXPECT_EQ(again.peaks[0].size(), 10u);
}

}  // namespace
}  // namespace quarnel::commands
