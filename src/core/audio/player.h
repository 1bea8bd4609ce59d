// The audio thread and the handle through which preview commands send it requests.
// Requests never block and never copy sample data; nothing travels back.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.h"

namespace quarnel::audio {

class ChunkReceiver;  // receiving end of a streamed preview's chunk channel (streaming.h)

class AudioPlayer {
 public:
  /// Starts the audio thread (which opens the default output device) and returns the handle.
  static Result<AudioPlayer> create();

  AudioPlayer(AudioPlayer&&) noexcept;
  AudioPlayer& operator=(AudioPlayer&&) noexcept;
  ~AudioPlayer();

  /// Queues a clip. Error: Audio "Audio thread error: sending on a closed channel".
  Result<void> play(std::vector<float> samples, std::uint16_t channels, std::uint32_t sample_rate);
  Result<void> play_streaming(std::unique_ptr<ChunkReceiver> receiver, std::uint16_t channels,
                              std::uint32_t sample_rate);
  Result<void> stop();

 private:
  struct Impl;
  explicit AudioPlayer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quarnel::audio
