// The audio output layer, on SDL2's audio subsystem.
//
// One device is opened once (32-bit float, fixed rate and channel count, callback mode). Each
// sink has its own output thread that pulls samples from the sink's sources, converts them to
// the device's channels and rate (an SDL_AudioStream per source) and keeps a short queue of
// device frames filled ahead. SDL's callback only copies from those queues, so a source that
// waits (a streamed preview waiting for its next chunk) never holds up the device; the callback
// waits for a sink's output thread only while that sink has fallen behind, and only briefly
// (half a device buffer unless configured), which lets a consumer faster than real time (SDL's
// disk driver in tests) still receive every sample.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/audio/source.h"
#include "core/error.h"

namespace quarnel::audio {

/// The format the device was opened with.
struct DeviceFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t buffer_frames = 0;  ///< frames per callback
  bool operator==(const DeviceFormat&) const = default;
};

class OutputProbe;

/// How the output device is opened. The defaults are the application's; tests choose a larger
/// buffer or attach a probe. The SDL driver itself comes from SDL's environment variables
/// (SDL_AUDIODRIVER and the driver's own), read when the output opens.
struct OutputConfig {
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
  std::uint16_t buffer_frames = 1024;
  /// How long the device callback may wait for a sink that has fallen behind before it plays
  /// silence in its place; nothing: half a device buffer. Tests whose device runs faster than
  /// real time choose a long wait, so that a busy machine cannot put gaps into a capture.
  std::optional<std::chrono::milliseconds> catch_up_wait;
  /// Optional observer of this output and of the thread that owns it.
  std::shared_ptr<OutputProbe> probe;
};

/// Lets tests and benchmarks watch an output from outside, since playback reports nothing back
/// to its requesters. Thread-safe. The output layer and the audio thread call the on_* members.
class OutputProbe {
 public:
  using Clock = std::chrono::steady_clock;

  /// The format of the opened device; nothing until it opened.
  std::optional<DeviceFormat> device_format() const;
  /// Device frames taken from sinks so far (silence filling a gap is not counted).
  std::uint64_t frames_played() const;
  /// Sources that are over: played to their end, or dropped when their sink stopped.
  std::size_t sources_finished() const;

  /// Each waits until the condition holds or `timeout` passed; true when it holds.
  bool wait_for_frames(std::uint64_t frames, Clock::duration timeout) const;
  bool wait_for_sources_finished(std::size_t count, Clock::duration timeout) const;
  /// The thread owning the output has ended (after closing the device, or after failing to
  /// open it).
  bool wait_for_thread_end(Clock::duration timeout) const;

  void on_opened(DeviceFormat format);
  void on_frames(std::uint64_t frames);
  void on_sources_finished(std::size_t count);
  void on_thread_end();

 private:
  template <class Pred>
  bool wait(Clock::duration timeout, Pred pred) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<DeviceFormat> format_;
  std::uint64_t frames_ = 0;
  std::size_t finished_ = 0;
  bool thread_ended_ = false;
};

namespace detail {
struct OutputCore;
struct SinkState;
}  // namespace detail

class Sink;

/// The open output device. The device plays (silence when no sink has samples) for as long as
/// the stream exists. Move-only. The stream and its sinks belong to one thread (the audio
/// thread): create, use and release them there.
class OutputStream {
 public:
  /// Sets SDL's resampling quality hint, starts SDL's audio subsystem and opens the default
  /// device. Error: Audio with SDL's own text (e.g. "Audio target 'x' not available").
  static Result<OutputStream> open_default(const OutputConfig& config = {});

  OutputStream(OutputStream&&) noexcept;
  OutputStream& operator=(OutputStream&&) noexcept;
  /// Stops every sink, waits for their output threads (each at most as long as its source's
  /// current wait), closes the device and releases SDL's audio subsystem.
  ~OutputStream();

  DeviceFormat format() const;

  /// A new, empty sink that plays at once what is appended to it. Error: Audio when the device
  /// has been lost or the sink's output thread cannot start.
  Result<Sink> create_sink();

 private:
  explicit OutputStream(std::shared_ptr<detail::OutputCore> core);
  void close();
  std::shared_ptr<detail::OutputCore> core_;
};

/// Frees what SDL keeps for the calling thread (its error text). Call it last on a thread of
/// our own that used the output layer.
void release_thread_state();

/// A playback on an output: plays its appended sources one after another at full volume and
/// normal speed. Move-only; releasing a sink stops it.
class Sink {
 public:
  Sink(Sink&&) noexcept;
  Sink& operator=(Sink&&) noexcept;
  ~Sink();

  /// Hands `source` to the sink's output thread, which starts pulling from it at once (after the
  /// sources appended before it). Error: Audio when its channel count or rate is 0, or when its
  /// format cannot be converted to the device's; the source is then released here.
  Result<void> append(std::unique_ptr<Source> source);

  /// Silences the sink from the device's next buffer on; its sources yield nothing more and are
  /// released on the sink's output thread shortly after.
  void stop();

 private:
  friend class OutputStream;
  Sink(std::shared_ptr<detail::OutputCore> core, std::shared_ptr<detail::SinkState> state);
  std::shared_ptr<detail::OutputCore> core_;
  std::shared_ptr<detail::SinkState> state_;
};

}  // namespace quarnel::audio
