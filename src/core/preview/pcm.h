// Sample bytes to playable floats: picking channels out of interleaved frames and decoding
// them. Both are pure, allocate only their output and may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quarnel::preview {

/// Decodes a buffer of little-endian signed integer samples: 16-bit values / 32767, 24-bit
/// values / 8388607, 32-bit values × 2^-31, in single precision, the same value for every
/// sample as wav::decode_sample_signed. Any other depth gives no samples at all (not
/// silent ones). Bytes at the end that do not fill a whole sample are ignored.
std::vector<float> pcm_bytes_to_f32(std::span<const std::uint8_t> bytes,
                                    std::uint16_t bits_per_sample);

/// How samples sit in the interleaved frames of a card.
struct FrameLayout {
  std::uint16_t block_align = 0;       ///< bytes from one frame to the next
  std::uint16_t bytes_per_sample = 0;  ///< bits per sample / 8 (integer division)
};

/// Appends to `out`, for each of the first `frames` frames of `block`, the sample bytes of
/// `channels` (card-local indices) in list order: channel c of frame f is the bytes_per_sample
/// bytes at f × block_align + c × bytes_per_sample. No byte outside a frame is read: a
/// channel whose sample would not fit inside its frame, or a frame beyond `block`, gives zero
/// bytes (silence) instead.
void extract_channels(std::span<const std::uint8_t> block, std::uint64_t frames, FrameLayout layout,
                      std::span<const std::uint64_t> channels, std::vector<std::uint8_t>& out);

}  // namespace quarnel::preview
