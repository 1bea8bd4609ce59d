// Where a prepared channel's signal starts and ends, coarse and to the sample.
#include <gtest/gtest.h>

#include "core/commands/app_state.h"
#include "core/commands/peak_commands.h"
#include "core/peak_cache/analysis.h"
#include "support/fakes.h"
#include "support/test_helpers.h"

namespace quarnel::peak_cache {
namespace {

using commands::AppState;
using fixture::IsAppError;
using fixture::SessionBuilder;
using fixture::WavFormat;
using Found = std::optional<std::uint64_t>;

/// A mono 16-bit signal: half scale inside the given frame spans, full scale inside
/// `full`, silence elsewhere.
fixture::SampleFn spans(std::vector<std::pair<std::uint64_t, std::uint64_t>> loud,
                        std::pair<std::uint64_t, std::uint64_t> full = {0, 0}) {
  return [=](std::uint32_t, std::uint64_t f) -> std::int64_t {
    if (f >= full.first && f < full.second) return 32767;
    for (auto [a, b] : loud)
      if (f >= a && f < b) return 16384;
    return 0;
  };
}

class SignalEdge : public fixture::TempDirTest {
 protected:
  void use(std::uint64_t frames, fixture::SampleFn fn, bool prepared = true) {
    auto s = SessionBuilder(dir(std::to_string(++sessions_)))
                 .format(WavFormat::pcm(1, 48000, 16))
                 .sd1_files({frames})
                 .samples(std::move(fn))
                 .write();
    fixture::install_session(state_, fixture::load_session(s));
    if (prepared) {
      auto progress = std::make_shared<fixture::RecordingChannel>();
      auto r = commands::ensure_peak_cache_for_channel(state_, platform_, 0, progress);
      ASSERT_TRUE(r) << r.error().display();
    }
  }
  Found edge(std::uint64_t from, std::optional<std::string> direction,
             std::optional<float> threshold = std::nullopt,
             std::optional<std::uint64_t> window = std::nullopt) {
    auto r = commands::find_signal_edge(state_, 0, from, direction, threshold, window);
    if (!r) throw std::runtime_error(r.error().display());
    return *r;
  }

  AppState state_;
  fixture::TestPlatform platform_{dir("cache")};
  int sessions_ = 0;
};

TEST_F(SignalEdge, CoarseSearchesWalkTheFinestEntries) {
  // Loud [1000, 2000) and a three-frame full-scale click at 5000, in 10,000 frames.
  use(10000, spans({{1000, 2000}}, {5000, 5003}));
  struct Case {
    std::uint64_t from;
    std::optional<std::string> direction;
    std::optional<float> threshold;
    std::optional<std::uint64_t> window;
    Found expected;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, {}, {}, 992},  // the entry [992, 1008) holds the start
      {0, "forward", {}, {}, 992},
      {1500, "forward", {}, {}, 1488},  // inside a loud entry: that entry's start
      {2100, "forward", {}, {}, 4992},
      {2100, "forward", 0.0f, {}, 2096},         // threshold 0: the entry holding the frame
      {0, "forward", {}, 500, std::nullopt},     // the window ends before the sound
      {0, "forward", {}, 1000, std::nullopt},    // the entry ending past the window is left out
      {0, "forward", {}, 1008, 992},             // ... and taken once it ends inside
      {10000, "forward", {}, {}, std::nullopt},  // at the card's end
      {20000, "forward", {}, {}, std::nullopt},
      {0, "forward", 2.0f, {}, 4992},     // limited to 1.0: only full scale
      {4000, "backward", {}, {}, 2000},   // the end of the last loud entry below
      {20000, "backward", {}, {}, 5008},  // from beyond the card: the last entry down
      {4000, "Forward", {}, {}, 2000},    // anything but "forward"/"onset" is backward
      {4000, "sideways", {}, {}, 2000},
      {4000, "backward", {}, 1000, std::nullopt},  // window [3000, 4000) is quiet
      {4000, "backward", {}, 2020, 2000},
      {20000, "backward", {}, 1000, std::nullopt},  // window wholly beyond the card
      {900, "backward", {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edge(c.from, c.direction, c.threshold, c.window), c.expected)
        << c.from << " " << c.direction.value_or("-") << " window " << c.window.value_or(0);
  }
}

TEST_F(SignalEdge, OnlyPreparedChannelsAnswer) {
  use(10000, spans({{1000, 2000}}), /*prepared=*/false);
  EXPECT_EQ(edge(0, "forward"), std::nullopt);
  EXPECT_EQ(edge(0, "onset"), std::nullopt);
  EXPECT_THAT(
      commands::find_signal_edge(state_, 1, 0, {}, {}, {}),
      IsAppError(AppError::Kind::Validation, "Validation error: Channel index 1 out of range"));
  AppState empty;
  EXPECT_THAT(commands::find_signal_edge(empty, 0, 0, {}, {}, {}),
              IsAppError(AppError::Kind::Validation, "Validation error: No session loaded"));
}

TEST_F(SignalEdge, AnEmptyCardAnswersNothing) {
  use(0, fixture::constant(0));
  EXPECT_EQ(edge(0, "forward", 0.0f), std::nullopt);
  EXPECT_EQ(edge(0, "onset", 0.0f), std::nullopt);
}

// At 48 kHz the onset search looks back five seconds from the end of the loud entry found,
// and bridges quiet stretches shorter than two seconds.
TEST_F(SignalEdge, OnsetFindsTheFirstSampleOfTheSound) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> loud;
    std::uint64_t from;
    Found expected;
  };
  const std::vector<Case> cases = {
      // Quiet 2 s, loud 1.5 s, quiet 0.5 s, loud 2 s: from the gap, the later sound's first
      // entry is found and the walk bridges the short gap back to the earlier sound.
      {"BridgesShortGaps", {{96000, 168000}, {192000, 288000}}, 170000, 96000},
      // A quiet stretch of two seconds separates the sounds.
      {"StopsAtLongGaps", {{96000, 168000}, {264000, 360000}}, 200000, 264000},
      // The sound fills the window back to its first frame.
      {"SoundFillsTheWindow", {{20000, 268000}, {292000, 336000}}, 270000, 292016 - 240000},
      // Already loud where the search starts: that entry.
      {"StartsInsideTheSound", {{96005, 200000}}, 100000, 96005},
  };
  for (const Case& c : cases) {
    use(400000, spans(c.loud));
    EXPECT_EQ(edge(c.from, "onset"), c.expected) << c.name;
  }
  // Nothing loud after the start within the window.
  EXPECT_EQ(edge(300000, "onset", std::nullopt, 1000), std::nullopt);
}

TEST(BackwardSampleOnset, NoCountReadsNothing) {
  ChannelSource missing{{"/nonexistent/00000001.WAV"}, 0, 2, 16};
  auto r = backward_sample_onset(missing, 0.001f, 0, 0, 96000);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_FALSE(backward_sample_onset(missing, 0.001f, 0, 10, 96000));
}

}  // namespace
}  // namespace quarnel::peak_cache
