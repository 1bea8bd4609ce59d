/*
 * Checks how parse_se_log reads the SE_LOG.BIN file in a card folder into sample rate, file count,
 * recording mode and tag markers. Each case writes log bytes built by the shared fixture from a
 * SeLog description, then parses the folder again. An absent, too short or unreadable log yields
 * no value rather than an error, and the smallest log that parses is 1576 bytes. The marker table
 * holds 64 words starting at byte 1052, is bounded by the stored count, and its positions are
 * turned into seconds with the stored sample rate.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/session/session.h"
#include "support/session_gen.h"
#include "support/test_helpers.h"

namespace quarnel::session {
namespace {

using fixture::Bytes;
using fixture::SeLog;

class SeLogTest : public fixture::TempDirTest {
 protected:
  // Overwrites SE_LOG.BIN in the temporary folder each time, so one test can parse several logs in
  // turn.
  std::optional<SeLogInfo> parse(const SeLog& log, std::uint32_t default_files = 1) {
    fixture::write_file(dir("SE_LOG.BIN"), fixture::se_log_bytes(log, default_files));
    return parse_se_log(dir());
  }
};

TEST_F(SeLogTest, MissingShortOrUnreadableLogGivesNothing) {
  EXPECT_FALSE(parse_se_log(dir()).has_value());
  // 1575 bytes is one below the smallest size that parses (1576, used in the next test), so a log
  // that short gives nothing.
  EXPECT_FALSE(parse({.size = 1575}).has_value());
  std::filesystem::remove(dir("SE_LOG.BIN"));
  // A directory in place of the file cannot be read as bytes, and it too gives nothing rather than
  // an error.
  std::filesystem::create_directory(dir("SE_LOG.BIN"));
  EXPECT_FALSE(parse_se_log(dir()).has_value());
}

TEST_F(SeLogTest, ReadsFieldsOfMinimalAndLargerLogs) {
  for (std::size_t size : {std::size_t{1576}, std::size_t{100000}}) {
    // The same fields parse at the minimal size and in a much larger file; mode word 3 maps to
    // DualSdCard1.
    const auto info = parse({.sample_rate = 44100, .file_count = 7, .mode = 3, .size = size});
    ASSERT_TRUE(info.has_value()) << size;
    EXPECT_EQ(info->sample_rate, 44100u);
    EXPECT_EQ(info->file_count, 7u);
    EXPECT_EQ(info->recording_mode, RecordingMode::DualSdCard1);
    EXPECT_TRUE(info->tags.empty());
  }
}

TEST_F(SeLogTest, EmptySlotsAreSkippedAndPositionsBecomeSeconds) {
  // At 48000 Hz, position 48000 is 1.0 s and 96000 is 2.0 s; the zero slot between them is
  // dropped.
  const auto info = parse({.sample_rate = 48000, .markers = {48000, 0, 96000}});
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->tags, (std::vector<TagMarker>{{48000, 1.0}, {96000, 2.0}}));
}

TEST_F(SeLogTest, MarkerCountIsCappedAtTableSize) {
  std::vector<std::uint32_t> all(64);
  for (std::uint32_t i = 0; i < 64; ++i) all[i] = (i + 1) * 1000;
  // The stored count claims 100 markers while the table holds 64 entries of 4 bytes each.
  fixture::write_file(dir("SE_LOG.BIN"),
                      fixture::se_log_bytes({.marker_count = 100, .markers = all}, 1));
  // The word behind the table would be a 65th marker if the cap were missing.
  fixture::patch_u32(dir("SE_LOG.BIN"), 1052 + 64 * 4, 777);
  const auto info = parse_se_log(dir());
  ASSERT_TRUE(info.has_value());
  // There are 64 tags, the last being (63 + 1) × 1000 = 64000, and the 777 written just past the
  // table is never read.
  ASSERT_EQ(info->tags.size(), 64u);
  EXPECT_EQ(info->tags.back().sample_position, 64000u);
}

TEST_F(SeLogTest, CountBoundsTheSlotsRead) {
  // A count of 0 reads no slot, and a count of 2 reads only the first two of three.
  EXPECT_TRUE(parse({.marker_count = 0, .markers = {1, 2, 3}})->tags.empty());
  EXPECT_EQ(parse({.marker_count = 2, .markers = {1, 2, 3}})->tags.size(), 2u);
}

TEST_F(SeLogTest, ZeroSampleRateGivesNoMarkersButKeepsCountAndMode) {
  // With a zero rate no marker becomes a tag, while the file count 9 and mode 4, DualSdCard2, are
  // still read.
  const auto info = parse({.sample_rate = 0, .file_count = 9, .markers = {100}, .mode = 4});
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->tags.empty());
  EXPECT_EQ(info->file_count, 9u);
  EXPECT_EQ(info->recording_mode, RecordingMode::DualSdCard2);
}

class ModeWordTest : public SeLogTest,
                     public ::testing::WithParamInterface<std::pair<std::uint32_t, RecordingMode>> {
};

TEST_P(ModeWordTest, MapsToRecordingMode) {
  EXPECT_EQ(parse({.mode = GetParam().first})->recording_mode, GetParam().second);
}

// Only the words 3 and 4 select a dual-card mode; every other word, including 0x03000000 whose top
// byte is 3, falls back to SingleSd.
INSTANTIATE_TEST_SUITE_P(Words, ModeWordTest,
                         ::testing::Values(std::pair{0u, RecordingMode::SingleSd},
                                           std::pair{1u, RecordingMode::SingleSd},
                                           std::pair{2u, RecordingMode::SingleSd},
                                           std::pair{3u, RecordingMode::DualSdCard1},
                                           std::pair{4u, RecordingMode::DualSdCard2},
                                           std::pair{5u, RecordingMode::SingleSd},
                                           std::pair{0x03000000u, RecordingMode::SingleSd}));

}  // namespace
}  // namespace quarnel::session
