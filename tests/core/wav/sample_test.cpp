// The sample loader and the float decoders.
#include "core/wav/sample.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <vector>

namespace quarnel::wav {
namespace {

// A width of 1 holds unsigned samples offset by 128, so 0x00 is -128 and 0x80 is 0. Widths 2 to 4
// are little-endian two's complement; for example, bytes 01 02 03 give 0x030201. Widths 5 and 0
// both give 0.
TEST(LoadSample, DecodesEachWidthLittleEndianAndSigned) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::size_t width;
    std::int32_t expected;
  };
  const Case cases[] = {
      {{0x00}, 1, -128},
      {{0x80}, 1, 0},
      {{0xFF}, 1, 127},
      {{0xFF, 0x7F}, 2, 32767},
      {{0x00, 0x80}, 2, -32768},
      {{0x01, 0x02, 0x03}, 3, 0x030201},
      {{0xFF, 0xFF, 0xFF}, 3, -1},
      {{0x00, 0x00, 0x80}, 3, -8388608},
      {{0x00, 0x00, 0x00, 0x80}, 4, INT32_MIN},
      {{0xFF, 0xFF, 0xFF, 0x7F}, 4, INT32_MAX},
      {{0x12, 0x34, 0x56, 0x78, 0x9A}, 5, 0},
      {{0x12}, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load_sample(c.bytes.data(), c.width), c.expected) << "width " << c.width;
  }
}

// Four bytes are always supplied. Decoders for narrower widths must ignore the trailing 0xAA
// filler, as the expected values show.
struct DecodeCase {
  std::uint16_t bits;
  std::array<std::uint8_t, 4> bytes;
  float expected;
};

class DecodeSample : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeSample, GivesTheTableValueBitForBit) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(decode_sample_signed(c.bytes.data(), c.bits), c.expected);
  // The loops' decoders must give the same value as the single-sample form.
  EXPECT_EQ(with_decoder(c.bits, [&]<class D>() { return D::at(c.bytes.data()); }), c.expected);
}

// Negative full scale of 16 and 24 bits lands just below -1 because values are divided by the
// positive maximum, 32767 or 8388607. The 32-bit decoder scales by 2^-31, so it spans -1 to 1. The
// 8-bit and 20-bit cases decode to 0.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeSample,
    ::testing::Values(
        DecodeCase{16, {0x00, 0x80, 0xAA, 0xAA}, -1.000030517578125f},
        DecodeCase{16, {0xFF, 0x7F, 0xAA, 0xAA}, 1.0f},
        DecodeCase{16, {0x01, 0x00, 0xAA, 0xAA}, 1.0f / 32767.0f},
        DecodeCase{24, {0x00, 0x00, 0x80, 0xAA}, -8388608.0f / 8388607.0f},
        DecodeCase{24, {0xFF, 0xFF, 0x7F, 0xAA}, 1.0f},
        DecodeCase{24, {0xFF, 0xFF, 0xFF, 0x7F}, -1.0f / 8388607.0f},  // sign from bit 23 only
        DecodeCase{32, {0x00, 0x00, 0x00, 0x80}, -1.0f},
        DecodeCase{32, {0xFF, 0xFF, 0xFF, 0x7F}, 1.0f},
        DecodeCase{32, {0x00, 0x01, 0x00, 0x00}, 256.0f * 0x1p-31f},
        DecodeCase{8, {0xFF, 0x7F, 0x7F, 0x7F}, 0.0f},
        DecodeCase{20, {0xFF, 0xFF, 0x07, 0x00}, 0.0f}));

// -8388608 / 8388607 is about -1.000000119, a float just below -1, which the near-check confirms
// to within 1e-8.
TEST(DecodeSample, TwentyFourBitMostNegativeIsJustBelowMinusOne) {
  const std::uint8_t b[3] = {0x00, 0x00, 0x80};
  const float v = decode_sample_signed(b, 24);
  EXPECT_LT(v, -1.0f);
  EXPECT_NEAR(v, -1.00000012, 1e-8);
}

}  // namespace
}  // namespace quarnel::wav
