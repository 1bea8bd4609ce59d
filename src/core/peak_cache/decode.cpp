/*
 * Routes a global channel index to one card's files and the channel inside its frames, and decodes
 * single samples by dispatching on bit depth.
 */
#include "core/peak_cache/decode.h"

#include <fmt/format.h>

namespace quarnel::peak_cache {

Result<ChannelRoute> resolve_channel(const session::Session& session, std::uint64_t index) {
  if (index >= session.total_channels) {
    return fail(AppError::validation(fmt::format("Channel index {} out of range", index)));
  }
  const std::uint64_t per_file = session.header.channels;
  // With 8 channels per file, index 10 goes to the second card as local channel 2.
  if (index < per_file) return ChannelRoute{session.sd1_files, index, session.sd1_total_frames};
  return ChannelRoute{session.sd2_files, index - per_file, session.sd2_total_frames};
}

float decode_sample_signed(const std::uint8_t* bytes, std::uint16_t bits_per_sample) {
  return detail::with_decoder(bits_per_sample, [&]<class D>() { return D::at(bytes); });
}

}  // namespace quarnel::peak_cache
