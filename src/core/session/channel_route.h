// Channel routing: a global channel index to one card's files and the channel inside that
// card's frames. Opens no file; pure, any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/error.h"
#include "core/session/session.h"

namespace quarnel::session {

/// Where a global channel lives: owned copies, so the caller can drop the session lock.
struct ChannelRoute {
  std::vector<std::filesystem::path> files;  ///< the card's WAV files, in order
  std::uint64_t local_channel = 0;           ///< channel inside that card's frames
  std::uint64_t card_frames = 0;             ///< that card's length in frames
};

/// Routes global channel `index`: below the per-file channel count to the first card, else to
/// the second with the per-file count subtracted. Error: Validation
/// "Channel index {} out of range" when `index` is at or above the session's channel count.
Result<ChannelRoute> resolve_channel(const Session& session, std::uint64_t index);

}  // namespace quarnel::session
