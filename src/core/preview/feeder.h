// The streaming feeder: a thread of its own per streamed preview that reads a track block by
// block, decodes each block and passes it through the preview's chunk channel, so that the
// output never waits for a file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/audio/streaming.h"
#include "core/error.h"
#include "core/preview/track.h"

namespace quarnel::preview {

/// Frames read, decoded and sent per chunk.
inline constexpr std::uint64_t kFeederBlockFrames = 4096;

/// What a feeder streams: the track from `start_frame` on.
struct FeederJob {
  PickedTrack track;
  std::uint64_t start_frame = 0;
};

/// The feeder's body. Opens the track's card(s), seeks to the start frame (only above 0),
/// then reads up to kFeederBlockFrames frames at a time into one reused buffer and sends each
/// block's picked channels, decoded, as one chunk (empty for a bit depth other than 16, 24 or
/// 32), waiting while the channel is full. Ends at the card's end, at the first send after the
/// receiving end was released, or after a failure, which it reports as one line on standard
/// error ("Streaming feeder: open failed: {}", "Streaming feeder: seek to frame {} failed: {}",
/// "Streaming feeder: read error: {}"); nobody else hears of it. Ending releases `sender` and
/// closes the files. Holds no lock of the application.
void run_streaming_feeder(FeederJob job, audio::ChunkSender sender) noexcept;

/// Starts run_streaming_feeder on a new thread that nobody joins. Error: Audio
/// "Failed to start the streaming feeder: {}" when the system refuses the thread; `sender`
/// is then released.
Result<void> start_streaming_feeder(FeederJob job, audio::ChunkSender sender);

/// How a command starts its feeder; tests replace it to see a refused thread.
using FeederStarter = Result<void> (*)(FeederJob job, audio::ChunkSender sender);

/// Feeder threads started by start_streaming_feeder that have not ended yet (lets tests and
/// benchmarks see that a stopped preview's feeder really ends).
std::size_t running_feeders();

}  // namespace quarnel::preview
