/*
 * Maps a session-wide channel index to one card's files, local channel and length, copied out of
 * the session.
 */
#include "core/session/channel_route.h"

#include <fmt/format.h>

namespace quarnel::session {

Result<ChannelRoute> resolve_channel(const Session& session, std::uint64_t index) {
  if (index >= session.total_channels) {
    return fail(AppError::validation(fmt::format("Channel index {} out of range", index)));
  }
  const std::uint64_t per_file = session.header.channels;
  if (index < per_file) return ChannelRoute{session.sd1_files, index, session.sd1_total_frames};
  // With 8 channels per file, index 10 gives the second card's channel 2.
  return ChannelRoute{session.sd2_files, index - per_file, session.sd2_total_frames};
}

}  // namespace quarnel::session
