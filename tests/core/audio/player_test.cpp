// The player, the audio thread and the SDL output layer together. SDL's disk driver writes
// every device buffer to a file, so the tests read back exactly what would have been heard.
#include "core/audio/player.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fakes.h"
#include "support/test_helpers.h"

namespace quarnel::audio {
namespace {

using namespace std::chrono_literals;
using fixture::IsAppError;
using fixture::IsOk;
using fixture::matching_prefix;

constexpr auto kPatience = 20s;  // only ever reached when something is broken
constexpr std::uint32_t kRate = 48000;
constexpr std::uint16_t kChannels = 2;
constexpr const char* kClosedText =
    "Audio playback error: Audio thread error: sending on a closed channel";

/// `frames` stereo frames of non-zero values that differ from their neighbours, positive for
/// sign 1 and negative for sign -1, exactly representable, so a capture can be compared
/// exactly and the two signals told apart.
std::vector<float> pattern(std::size_t frames, float sign) {
  std::vector<float> out(frames * kChannels);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = sign * (0.25f + static_cast<float>(i % 4096) / 8192.0f);
  }
  return out;
}

std::size_t skip_zeros(const std::vector<float>& capture, std::size_t pos) {
  while (pos < capture.size() && capture[pos] == 0.0f) ++pos;
  return pos;
}

/// A streaming feeder: sends `data` in chunks of 4096 frames, the first kChunkChannelCapacity
/// of them before the constructor returns (so a stream's first chunk is never late, however
/// busy the machine) and the rest from a thread of its own; then releases its sender (when
/// `hang_up`) or keeps sending until the receiver goes.
class Feeder {
 public:
  Feeder(ChunkSender sender, std::vector<float> data, bool hang_up) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < kChunkChannelCapacity && pos < data.size(); ++n) {
      pos = send_chunk(sender, data, pos);
    }
    thread_ = std::thread(
        [this, sender = std::move(sender), data = std::move(data), hang_up, pos]() mutable {
          while (pos < data.size()) {
            pos = send_chunk(sender, data, pos);
            if (refused_) return;
          }
          if (!hang_up) {
            while (sender.send({0.5f, 0.5f})) {
              // Only reached when the test expects the stream to be cut off.
            }
            refused_ = true;
          }
        });
  }
  ~Feeder() {
    if (thread_.joinable()) thread_.join();
  }
  /// Waits for the feeder to end; true when it ended because its send was refused.
  bool join() {
    thread_.join();
    return refused_;
  }

 private:
  std::size_t send_chunk(ChunkSender& sender, const std::vector<float>& data, std::size_t pos) {
    const std::size_t end = std::min(data.size(), pos + 4096 * kChannels);
    if (!sender.send(Chunk(data.begin() + static_cast<std::ptrdiff_t>(pos),
                           data.begin() + static_cast<std::ptrdiff_t>(end)))) {
      refused_ = true;
      return data.size();
    }
    return end;
  }

  std::atomic<bool> refused_{false};
  std::thread thread_;
};

class PlayerTest : public fixture::TempDirTest {
 protected:
  void SetUp() override {
    capture_path_ = dir("capture.raw").string();
    // Faster than real time; the output must still hand over every sample.
    fixture::use_disk_audio(capture_path_);
  }

  void TearDown() override {
    player_.reset();
    if (probe_) probe_->wait_for_thread_end(kPatience);
  }

  AudioPlayer& start(std::uint16_t buffer_frames = 4096) {
    probe_ = std::make_shared<OutputProbe>();
    OutputConfig config;
    config.buffer_frames = buffer_frames;
    config.catch_up_wait = 5s;
    config.probe = probe_;
    auto created = AudioPlayer::create(config);
    // Thrown, so the test ends here; GoogleTest reports it as a failure.
    if (!created) throw std::runtime_error(created.error().display());
    player_.emplace(std::move(*created));
    return *player_;
  }

  void expect_opened() {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!probe_->device_format() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(probe_->device_format(), (DeviceFormat{kRate, kChannels, 4096}));
  }

  /// Waits until `count` sources are over, releases the player, waits for the audio thread to
  /// close the device and returns every sample the device played.
  std::vector<float> finish(std::size_t count) {
    EXPECT_TRUE(probe_->wait_for_sources_finished(count, kPatience));
    player_.reset();
    EXPECT_TRUE(probe_->wait_for_thread_end(kPatience));
    return fixture::captured_samples(capture_path_);
  }

  /// Asserts that the capture is silence, exactly `clip`, then silence.
  void expect_only(const std::vector<float>& capture, const std::vector<float>& clip) {
    const std::size_t start = skip_zeros(capture, 0);
    ASSERT_LT(start, capture.size()) << "nothing was played";
    EXPECT_EQ(start % kChannels, 0u) << "the clip does not start on a frame";
    EXPECT_EQ(matching_prefix(capture, start, clip), clip.size());
    EXPECT_EQ(skip_zeros(capture, start + clip.size()), capture.size())
        << "something was played after the clip";
  }

  std::string capture_path_;
  std::shared_ptr<OutputProbe> probe_;
  std::optional<AudioPlayer> player_;
};

TEST_F(PlayerTest, PlaysAClipExactlyOnceOnTheOpenedDevice) {
  auto& player = start();
  EXPECT_THAT(player.stop(), IsOk()) << "a stop with nothing playing succeeds";
  const auto clip = pattern(24000, 1);
  ASSERT_THAT(player.play(clip, kChannels, kRate), IsOk());
  expect_opened();
  expect_only(finish(1), clip);
}

TEST_F(PlayerTest, StreamsQueuedChunksAfterTheSenderHungUp) {
  auto& player = start();
  const auto data = pattern(3 * 4096 + 1000, 1);
  auto [sender, receiver] = chunk_channel();
  Feeder feeder(std::move(sender), data, /*hang_up=*/true);
  EXPECT_FALSE(feeder.join());
  ASSERT_THAT(player.play_streaming(std::move(receiver), kChannels, kRate), IsOk());
  expect_only(finish(1), data);
}

TEST_F(PlayerTest, AStreamEndsAtAnEmptyChunkAndItsFeederIsToldAtItsNextSend) {
  auto& player = start();
  const auto first = pattern(4096, 1);
  auto [sender, receiver] = chunk_channel();
  ASSERT_TRUE(sender.send(first));
  ASSERT_TRUE(sender.send({}));
  ASSERT_TRUE(sender.send(pattern(4096, -1)));
  ASSERT_THAT(player.play_streaming(std::move(receiver), kChannels, kRate), IsOk());
  ASSERT_TRUE(probe_->wait_for_sources_finished(1, kPatience));
  EXPECT_FALSE(sender.send(pattern(16, -1)));
  expect_only(finish(1), first);
}

TEST_F(PlayerTest, AStreamEndsWhenItsNextChunkIsLate) {
  auto& player = start();
  const auto first = pattern(4096, 1);
  auto [sender, receiver] = chunk_channel();
  ASSERT_TRUE(sender.send(first));
  ASSERT_THAT(player.play_streaming(std::move(receiver), kChannels, kRate), IsOk());
  // The sender stays, but sends nothing more: the stream ends once the wait limit passed.
  ASSERT_TRUE(probe_->wait_for_sources_finished(1, kPatience));
  EXPECT_FALSE(sender.send(pattern(4096, -1)));
  expect_only(finish(1), first);
}

TEST_F(PlayerTest, ARefusedFormatNeverReachesTheOutputAndThePlaybackGoesOn) {
  auto& player = start();
  const auto clip = pattern(24000, 1);
  ASSERT_THAT(player.play(clip, kChannels, kRate), IsOk());

  struct Case {
    std::uint16_t channels;
    std::uint32_t rate;
    const char* text;
  };
  const Case cases[] = {
      {0, kRate, "Audio playback error: Cannot play audio with 0 channels at 48000 Hz"},
      {2, 0, "Audio playback error: Cannot play audio with 2 channels at 0 Hz"},
      {0, 0, "Audio playback error: Cannot play audio with 0 channels at 0 Hz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(player.play(pattern(100, -1), c.channels, c.rate),
                IsAppError(AppError::Kind::Audio, c.text));
    auto [sender, receiver] = chunk_channel();
    EXPECT_THAT(player.play_streaming(std::move(receiver), c.channels, c.rate),
                IsAppError(AppError::Kind::Audio, c.text));
    EXPECT_FALSE(sender.send({0.5f})) << "the refused stream's feeder must be told to stop";
  }
  expect_only(finish(1), clip);
}

TEST_F(PlayerTest, AnUnconvertibleChannelCountIsReportedAndTheThreadGoesOn) {
  auto& player = start();
  expect_opened();
  ::testing::internal::CaptureStderr();
  ASSERT_THAT(player.play(std::vector<float>(9 * 100, 0.5f), 9, kRate), IsOk());
  const auto clip = pattern(4800, 1);
  ASSERT_THAT(player.play(clip, kChannels, kRate), IsOk());
  const auto capture = finish(1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err,
              ::testing::StartsWith("Failed to play audio: cannot play 9 channels at 48000 Hz"));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  expect_only(capture, clip);
}

TEST_F(PlayerTest, ARateTheResamplerCannotReachIsReportedAndTheThreadGoesOn) {
  auto& player = start();
  expect_opened();
  ::testing::internal::CaptureStderr();
  ASSERT_THAT(player.play(std::vector<float>(100, 0.5f), 1, 100), IsOk());
  ASSERT_TRUE(probe_->wait_for_sources_finished(1, kPatience));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::StartsWith("Failed to convert audio: "));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  const auto clip = pattern(4800, 1);
  ASSERT_THAT(player.play(clip, kChannels, kRate), IsOk());
  expect_only(finish(2), clip);
}

// ---- one playback replaced by the next ------------------------------------------------------

enum class Kind { Clip, Stream, EmptyClip, Stop };

struct Replacement {
  Kind first;
  Kind second;
};

std::string name_of(Kind k) {
  switch (k) {
    case Kind::Clip:
      return "Clip";
    case Kind::Stream:
      return "Stream";
    case Kind::EmptyClip:
      return "EmptyClip";
    case Kind::Stop:
      return "Stop";
  }
  return "";
}

class ReplacementTest : public PlayerTest, public ::testing::WithParamInterface<Replacement> {
 protected:
  /// Starts a playback of `data` as a clip or a stream; a stream's feeder goes to `feeder`.
  void request(Kind kind, const std::vector<float>& data, std::optional<Feeder>& feeder,
               bool hang_up) {
    switch (kind) {
      case Kind::Clip:
        ASSERT_THAT(player_->play(data, kChannels, kRate), IsOk());
        break;
      case Kind::EmptyClip:
        ASSERT_THAT(player_->play({}, kChannels, kRate), IsOk());
        break;
      case Kind::Stop:
        ASSERT_THAT(player_->stop(), IsOk());
        break;
      case Kind::Stream: {
        auto [sender, receiver] = chunk_channel();
        feeder.emplace(std::move(sender), data, hang_up);
        ASSERT_THAT(player_->play_streaming(std::move(receiver), kChannels, kRate), IsOk());
        break;
      }
    }
  }
};

TEST_P(ReplacementTest, TheFirstPlaybackIsCutOffBeforeTheSecondSounds) {
  const auto [first_kind, second_kind] = GetParam();
  start();
  const auto first = pattern(60 * kRate, 1);  // far longer than the test takes
  const auto second = pattern(12000, -1);

  std::optional<Feeder> first_feeder, second_feeder;
  request(first_kind, first, first_feeder, /*hang_up=*/false);
  ASSERT_TRUE(probe_->wait_for_frames(4096, kPatience)) << "the first playback never sounded";
  request(second_kind, second, second_feeder, /*hang_up=*/true);

  const bool second_plays = second_kind == Kind::Clip || second_kind == Kind::Stream;
  const std::size_t sources = second_kind == Kind::Stop ? 1 : 2;
  const auto capture = finish(sources);
  if (first_feeder) {
    EXPECT_TRUE(first_feeder->join()) << "the cut-off stream's feeder went on";
  }

  const std::size_t start = skip_zeros(capture, 0);
  const std::size_t heard = matching_prefix(capture, start, first);
  EXPECT_GE(heard, 4096u * kChannels);
  EXPECT_LT(heard, first.size()) << "the first playback was not cut off";
  std::size_t pos = skip_zeros(capture, start + heard);
  if (second_plays) {
    ASSERT_LT(pos, capture.size()) << "the second playback was not heard";
    EXPECT_EQ(matching_prefix(capture, pos, second), second.size())
        << "not exactly the second playback after the first (the two overlap?): first heard "
        << heard << " of " << first.size() << " values from " << start << ", then " << capture[pos]
        << " at " << pos;
    pos = skip_zeros(capture, pos + second.size());
  }
  EXPECT_EQ(pos, capture.size()) << "unexpected samples at value " << capture[pos];
}

INSTANTIATE_TEST_SUITE_P(
    AllKinds, ReplacementTest,
    ::testing::Values(Replacement{Kind::Clip, Kind::Stream}, Replacement{Kind::Stream, Kind::Clip},
                      Replacement{Kind::Clip, Kind::Clip}, Replacement{Kind::Stream, Kind::Stream},
                      Replacement{Kind::Clip, Kind::Stop}, Replacement{Kind::Stream, Kind::Stop},
                      Replacement{Kind::Clip, Kind::EmptyClip},
                      Replacement{Kind::Stream, Kind::EmptyClip}),
    [](const auto& info) {
      return name_of(info.param.first) + "Then" + name_of(info.param.second);
    });

// ---- conversion -----------------------------------------------------------------------------

TEST_F(PlayerTest, A44100HzMonoClipKeepsItsSignalOnA48000HzStereoDevice) {
  auto& player = start();
  constexpr double kFreq = 440.0;
  constexpr double kAmp = 0.5;
  constexpr std::uint32_t kSourceRate = 44100;
  std::vector<float> clip(kSourceRate);  // one second
  for (std::size_t i = 0; i < clip.size(); ++i) {
    clip[i] = static_cast<float>(kAmp * std::cos(2 * std::numbers::pi * kFreq * i / kSourceRate));
  }
  ASSERT_THAT(player.play(clip, 1, kSourceRate), IsOk());
  const auto capture = finish(1);

  // Both device channels carry the mono signal.
  std::vector<float> left;
  for (std::size_t f = 0; f + 1 < capture.size(); f += 2) {
    ASSERT_EQ(capture[f], capture[f + 1]) << "channels differ at frame " << f / 2;
    left.push_back(capture[f]);
  }
  // The resampler delays the signal by a few frames: take the whole-frame alignment near the
  // first sound that fits best, and compare over the whole second but for its first and last
  // 5 ms, where the resampler's filter also sees the silence around the clip.
  const std::size_t first = skip_zeros(left, 0);
  ASSERT_LT(first, left.size()) << "nothing was played";
  const std::size_t length = kRate;
  const std::size_t edge = kRate / 200;
  ASSERT_LT(first + 64 + length, left.size()) << "the capture ends too early";
  double best = 1e9;
  std::size_t origin = 0;
  for (std::size_t o = first >= 64 ? first - 64 : 0; o <= first + 64; ++o) {
    double worst = 0;
    for (std::size_t k = edge; k < length - edge && worst < best; ++k) {
      const double want = kAmp * std::cos(2 * std::numbers::pi * kFreq * k / kRate);
      worst = std::max(worst, std::abs(left[o + k] - want));
    }
    if (worst < best) {
      best = worst;
      origin = o;
    }
  }
  EXPECT_LT(best, 1e-3);

  // Nothing is cut off: the whole second is there, and after it only the filter's short
  // ring-out into silence.
  std::size_t last = left.size();
  while (last > first && left[last - 1] == 0.0f) --last;
  EXPECT_GE(last, origin + length) << "the clip's tail was cut off";
  EXPECT_LT(last, origin + length + kRate / 50);
}

// ---- no device ------------------------------------------------------------------------------

// Without a device a playback answers that nothing can play, and every later playback tries
// to open the device again: one that appears meanwhile plays without a restart.
TEST_F(PlayerTest, WithoutADevicePlaybacksFailAndTheNextOneOpensADeviceThatAppeared) {
  ::setenv("SDL_AUDIODRIVER", "quarnel-no-such-driver", 1);
  ::testing::internal::CaptureStderr();
  auto& player = start();
  const std::string none =
      "Audio playback error: No audio output device: Audio target 'quarnel-no-such-driver' not "
      "available";
  EXPECT_THAT(player.play(pattern(100, 1), kChannels, kRate),
              IsAppError(AppError::Kind::Audio, none));
  auto [sender, receiver] = chunk_channel();
  EXPECT_THAT(player.play_streaming(std::move(receiver), kChannels, kRate),
              IsAppError(AppError::Kind::Audio, none));
  EXPECT_FALSE(sender.send({0.5f})) << "the refused stream's feeder is told at once";
  EXPECT_THAT(player.stop(), IsOk());
  EXPECT_THAT(player.play(pattern(100, 1), 0, kRate),
              IsAppError(AppError::Kind::Audio,
                         "Audio playback error: Cannot play audio with 0 channels at 48000 Hz"));
  EXPECT_EQ(probe_->device_format(), std::nullopt);

  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  const auto clip = pattern(4096, 1);
  ASSERT_THAT(player.play(clip, kChannels, kRate), IsOk());
  expect_opened();
  expect_only(finish(1), clip);
  const std::string line =
      "Failed to open audio output: Audio target 'quarnel-no-such-driver' not available\n";
  // One line per attempt: the first, then one retry per refused playback (the first playback
  // retries only when it came after the first attempt had failed).
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::size_t attempts = 0;
  for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) {
    ++attempts;
  }
  EXPECT_TRUE(attempts == 2 || attempts == 3) << err;
}

}  // namespace
}  // namespace quarnel::audio
