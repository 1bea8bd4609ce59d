/*
 * Each request is checked here and forwarded to a detached audio thread through a shared
 * CommandChannel; nothing comes back except the DeviceStatus that both sides share. Play requests
 * check that the thread's receiving end is alive, validate the format, wait for the device (asking
 * for a reopen after a failure), and only then send the command. Stop sends at once without
 * waiting.
 */
#include "core/audio/player.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "core/audio/audio_thread.h"

namespace quarnel::audio {

/// The sending end of the command channel; releasing it lets the audio thread finish.
struct AudioPlayer::Impl {
  Impl(std::shared_ptr<CommandChannel> c, std::shared_ptr<DeviceStatus> s)
      : channel(std::move(c)), status(std::move(s)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Runs once, when the last AudioPlayer sharing this Impl releases it; only then is the sending
  // end closed.
  ~Impl() { channel->close_sender(); }

  const std::shared_ptr<CommandChannel> channel;
  const std::shared_ptr<DeviceStatus> status;
};

namespace {

AppError closed_channel_error() {
  return AppError::audio("Audio thread error: sending on a closed channel");
}

// Runs before ensure_device, so a request with 0 channels fails without waiting up to ten seconds
// and without sending anything, and the current playback goes on.
Result<void> check_format(std::uint16_t channels, std::uint32_t sample_rate) {
  if (channels == 0 || sample_rate == 0) {
    return fail(AppError::audio(
        fmt::format("Cannot play audio with {} channels at {} Hz", channels, sample_rate)));
  }
  return {};
}

// How long a playback request waits for the output device to open.
constexpr auto kDeviceOpenWait = std::chrono::seconds(10);

}  // namespace

// A true from retry_if_failed queues a Reopen before the wait, so the wait sees the new attempt. A
// failed send means the audio thread is gone.
Result<void> AudioPlayer::ensure_device() {
  // A device that failed before is tried again by this request: one plugged in meanwhile
  // (headphones) then plays without a restart.
  if (impl_->status->retry_if_failed() &&
      !impl_->channel->send(AudioCommand{AudioCommand::Reopen{}})) {
    return fail(closed_channel_error());
  }
  std::string reason;
  switch (impl_->status->wait(kDeviceOpenWait, reason)) {
    case DeviceStatus::State::Open:
      return {};
    // Still Opening after kDeviceOpenWait means the wait timed out.
    case DeviceStatus::State::Opening:
      return fail(AppError::audio("No audio output device: it did not open in time"));
    case DeviceStatus::State::Failed:
      // Only Failed reaches the line below, with `reason` as filled in by wait().
      break;
  }
  return fail(AppError::audio("No audio output device: " + reason));
}

AudioPlayer::AudioPlayer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioPlayer::AudioPlayer(AudioPlayer&&) noexcept = default;
AudioPlayer& AudioPlayer::operator=(AudioPlayer&&) noexcept = default;
AudioPlayer::~AudioPlayer() = default;

Result<AudioPlayer> AudioPlayer::create() { return create(OutputConfig{}); }

Result<AudioPlayer> AudioPlayer::create(OutputConfig config) {
  auto channel = std::make_shared<CommandChannel>(0);
  auto status = std::make_shared<DeviceStatus>();
  try {
    // Not joined: the thread lives until its channel closes, normally for the whole process.
    std::thread(run_audio_thread, channel, std::move(config), status).detach();
  } catch (const std::system_error& e) {
    return fail(AppError::audio(fmt::format("Failed to start the audio thread: {}", e.what())));
  }
  return AudioPlayer(std::make_shared<Impl>(std::move(channel), std::move(status)));
}

Result<void> AudioPlayer::play(std::vector<float> samples, std::uint16_t channels,
                               std::uint32_t sample_rate) {
  // Checking the receiver first lets a dead audio thread fail at once instead of after the device
  // wait.
  if (!impl_ || !impl_->channel->receiver_alive()) return fail(closed_channel_error());
  QTRY_VOID(check_format(channels, sample_rate));
  QTRY_VOID(ensure_device());
  AudioCommand command{AudioCommand::Play{std::move(samples), channels, sample_rate}};
  // The thread can still end between the check above and this send, so the send's result is
  // checked too.
  if (!impl_->channel->send(std::move(command))) return fail(closed_channel_error());
  return {};
}

Result<void> AudioPlayer::play_streaming(ChunkReceiver receiver, std::uint16_t channels,
                                         std::uint32_t sample_rate) {
  if (!impl_ || !impl_->channel->receiver_alive()) return fail(closed_channel_error());
  QTRY_VOID(check_format(channels, sample_rate));
  QTRY_VOID(ensure_device());
  AudioCommand command{AudioCommand::PlayStreaming{std::move(receiver), channels, sample_rate}};
  if (!impl_->channel->send(std::move(command))) return fail(closed_channel_error());
  return {};
}

Result<void> AudioPlayer::stop() {
  // Stop skips the device wait: with no device nothing is playing, so only the closed channel can
  // fail it.
  if (!impl_ || !impl_->channel->send(AudioCommand{AudioCommand::Stop{}})) {
    return fail(closed_channel_error());
  }
  return {};
}

}  // namespace quarnel::audio
