// The audio thread and the handle through which preview commands send it requests.
// Requests never block and never copy sample data; nothing travels back.
//
// Playing a clip:    player.play(std::move(samples), channels, sample_rate);
// Streaming:         auto [sender, receiver] = audio::chunk_channel();
//                    start a feeder thread that owns `sender` and calls sender.send(chunk)
//                    until it returns false (the playback was stopped or replaced) or the
//                    audio ends; then
//                    player.play_streaming(std::move(receiver), channels, sample_rate);
// Stopping:          player.stop();
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/audio/output.h"
#include "core/audio/streaming.h"
#include "core/error.h"

namespace quarnel::audio {

/// Handle on the audio thread, which owns the output device and at most one playback: each
/// request first stops (and releases) the current playback, then starts the new one.
///
/// Calls may come from any thread but not concurrently (the application holds the player's lock
/// while sending). A playback request first waits until the thread has opened the output
/// device (at most ten seconds); when the device could not be opened it fails with the Audio
/// error "No audio output device: {}" (the reason), and the next playback request asks the
/// thread to try again. Otherwise each request returns as soon as it is queued. Once the audio
/// thread has ended abnormally every request fails with the Audio error
/// "Audio thread error: sending on a closed channel". Move-only; releasing the handle ends the
/// audio thread after it has handled the requests already queued.
class AudioPlayer {
 public:
  /// Starts the audio thread on the default output device and returns at once, without waiting
  /// for the device to open. Error: Audio when the thread cannot be started.
  static Result<AudioPlayer> create();
  /// The same with a chosen output format and, for tests and benchmarks, a probe.
  static Result<AudioPlayer> create(OutputConfig config);

  AudioPlayer(AudioPlayer&&) noexcept;
  AudioPlayer& operator=(AudioPlayer&&) noexcept;
  ~AudioPlayer();

  /// Queues a clip: `samples` holds whole interleaved frames of `channels` values and is moved,
  /// not copied. Errors (Audio): the closed channel; a channel count or rate of 0 is refused
  /// here and the current playback goes on; no output device.
  Result<void> play(std::vector<float> samples, std::uint16_t channels, std::uint32_t sample_rate);
  /// Queues a streamed playback of the chunks arriving at `receiver`. On any error the receiver
  /// is released here, so the feeder's next send fails. Errors as for play().
  Result<void> play_streaming(ChunkReceiver receiver, std::uint16_t channels,
                              std::uint32_t sample_rate);
  /// Queues a stop; with nothing playing it changes nothing. Error: the closed channel.
  Result<void> stop();

 private:
  struct Impl;
  explicit AudioPlayer(std::shared_ptr<Impl> impl);
  Result<void> ensure_device();
  std::shared_ptr<Impl> impl_;
};

}  // namespace quarnel::audio
