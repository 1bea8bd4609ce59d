// load_session's effects on the three locks of AppState, including poisoned ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/commands/session_commands.h"
#include "support/fakes.h"
#include "support/session_gen.h"

namespace quarnel::commands {
namespace {

using fixture::poison;
using fixture::SessionBuilder;
using fixture::TempDir;
using fixture::WavFormat;

struct LoadSession : ::testing::Test {
  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    first = SessionBuilder(tmp / "a").format(WavFormat::pcm(2, 48000, 16)).write();
    second = SessionBuilder(tmp / "b").format(WavFormat::pcm(4, 44100, 24)).write();
  }
  std::uint16_t stored_channels() {
    auto g = state.session.lock();
    return (*g)->has_value() ? (**g)->total_channels : 0;
  }
  bool has_player() {
    auto g = state.audio_player.lock();
    return g && (*g)->has_value();
  }
  void put_overview() {
    auto g = state.waveform_cache.lock();
    (*g)->all_waveforms = AllWaveformsData{{{1.0f}}, 20, 1};
  }
  bool overview_kept() {
    auto g = state.waveform_cache.lock();
    return (*g)->all_waveforms.has_value();
  }
  TempDir tmp;
  fixture::BuiltSession first, second;
  AppState state;
};

TEST_F(LoadSession, ReplacesSessionKeepsPlayerAndEmptiesCache) {
  auto loaded = load_session(state, first.sd1.string(), std::nullopt);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_TRUE(has_player());
  put_overview();
  auto info = load_session(state, second.sd1.string(), std::nullopt);
  ASSERT_TRUE(info.has_value()) << info.error().display();
  EXPECT_EQ(info->total_channels, 4);
  EXPECT_EQ(stored_channels(), 4);
  EXPECT_FALSE(overview_kept());
}

TEST_F(LoadSession, PoisonedSessionLockChangesNothing) {
  poison(state.session);
  auto r = load_session(state, first.sd1.string(), std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "Validation error: Lock error: poisoned lock: another task failed inside");
  EXPECT_FALSE(has_player());
}

// A load either replaces the session, the player's slot and the waveform cache together or
// changes nothing: a poisoned player lock fails the load before anything changed.
TEST_F(LoadSession, PoisonedPlayerLockChangesNothing) {
  ASSERT_TRUE(load_session(state, first.sd1.string(), std::nullopt));
  put_overview();
  poison(state.audio_player);
  auto r = load_session(state, second.sd1.string(), std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "Audio playback error: Lock error: poisoned lock: another task failed inside");
  EXPECT_EQ(stored_channels(), 2);
  EXPECT_TRUE(overview_kept());
}

// An operation that ended abnormally inside the waveform cache's lock no longer blocks every
// waveform command until a restart: the next load replaces the cache whole.
TEST_F(LoadSession, PoisonedCacheIsReplacedByTheNextLoad) {
  ASSERT_TRUE(load_session(state, first.sd1.string(), std::nullopt));
  put_overview();
  poison(state.waveform_cache);
  ASSERT_FALSE(state.waveform_cache.lock());
  auto r = load_session(state, second.sd1.string(), std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(stored_channels(), 4);
  EXPECT_TRUE(has_player());
  ASSERT_TRUE(state.waveform_cache.lock());
  EXPECT_FALSE(overview_kept());
}

TEST_F(LoadSession, RefusedPathChangesNothing) {
  auto loaded = load_session(state, first.sd1.string(), std::nullopt);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  auto r = load_session(state, first.sd1.string(), std::string("   "));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Validation error: Empty path");
  EXPECT_EQ(stored_channels(), 2);
}

// One folder picked for both cards is refused however the second pick spells it; the session
// loaded before stays.
TEST_F(LoadSession, OneFolderForBothCardsIsRefused) {
  ASSERT_TRUE(load_session(state, second.sd1.string(), std::nullopt));
  std::filesystem::create_directory_symlink(first.sd1, tmp / "link");
  const std::string folder = std::filesystem::canonical(first.sd1).string();
  const std::string sd2_spellings[] = {
      first.sd1.string(),
      first.sd1.string() + "/",
      first.sd1.string() + "/.",
      (first.sd1.parent_path() / ".." / first.sd1.parent_path().filename() / first.sd1.filename())
          .string(),
      (tmp / "link").string(),
  };
  for (const std::string& sd2 : sd2_spellings) {
    SCOPED_TRACE(sd2);
    auto r = load_session(state, first.sd1.string(), sd2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Validation error: SD1 and SD2 are the same folder: " + folder);
    EXPECT_EQ(stored_channels(), 4);
  }
  // Linked the other way round too.
  auto r = load_session(state, (tmp / "link").string(), first.sd1.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Validation error: SD1 and SD2 are the same folder: " + folder);
}

// What the second card's own log decides: a card that says it is the first card of a two-card
// recording, beside a first card that says the same, is a copy of that card and is refused
// (the session loaded before stays); swapped cards, a second card without a log or with the
// second card's mode load, with the first card's mode for the page to judge.
TEST_F(LoadSession, SecondCardsLogRefusesACopyOfTheFirstCard) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> sd1_mode, sd2_mode;  // none: no log on that card
    std::optional<session::RecordingMode> loaded;     // none: refused
  };
  using session::RecordingMode;
  const Case cases[] = {
      {"a copy of the first card", 3, 3, std::nullopt},
      {"the second card", 3, 4, RecordingMode::DualSdCard1},
      {"a second card without a log", 3, std::nullopt, RecordingMode::DualSdCard1},
      {"swapped cards", 4, 3, RecordingMode::DualSdCard2},
      {"a first card without a log", std::nullopt, 3, RecordingMode::SingleSd},
      {"a one-card recording's log", 0, 3, RecordingMode::SingleSd},
  };
  ASSERT_TRUE(load_session(state, second.sd1.string(), std::nullopt));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionBuilder builder(tmp / ("two" + std::to_string(n++)));
    builder.format(WavFormat::pcm(2, 48000, 16)).sd2_files({1000});
    if (c.sd1_mode) builder.log({.mode = *c.sd1_mode});
    if (c.sd2_mode) builder.sd2_log({.mode = *c.sd2_mode});
    const auto built = builder.write();
    auto r = load_session(state, built.sd1.string(), built.sd2->string());
    if (!c.loaded) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), "Validation error: SD1 and SD2 are both SD Card 1: " +
                                         std::filesystem::canonical(*built.sd2).string());
      EXPECT_EQ(stored_channels(), 4);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->recording_mode, *c.loaded);
    EXPECT_EQ(r->total_channels, 4);
    ASSERT_TRUE(load_session(state, second.sd1.string(), std::nullopt));
  }
}

}  // namespace
}  // namespace quarnel::commands
