#include "core/audio/audio_thread.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "core/audio/diagnostics.h"

namespace quarnel::audio {

namespace {

using detail::write_stderr_line;

/// Releases the receiving end of the command channel when the thread's work ends, however it
/// ends, dropping whatever is still queued.
struct ReceiverGuard {
  std::shared_ptr<CommandChannel> channel;
  ~ReceiverGuard() { channel->close_receiver(); }
};

/// Makes a sink for `source` and puts it in `slot`. Failures leave the slot empty and are only
/// reported on standard error: nobody waits for an answer.
void start_playback(OutputStream& output, std::optional<Sink>& slot,
                    std::unique_ptr<Source> source) {
  auto sink = output.create_sink();
  if (!sink) {
    write_stderr_line(fmt::format("Failed to create audio sink: {}", sink.error().payload()));
    return;
  }
  if (auto appended = sink->append(std::move(source)); !appended) {
    write_stderr_line(fmt::format("Failed to play audio: {}", appended.error().payload()));
    return;
  }
  slot.emplace(std::move(*sink));
}

void serve(CommandChannel& commands, const OutputConfig& config, DeviceStatus& status) {
  std::optional<OutputStream> output;
  auto open = [&] {
    auto opened = OutputStream::open_default(config);
    if (!opened) {
      write_stderr_line(fmt::format("Failed to open audio output: {}", opened.error().payload()));
      status.set(DeviceStatus::State::Failed, opened.error().payload());
      return;
    }
    output.emplace(std::move(*opened));
    status.set(DeviceStatus::State::Open);
  };
  open();
  std::optional<Sink> current;
  while (auto command = commands.recv()) {
    // At most one sink at a time: the previous one is silenced and released first.
    current.reset();
    if (std::holds_alternative<AudioCommand::Reopen>(command->request)) {
      if (!output) open();
      continue;
    }
    if (!output) continue;
    if (auto* play = std::get_if<AudioCommand::Play>(&command->request)) {
      start_playback(*output, current,
                     std::make_unique<SamplesBuffer>(play->channels, play->sample_rate,
                                                     std::move(play->samples)));
    } else if (auto* stream = std::get_if<AudioCommand::PlayStreaming>(&command->request)) {
      start_playback(*output, current,
                     std::make_unique<StreamingSource>(std::move(stream->receiver),
                                                       stream->channels, stream->sample_rate));
    }
  }
  current.reset();
}

}  // namespace

void DeviceStatus::set(State state, std::string reason) {
  {
    std::lock_guard lock(mutex_);
    state_ = state;
    reason_ = std::move(reason);
  }
  changed_.notify_all();
}

DeviceStatus::State DeviceStatus::wait(std::chrono::steady_clock::duration timeout,
                                       std::string& reason) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return state_ != State::Opening; });
  reason = reason_;
  return state_;
}

bool DeviceStatus::retry_if_failed() {
  std::lock_guard lock(mutex_);
  if (state_ != State::Failed) return false;
  state_ = State::Opening;
  return true;
}

void run_audio_thread(std::shared_ptr<CommandChannel> commands, OutputConfig config,
                      std::shared_ptr<DeviceStatus> status) noexcept {
  try {
    ReceiverGuard guard{commands};
    serve(*commands, config, *status);
  } catch (const std::exception& e) {
    write_stderr_line(fmt::format("Audio thread failed: {}", e.what()));
  } catch (...) {
    write_stderr_line("Audio thread failed");
  }
  // The device, if it was open, is closed now; nothing waits for it any more.
  status->set(DeviceStatus::State::Failed, "the audio thread has ended");
  release_thread_state();
  if (config.probe) config.probe->on_thread_end();
}

}  // namespace quarnel::audio
