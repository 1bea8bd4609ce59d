/*
 * Exercises MultiFileReader, which presents a list of WAV files of one format as a single frame
 * stream that can be read in blocks and seeked by frame. Each test writes a session under a
 * temporary folder through SessionBuilder, opens the reader over the card's file list, and
 * compares the delivered bytes against the frames the builder recorded, fetched with frame_bytes.
 * The open and read helpers turn reader errors into exceptions carrying the display text, so a
 * failing call ends the test with that text. Reads and seeks share one position in the reader, so
 * the order of calls within each test matters.
 */
#include "core/wav/reader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/session_gen.h"
#include "support/test_helpers.h"

namespace quarnel::wav {
namespace {

using fixture::BuiltSession;
using fixture::Bytes;
using fixture::Card;
using fixture::IsAppError;
using fixture::SessionBuilder;
using fixture::WavFormat;
using Kind = AppError::Kind;

// Fixture on top of a temporary-folder test; every session it builds is written under dir().
class ReaderTest : public fixture::TempDirTest {
 protected:
  // The default format is 2 channels of 24 bits at 48 kHz, so one frame is 6 bytes; tests that
  // count bytes, such as 500u * 6, rely on this.
  BuiltSession make(std::vector<std::uint64_t> frames, WavFormat f = WavFormat::pcm(2, 48000, 24)) {
    return SessionBuilder(dir()).format(f).sd1_files(std::move(frames)).write();
  }

  static MultiFileReader open(const BuiltSession& s) {
    // Unwraps the reader's Result; on error it throws with the display text, which gtest reports
    // as an uncaught exception that fails the test.
    auto r = MultiFileReader::open(s.sd1_files);
    if (!r) throw std::runtime_error(r.error().display());
    return std::move(*r);
  }

  // Reads n frames and answers the bytes of the frames delivered.
  static Bytes read(MultiFileReader& r, std::uint64_t n) {
    // The buffer is three bytes longer than the request needs and is prefilled with 0xEE. The
    // resize afterwards keeps only *got whole frames, so filler or spare bytes never reach a
    // comparison.
    Bytes buf(n * r.header().block_align + 3, 0xEE);
    auto got = r.read_frames(buf, n);
    if (!got) throw std::runtime_error(got.error().display());
    buf.resize(*got * r.header().block_align);
    return buf;
  }
};

// Two 1000-frame files. The first read of 1500 takes all of file one and 500 frames of file two.
// The second read asks for 1500 but only 500 remain. After that, each read, even of 1 frame,
// delivers nothing rather than failing.
TEST_F(ReaderTest, ReadsAcrossFileBoundaryContiguously) {
  const auto s = make({1000, 1000});
  auto r = open(s);
  EXPECT_EQ(r.total_frames(), 2000u);
  EXPECT_EQ(read(r, 1500), s.frame_bytes(Card::Sd1, 0, 1500));
  EXPECT_EQ(read(r, 1500), s.frame_bytes(Card::Sd1, 1500, 500));
  EXPECT_EQ(read(r, 1500), Bytes{});
  EXPECT_EQ(read(r, 1), Bytes{});
}

TEST_F(ReaderTest, SeekLandsOnFrameAndPastEndIsRefused) {
  const auto s = make({1000, 1000});
  auto r = open(s);
  // Frame 1000 is the first frame of the second file, so this seek crosses the file boundary.
  ASSERT_THAT(r.seek_to_frame(1000), fixture::IsOk());
  EXPECT_EQ(read(r, 10), s.frame_bytes(Card::Sd1, 1000, 10));

  // Seeking to total_frames itself is refused, not only positions beyond it; the valid targets
  // here are 0 to 1999.
  const auto past = r.seek_to_frame(2000);
  EXPECT_THAT(past, IsAppError(Kind::Io, "IO error: Frame 2000 is beyond total frames 2000"));
  EXPECT_EQ(past.error().io_error().kind, IoKind::UnexpectedEof);
  // A refused seek changes nothing.
  EXPECT_EQ(read(r, 5), s.frame_bytes(Card::Sd1, 1010, 5));
}

// Reading 1000 frames from 300 + 200 delivers 500 frames, 3000 bytes, and the next read is empty.
// Seeking to 299, the last frame of the first file, makes the next read deliver 201 frames: 1
// frame from file one and 200 from file two.
TEST_F(ReaderTest, SeekAfterExhaustionMakesReaderReadableAgain) {
  const auto s = make({300, 200});
  auto r = open(s);
  EXPECT_EQ(read(r, 1000).size(), 500u * 6);
  EXPECT_EQ(read(r, 1000), Bytes{});
  ASSERT_THAT(r.seek_to_frame(299), fixture::IsOk());
  EXPECT_EQ(read(r, 1000), s.frame_bytes(Card::Sd1, 299, 201));
}

// Whole-card reads in blocks of every size deliver exactly the written frames; blocks larger
// than the 1 MiB buffer go to the file directly, others through the buffer.
class BlockSizeTest : public ReaderTest, public ::testing::WithParamInterface<std::uint64_t> {};

// 32 channels of 24 bits make 96-byte frames. The four files total 3000 + 5001 + 1 + 12000 = 20002
// frames, including a one-frame file. Reading until an empty block comes back collects the whole
// card.
TEST_P(BlockSizeTest, WholeCardReadMatches) {
  const auto s = make({3000, 5001, 1, 12000}, WavFormat::pcm(32, 48000, 24));
  auto r = open(s);
  Bytes all;
  for (;;) {
    const Bytes block = read(r, GetParam());
    if (block.empty()) break;
    all.insert(all.end(), block.begin(), block.end());
  }
  EXPECT_EQ(all.size(), 20002u * 96);
  EXPECT_TRUE(all == s.frame_bytes(Card::Sd1, 0, 20002));
}

// 1 and 7 give many small reads. 10923 frames is 1048608 bytes, the smallest count above 1 MiB
// (1048576). 20002 is exactly the card, and 50000 is more than the card holds.
INSTANTIATE_TEST_SUITE_P(Sizes, BlockSizeTest, ::testing::Values(1, 7, 4096, 10923, 20002, 50000));

class SeekPositionTest : public ReaderTest, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(SeekPositionTest, ReadFromPositionMatches) {
  // 4 channels of 16 bits make 8-byte frames; the files end at frames 3000, 8000 and 20000.
  const auto s = make({3000, 5000, 12000}, WavFormat::pcm(4, 48000, 16));
  auto r = open(s);
  (void)read(r, 1234);  // leave the buffer part-used
  ASSERT_THAT(r.seek_to_frame(GetParam()), fixture::IsOk());
  // Near the end fewer than 4096 frames remain, for example only 1 from 19999, so the expected
  // count is clamped to 20000 minus the position.
  const std::uint64_t n = std::min<std::uint64_t>(4096, 20000 - GetParam());
  EXPECT_TRUE(read(r, 4096) == s.frame_bytes(Card::Sd1, GetParam(), n));
}

// The positions cover the start, each side of the file boundaries at 3000 and 8000, and the last
// frame, 19999.
INSTANTIATE_TEST_SUITE_P(Positions, SeekPositionTest,
                         ::testing::Values(0, 1, 2999, 3000, 3001, 7999, 8000, 19999));

TEST_F(ReaderTest, TrailingPartialFrameIsNeverDelivered) {
  // Three 24-bit channels make 9-byte frames, and the first file gets 5 extra bytes after its 100
  // frames. The reader counts only the 100 whole frames and continues with the second file's first
  // frame, so a 250-frame read gives exactly the 200 written frames.
  const auto s = SessionBuilder(dir())
                     .format(WavFormat::pcm(3, 48000, 24))
                     .sd1_files({100, 100})
                     .tweak([](Card, std::size_t i, fixture::WavBuilder& w) {
                       if (i == 0) w.partial_frame_bytes(5);
                     })
                     .write();
  auto r = open(s);
  EXPECT_EQ(r.files()[0].frames, 100u);
  EXPECT_TRUE(read(r, 250) == s.frame_bytes(Card::Sd1, 0, 200));
}

// A zero-frame file between two 100-frame files adds nothing. A read runs straight from frame 99
// into the third file, and frame 100 as a seek target is the third file's first frame.
TEST_F(ReaderTest, EmptyMiddleFileIsPassedOver) {
  const auto s = make({100, 0, 100});
  auto r = open(s);
  EXPECT_TRUE(read(r, 300) == s.frame_bytes(Card::Sd1, 0, 200));
  ASSERT_THAT(r.seek_to_frame(100), fixture::IsOk());
  EXPECT_TRUE(read(r, 1) == s.frame_bytes(Card::Sd1, 100, 1));
}

// Ten 6-byte frames need 60 bytes, so a 59-byte buffer is refused with InvalidInput before
// anything is read. The final read, which starts at frame 0, shows the position never moved.
TEST_F(ReaderTest, ShortBufferIsRefusedBeforeReading) {
  const auto s = make({100});
  auto r = open(s);
  Bytes buf(10 * 6 - 1);
  EXPECT_THAT(r.read_frames(buf, 10),
              IsAppError(Kind::Io, "IO error: Buffer too small for requested frames"));
  EXPECT_EQ(r.read_frames(buf, 10).error().io_error().kind, IoKind::InvalidInput);
  // A request too large to express in bytes is refused the same way.
  EXPECT_THAT(r.read_frames(buf, UINT64_MAX / 2),
              IsAppError(Kind::Io, "IO error: Buffer too small for requested frames"));
  // A request for zero frames needs no bytes and succeeds with a count of 0.
  EXPECT_EQ(*r.read_frames(buf, 0), 0u);
  EXPECT_TRUE(read(r, 3) == s.frame_bytes(Card::Sd1, 0, 3));
}

// An empty list is a validation error. A 44100 Hz file among 48000 Hz files fails the whole open,
// and the error text carries that file's path and its format.
TEST_F(ReaderTest, OpenRefusesEmptyListAndIncompatibleFile) {
  EXPECT_THAT(MultiFileReader::open({}),
              IsAppError(Kind::Validation, "Validation error: No files provided"));

  const auto s = SessionBuilder(dir())
                     .format(WavFormat::pcm(2, 48000, 24))
                     .sd1_files({10, 10, 10})
                     .tweak([](Card, std::size_t i, fixture::WavBuilder& w) {
                       // Replaces the third file's builder outright with one at 44100 Hz, keeping
                       // 2 channels, 24 bits and 10 frames.
                       if (i == 2) w = fixture::WavBuilder(WavFormat::pcm(2, 44100, 24)).frames(10);
                     })
                     .write();
  EXPECT_THAT(MultiFileReader::open(s.sd1_files),
              IsAppError(Kind::WavFormat, "WAV format error: File " + s.sd1_files[2].string() +
                                              " has incompatible format (channels: 2, rate: "
                                              "44100, bits: 24)"));
}

// Cutting the second file to 3 bytes leaves too little for its header. Open passes on the
// underlying read failure as an Io error, not as a format error.
TEST_F(ReaderTest, OpenPassesHeaderErrorsOn) {
  const auto s = make({10, 10});
  fixture::truncate_file(s.sd1_files[1], 3);
  EXPECT_THAT(MultiFileReader::open(s.sd1_files),
              IsAppError(Kind::Io, "IO error: failed to fill whole buffer"));
}

// The reader counted 1000 frames per file at open. The cut keeps 44 header bytes, 400 six-byte
// frames and 4 bytes of the next frame. The 2000-frame request therefore delivers those 400
// frames, drops the partial frame and the missing 600 frames, and then delivers all 1000 frames of
// the second file, 1400 in all.
TEST_F(ReaderTest, FileThatShrankEndsAtItsEndAndNextFileStaysAligned) {
  const auto s = make({1000, 1000});
  auto r = open(s);
  // Cut the first file inside its 401st frame after the reader counted its frames.
  fixture::truncate_file(s.sd1_files[0], 44 + 400 * 6 + 4);
  Bytes expected = s.frame_bytes(Card::Sd1, 0, 400);
  const Bytes second = s.frame_bytes(Card::Sd1, 1000, 1000);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_TRUE(read(r, 2000) == expected);
  // After the 1400 delivered frames the reader has nothing more to give.
  EXPECT_EQ(read(r, 10), Bytes{});
}

TEST_F(ReaderTest, ZeroBlockAlignHoldsNoFrames) {
  // Bytes 12 and 13 of the fmt payload are the 16-bit little-endian block alignment. With it at
  // zero the reader counts no frames, a read of any count returns 0, and even frame 0 is beyond
  // the end.
  const auto s = SessionBuilder(dir())
                     .sd1_files({10})
                     .tweak([](Card, std::size_t, fixture::WavBuilder& w) {
                       Bytes fmt = fixture::fmt_payload(WavFormat::pcm(2, 48000, 24));
                       fmt[12] = fmt[13] = 0;  // block alignment 0
                       w.fmt_chunk(fmt);
                     })
                     .write();
  auto r = open(s);
  EXPECT_EQ(r.total_frames(), 0u);
  Bytes buf(16);
  EXPECT_EQ(*r.read_frames(buf, 1000), 0u);
  EXPECT_THAT(r.seek_to_frame(0),
              IsAppError(Kind::Io, "IO error: Frame 0 is beyond total frames 0"));
}

// Removing the second file after open goes unnoticed until a read crosses into it or a seek
// targets it. Both then fail with the OS error, and the 20-frame read reports the error rather
// than the 10 frames of the first file.
TEST_F(ReaderTest, FileRemovedAfterOpenFailsWhenReached) {
  const auto s = make({10, 10});
  auto r = open(s);
  std::filesystem::remove(s.sd1_files[1]);
  Bytes buf(20 * 6);
  EXPECT_THAT(r.read_frames(buf, 20),
              IsAppError(Kind::Io, "IO error: No such file or directory (os error 2)"));
  EXPECT_THAT(r.seek_to_frame(10),
              IsAppError(Kind::Io, "IO error: No such file or directory (os error 2)"));
  // The open file is still usable.
  ASSERT_THAT(r.seek_to_frame(5), fixture::IsOk());
  EXPECT_TRUE(read(r, 5) == s.frame_bytes(Card::Sd1, 5, 5));
}

}  // namespace
}  // namespace quarnel::wav
