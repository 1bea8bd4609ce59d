/*
 * Turns card bytes into preview floats in two steps: extract_channels packs chosen channels out of
 * interleaved frames, then pcm_bytes_to_f32 decodes the packed bytes with the decoder
 * wav::with_decoder selects for the bit depth.
 */
#include "core/preview/pcm.h"

#include <cstring>

#include "core/wav/sample.h"

namespace quarnel::preview {

std::vector<float> pcm_bytes_to_f32(std::span<const std::uint8_t> bytes,
                                    std::uint16_t bits_per_sample) {
  return wav::with_decoder(bits_per_sample, [&]<class D>() {
    std::vector<float> out;
    if constexpr (D::kBytes != 0) {
      // Integer division drops a trailing partial sample: 7 bytes at 16 bits give 3 samples.
      const std::size_t n = bytes.size() / D::kBytes;
      out.resize(n);
      const std::uint8_t* p = bytes.data();
      for (std::size_t i = 0; i < n; ++i, p += D::kBytes) out[i] = D::at(p);
    }
    return out;
  });
}

void extract_channels(std::span<const std::uint8_t> block, std::uint64_t frames, FrameLayout layout,
                      std::span<const std::uint64_t> channels, std::vector<std::uint8_t>& out) {
  const std::size_t bps = layout.bytes_per_sample;
  const std::size_t align = layout.block_align;
  if (bps == 0 || channels.empty()) return;
  const std::size_t first = out.size();
  out.resize(first + frames * channels.size() * bps);  // zero bytes where nothing may be read
  std::uint8_t* dst = out.data() + first;
  // A 10-byte block with block_align 4 holds 2 whole frames; frames asked for beyond those keep
  // their zeroed bytes.
  const std::uint64_t whole_frames = align == 0 ? 0 : block.size() / align;
  const std::uint64_t readable = frames < whole_frames ? frames : whole_frames;
  for (std::size_t k = 0; k < channels.size(); ++k) {
    if (!wav::sample_fits(channels[k], static_cast<unsigned>(bps), align)) continue;
    const std::uint8_t* src = block.data() + channels[k] * bps;
    std::uint8_t* d = dst + k * bps;
    // Output frames are packed, so frame f of channel k sits at k × bps plus f × stride.
    const std::size_t stride = channels.size() * bps;
    for (std::uint64_t f = 0; f < readable; ++f, src += align, d += stride) {
      std::memcpy(d, src, bps);
    }
  }
}

}  // namespace quarnel::preview
