// The preview commands on an application state with a real player: SDL's disk driver writes
// every device buffer to a file, so the tests compare what was actually played with the
// session's samples.
#include "core/commands/preview_commands.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/streaming.h"
#include "support/fakes.h"
#include "support/preview_audio.h"
#include "support/test_helpers.h"

namespace quarnel::commands {
namespace {

using namespace std::chrono_literals;
using fixture::Card;
using fixture::IsAppError;
using fixture::IsOk;
using fixture::matching_prefix;
using fixture::poison;
using fixture::SessionBuilder;
using fixture::WavFormat;
using preview::testing::expected_samples;

constexpr auto kPatience = 20s;  // only ever reached when something is broken
constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kClipFrames = 10 * kRate;
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

bool wait_for_feeders_to_end() {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (preview::running_feeders() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

/// Device frames (two channels) of `samples` of `channels` channels as the output plays them
/// on a stereo device: a mono sample sounds on both sides.
std::vector<float> on_stereo(const std::vector<float>& samples, std::size_t channels) {
  if (channels == 2) return samples;
  std::vector<float> out;
  for (float v : samples) out.insert(out.end(), {v, v});
  return out;
}

/// Drops every silent device frame. The disk driver runs faster than real time; when the
/// machine is busy the device may play silence while a sink catches up, which inserts silent
/// frames but never drops or changes a sample. Applied to both sides of a comparison.
std::vector<float> sounding(const std::vector<float>& stereo) {
  std::vector<float> out;
  for (std::size_t i = 0; i + 1 < stereo.size(); i += 2) {
    if (stereo[i] != 0.0f || stereo[i + 1] != 0.0f)
      out.insert(out.end(), {stereo[i], stereo[i + 1]});
  }
  return out;
}

/// Waits until the device has taken `frames` more frames. A stream whose next chunk comes later
/// than the source's wait limit ends there, as it does for a user; on a machine that busy the
/// test is skipped instead of failed, since a late feeder is not what these tests look at.
#define WAIT_FOR_STREAMED_FRAMES(probe, frames, late_before)                         \
  do {                                                                               \
    if (!(probe)->wait_for_frames((probe)->frames_played() + (frames), kPatience)) { \
      if (audio::late_chunk_endings() > (late_before))                               \
        GTEST_SKIP() << "the machine was too busy to feed the stream in time";       \
      FAIL() << "the device took no more frames";                                    \
    }                                                                                \
  } while (false)

class PreviewCommands : public fixture::TempDirTest {
 protected:
  void SetUp() override {
    capture_path_ = dir("capture.raw").string();
    fixture::use_disk_audio(capture_path_);
  }

  void TearDown() override {
    release_player();
    EXPECT_TRUE(wait_for_feeders_to_end());
  }

  void load(const fixture::BuiltSession& built) {
    auto session = state_.session.lock();
    ASSERT_TRUE(session);
    (*session)->emplace(fixture::load_session(built));
  }

  /// Gives the state a player on a 48 kHz stereo device and waits for the device to open.
  void start_player() {
    probe_ = std::make_shared<audio::OutputProbe>();
    audio::OutputConfig config;
    config.buffer_frames = 4096;
    config.probe = probe_;
    auto created = audio::AudioPlayer::create(config);
    ASSERT_TRUE(created) << created.error().display();
    {
      auto player = state_.audio_player.lock();
      ASSERT_TRUE(player);
      (*player)->emplace(std::move(*created));
    }
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!probe_->device_format() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(probe_->device_format(), (audio::DeviceFormat{kRate, 2, 4096}));
  }

  void release_player() {
    if (!holder_) return;
    if (auto player = state_.audio_player.lock(); player) {
      (*player)->reset();
    } else {
      holder_.reset();
    }
    if (probe_) {
      EXPECT_TRUE(probe_->wait_for_thread_end(kPatience));
    }
  }

  /// Waits until `sources` playbacks are over, closes the device and returns every sample it
  /// played (stereo frames).
  std::vector<float> finish(std::size_t sources) {
    EXPECT_TRUE(probe_->wait_for_sources_finished(sources, kPatience));
    release_player();
    return fixture::captured_samples(capture_path_);
  }

  /// Destroying the state releases its player even when the player lock is poisoned.
  std::optional<AppState> holder_{std::in_place};
  AppState& state_ = *holder_;
  std::shared_ptr<audio::OutputProbe> probe_;
  std::string capture_path_;
};

// ---- what is heard -------------------------------------------------------------------------

TEST_F(PreviewCommands, ClipsFromAPercentageAndFromAFramePlayTheChannelsSamples) {
  // 12 seconds: a clip from a quarter stops after ten seconds, one from late in the card at
  // the card's end.
  const auto s = SessionBuilder(dir("session"))
                     .format(WavFormat::pcm(2, kRate, 16))
                     .sd1_files({7 * kRate, 5 * kRate})
                     .write();
  auto expected = on_stereo(expected_samples(s, {0}, 3 * kRate, kClipFrames), 1);
  const auto second = on_stereo(expected_samples(s, {1}, 400000, 12 * kRate - 400000), 1);
  expected.insert(expected.end(), second.begin(), second.end());
  load(s);
  start_player();
  ASSERT_THAT(preview_track(state_, 0, 25.0, std::nullopt), IsOk());
  ASSERT_TRUE(probe_->wait_for_sources_finished(1, kPatience));
  ASSERT_THAT(preview_at_frame(state_, 1, 400000), IsOk());
  EXPECT_EQ(sounding(finish(2)), sounding(expected));
}

TEST_F(PreviewCommands, AStereoPairPlaysLeftAndRight) {
  const auto s = SessionBuilder(dir("session"))
                     .format(WavFormat::pcm(4, kRate, 24))
                     .sd1_files({3 * kRate})
                     .write();
  const auto expected = sounding(expected_samples(s, {1, 2}, 0, 3 * kRate));
  load(s);
  start_player();
  ASSERT_THAT(preview_track(state_, 1, 0.0, "StereoLeft"), IsOk());
  EXPECT_EQ(sounding(finish(1)), expected);
}

TEST_F(PreviewCommands, EachPreviewReplacesTheOneBeforeAcrossKinds) {
  // A clip, then a stream, then a clip again, each sent while the one before may still sound:
  // what is heard is a part of each in turn, never two at once.
  const auto s = SessionBuilder(dir("session"))
                     .format(WavFormat::pcm(2, kRate, 16))
                     .sd1_files({12 * kRate})
                     .write();
  const auto first = sounding(on_stereo(expected_samples(s, {0}, 0, kClipFrames), 1));
  const auto stream = sounding(on_stereo(expected_samples(s, {1}, 1000, 12 * kRate - 1000), 1));
  const auto last = sounding(on_stereo(expected_samples(s, {0}, 5000, kClipFrames), 1));
  load(s);
  start_player();
  ASSERT_THAT(preview_track(state_, 0, 0.0, std::nullopt), IsOk());
  const auto late_before = audio::late_chunk_endings();
  ASSERT_THAT(preview_at_frame_streaming(state_, 1, 1000, "Mono"), IsOk());
  WAIT_FOR_STREAMED_FRAMES(probe_, 4096, late_before);
  ASSERT_THAT(preview_at_frame(state_, 0, 5000), IsOk());
  const auto played = sounding(finish(3));
  std::size_t pos = matching_prefix(played, 0, first);
  pos += matching_prefix(played, pos, stream);
  ASSERT_EQ(matching_prefix(played, pos, last), last.size())
      << "after " << pos << " matching values the playback is neither clip nor stream";
  EXPECT_EQ(pos + last.size(), played.size());
  EXPECT_TRUE(wait_for_feeders_to_end()) << "the replaced stream's feeder goes on";
}

TEST_F(PreviewCommands, StoppingAStreamPartWayEndsTheSoundAndItsFeeder) {
  const auto s = SessionBuilder(dir("session"))
                     .format(WavFormat::pcm(1, kRate, 16))
                     .sd1_files({60 * kRate})
                     .write();
  const auto whole = sounding(on_stereo(expected_samples(s, {0}, 0, 60 * kRate), 1));
  load(s);
  start_player();
  const auto late_before = audio::late_chunk_endings();
  ASSERT_THAT(preview_at_frame_streaming(state_, 0, 0, std::nullopt), IsOk());
  WAIT_FOR_STREAMED_FRAMES(probe_, 8192, late_before);
  ASSERT_THAT(stop_preview(state_), IsOk());
  ASSERT_TRUE(probe_->wait_for_sources_finished(1, kPatience));
  EXPECT_TRUE(wait_for_feeders_to_end());
  const auto played = sounding(finish(1));
  EXPECT_GE(played.size(), 2 * 4096u);
  EXPECT_LT(played.size(), whole.size()) << "the stream was not stopped";
  EXPECT_EQ(matching_prefix(played, 0, whole), played.size());
}

TEST_F(PreviewCommands, AStreamFromBeyondTheCardWritesTheSeekFailureAndPlaysNothing) {
  const auto s = SessionBuilder(dir("session"))
                     .format(WavFormat::pcm(2, kRate, 16))
                     .sd1_files({kRate})
                     .sd2_files({2 * kRate})
                     .write();
  load(s);
  start_player();
  ::testing::internal::CaptureStderr();
  // The second card is longer than the first: its own length counts.
  const auto answer = preview_at_frame_streaming(state_, 2, 2 * kRate, "StereoLeft");
  const bool ended = wait_for_feeders_to_end() && probe_->wait_for_sources_finished(1, kPatience);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(answer, IsOk());
  EXPECT_TRUE(ended);
  EXPECT_EQ(err,
            "Streaming feeder: seek to frame 96000 failed: IO error: Frame 96000 is beyond total "
            "frames 96000\n");
  EXPECT_TRUE(sounding(finish(1)).empty());
}

TEST_F(PreviewCommands, OtherBitDepthsSucceedInSilence) {
  const auto s = SessionBuilder(dir("session"))
                     .format(WavFormat::pcm(2, kRate, 8))
                     .sd1_files({3 * kRate})
                     .write();
  load(s);
  start_player();
  EXPECT_THAT(preview_track(state_, 0, 10.0, "StereoLeft"), IsOk());
  EXPECT_THAT(preview_at_frame(state_, 1, 0), IsOk());
  EXPECT_THAT(preview_at_frame_streaming(state_, 0, 0, std::nullopt), IsOk());
  EXPECT_TRUE(wait_for_feeders_to_end());
  EXPECT_TRUE(sounding(finish(3)).empty());
}

TEST_F(PreviewCommands, TheOutputConvertsA44100HzMonoClipAndKeepsTheSignal) {
  // A sine recorded at 44.1 kHz, played on the 48 kHz stereo device: the same sine sampled at
  // 48 kHz on both sides, after the resampler's delay. Its frequency keeps it off zero
  // wherever the two rates' sample times meet (every 1/300 s), so no sounding frame is
  // exactly silent.
  constexpr std::uint32_t kIn = 44100;
  constexpr double kHz = 1001.3;
  const double full = 8388607.0;
  const auto s = SessionBuilder(dir("session"))
                     .format(WavFormat::pcm(1, kIn, 24))
                     .sd1_files({2 * kIn})
                     .samples([&](std::uint32_t, std::uint64_t frame) {
                       return std::llround(
                           0.5 * full *
                           std::sin(2 * std::numbers::pi * kHz * static_cast<double>(frame) / kIn));
                     })
                     .write();
  load(s);
  start_player();
  ASSERT_THAT(preview_track(state_, 0, 0.0, "StereoLeft"), IsOk()) << "the last channel alone";
  const auto played = sounding(finish(1));
  const std::size_t frames = played.size() / 2;
  ASSERT_NEAR(static_cast<double>(frames), 2.0 * kRate, 64.0);

  // Least-squares fit of a·sin + b·cos at the sine's frequency over the middle of the clip,
  // away from the resampler's start and end; the rest must be that sine, equal on both sides.
  const double w = 2 * std::numbers::pi * kHz / kRate;
  const std::size_t lo = 2000, hi = frames - 2000;
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (std::size_t n = lo; n < hi; ++n) {
    const double sn = std::sin(w * n), cn = std::cos(w * n), y = played[2 * n];
    ss += sn * sn, sc += sn * cn, cc += cn * cn, ys += y * sn, yc += y * cn;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  EXPECT_NEAR(std::hypot(a, b), 0.5, 1e-5) << "amplitude";
  double worst = 0;
  for (std::size_t n = lo; n < hi; ++n) {
    const double reference = a * std::sin(w * n) + b * std::cos(w * n);
    worst = std::max(worst, std::abs(played[2 * n] - reference));
    ASSERT_EQ(played[2 * n], played[2 * n + 1]) << "frame " << n;
  }
  EXPECT_LT(worst, 1e-5);
}

// ---- answers -------------------------------------------------------------------------------

TEST_F(PreviewCommands, WithoutASessionOnlyStopSucceeds) {
  const std::string no_session = "Validation error: No session loaded";
  EXPECT_THAT(preview_track(state_, 0, 0, std::nullopt),
              IsAppError(AppError::Kind::Validation, no_session));
  EXPECT_THAT(preview_at_frame(state_, 0, 0), IsAppError(AppError::Kind::Validation, no_session));
  EXPECT_THAT(preview_at_frame_streaming(state_, 0, 0, std::nullopt),
              IsAppError(AppError::Kind::Validation, no_session));
  EXPECT_THAT(stop_preview(state_), IsOk());
  EXPECT_EQ(preview::running_feeders(), 0u);
}

TEST_F(PreviewCommands, RequestsFailBeforeReadingWithTheirMessages) {
  const auto s =
      SessionBuilder(dir("session")).format(WavFormat::pcm(2, kRate, 16)).sd1_files({1000}).write();
  load(s);
  start_player();
  const std::string range = "Validation error: Channel index 2 out of range";
  EXPECT_THAT(preview_track(state_, 2, 0, std::nullopt),
              IsAppError(AppError::Kind::Validation, range));
  EXPECT_THAT(preview_at_frame(state_, 2, 0), IsAppError(AppError::Kind::Validation, range));
  EXPECT_THAT(preview_at_frame_streaming(state_, 2, 0, "StereoLeft"),
              IsAppError(AppError::Kind::Validation, range));
  EXPECT_EQ(preview::running_feeders(), 0u) << "a feeder started for a channel on no card";

  // 100 percent and more point at or past the card's end.
  for (const auto& [percent, frame] :
       {std::pair{100.0, "1000"}, {150.0, "1500"}, {1e9, "10000000000"}}) {
    EXPECT_THAT(preview_track(state_, 1, percent, std::nullopt),
                IsAppError(AppError::Kind::Validation,
                           fmt::format("Validation error: Preview seek failed at frame {0}: IO "
                                       "error: Frame {0} is beyond total frames 1000",
                                       frame)));
  }
  EXPECT_THAT(preview_at_frame(state_, 0, 1000),
              IsAppError(AppError::Kind::Validation,
                         "Validation error: Preview seek failed at frame 1000: IO error: Frame "
                         "1000 is beyond total frames 1000"));
  EXPECT_TRUE(sounding(finish(0)).empty());
}

TEST_F(PreviewCommands, AFailedRequestLeavesTheCurrentPreviewPlaying) {
  const auto s = SessionBuilder(dir("session"))
                     .format(WavFormat::pcm(2, kRate, 16))
                     .sd1_files({12 * kRate})
                     .write();
  const auto expected = sounding(on_stereo(expected_samples(s, {1}, 0, kClipFrames), 1));
  load(s);
  start_player();
  ASSERT_THAT(preview_track(state_, 1, 0.0, std::nullopt), IsOk());
  EXPECT_THAT(preview_track(state_, 1, 100.0, std::nullopt), testing::Not(IsOk()));
  const auto refuse = [](preview::FeederJob, audio::ChunkSender) -> Result<void> {
    return fail(
        AppError::audio("Failed to start the streaming feeder: Resource temporarily "
                        "unavailable"));
  };
  EXPECT_THAT(preview_at_frame_streaming(state_, 0, 0, std::nullopt, refuse),
              IsAppError(AppError::Kind::Audio,
                         "Audio playback error: Failed to start the streaming feeder: Resource "
                         "temporarily unavailable"));
  EXPECT_EQ(sounding(finish(1)), expected);
}

TEST_F(PreviewCommands, WithoutAPlayerPlayRequestsSucceedSilently) {
  const auto s = SessionBuilder(dir("session"))
                     .format(WavFormat::pcm(2, kRate, 16))
                     .sd1_files({4096 * 8})
                     .write();
  load(s);
  EXPECT_THAT(preview_track(state_, 0, 50, "StereoLeft"), IsOk());
  EXPECT_THAT(preview_at_frame(state_, 1, 10), IsOk());
  EXPECT_THAT(preview_at_frame_streaming(state_, 0, 0, std::nullopt), IsOk());
  EXPECT_TRUE(wait_for_feeders_to_end()) << "the feeder of a stream nobody plays goes on";
}

TEST_F(PreviewCommands, PoisonedLocksAreReportedByKind) {
  const auto s = SessionBuilder(dir("session")).format(WavFormat::pcm(2, kRate, 16)).write();
  load(s);
  start_player();
  poison(state_.audio_player);
  const std::string audio = std::string("Audio playback error: Lock error: ") + kPoisoned;
  EXPECT_THAT(preview_track(state_, 0, 0, std::nullopt), IsAppError(AppError::Kind::Audio, audio));
  EXPECT_THAT(preview_at_frame(state_, 0, 0), IsAppError(AppError::Kind::Audio, audio));
  EXPECT_THAT(preview_at_frame_streaming(state_, 0, 0, std::nullopt),
              IsAppError(AppError::Kind::Audio, audio));
  EXPECT_THAT(stop_preview(state_), IsAppError(AppError::Kind::Audio, audio));
  EXPECT_TRUE(wait_for_feeders_to_end()) << "the feeder of a refused stream goes on";

  poison(state_.session);
  const std::string validation = std::string("Validation error: Lock error: ") + kPoisoned;
  EXPECT_THAT(preview_track(state_, 0, 0, std::nullopt),
              IsAppError(AppError::Kind::Validation, validation));
  EXPECT_THAT(preview_at_frame(state_, 0, 0), IsAppError(AppError::Kind::Validation, validation));
  EXPECT_THAT(preview_at_frame_streaming(state_, 0, 0, std::nullopt),
              IsAppError(AppError::Kind::Validation, validation));
}

// A preview that cannot reach a device says so; after the device appears the next preview
// plays, also without a new load.
TEST_F(PreviewCommands, WithoutADevicePreviewsSaySoUntilOneAppears) {
  ::setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  const auto s = SessionBuilder(dir("session")).format(WavFormat::pcm(2, kRate, 16)).write();
  load(s);
  probe_ = std::make_shared<audio::OutputProbe>();
  audio::OutputConfig config;
  config.probe = probe_;
  ::testing::internal::CaptureStderr();
  auto created = audio::AudioPlayer::create(config);
  ASSERT_TRUE(created);
  (*state_.audio_player.lock())->emplace(std::move(*created));

  const std::string none =
      "Audio playback error: No audio output device: Audio target 'no-such-driver' not available";
  EXPECT_THAT(preview_track(state_, 0, 0, std::nullopt), IsAppError(AppError::Kind::Audio, none));
  EXPECT_THAT(preview_at_frame(state_, 1, 0), IsAppError(AppError::Kind::Audio, none));
  EXPECT_THAT(preview_at_frame_streaming(state_, 0, 0, std::nullopt),
              IsAppError(AppError::Kind::Audio, none));
  EXPECT_THAT(stop_preview(state_), IsOk());

  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  EXPECT_THAT(preview_at_frame(state_, 1, 0), IsOk());
  EXPECT_TRUE(probe_->wait_for_frames(1, kPatience));
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace quarnel::commands
