// Channel routing: global channel indices to a card's files and local channel.
#include "core/session/channel_route.h"

#include <gtest/gtest.h>

#include "support/test_helpers.h"

namespace quarnel::session {
namespace {

using fixture::IsAppError;

// Builds a session by hand without touching the files it names: 32 channels per file on each card.
// The second card adds 32 more to the total and brings its own frame count of 777.
Session two_card_session(bool second_card) {
  Session s;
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

// Without a second card, every index below 32 maps to the first card with the local channel equal
// to the global index, and 32 is already out of range.
TEST(ResolveChannel, SingleCardRoutesEveryIndexBelowTheChannelCountToTheFirstCard) {
  const auto s = two_card_session(false);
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

TEST(ResolveChannel, TwoCardsSplitAtThePerFileChannelCount) {
  const auto s = two_card_session(true);
  auto last_first = QUARNEL_ASSERT_OK(resolve_channel(s, 31));
  EXPECT_EQ(last_first.files, s.sd1_files);
  EXPECT_EQ(last_first.local_channel, 31u);

  // Index 32 is the first channel on the second card: 32 − 32 gives local channel 0 together with
  // that card's 777 frames.
  auto first_second = QUARNEL_ASSERT_OK(resolve_channel(s, 32));
  EXPECT_EQ(first_second.files, s.sd2_files);
  EXPECT_EQ(first_second.local_channel, 0u);
  EXPECT_EQ(first_second.card_frames, 777u);

  // 63 − 32 = 31 is the second card's last channel, and 64 is one past the total.
  auto last = QUARNEL_ASSERT_OK(resolve_channel(s, 63));
  EXPECT_EQ(last.local_channel, 31u);
  EXPECT_THAT(
      resolve_channel(s, 64),
      IsAppError(AppError::Kind::Validation, "Validation error: Channel index 64 out of range"));
  // The largest 64-bit index is rejected and reported with its full decimal value rather than
  // wrapping into range.
  EXPECT_THAT(resolve_channel(s, 18446744073709551615ull),
              IsAppError(AppError::Kind::Validation,
                         "Validation error: Channel index 18446744073709551615 out of range"));
}

}  // namespace
}  // namespace quarnel::session
