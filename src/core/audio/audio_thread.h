// The requests that the player handle sends to the audio thread, and the thread's body.
// Internal to the audio module.
#pragma once

#include <cstdint>
#include <memory>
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

  std::variant<Play, PlayStreaming, Stop> request;
};

using CommandChannel = detail::Channel<AudioCommand>;

/// The audio thread: opens the output device, then plays the requests of `commands` one at a
/// time until every sender is gone. A device that cannot be opened writes one line to standard
/// error and ends the thread. The receiving end is released when this returns, so later sends
/// fail. Reports the end to `config.probe`, if any. Never throws.
void run_audio_thread(std::shared_ptr<CommandChannel> commands, OutputConfig config) noexcept;

}  // namespace quarnel::audio
