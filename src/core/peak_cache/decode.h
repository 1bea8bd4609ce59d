// Channel routing and sample decoding shared by everything that looks at sample values.
//
// Routing turns a global channel index into one card's files and the channel inside that
// card's frames; decoding turns one stored little-endian integer sample into a float. Neither
// opens a file. Both are pure and may be called from any thread.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/error.h"
#include "core/session/session.h"

namespace quarnel::peak_cache {

static_assert(std::endian::native == std::endian::little,
              "sample and cache-file decoding assume a little-endian host");

/// Where a global channel lives: owned copies, so the caller can drop the session lock.
struct ChannelRoute {
  std::vector<std::filesystem::path> files;  ///< the card's WAV files, in order
  std::uint64_t local_channel = 0;           ///< channel inside that card's frames
  std::uint64_t card_frames = 0;             ///< that card's length in frames
};

/// Routes global channel `index`: below the per-file channel count to the first card, else to
/// the second with the per-file count subtracted. Error: Validation
/// "Channel index {} out of range" when `index` is at or above the session's channel count.
Result<ChannelRoute> resolve_channel(const session::Session& session, std::uint64_t index);

/// Decodes the sample at `bytes` (at least bits / 8 bytes): 16-bit / 32767, 24-bit / 8388607,
/// 32-bit × 2^-31, all in single precision; any other depth gives 0.0 and reads nothing.
float decode_sample_signed(const std::uint8_t* bytes, std::uint16_t bits_per_sample);

namespace detail {

// The per-depth decoders used by the tight loops. Each reads exactly its sample's bytes.
struct Decode16 {
  static constexpr unsigned kBytes = 2;
  static float at(const std::uint8_t* p) {
    std::int16_t v;
    std::memcpy(&v, p, 2);
    return static_cast<float>(v) / 32767.0f;
  }
};
struct Decode24 {
  static constexpr unsigned kBytes = 3;
  static float at(const std::uint8_t* p) {
    const std::uint32_t u = static_cast<std::uint32_t>(p[0]) |
                            (static_cast<std::uint32_t>(p[1]) << 8) |
                            (static_cast<std::uint32_t>(p[2]) << 16);
    const std::int32_t v = static_cast<std::int32_t>(u << 8) >> 8;  // sign-extend bit 23
    return static_cast<float>(v) / 8388607.0f;
  }
};
struct Decode32 {
  static constexpr unsigned kBytes = 4;
  static float at(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return static_cast<float>(v) * 0x1p-31f;
  }
};
struct DecodeSilent {
  static constexpr unsigned kBytes = 0;
  static float at(const std::uint8_t*) { return 0.0f; }
};

/// Calls `f.template operator()<Decoder>()` with the decoder for `bits_per_sample`.
template <class F>
decltype(auto) with_decoder(std::uint16_t bits_per_sample, F&& f) {
  switch (bits_per_sample) {
    case 16:
      return f.template operator()<Decode16>();
    case 24:
      return f.template operator()<Decode24>();
    case 32:
      return f.template operator()<Decode32>();
    default:
      return f.template operator()<DecodeSilent>();
  }
}

/// True when a sample of `bytes_per_sample` at channel `channel` lies inside a frame of
/// `block_align` bytes. A header that breaks this would make reads run past the frame; such
/// channels are treated as silent instead.
inline bool sample_fits(std::uint64_t channel, unsigned bytes_per_sample,
                        std::uint64_t block_align) {
  return bytes_per_sample == 0 ||
         (channel < block_align && channel * bytes_per_sample + bytes_per_sample <= block_align);
}

}  // namespace detail

}  // namespace quarnel::peak_cache
