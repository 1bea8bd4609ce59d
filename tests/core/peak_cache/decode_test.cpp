// Channel routing and sample decoding.
#include "core/peak_cache/decode.h"

#include <gtest/gtest.h>

#include <array>

#include "support/test_helpers.h"

namespace quarnel::peak_cache {
namespace {

using fixture::IsAppError;

// One row of the table: a sample width in bits, four input bytes of which only the first bits/8
// belong to the sample, and the exact float the decoder must give.
struct DecodeCase {
  std::uint16_t bits;
  std::array<std::uint8_t, 4> bytes;
  float expected;
};

class DecodeSample : public ::testing::TestWithParam<DecodeCase> {};

// Each row is checked twice: once through the single-sample decoder and once through the decoder
// type that with_decoder picks for the loops. Both must match the table exactly, not just closely.
TEST_P(DecodeSample, GivesTheTableValueBitForBit) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(decode_sample_signed(c.bytes.data(), c.bits), c.expected);
  // The loops' decoders must give the same value as the single-sample form.
  EXPECT_EQ(detail::with_decoder(c.bits, [&]<class D>() { return D::at(c.bytes.data()); }),
            c.expected);
}

// Bytes past the sample width are 0xAA, so any read beyond the width would change the result. The
// 0x0001 row shows 16-bit values are divided by 32767, so the most negative one lands just under
// -1. 32-bit values are scaled by 2^-31 instead. The 8- and 20-bit rows both expect 0.0.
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

// The most negative 24-bit sample is -8388608 / 8388607, about -1.00000012. Decoded values are
// therefore not clamped to [-1, 1].
TEST(DecodeSample, TwentyFourBitMostNegativeIsJustBelowMinusOne) {
  const std::uint8_t b[3] = {0x00, 0x00, 0x80};
  const float v = decode_sample_signed(b, 24);
  EXPECT_LT(v, -1.0f);
  EXPECT_NEAR(v, -1.00000012, 1e-8);
}

// Builds a session by hand, without files. Each card has 32 channels, and the first card has 1000
// frames. With second_card, a second card of 777 frames is added and total_channels rises to 64.
session::Session two_card_session(bool second_card) {
  session::Session s;
  s.sd1_path = "/cards/A";
  s.sd1_files = {"/cards/A/00000001.WAV", "/cards/A/00000002.WAV"};
  s.header.channels = 32;
  s.sd1_total_frames = 1000;
  s.total_channels = 32;
  if (second_card) {
    s.sd2_path = "/cards/B";
    s.sd2_files = {"/cards/B/00000001.WAV"};
    s.sd2_total_frames = 777;
    s.total_channels = 64;
  }
  return s;
}

TEST(ResolveChannel, SingleCardRoutesEveryIndexBelowTheChannelCountToTheFirstCard) {
  const auto s = two_card_session(false);
  // Indices 0..31 keep their number on the first card. Index 32 equals the channel count and must
  // be refused as a Validation error.
  for (std::uint64_t i : {0u, 17u, 31u}) {
    auto r = QUARNEL_ASSERT_OK(resolve_channel(s, i));
    EXPECT_EQ(r.files, s.sd1_files);
    EXPECT_EQ(r.local_channel, i);
    EXPECT_EQ(r.card_frames, 1000u);
  }
  EXPECT_THAT(
      resolve_channel(s, 32),
      IsAppError(AppError::Kind::Validation, "Validation error: Channel index 32 out of range"));
}

// With two cards, index 31 is the first card's last channel. Index 32 becomes local channel 0 of
// the second card, with that card's 777 frames.
TEST(ResolveChannel, TwoCardsSplitAtThePerFileChannelCount) {
  const auto s = two_card_session(true);
  auto last_first = QUARNEL_ASSERT_OK(resolve_channel(s, 31));
  EXPECT_EQ(last_first.files, s.sd1_files);
  EXPECT_EQ(last_first.local_channel, 31u);

  auto first_second = QUARNEL_ASSERT_OK(resolve_channel(s, 32));
  EXPECT_EQ(first_second.files, s.sd2_files);
  EXPECT_EQ(first_second.local_channel, 0u);
  EXPECT_EQ(first_second.card_frames, 777u);

  auto last = QUARNEL_ASSERT_OK(resolve_channel(s, 63));
  EXPECT_EQ(last.local_channel, 31u);
  EXPECT_THAT(
      resolve_channel(s, 64),
      IsAppError(AppError::Kind::Validation, "Validation error: Channel index 64 out of range"));
  // The largest uint64 index must be refused and printed in full, so neither the range check nor
  // the message may wrap or narrow the value.
  EXPECT_THAT(resolve_channel(s, 18446744073709551615ull),
              IsAppError(AppError::Kind::Validation,
                         "Validation error: Channel index 18446744073709551615 out of range"));
}

}  // namespace
}  // namespace quarnel::peak_cache
