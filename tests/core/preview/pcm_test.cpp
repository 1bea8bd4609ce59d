// Whole-buffer decoding and channel extraction of preview audio.
#include "core/preview/pcm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/wav/sample.h"

namespace quarnel::preview {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct DecodeCase {
  std::uint16_t bits;
  Bytes bytes;
  std::vector<float> expected;
};

class PcmBytesToF32 : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PcmBytesToF32, DecodesWholeSamplesInOrder) {
  const auto& c = GetParam();
  const auto out = pcm_bytes_to_f32(c.bytes, c.bits);
  ASSERT_EQ(out.size(), c.expected.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Bit for bit: the values are exact results of single-precision arithmetic.
    EXPECT_EQ(out[i], c.expected[i]) << "sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Depths, PcmBytesToF32,
    ::testing::Values(
        // 16-bit extremes and zero; the divisor 32767 puts the most negative code below -1.
        DecodeCase{16, {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x00}, {-32768.0f / 32767.0f, 1.0f, 0.0f}},
        // 24-bit: sign extension from bit 23.
        DecodeCase{24,
                   {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF},
                   {-8388608.0f / 8388607.0f, 1.0f, -1.0f / 8388607.0f}},
        // 32-bit: scaled by 2^-31, so the full range is exactly -1 to 1 after rounding.
        DecodeCase{32, {0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x7F}, {-1.0f, 1.0f}},
        // Bytes that do not fill a whole sample at the end are ignored.
        DecodeCase{16, {0x01, 0x00, 0x02}, {1.0f / 32767.0f}},
        DecodeCase{24, {0x01, 0x00, 0x00, 0x05, 0x06}, {1.0f / 8388607.0f}},
        DecodeCase{32, {0x00, 0x00, 0x00}, {}},
        // Other depths give no samples at all, not silent ones.
        DecodeCase{8, {0x10, 0x20, 0x30}, {}}, DecodeCase{20, {0x10, 0x20, 0x30, 0x40}, {}},
        DecodeCase{0, {0x10, 0x20}, {}}, DecodeCase{64, Bytes(16, 0x11), {}}));

TEST(PcmBytesToF32, AgreesWithTheSingleSampleDecoderOnEveryValue) {
  // A spread of byte patterns through every depth: the whole-buffer form must give the same
  // value as the decoding shared with the waveform analysis.
  Bytes bytes(4 * 3 * 257);
  std::uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  for (std::uint16_t bits : {16, 24, 32}) {
    const auto out = pcm_bytes_to_f32(bytes, bits);
    const std::size_t width = bits / 8;
    ASSERT_EQ(out.size(), bytes.size() / width);
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i], wav::decode_sample_signed(bytes.data() + i * width, bits))
          << bits << "-bit sample " << i;
    }
  }
}

/// Frames of `channels` samples of `bps` bytes plus `pad` bytes, where every byte names its
/// frame, channel and position, so misplaced bytes show.
Bytes frames_of(std::uint64_t frames, std::uint16_t channels, std::uint16_t bps,
                std::uint16_t pad) {
  Bytes out;
  for (std::uint64_t f = 0; f < frames; ++f) {
    for (std::uint16_t c = 0; c < channels; ++c) {
      for (std::uint16_t b = 0; b < bps; ++b) {
        out.push_back(static_cast<std::uint8_t>(f * 64 + c * 4 + b));
      }
    }
    for (std::uint16_t p = 0; p < pad; ++p) out.push_back(0xEE);
  }
  return out;
}

TEST(ExtractChannels, TakesThePickedChannelsInListOrderSkippingFramePadding) {
  // Four channels of 3 bytes in frames of 14 bytes (2 bytes of padding per frame).
  const Bytes block = frames_of(3, 4, 3, 2);
  const std::vector<std::uint64_t> picked = {2, 0};
  Bytes out = {0xAA};  // appended to, not replaced
  extract_channels(block, 3, FrameLayout{14, 3}, picked, out);
  const Bytes expected = {0xAA, 8,   9,   10,  0,   1,  2,  // frame 0: channel 2, channel 0
                          72,   73,  74,  64,  65,  66,     // frame 1
                          136,  137, 138, 128, 129, 130};   // frame 2
  EXPECT_EQ(out, expected);
}

TEST(ExtractChannels, ReadsOnlyTheFramesAskedFor) {
  const Bytes block = frames_of(4, 2, 2, 0);
  const std::vector<std::uint64_t> picked = {1};
  Bytes out;
  extract_channels(block, 2, FrameLayout{4, 2}, picked, out);
  EXPECT_EQ(out, (Bytes{4, 5, 68, 69}));
}

TEST(ExtractChannels, NeverReadsOutsideAFrameOrTheBlock) {
  // A channel whose sample would cross into the next frame is silent; frames beyond the
  // block are silent too. The block is exactly two frames long, so a stray read would run
  // past the vector (caught by the sanitizer build).
  const Bytes block = frames_of(2, 2, 2, 0);
  const std::vector<std::uint64_t> picked = {1, 2};
  Bytes out;
  extract_channels(std::span(block), 3, FrameLayout{4, 2}, picked, out);
  EXPECT_EQ(out, (Bytes{4, 5, 0, 0, 68, 69, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace quarnel::preview
