// The requests that the player handle sends to the audio thread, and the thread's body.
// Internal to the audio module.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/audio/channel.h"
#include "core/audio/output.h"
#include "core/audio/streaming.h"

namespace quarnel::audio {

/// One request to the audio thread. Each owns its payload, so sending moves it.
struct AudioCommand {
  /// Play the whole buffer (whole interleaved frames) once from its start.
  struct Play {
    std::vector<float> samples;
    std::uint16_t channels;
    std::uint32_t sample_rate;
  };
  /// Play the chunks of a chunk channel in arrival order until the stream ends.
  struct PlayStreaming {
    ChunkReceiver receiver;
    std::uint16_t channels;
    std::uint32_t sample_rate;
  };
  /// Stop the current playback.
  struct Stop {};
  /// Try again to open the output device, which could not be opened before.
  struct Reopen {};

  std::variant<Play, PlayStreaming, Stop, Reopen> request;
};

using CommandChannel = detail::Channel<AudioCommand>;

/// Whether the audio thread has the output device open, shared by the thread (which sets it)
/// and the player handle (which waits for it before sending a playback).
class DeviceStatus {
 public:
  enum class State { Opening, Open, Failed };

  void set(State state, std::string reason = {});
  /// Waits up to `timeout` for an answer other than Opening; answers Opening on time-out.
  State wait(std::chrono::steady_clock::duration timeout, std::string& reason);
  /// Marks a failed device as opening again; true when it was failed (the caller then asks
  /// the thread to try again).
  bool retry_if_failed();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Opening;
  std::string reason_;
};

/// The audio thread: opens the output device, then plays the requests of `commands` one at a
/// time until every sender is gone. A device that cannot be opened writes one line to standard
/// error and is tried again at the next Reopen request; playbacks that arrive meanwhile are
/// dropped (the handle refuses them first). `status` follows the device. The receiving end is
/// released when this returns, so later sends fail. Reports the end to `config.probe`, if any.
/// Never throws.
void run_audio_thread(std::shared_ptr<CommandChannel> commands, OutputConfig config,
                      std::shared_ptr<DeviceStatus> status) noexcept;

}  // namespace quarnel::audio
