#include "core/audio/output.h"

#include <SDL.h>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <deque>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/audio/diagnostics.h"

namespace quarnel::audio {

// ---- probe ----------------------------------------------------------------------------------

template <class Pred>
bool OutputProbe::wait(Clock::duration timeout, Pred pred) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, pred);
}

std::optional<DeviceFormat> OutputProbe::device_format() const {
  std::lock_guard lock(mutex_);
  return format_;
}

std::uint64_t OutputProbe::frames_played() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::size_t OutputProbe::sources_finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool OutputProbe::wait_for_frames(std::uint64_t frames, Clock::duration timeout) const {
  return wait(timeout, [&] { return frames_ >= frames; });
}

bool OutputProbe::wait_for_sources_finished(std::size_t count, Clock::duration timeout) const {
  return wait(timeout, [&] { return finished_ >= count; });
}

bool OutputProbe::wait_for_thread_end(Clock::duration timeout) const {
  return wait(timeout, [&] { return thread_ended_; });
}

void OutputProbe::on_opened(DeviceFormat format) {
  {
    std::lock_guard lock(mutex_);
    format_ = format;
  }
  changed_.notify_all();
}

void OutputProbe::on_frames(std::uint64_t frames) {
  {
    std::lock_guard lock(mutex_);
    frames_ += frames;
  }
  changed_.notify_all();
}

void OutputProbe::on_sources_finished(std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    finished_ += count;
  }
  changed_.notify_all();
}

void OutputProbe::on_thread_end() {
  {
    std::lock_guard lock(mutex_);
    thread_ended_ = true;
  }
  changed_.notify_all();
}

// ---- output core ----------------------------------------------------------------------------

namespace detail {

struct StreamDeleter {
  void operator()(SDL_AudioStream* stream) const { SDL_FreeAudioStream(stream); }
};
using ConverterPtr = std::unique_ptr<SDL_AudioStream, StreamDeleter>;

/// A source waiting to be played, with its converter to the device format.
struct QueuedSource {
  std::unique_ptr<Source> source;
  ConverterPtr converter;
};

/// One sink. Every field is guarded by OutputCore::mutex.
struct SinkState {
  std::deque<QueuedSource> pending;     ///< appended, not yet taken by the output thread
  std::deque<float> ready;              ///< converted device samples for the callback
  std::uint64_t frames_queued = 0;      ///< device frames ever put into `ready`
  std::uint64_t frames_taken = 0;       ///< device frames ever taken from `ready`
  std::deque<std::uint64_t> end_marks;  ///< frames_queued at the end of each played-out source
  bool producing = false;               ///< the output thread pulls a source or one is pending
  bool stopped = false;
  bool thread_done = false;  ///< the sink's output thread has finished its work
};

struct OutputCore {
  // Shared with SDL's callback and the sinks' output threads.
  std::mutex mutex;
  std::condition_variable changed;  ///< any change of a sink's state (both directions)
  std::vector<std::shared_ptr<SinkState>> sinks;
  /// The callback's copy of `sinks` as they were when it started: a sink created while the
  /// callback waits (the next preview) starts with the next buffer, never on top of samples
  /// that the stopped one already put into this buffer. Capacity reserved by the owner thread.
  std::vector<std::shared_ptr<SinkState>> mixing;

  // Fixed once the device is open.
  SDL_AudioDeviceID device = 0;
  DeviceFormat format;
  std::chrono::nanoseconds max_callback_wait{0};
  std::size_t ahead_frames = 0;  ///< device frames an output thread keeps ready
  std::shared_ptr<OutputProbe> probe;

  // Owner thread only.
  std::vector<std::pair<std::thread, std::shared_ptr<SinkState>>> threads;
};

}  // namespace detail

namespace {

using detail::write_stderr_line;

using detail::OutputCore;
using detail::QueuedSource;
using detail::SinkState;

/// Source frames pulled per step; small, so a source that waits mid-step holds back little.
constexpr std::size_t kStepFrames = 256;

/// Silences a sink. Returns how many played-out sources this drops (their samples are discarded
/// here); the sink's output thread accounts for the sources it still holds.
std::size_t stop_locked(SinkState& sink) {
  sink.stopped = true;
  sink.ready.clear();
  const std::size_t dropped = sink.end_marks.size();
  sink.end_marks.clear();
  return dropped;
}

void report_finished(const OutputCore& core, std::size_t count) {
  if (core.probe && count > 0) core.probe->on_sources_finished(count);
}

/// SDL's callback, on SDL's audio thread. Copies (adding up) what the sinks have ready and
/// waits briefly for a sink that has fallen behind; never touches a source.
void audio_callback(void* userdata, Uint8* bytes, int len) {
  auto& core = *static_cast<OutputCore*>(userdata);
  float* out = reinterpret_cast<float*>(bytes);
  const std::size_t samples = static_cast<std::size_t>(len) / sizeof(float);
  const std::size_t channels = core.format.channels;
  std::fill(out, out + samples, 0.0f);

  std::uint64_t played = 0;
  std::size_t finished = 0;
  {
    std::unique_lock lock(core.mutex);
    const auto deadline = std::chrono::steady_clock::now() + core.max_callback_wait;
    core.mixing.assign(core.sinks.begin(), core.sinks.end());
    // By index and with the sink held: the owner thread may grow `mixing` while we wait.
    for (std::size_t index = 0; index < core.mixing.size(); ++index) {
      const std::shared_ptr<SinkState> sink = core.mixing[index];
      std::size_t pos = 0;
      for (;;) {
        const std::size_t n = std::min(samples - pos, sink->ready.size());
        auto begin = sink->ready.begin();
        for (std::size_t i = 0; i < n; ++i) out[pos + i] += begin[static_cast<std::ptrdiff_t>(i)];
        sink->ready.erase(begin, begin + static_cast<std::ptrdiff_t>(n));
        pos += n;
        sink->frames_taken += n / channels;
        played += n / channels;
        if (pos == samples || sink->stopped || !sink->producing) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        core.changed.notify_all();
        core.changed.wait_until(lock, deadline);
      }
      while (!sink->end_marks.empty() && sink->frames_taken >= sink->end_marks.front()) {
        sink->end_marks.pop_front();
        ++finished;
      }
    }
    core.mixing.clear();
  }
  core.changed.notify_all();
  if (core.probe && played > 0) core.probe->on_frames(played);
  report_finished(core, finished);
}

/// Appends the whole device frames that `converter` has ready to `out`.
void take_converted(SDL_AudioStream* converter, std::size_t frame_bytes, std::vector<float>& out) {
  int available = SDL_AudioStreamAvailable(converter);
  available -= available % static_cast<int>(frame_bytes);
  if (available <= 0) return;
  const std::size_t old_size = out.size();
  out.resize(old_size + static_cast<std::size_t>(available) / sizeof(float));
  const int got = SDL_AudioStreamGet(converter, out.data() + old_size, available);
  out.resize(old_size + (got > 0 ? static_cast<std::size_t>(got) / sizeof(float) : 0));
}

/// At the end of a source: a resampler still holds the last few milliseconds (its filter looks
/// ahead). Feeds it silence until everything owed for the source's length has come out plus
/// the filter's ring-out, so a converted source keeps its tail. `produced` counts the device
/// frames handed on before `out`.
void finish_converted(SDL_AudioStream* converter, const Source& source, const DeviceFormat& format,
                      std::uint64_t source_frames, std::uint64_t produced,
                      std::vector<float>& out) {
  const std::size_t frame_bytes = format.channels * sizeof(float);
  auto have = [&] { return produced + out.size() / format.channels; };
  if (source.sample_rate() != format.sample_rate) {
    const double ratio = static_cast<double>(format.sample_rate) / source.sample_rate();
    const auto owed = static_cast<std::uint64_t>(static_cast<double>(source_frames) * ratio);
    const auto ring_out = static_cast<std::uint64_t>(128 * std::max(1.0, ratio));
    // Each step yields about kStepFrames device frames.
    const auto step_frames =
        static_cast<std::size_t>(std::clamp(std::ceil(kStepFrames / ratio), 1.0, 65536.0));
    const std::vector<float> silence(step_frames * source.channels(), 0.0f);
    // Silence goes in before any flush: SDL's flush drops the input that the resampler holds
    // back. Bounded: a converter that yields nothing (a rate it cannot handle) is given up on.
    for (int step = 0; step < 1024 && have() < owed + ring_out; ++step) {
      if (SDL_AudioStreamPut(converter, silence.data(),
                             static_cast<int>(silence.size() * sizeof(float))) != 0) {
        break;
      }
      take_converted(converter, frame_bytes, out);
    }
  }
  SDL_AudioStreamFlush(converter);
  take_converted(converter, frame_bytes, out);
  if (source_frames > 0 && have() == 0) {
    write_stderr_line(fmt::format("Failed to convert audio: {}", SDL_GetError()));
  }
}

/// Pulls `current` to its end into the sink's ready queue. False when the sink was stopped
/// first (the source is then abandoned part-way).
bool play_source(OutputCore& core, SinkState& sink, QueuedSource& current) {
  const Source& source = *current.source;
  SDL_AudioStream* converter = current.converter.get();
  const std::size_t source_channels = source.channels();
  const std::size_t device_channels = core.format.channels;
  const std::size_t device_frame_bytes = device_channels * sizeof(float);
  const std::size_t ahead_samples = core.ahead_frames * device_channels;
  std::vector<float> in(kStepFrames * source_channels);
  std::vector<float> out;
  std::uint64_t source_frames = 0;  // pulled from the source so far
  std::uint64_t produced = 0;       // device frames handed to the sink so far
  bool ended = false;
  while (!ended) {
    {
      std::unique_lock lock(core.mutex);
      core.changed.wait(lock, [&] { return sink.stopped || sink.ready.size() < ahead_samples; });
      if (sink.stopped) return false;
    }
    std::size_t n = 0;
    while (n < in.size()) {
      const auto value = current.source->next();
      if (!value) {
        ended = true;
        break;
      }
      in[n++] = *value;
    }
    n -= n % source_channels;  // a partial frame at the very end is not played
    source_frames += n / source_channels;

    out.clear();
    if (n > 0 &&
        SDL_AudioStreamPut(converter, in.data(), static_cast<int>(n * sizeof(float))) != 0) {
      write_stderr_line(fmt::format("Failed to convert audio: {}", SDL_GetError()));
      ended = true;
    }
    take_converted(converter, device_frame_bytes, out);
    if (ended) finish_converted(converter, source, core.format, source_frames, produced, out);
    produced += out.size() / device_channels;

    {
      std::lock_guard lock(core.mutex);
      if (sink.stopped) return false;
      sink.ready.insert(sink.ready.end(), out.begin(), out.end());
      sink.frames_queued += out.size() / device_channels;
      if (ended) {
        sink.end_marks.push_back(sink.frames_queued);
        if (sink.pending.empty()) sink.producing = false;
      }
    }
    core.changed.notify_all();
  }
  return true;
}

/// Body of a sink's output thread: plays the sink's sources in order until it is stopped.
/// Sources (and their converters) are released here, never on SDL's thread.
void run_sink_thread(std::shared_ptr<OutputCore> core, std::shared_ptr<SinkState> sink) noexcept {
  std::size_t abandoned = 0;
  try {
    for (;;) {
      QueuedSource current;
      {
        std::unique_lock lock(core->mutex);
        core->changed.wait(lock, [&] { return sink->stopped || !sink->pending.empty(); });
        if (sink->stopped) break;
        current = std::move(sink->pending.front());
        sink->pending.pop_front();
      }
      if (!play_source(*core, *sink, current)) {
        current = {};
        ++abandoned;
        break;
      }
    }
  } catch (const std::exception& e) {
    write_stderr_line(fmt::format("Audio output thread failed: {}", e.what()));
    std::lock_guard lock(core->mutex);
    abandoned += stop_locked(*sink);
  }
  std::deque<QueuedSource> rest;
  {
    std::lock_guard lock(core->mutex);
    rest.swap(sink->pending);
    sink->producing = false;
    sink->thread_done = true;
  }
  abandoned += rest.size();
  rest.clear();
  core->changed.notify_all();
  report_finished(*core, abandoned);
  release_thread_state();
}

}  // namespace

void release_thread_state() { SDL_TLSCleanup(); }

// ---- output stream --------------------------------------------------------------------------

OutputStream::OutputStream(std::shared_ptr<detail::OutputCore> core) : core_(std::move(core)) {}
OutputStream::OutputStream(OutputStream&&) noexcept = default;

OutputStream& OutputStream::operator=(OutputStream&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}

OutputStream::~OutputStream() { close(); }

Result<OutputStream> OutputStream::open_default(const OutputConfig& config) {
  if (config.channels == 0 || config.channels > UCHAR_MAX || config.sample_rate == 0 ||
      config.sample_rate > INT_MAX || config.buffer_frames == 0) {
    return fail(AppError::audio(fmt::format("unsupported output format: {} channels at {} Hz",
                                            config.channels, config.sample_rate)));
  }
  // Must precede SDL's audio start-up, which decides on the resampler then. SDL's default
  // resampler drifts when fed in small pieces; "medium" (libsamplerate) does not.
  SDL_SetHint(SDL_HINT_AUDIO_RESAMPLING_MODE, "medium");
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return fail(AppError::audio(SDL_GetError()));

  auto core = std::make_shared<detail::OutputCore>();
  core->probe = config.probe;
  SDL_AudioSpec want{};
  want.freq = static_cast<int>(config.sample_rate);
  want.format = AUDIO_F32SYS;
  want.channels = static_cast<Uint8>(config.channels);
  want.samples = config.buffer_frames;
  want.callback = audio_callback;
  want.userdata = core.get();
  SDL_AudioSpec have{};
  // No allowed changes: SDL converts to the hardware's format itself if it must.
  core->device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (core->device == 0) {
    std::string text = SDL_GetError();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return fail(AppError::audio(std::move(text)));
  }
  core->format = DeviceFormat{static_cast<std::uint32_t>(have.freq), have.channels, have.samples};
  core->max_callback_wait =
      config.catch_up_wait ? std::chrono::nanoseconds(*config.catch_up_wait)
                           : std::chrono::nanoseconds(std::int64_t{have.samples} * 1'000'000'000 /
                                                      (2 * std::int64_t{have.freq}));
  core->ahead_frames = 4 * std::size_t{have.samples};
  if (core->probe) core->probe->on_opened(core->format);
  SDL_PauseAudioDevice(core->device, 0);
  return OutputStream(std::move(core));
}

DeviceFormat OutputStream::format() const { return core_ ? core_->format : DeviceFormat{}; }

void OutputStream::close() {
  if (!core_) return;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(core_->mutex);
    for (auto& sink : core_->sinks) dropped += stop_locked(*sink);
  }
  core_->changed.notify_all();
  report_finished(*core_, dropped);
  // The converters must be gone before SDL's audio shuts down (it unloads the resampler).
  for (auto& [thread, sink] : core_->threads) thread.join();
  core_->threads.clear();
  SDL_CloseAudioDevice(core_->device);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  core_.reset();
}

Result<Sink> OutputStream::create_sink() {
  if (!core_) return fail(AppError::audio("the output is closed"));
  // Reap the output threads of released sinks.
  auto& threads = core_->threads;
  for (auto it = threads.begin(); it != threads.end();) {
    bool done;
    {
      std::lock_guard lock(core_->mutex);
      done = it->second->thread_done;
      if (done) std::erase(core_->sinks, it->second);
    }
    if (done) {
      it->first.join();
      it = threads.erase(it);
    } else {
      ++it;
    }
  }
  if (SDL_GetAudioDeviceStatus(core_->device) == SDL_AUDIO_STOPPED) {
    return fail(AppError::audio("the output device is no longer available"));
  }

  auto state = std::make_shared<SinkState>();
  threads.reserve(threads.size() + 1);
  {
    std::lock_guard lock(core_->mutex);
    core_->sinks.push_back(state);
    core_->mixing.reserve(core_->sinks.size());
  }
  try {
    threads.emplace_back(std::thread(run_sink_thread, core_, state), state);
  } catch (const std::system_error& e) {
    std::lock_guard lock(core_->mutex);
    std::erase(core_->sinks, state);
    return fail(AppError::audio(fmt::format("cannot start an output thread: {}", e.what())));
  }
  return Sink(core_, std::move(state));
}

// ---- sink -----------------------------------------------------------------------------------

Sink::Sink(std::shared_ptr<detail::OutputCore> core, std::shared_ptr<detail::SinkState> state)
    : core_(std::move(core)), state_(std::move(state)) {}
Sink::Sink(Sink&&) noexcept = default;

Sink& Sink::operator=(Sink&& other) noexcept {
  if (this != &other) {
    stop();
    core_ = std::move(other.core_);
    state_ = std::move(other.state_);
  }
  return *this;
}

Sink::~Sink() { stop(); }

Result<void> Sink::append(std::unique_ptr<Source> source) {
  if (!state_ || !source) return fail(AppError::audio("nothing to play"));
  const std::uint16_t channels = source->channels();
  const std::uint32_t rate = source->sample_rate();
  if (channels == 0 || channels > UCHAR_MAX || rate == 0 || rate > INT_MAX) {
    return fail(AppError::audio(fmt::format("cannot play {} channels at {} Hz", channels, rate)));
  }
  detail::ConverterPtr converter(SDL_NewAudioStream(
      AUDIO_F32SYS, static_cast<Uint8>(channels), static_cast<int>(rate), AUDIO_F32SYS,
      static_cast<Uint8>(core_->format.channels), static_cast<int>(core_->format.sample_rate)));
  if (!converter) {
    return fail(AppError::audio(
        fmt::format("cannot play {} channels at {} Hz: {}", channels, rate, SDL_GetError())));
  }
  {
    std::lock_guard lock(core_->mutex);
    if (state_->stopped) return fail(AppError::audio("the sink has been stopped"));
    state_->pending.push_back(QueuedSource{std::move(source), std::move(converter)});
    state_->producing = true;
  }
  core_->changed.notify_all();
  return {};
}

void Sink::stop() {
  if (!state_) return;
  std::size_t dropped;
  {
    std::lock_guard lock(core_->mutex);
    dropped = stop_locked(*state_);
  }
  core_->changed.notify_all();
  report_finished(*core_, dropped);
}

}  // namespace quarnel::audio
