/*
 * Runs each streamed preview's reading on a detached thread and keeps a shared count of those
 * threads. The count rises before a thread is created and falls only after run_streaming_feeder
 * has returned, so running_feeders reads zero only when no started feeder is still working.
 */
#include "core/preview/feeder.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include "core/audio/diagnostics.h"
#include "core/preview/pcm.h"

namespace quarnel::preview {

namespace {

std::atomic<std::size_t> g_running{0};

using audio::detail::write_stderr_line;

}  // namespace

void run_streaming_feeder(FeederJob job, audio::ChunkSender sender) noexcept {
  try {
    auto reader = TrackReader::open(job.track);
    if (!reader) {
      write_stderr_line(fmt::format("Streaming feeder: open failed: {}", reader.error().display()));
      return;
    }
    if (job.start_frame > 0) {
      if (auto sought = reader->seek(job.start_frame); !sought) {
        write_stderr_line(fmt::format("Streaming feeder: seek to frame {} failed: {}",
                                      job.start_frame, sought.error().display()));
        return;
      }
    }
    std::vector<std::uint8_t> bytes;
    for (;;) {
      bytes.clear();
      auto got = reader->read(kFeederBlockFrames, bytes);
      if (!got) {
        write_stderr_line(fmt::format("Streaming feeder: read error: {}", got.error().display()));
        return;
      }
      if (*got == 0) return;  // the card's end
      // A refused send means the receiving end was released, so reading stops there.
      if (!sender.send(pcm_bytes_to_f32(bytes, job.track.bits_per_sample))) return;
    }
  } catch (const std::exception& e) {
    write_stderr_line(fmt::format("Streaming feeder failed: {}", e.what()));
  }
}

Result<void> start_streaming_feeder(FeederJob job, audio::ChunkSender sender) {
  // Undone in the catch below when thread creation throws, so a refused thread leaves the count as
  // it was.
  g_running.fetch_add(1);
  try {
    std::thread([job = std::move(job), sender = std::move(sender)]() mutable {
      run_streaming_feeder(std::move(job), std::move(sender));
      // By now the body has released the sender and closed the files.
      g_running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    g_running.fetch_sub(1);
    return fail(AppError::audio(fmt::format("Failed to start the streaming feeder: {}", e.what())));
  }
  return {};
}

std::size_t running_feeders() { return g_running.load(); }

}  // namespace quarnel::preview
