// Picking a preview's channels and reading ten-second clips from generated sessions.
#include "core/preview/clip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/preview_audio.h"
#include "support/test_helpers.h"

namespace quarnel::preview {
namespace {

using fixture::Card;
using fixture::IsAppError;
using fixture::load_session;
using fixture::SessionBuilder;
using fixture::WavFormat;
using testing::expected_samples;

// ---- picking -------------------------------------------------------------------------------

struct PickCase {
  const char* name;
  bool two_cards;
  // A session-wide channel index: the second card's channels are numbered after the first card's,
  // so with four channels per card, channel 4 is the second card's channel 0.
  std::uint64_t channel;
  bool stereo;
  Card card;                            // where the picked channels are read
  std::vector<std::uint64_t> channels;  // card-local
  bool partner;                         // right half from the second card's channel 0
};

class PickTrack : public fixture::TempDirTest, public ::testing::WithParamInterface<PickCase> {};

// Each case builds a session of four-channel 24-bit files. The first card holds 300 + 200 = 500
// frames and the optional second card 700 frames.
TEST_P(PickTrack, RoutesAndPairs) {
  const auto& c = GetParam();
  SessionBuilder b(dir());
  b.format(WavFormat::pcm(4, 48000, 24)).sd1_files({300, 200});
  if (c.two_cards) b.sd2_files({700});
  const auto built = b.write();
  const auto s = load_session(built);

  const auto track = pick_track(s, c.channel, c.stereo);
  ASSERT_TRUE(track) << track.error().display();
  EXPECT_EQ(track->files, c.card == Card::Sd1 ? s.sd1_files : s.sd2_files);
  EXPECT_EQ(track->channels, c.channels);
  EXPECT_EQ(track->partner_files, c.partner ? s.sd2_files : std::vector<std::filesystem::path>{});
  // A partner adds one channel, the second card's channel 0, to the channels read from the picked
  // card.
  EXPECT_EQ(track->channel_count(), c.channels.size() + (c.partner ? 1 : 0));
  EXPECT_EQ(track->card_frames, c.card == Card::Sd1 ? 500u : 700u);
  EXPECT_EQ(track->sample_rate, 48000u);
  EXPECT_EQ(track->bits_per_sample, 24);
  // A block align of 12 is four channels of three bytes each.
  EXPECT_EQ(track->block_align, 12);
}

// A stereo pick takes the channel and the next one. If the channel is the last on the first card
// and a second card exists, the right half comes from that card's channel 0 through partner_files.
// If it is the last channel of the whole session, it plays alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, PickTrack,
    ::testing::Values(
        PickCase{"Mono", false, 1, false, Card::Sd1, {1}, false},
        PickCase{"Pair", false, 1, true, Card::Sd1, {1, 2}, false},
        PickCase{"LastChannelOfOneCardPlaysAlone", false, 3, true, Card::Sd1, {3}, false},
        PickCase{"SecondCardPair", true, 4, true, Card::Sd2, {0, 1}, false},
        PickCase{"SecondCardMono", true, 6, false, Card::Sd2, {2}, false},
        PickCase{"PairAcrossTheCards", true, 3, true, Card::Sd1, {3}, true},
        PickCase{"LastChannelOfTheSessionPlaysAlone", true, 7, true, Card::Sd2, {3}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With one card of four channels, the indices run 0 to 3. With two cards they run 0 to 7. The
// largest u64 is reported in full in the message.
TEST_F(PickTrack, AChannelOnNoCardIsOutOfRange) {
  const auto one =
      load_session(SessionBuilder(dir("one")).format(WavFormat::pcm(4, 48000, 16)).write());
  EXPECT_THAT(
      pick_track(one, 4, false),
      IsAppError(AppError::Kind::Validation, "Validation error: Channel index 4 out of range"));
  const auto two = load_session(
      SessionBuilder(dir("two")).format(WavFormat::pcm(4, 48000, 16)).sd2_files({10}).write());
  EXPECT_THAT(
      pick_track(two, 8, true),
      IsAppError(AppError::Kind::Validation, "Validation error: Channel index 8 out of range"));
  EXPECT_THAT(pick_track(two, std::numeric_limits<std::uint64_t>::max(), false),
              IsAppError(AppError::Kind::Validation,
                         "Validation error: Channel index 18446744073709551615 out of range"));
}

// Only the exact string "StereoLeft" counts as stereo. Other case, a trailing space, StereoRight,
// an empty string and no value all do not.
TEST(IsStereoMode, OnlyExactlyStereoLeft) {
  EXPECT_TRUE(is_stereo_mode("StereoLeft"));
  for (const char* other : {"Mono", "StereoRight", "stereoleft", "StereoLeft ", ""}) {
    EXPECT_FALSE(is_stereo_mode(other)) << other;
  }
  EXPECT_FALSE(is_stereo_mode(std::nullopt));
}

// ---- start position ------------------------------------------------------------------------

struct PercentCase {
  std::uint64_t card_frames;
  double percent;
  std::uint64_t frame;
};

class FrameAtPercent : public ::testing::TestWithParam<PercentCase> {};

TEST_P(FrameAtPercent, TruncatesTowardZeroAndClamps) {
  const auto& c = GetParam();
  EXPECT_EQ(frame_at_percent(c.card_frames, c.percent), c.frame);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameAtPercent,
    ::testing::Values(PercentCase{1000, 0.0, 0}, PercentCase{1000, 0.05, 0},  // half a frame
                      PercentCase{1000, 50.0, 500}, PercentCase{1000, 33.39, 333},
                      PercentCase{1000, -5.0, 0}, PercentCase{1000, 100.0, 1000},
                      PercentCase{1000, 250.0, 2500}, PercentCase{0, 50.0, 0},
                      PercentCase{480000, 99.9999, 479999},
                      PercentCase{std::numeric_limits<std::uint64_t>::max(), 1e30,
                                  std::numeric_limits<std::uint64_t>::max()}));

// ---- clips ---------------------------------------------------------------------------------

// Clips of a 100 Hz session last 1000 frames, so every case stays small.
constexpr std::uint32_t kRate = 100;
// As the comment above says, a clip at 100 Hz is 1000 frames.
constexpr std::uint64_t kClip = kRate * kClipSeconds;

class ReadClip : public fixture::TempDirTest {
 protected:
  /// Two cards of 3 channels; the first card's files split inside the clips below.
  fixture::BuiltSession write(WavFormat f, std::vector<std::uint64_t> sd2 = {900}) {
    // The first card's files hold 700, 500 and 1300 frames, 2500 in all, with boundaries at frames
    // 700 and 1200. The second card defaults to one 900-frame file.
    return SessionBuilder(dir())
        .format(f)
        .sd1_files({700, 500, 1300})
        .sd2_files(std::move(sd2))
        .write();
  }
  Result<std::vector<float>> clip(const fixture::BuiltSession& built, std::uint64_t channel,
                                  bool stereo, std::uint64_t start) {
    // Every call loads the session afresh and passes a pick error on unchanged.
    const auto track = pick_track(load_session(built), channel, stereo);
    if (!track) return fail(track.error());
    return read_clip(*track, start);
  }
};

TEST_F(ReadClip, PlaysTenSecondsOfTheChannelAcrossFileBoundaries) {
  for (std::uint16_t bits : {16, 24, 32}) {
    SCOPED_TRACE(bits);
    const auto s = write(WavFormat::pcm(3, kRate, bits));
    // A clip starting at 650 covers frames 650 to 1649, so it crosses both file boundaries.
    // Channel 4 is the second card's channel 1, and from frame 1 only 899 of its 900 frames
    // remain.
    EXPECT_EQ(clip(s, 1, false, 650), expected_samples(s, {1}, 650, kClip));
    EXPECT_EQ(clip(s, 0, false, 0), expected_samples(s, {0}, 0, kClip));
    EXPECT_EQ(clip(s, 4, false, 1), expected_samples(s, {4}, 1, 899))
        << "the 900-frame second card";
  }
}

TEST_F(ReadClip, APairPlaysLeftThenRightInEveryFrame) {
  // Frames padded beyond their samples: the padding must not leak into the clip.
  auto f = WavFormat::pcm(3, kRate, 24);
  // Three 24-bit samples take 9 bytes, so a block align of 11 leaves 2 bytes of padding in every
  // frame.
  f.block_align = 11;
  const auto s = write(f);
  EXPECT_EQ(clip(s, 1, true, 1000), expected_samples(s, {1, 2}, 1000, kClip));
  // Channel 3 is the second card's channel 0, so its pair is channels 3 and 4, limited to that
  // card's 900 frames.
  EXPECT_EQ(clip(s, 3, true, 0), expected_samples(s, {3, 4}, 0, 900));
}

TEST_F(ReadClip, NearTheCardsEndTheClipIsShorterAndCarriesNothingOfTheEmptyBuffer) {
  const auto s = write(WavFormat::pcm(3, kRate, 16));
  const std::uint64_t total = s.total_frames(Card::Sd1);  // 2500
  // Starting 37 frames before 2500, at 2463, only 37 frames remain. Matching exactly those samples
  // shows that nothing from earlier in the read buffer is appended.
  const auto near_end = clip(s, 2, false, total - 37);
  ASSERT_TRUE(near_end);
  EXPECT_EQ(near_end->size(), 37u);
  EXPECT_EQ(*near_end, expected_samples(s, {2}, total - 37, 37));
}

TEST_F(ReadClip, APairAcrossTheCardsTakesTheRightHalfFromTheSecondCardUntilItEnds) {
  // The second card (900 frames) ends inside the clip: its half is silent from there on.
  const auto s = write(WavFormat::pcm(3, kRate, 16));
  // Channel 2 is the first card's last channel, so its right half is the second card's channel 0.
  // From a start of 400, right-half frames from 900 to 1399 lie past that card's end.
  EXPECT_EQ(clip(s, 2, true, 400), expected_samples(s, {2, 3}, 400, kClip));
  // A start beyond the second card's end: the whole right half is silent.
  EXPECT_EQ(clip(s, 2, true, 1200), expected_samples(s, {2, 3}, 1200, kClip));
  const auto late = clip(s, 2, true, 1200);
  ASSERT_TRUE(late);
  // Element 1 is the right sample of the first frame and element 0 its left sample.
  EXPECT_EQ((*late)[1], 0.0f);
  EXPECT_NE((*late)[0], 0.0f);
}

TEST_F(ReadClip, OtherBitDepthsGiveAnEmptyClip) {
  // 16, 24 and 32 bits are read. At 8 or 20 bits read_clip still succeeds, with an empty clip
  // rather than an error.
  for (std::uint16_t bits : {8, 20}) {
    SCOPED_TRACE(bits);
    fixture::TempDir tmp;
    const auto s = SessionBuilder(tmp.path()).format(WavFormat::pcm(2, kRate, bits)).write();
    const auto out = clip(s, 0, true, 10);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_TRUE(out->empty());
  }
}

TEST_F(ReadClip, AnAbsurdSampleRateReadsOnlyWhatTheCardHolds) {
  // Loading refuses such a rate; a track that claims one anyway still reads a bounded clip.
  // Ten seconds at 4 GHz would be terabytes of frames; the card holds 2500.
  const auto s = write(WavFormat::pcm(3, kRate, 16));
  auto track = pick_track(load_session(s), 1, true);
  ASSERT_TRUE(track);
  track->sample_rate = 4'000'000'000u;
  // The clip length is bounded by the card: from frame 100 of 2500, 2400 stereo frames remain.
  EXPECT_EQ(read_clip(*track, 100), expected_samples(s, {1, 2}, 100, 2400));
}

TEST_F(ReadClip, AStartAtOrPastTheCardsEndIsASeekFailure) {
  const auto s = write(WavFormat::pcm(3, kRate, 16));
  // A start equal to the card's length already fails. The reader's IO message is wrapped as a
  // Validation error naming the frame.
  EXPECT_THAT(clip(s, 0, false, 2500),
              IsAppError(AppError::Kind::Validation,
                         "Validation error: Preview seek failed at frame 2500: IO error: Frame "
                         "2500 is beyond total frames 2500"));
  // Channel 3 lies on the 900-frame second card, so 900 is its bound, not 2500.
  EXPECT_THAT(clip(s, 3, false, 900),
              IsAppError(AppError::Kind::Validation,
                         "Validation error: Preview seek failed at frame 900: IO error: Frame 900 "
                         "is beyond total frames 900"))
      << "the second card's own length counts";
}

TEST_F(ReadClip, TheReadersOpenErrorsArePassedOnUnchanged) {
  const auto s = write(WavFormat::pcm(3, kRate, 16));
  const auto track = pick_track(load_session(s), 2, true);
  ASSERT_TRUE(track);
  // The partner card disappears after loading: its open error is the answer.
  std::filesystem::remove(s.sd2_files.front());
  const auto expected = wav::MultiFileReader::open(s.sd2_files);
  ASSERT_FALSE(expected);
  // With the partner's only file gone, read_clip fails with exactly the error that opening that
  // file list gives.
  EXPECT_EQ(read_clip(*track, 0).error(), expected.error());
  std::filesystem::remove(s.sd1_files.back());
  // With files on both cards gone, the answer is the first card's open error, so that card's files
  // are opened before the partner's.
  EXPECT_EQ(read_clip(*track, 0).error(), wav::MultiFileReader::open(s.sd1_files).error());
}

}  // namespace
}  // namespace quarnel::preview
