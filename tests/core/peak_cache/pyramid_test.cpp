// Computing a channel's pyramid from a card, and slicing pyramids to a number of points.
#include "core/peak_cache/pyramid.h"

#include <gtest/gtest.h>

#include "support/peaks.h"
#include "support/test_helpers.h"

namespace quarnel::peak_cache {
namespace {

using fixture::Card;
using fixture::SessionBuilder;
using fixture::WavFormat;
using testing::ref_extremes;

// Samples per peak of the eight levels: 16 × 4^k for k = 0..7.
const std::vector<std::uint32_t> kStandardSpp = {16, 64, 256, 1024, 4096, 16384, 65536, 262144};

std::vector<std::uint32_t> spp_of(const std::vector<PyramidLevel>& levels) {
  std::vector<std::uint32_t> out;
  for (const auto& l : levels) out.push_back(l.samples_per_peak);
  return out;
}

std::vector<std::size_t> pairs_of(const std::vector<PyramidLevel>& levels) {
  std::vector<std::size_t> out;
  for (const auto& l : levels) out.push_back(l.pair_count());
  return out;
}

class ComputePyramid : public fixture::TempDirTest {
 protected:
  // Reads the header from the card's first file and throws if it cannot. A broken fixture then
  // aborts the test instead of looking like an error result. Each progress report is appended to
  // reports when a vector is given.
  Result<std::vector<PyramidLevel>> compute(const fixture::BuiltSession& s, Card card,
                                            std::uint64_t local,
                                            std::vector<std::uint64_t>* reports = nullptr) {
    const auto& files = card == Card::Sd1 ? s.sd1_files : s.sd2_files;
    auto header = wav::WavHeader::from_file(files.front());
    if (!header) throw std::runtime_error(header.error().display());
    return compute_pyramid_single_channel(files, *header, local, s.total_frames(card),
                                          [&](std::uint64_t done) {
                                            if (reports) reports->push_back(done);
                                          });
  }
};

struct FormatCase {
  const char* name;
  WavFormat format;
  std::vector<std::uint64_t> files;
  // Local channel on the first card; files lists the frame count written into each of that card's
  // files.
  std::uint32_t channel;  ///< local channel of the first card
};

class ComputeFormats : public ComputePyramid, public ::testing::WithParamInterface<FormatCase> {};

// Every pair of every level against minima and maxima taken straight from the generated
// signal: level k's pair j covers frames [j × 16 × 4^k, (j + 1) × 16 × 4^k).
TEST_P(ComputeFormats, EveryPairMatchesTheSignal) {
  const FormatCase& c = GetParam();
  const auto s = SessionBuilder(dir()).format(c.format).sd1_files(c.files).write();
  const std::uint64_t total = s.total_frames(Card::Sd1);
  auto levels = QUARNEL_ASSERT_OK(compute(s, Card::Sd1, c.channel));
  ASSERT_EQ(spp_of(levels), kStandardSpp);
  for (const PyramidLevel& level : levels) {
    const std::uint64_t h = level.samples_per_peak;
    // The pair count is the frame total divided by the level length, rounded up, so the last pair
    // may cover fewer frames. Its reference length is min(h, total - j*h); for example, 100 frames
    // at h = 16 give 4 for pair 6.
    ASSERT_EQ(level.pair_count(), (total + h - 1) / h) << "level " << h;
    for (std::uint64_t j = 0; j < level.pair_count(); ++j) {
      auto [mn, mx] = ref_extremes(s, c.channel, j * h, std::min(h, total - j * h));
      ASSERT_EQ(level.peaks[2 * j], mn) << "level " << h << " pair " << j;
      ASSERT_EQ(level.peaks[2 * j + 1], mx) << "level " << h << " pair " << j;
    }
  }
}

// Files of odd sizes, one of just 13 frames, make blocks and chunks cross file boundaries. The
// cases also cover the first and last of 32 channels, 16- and 32-bit samples, and an extensible
// header. One case pads frames with block_align 8, two bytes more than two 24-bit samples need.
INSTANTIATE_TEST_SUITE_P(
    Formats, ComputeFormats,
    ::testing::Values(
        FormatCase{"Pcm24x32LastChannel", WavFormat::pcm(32, 48000, 24), {20000, 13, 7000}, 31},
        FormatCase{"Pcm24x32FirstChannel", WavFormat::pcm(32, 48000, 24), {9000}, 0},
        FormatCase{"Pcm16Stereo", WavFormat::pcm(2, 44100, 16), {8191, 8193, 70000}, 1},
        FormatCase{"Pcm32", WavFormat::pcm(3, 48000, 32), {5000, 5000}, 2},
        FormatCase{"PaddedFrames",
                   [] {
                     auto f = WavFormat::pcm(2, 48000, 24);
                     f.block_align = 8;
                     return f;
                   }(),
                   {3000},
                   1},
        FormatCase{"ExtensibleHeader", WavFormat::extensible(4, 48000, 24), {17000}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// 100 frames give ceil(100/16) = 7 level-0 pairs and ceil(100/64) = 2 level-1 pairs. Every coarser
// level has one pair.
TEST_F(ComputePyramid, AHundredFramesGiveSevenTwoAndSingleEntries) {
  const auto s =
      SessionBuilder(dir()).format(WavFormat::pcm(2, 48000, 16)).sd1_files({100}).write();
  auto levels = QUARNEL_ASSERT_OK(compute(s, Card::Sd1, 0));
  EXPECT_EQ(pairs_of(levels), (std::vector<std::size_t>{7, 2, 1, 1, 1, 1, 1, 1}));
  // The last level-0 pair summarises the 4 frames after six whole blocks.
  auto [mn, mx] = ref_extremes(s, 0, 96, 4);
  // Pair 6 sits at peaks[12] (minimum) and peaks[13] (maximum).
  EXPECT_EQ(levels[0].peaks[12], mn);
  EXPECT_EQ(levels[0].peaks[13], mx);
}

TEST_F(ComputePyramid, SilenceAndPositiveConstantsKeepZeroInEveryPair) {
  // The minimum stays 0.0 even for a constant positive signal. With 1000, every maximum is 1000 /
  // 32767, so every pair spans zero.
  for (std::int64_t value : {0, 1000}) {
    const auto s = SessionBuilder(dir() / std::to_string(value))
                       .format(WavFormat::pcm(1, 48000, 16))
                       .sd1_files({5000})
                       .samples(fixture::constant(value))
                       .write();
    auto levels = QUARNEL_ASSERT_OK(compute(s, Card::Sd1, 0));
    const float v = static_cast<float>(value) / 32767.0f;
    for (const auto& level : levels) {
      for (std::size_t j = 0; j < level.pair_count(); ++j) {
        ASSERT_EQ(level.peaks[2 * j], 0.0f);
        ASSERT_EQ(level.peaks[2 * j + 1], v);
      }
    }
  }
}

// 122 chunks × 8192 = 999,424 frames, leaving 576. Chunks run across the file boundary at 400,000
// without being reported differently.
TEST_F(ComputePyramid, ReportsWholeChunksAtTheIntervalAndTheTotalLast) {
  // 1,000,000 frames: interval 5,000, so each 8,192-frame chunk is reported, the final
  // 576-frame chunk is not, and the last report is the total.
  const auto s = SessionBuilder(dir())
                     .format(WavFormat::pcm(1, 48000, 16))
                     .sd1_files({400000, 600000})
                     .write();
  std::vector<std::uint64_t> reports;
  QUARNEL_ASSERT_OK(compute(s, Card::Sd1, 0, &reports));
  std::vector<std::uint64_t> expected;
  for (std::uint64_t k = 1; k <= 122; ++k) expected.push_back(k * 8192);
  expected.push_back(1000000);
  EXPECT_EQ(reports, expected);
}

// 15,000 frames is more than one 8,192-frame chunk but less than two. The first report therefore
// comes at 16,384 and the next at 32,768.
TEST_F(ComputePyramid, SmallCardsReportSparselyByTheInterval) {
  // 3,000,000 frames: interval 15,000, so every second chunk is reported.
  const auto s =
      SessionBuilder(dir()).format(WavFormat::pcm(1, 48000, 16)).sd1_files({3000000}).write();
  std::vector<std::uint64_t> reports;
  QUARNEL_ASSERT_OK(compute(s, Card::Sd1, 0, &reports));
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports[0], 2 * 8192u);
  EXPECT_EQ(reports[1], 4 * 8192u);
  EXPECT_EQ(reports.back(), 3000000u);
}

TEST_F(ComputePyramid, NothingToReadGivesEightEmptyLevelsWithoutOpeningOrReporting) {
  wav::WavHeader header;
  header.block_align = 6;
  header.bits_per_sample = 24;
  std::vector<std::uint64_t> reports;
  auto report = [&](std::uint64_t d) { reports.push_back(d); };
  // Neither call opens a file. With no files and 1000 frames expected, or a missing file and 0
  // expected, both succeed with eight empty levels and no reports. The missing file would
  // otherwise fail.
  auto no_files = QUARNEL_ASSERT_OK(compute_pyramid_single_channel({}, header, 0, 1000, report));
  auto no_frames =
      QUARNEL_ASSERT_OK(compute_pyramid_single_channel({dir("missing.WAV")}, header, 0, 0, report));
  for (const auto& levels : {no_files, no_frames}) {
    EXPECT_EQ(spp_of(levels), kStandardSpp);
    EXPECT_EQ(pairs_of(levels), std::vector<std::size_t>(8, 0));
  }
  EXPECT_TRUE(reports.empty());
}

TEST_F(ComputePyramid, ReaderErrorsComeBackUnchanged) {
  const auto s =
      SessionBuilder(dir()).format(WavFormat::pcm(2, 48000, 16)).sd1_files({100, 100}).write();
  auto header = *wav::WavHeader::from_file(s.sd1_files[0]);
  std::filesystem::remove(s.sd1_files[1]);
  // A null progress callback is accepted. The missing second file's error reaches the caller with
  // its display text unchanged.
  auto r = compute_pyramid_single_channel(s.sd1_files, header, 0, 200, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "IO error: No such file or directory (os error 2)");
}

TEST_F(ComputePyramid, ACardShorterThanCountedStillEndsAtOneHundredPercent) {
  const auto s =
      SessionBuilder(dir()).format(WavFormat::pcm(2, 48000, 16)).sd1_files({1000}).write();
  auto header = *wav::WavHeader::from_file(s.sd1_files[0]);
  std::vector<std::uint64_t> reports;
  // 5000 frames are claimed but the file holds 1000. Level 0 gets ceil(1000/16) = 63 pairs, yet
  // the last report is the claimed 5000, so progress still ends at 100%.
  auto levels = QUARNEL_ASSERT_OK(compute_pyramid_single_channel(
      s.sd1_files, header, 0, 5000, [&](std::uint64_t d) { reports.push_back(d); }));
  EXPECT_EQ(levels[0].pair_count(), 63u);  // only what was read
  EXPECT_EQ(reports.back(), 5000u);
}

// ---- slicing ------------------------------------------------------------------------------

/// A pyramid whose level-0 pair i is (-(i + 1), i + 1) / 1e6, so every pair is distinct.
ChannelPyramid ramp_pyramid(std::uint64_t frames) {
  // Level 0 gets ceil(frames/16) pairs of growing magnitude, so the last entry of any group holds
  // the group's extremes. build_levels derives the coarser levels from it.
  std::vector<float> level0;
  for (std::uint64_t i = 0; i < (frames + 15) / 16; ++i) {
    level0.push_back(-static_cast<float>(i + 1) * 1e-6f);
    level0.push_back(static_cast<float>(i + 1) * 1e-6f);
  }
  return ChannelPyramid{build_levels(std::move(level0)), 1, frames, 0, 48000};
}

// 2000 frames, range 0..1000, 1000 points. Level 0 covers the range with 63 entries ending at
// 1008. Point v repeats entry v*63/1000, so points 0..15 all show entry 0.
TEST(SliceRange, FewerEntriesThanPointsRepeatEntries) {
  const ChannelPyramid p = ramp_pyramid(2000);
  PeakSlice s = p.slice_range(0, 1000, 1000);
  ASSERT_EQ(s.peaks.size(), 2000u);
  EXPECT_EQ(s.start, 0u);
  EXPECT_EQ(s.end, 1008u);
  for (std::uint64_t v = 0; v < 1000; ++v) {
    const std::uint64_t pair = v * 63 / 1000;
    ASSERT_EQ(s.peaks[2 * v], p.levels[0].peaks[2 * pair]) << v;
    ASSERT_EQ(s.peaks[2 * v + 1], p.levels[0].peaks[2 * pair + 1]) << v;
  }
}

// 1000 frames per point rules out level 3 (1024), so level 2 (256) is used. 1,000,000 / 256 rounds
// up to 3907 entries ending at 1,000,192. Point k merges entries k*3907/1000 up to
// (k+1)*3907/1000, three or four at a time.
TEST(SliceRange, ManyEntriesAggregateOnTheCoarsestLevelNotLongerThanAPoint) {
  const ChannelPyramid p = ramp_pyramid(1000000);
  PeakSlice s = p.slice_range(0, 1000000, 1000);
  ASSERT_EQ(s.peaks.size(), 2000u);
  EXPECT_EQ(s.start, 0u);
  EXPECT_EQ(s.end, 1000192u);  // 3907 entries of 256 frames
  const PyramidLevel& level = p.levels[2];
  ASSERT_EQ(level.samples_per_peak, 256u);
  ASSERT_EQ(level.pair_count(), 3907u);
  for (std::uint64_t k = 0; k < 1000; ++k) {
    const std::uint64_t a = k * 3907 / 1000, b = (k + 1) * 3907 / 1000;
    ASSERT_TRUE(b - a == 3 || b - a == 4);
    // The ramp's extremes of a group are those of its last entry.
    ASSERT_EQ(s.peaks[2 * k], level.peaks[2 * (b - 1)]) << k;
    ASSERT_EQ(s.peaks[2 * k + 1], level.peaks[2 * (b - 1) + 1]) << k;
  }
}

TEST(SliceRange, ImpossibleRequestsGiveZerosAndTheLimitedSpan) {
  const ChannelPyramid p = ramp_pyramid(1000);
  struct Case {
    std::uint64_t start, end, n, points, span_start, span_end;
  };
  // If start is after end, the span is returned as given. A start at the recording's end clamps
  // the end to 1000. A start of 2000 gives the span 2000..1000, because only the end is clamped.
  // Each result is zeros sized to the requested points.
  for (const Case& c : {Case{500, 400, 10, 10, 500, 400}, Case{1000, 5000, 10, 10, 1000, 1000},
                        Case{2000, 3000, 3, 3, 2000, 1000}, Case{700, 700, 0, 1, 700, 700}}) {
    PeakSlice s = p.slice_range(c.start, c.end, c.n);
    EXPECT_EQ(s.peaks, std::vector<float>(2 * c.points, 0.0f)) << c.start << ".." << c.end;
    EXPECT_EQ(s.start, c.span_start);
    EXPECT_EQ(s.end, c.span_end);
  }
  // n = 0 is served as one point; n beyond the limit as the limit.
  EXPECT_EQ(p.slice_range(0, 1000, 0).peaks.size(), 2u);
  // 6,000,000 points are capped at 5,000,000, which is 10,000,000 floats.
  EXPECT_EQ(p.slice_range(0, 1000, 6'000'000).peaks.size(), 10'000'000u);
  // Empty levels answer zeros.
  ChannelPyramid empty{build_levels({}), 1, 1000, 0, 48000};
  EXPECT_EQ(empty.slice_range(0, 1000, 5).peaks, std::vector<float>(10, 0.0f));
}

// 4000 frames over 100 points is 40 per point, shorter than level 1's 64, so level 0 is used. The
// span is widened outward to 992 = 62×16 and 5008 = 313×16.
TEST(SliceRange, SpanIsAlignedToTheChosenLevel) {
  const ChannelPyramid p = ramp_pyramid(100000);
  // 40 frames per point: level 1 (64) is longer than a point, so level 0 is used.
  PeakSlice s = p.slice_range(1000, 5000, 100);
  EXPECT_EQ(s.start, 992u);
  EXPECT_EQ(s.end, 5008u);
  // 300 frames per point: level 2 (256) is the coarsest not longer than a point.
  s = p.slice_range(1000, 31000, 100);
  EXPECT_EQ(s.start, 768u);
  EXPECT_EQ(s.end, 31232u);
}

// One level of four 16-frame pairs. NaNs are skipped when merging, so the single point is -0.5 and
// 0.5.
TEST(SliceRange, StoredLevelsWithNaNStillGiveNumbers) {
  ChannelPyramid p{
      {PyramidLevel{{NAN, 0.5f, -0.25f, NAN, -0.5f, 0.25f, -0.1f, 0.1f}, 16}}, 1, 64, 0, 48000};
  PeakSlice s = p.slice_range(0, 64, 1);
  EXPECT_EQ(s.peaks, (std::vector<float>{-0.5f, 0.5f}));
}

}  // namespace
}  // namespace quarnel::peak_cache
