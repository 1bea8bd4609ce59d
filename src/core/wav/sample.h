// Stored samples: the one loader of little-endian integer samples, and their conversion to
// floats for everything that looks at sample values (peaks, previews). Pure; any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarnel::wav {

/// Loads one little-endian sample of W bytes: 1 byte unsigned with 128 as zero, 2 bytes
/// signed, 3 bytes signed (sign-extended from bit 23), 4 bytes signed. W = 0 stands for every
/// width without a rule and gives 0 without reading.
template <unsigned W>
inline std::int32_t load_sample(const std::uint8_t* p) {
  if constexpr (W == 1) {
    return static_cast<std::int32_t>(p[0]) - 128;
  } else if constexpr (W == 2) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
  } else if constexpr (W == 3) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16))
                                     << 8) >>
           8;
  } else if constexpr (W == 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native != std::endian::little) v = std::byteswap(v);
    return static_cast<std::int32_t>(v);
  } else {
    (void)p;
    return 0;
  }
}

/// The same for a width known only at run time (any other width gives 0).
inline std::int32_t load_sample(const std::uint8_t* p, std::size_t bytes_per_sample) {
  switch (bytes_per_sample) {
    case 1:
      return load_sample<1>(p);
    case 2:
      return load_sample<2>(p);
    case 3:
      return load_sample<3>(p);
    case 4:
      return load_sample<4>(p);
    default:
      return 0;
  }
}

// Float decoders for the tight loops, one per depth: 16-bit / 32767, 24-bit / 8388607, 32-bit
// × 2^-31, all in single precision. Each reads exactly its sample's bytes.
struct Decode16 {
  static constexpr unsigned kBytes = 2;
  static float at(const std::uint8_t* p) {
    return static_cast<float>(load_sample<2>(p)) / 32767.0f;
  }
};
struct Decode24 {
  static constexpr unsigned kBytes = 3;
  static float at(const std::uint8_t* p) {
    return static_cast<float>(load_sample<3>(p)) / 8388607.0f;
  }
};
struct Decode32 {
  static constexpr unsigned kBytes = 4;
  static float at(const std::uint8_t* p) {
    return static_cast<float>(load_sample<4>(p)) * 0x1p-31f;
  }
};
struct DecodeSilent {
  static constexpr unsigned kBytes = 0;
  static float at(const std::uint8_t*) { return 0.0f; }
};

/// Calls `f.template operator()<Decoder>()` with the decoder for `bits_per_sample` (silent
/// for any depth other than 16, 24 and 32).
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

/// Decodes the sample at `bytes` (at least bits / 8 bytes) with the decoder for its depth; any
/// depth other than 16, 24 and 32 gives 0.0 and reads nothing.
inline float decode_sample_signed(const std::uint8_t* bytes, std::uint16_t bits_per_sample) {
  return with_decoder(bits_per_sample, [&]<class D>() { return D::at(bytes); });
}

/// True when a sample of `bytes_per_sample` at channel `channel` lies inside a frame of
/// `block_align` bytes. A header that breaks this would make reads run past the frame; such
/// channels are treated as silent instead.
inline bool sample_fits(std::uint64_t channel, unsigned bytes_per_sample,
                        std::uint64_t block_align) {
  return bytes_per_sample == 0 ||
         (channel < block_align && channel * bytes_per_sample + bytes_per_sample <= block_align);
}

}  // namespace quarnel::wav
