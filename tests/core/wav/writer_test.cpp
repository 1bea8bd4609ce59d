// ChannelWriter: the byte layout of output files, the sample conversion, replacing files only
// on commit, and the failure texts.
#include "core/wav/writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <functional>
#include <random>

#include "support/fakes.h"
#include "support/read_only_folder.h"
#include "support/readback.h"
#include "support/test_helpers.h"

namespace {

namespace fs = std::filesystem;
using quarnel::AppError;
using quarnel::fixture::FileSizeLimit;
namespace fixture = quarnel::fixture;
using quarnel::wav::ChannelSource;
using quarnel::wav::ChannelWriter;
using quarnel::wav::OutputFormat;
using quarnel::wav::WavHeader;
using quarnel::wav::WriterOptions;
namespace rb = quarnel::testing::readback;

// block_align is channels times whole bytes per sample. A bit depth that is not a multiple of 8
// rounds down here (20 bits gives 2 bytes), so the 20-bit test sets block_align itself.
WavHeader source_header(std::uint16_t channels, std::uint16_t bits, std::uint32_t rate = 48000) {
  WavHeader h;
  h.audio_format = 1;
  h.channels = channels;
  h.sample_rate = rate;
  h.bits_per_sample = bits;
  h.block_align = static_cast<std::uint16_t>(channels * (bits / 8));
  return h;
}

/// Little-endian bytes of `v` in `width` bytes (8-bit samples stored offset by 128).
void append_sample(std::vector<std::uint8_t>& out, std::int32_t v, unsigned width) {
  // The unsigned cast yields the two's complement bytes. For width 1 the value is shifted by 128
  // first, so -128 gives 0x00 and 127 gives 0xFF.
  auto u = static_cast<std::uint32_t>(width == 1 ? v + 128 : v);
  for (unsigned k = 0; k < width; ++k) out.push_back(static_cast<std::uint8_t>(u >> (8 * k)));
}

// Returns the error's display text, or "" on success, so EXPECT_EQ against "" prints the full
// failure text.
std::string error_text(const quarnel::Result<void>& r) { return r ? "" : r.error().display(); }
template <class T>
std::string error_text(const quarnel::Result<T>& r) {
  return r ? "" : r.error().display();
}

/// Writes `frames` frames of `block` through one writer and commits the file.
quarnel::Result<void> write_file(const fs::path& path, const WavHeader& h,
                                 std::vector<std::size_t> channels, OutputFormat f,
                                 const std::vector<std::uint8_t>& block, std::uint64_t frames,
                                 std::uint64_t planned = 0, WriterOptions options = {}) {
  // QTRY returns early with the first error among create, write, finalize and commit. finalize
  // takes the writer by rvalue, so the writer is not used after it.
  auto w = QTRY(ChannelWriter::create(path, h, std::move(channels), f, planned, options));
  QTRY_VOID(w.write_from_interleaved(block, frames));
  auto done = QTRY(std::move(w).finalize());
  return done.commit();
}

// ---- OutputFormat and sample decoding -----------------------------------------------------

TEST(OutputFormatParse, AcceptsTheTableNamesInAnyAsciiCaseAndNothingElse) {
  // Matching is exact apart from ASCII letter case. Leading, trailing or inner spaces, an unknown
  // name, the empty string and a non-ASCII letter all give nullopt.
  struct Case {
    const char* name;
    std::optional<OutputFormat> expected;
  };
  const Case cases[] = {
      {"24", OutputFormat::Int24},      {"int24", OutputFormat::Int24},
      {"pcm24", OutputFormat::Int24},   {"INT24", OutputFormat::Int24},
      {"f32", OutputFormat::Float32},   {"float", OutputFormat::Float32},
      {"Float", OutputFormat::Float32}, {"FLOAT32", OutputFormat::Float32},
      {"32", OutputFormat::Int32},      {"int32", OutputFormat::Int32},
      {"PCM32", OutputFormat::Int32},   {"", std::nullopt},
      {" int24", std::nullopt},         {"int 24", std::nullopt},
      {"int24 ", std::nullopt},         {"s16", std::nullopt},
      {"ＩNT24", std::nullopt},  // a full-width letter is not ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OutputFormat::parse(c.name), c.expected);
  }
}

// ---- sample conversion ----------------------------------------------------------------------

struct EdgeCase {
  unsigned width;
  std::int32_t source;
  OutputFormat format;
  std::vector<std::uint8_t> expected;  // the output sample's bytes
};

// Lets gtest name a failing parameter by its width, source value and format number.
void PrintTo(const EdgeCase& c, std::ostream* os) {
  *os << c.width << "-byte source " << c.source << " to format " << int(c.format);
}

// The float's bit pattern as a little-endian 4-byte sample, so Float32 output can be compared byte
// for byte.
std::vector<std::uint8_t> f32_bytes(float f) {
  std::vector<std::uint8_t> out;
  append_sample(out, std::bit_cast<std::int32_t>(f), 4);
  return out;
}

class ConversionEdges : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(ConversionEdges, WritesTheDocumentedValue) {
  const EdgeCase& c = GetParam();
  fixture::TempDir dir("quarnel-writer");
  std::vector<std::uint8_t> block;
  append_sample(block, c.source, c.width);
  ASSERT_EQ(
      error_text(write_file(dir / "x.wav", source_header(1, c.width * 8), {0}, c.format, block, 1)),
      "");
  auto bytes = fixture::read_file(dir / "x.wav");
  // The output is mono and holds one sample, so the file is the 68-byte header followed by that
  // sample's bytes alone.
  ASSERT_EQ(bytes.size(), 68 + c.expected.size());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 68, bytes.end()), c.expected);
}

// From 32 bits to Int24, 255 loses all of its bits in the dropped low byte, and -1 floors to -1,
// all FF. From 16 bits, 32767 moves up one byte in Int24 and two bytes in Int32, and becomes
// 32767/32768 as a float.
INSTANTIATE_TEST_SUITE_P(
    Table, ConversionEdges,
    ::testing::Values(
        // 32-bit extremes: the low byte is dropped toward minus infinity; floats reach +-1.0.
        EdgeCase{4, INT32_MIN, OutputFormat::Int24, {0x00, 0x00, 0x80}},
        EdgeCase{4, INT32_MIN, OutputFormat::Float32, f32_bytes(-1.0f)},
        EdgeCase{4, INT32_MAX, OutputFormat::Int24, {0xFF, 0xFF, 0x7F}},
        EdgeCase{4, INT32_MAX, OutputFormat::Float32, f32_bytes(1.0f)},
        EdgeCase{4, INT32_MAX, OutputFormat::Int32, {0xFF, 0xFF, 0xFF, 0x7F}},
        EdgeCase{4, 255, OutputFormat::Int24, {0x00, 0x00, 0x00}},
        EdgeCase{4, -1, OutputFormat::Int24, {0xFF, 0xFF, 0xFF}},
        // 16-bit full scale.
        EdgeCase{2, 32767, OutputFormat::Int24, {0x00, 0xFF, 0x7F}},
        EdgeCase{2, 32767, OutputFormat::Int32, {0x00, 0x00, 0xFF, 0x7F}},
        EdgeCase{2, 32767, OutputFormat::Float32, f32_bytes(0.999969482421875f)},
        EdgeCase{2, -32768, OutputFormat::Float32, f32_bytes(-1.0f)},
        // 24-bit is copied as it is; to 32-bit it moves up a byte.
        EdgeCase{3, -8388608, OutputFormat::Int24, {0x00, 0x00, 0x80}},
        EdgeCase{3, 0x123456, OutputFormat::Int32, {0x00, 0x56, 0x34, 0x12}},
        EdgeCase{3, 8388607, OutputFormat::Float32, f32_bytes(8388607.0f / 8388608.0f)},
        // 8-bit sources are unsigned around 128.
        EdgeCase{1, -128, OutputFormat::Int24, {0x00, 0x00, 0x80}},
        EdgeCase{1, -128, OutputFormat::Float32, f32_bytes(-1.0f)},
        EdgeCase{1, 0, OutputFormat::Int24, {0x00, 0x00, 0x00}},
        EdgeCase{1, 127, OutputFormat::Int32, {0x00, 0x00, 0x00, 0x7F}}));

// An independent statement of the conversion table, in double precision.
std::vector<std::uint8_t> reference_bytes(std::int32_t v, unsigned w, OutputFormat f) {
  std::vector<std::uint8_t> out;
  // The scale is 2^(8w-1): 128, 32768, 8388608 or 2147483648 for widths 1 to 4. It maps each
  // source value into [-1, 1).
  const double scale = std::ldexp(1.0, 8 * static_cast<int>(w) - 1);
  switch (f) {
    case OutputFormat::Float32:
      append_sample(out, std::bit_cast<std::int32_t>(static_cast<float>(v / scale)), 4);
      break;
    case OutputFormat::Int24: {
      // Flooring makes dropped low bits round toward minus infinity. For example, a 32-bit -1
      // becomes -1/2^31 * 2^23 = -1/256, which floors to -1.
      const auto value = static_cast<std::int64_t>(std::floor(v / scale * 8388608.0));
      append_sample(out, static_cast<std::int32_t>(value), 3);
      break;
    }
    case OutputFormat::Int32: {
      const auto value = static_cast<std::int64_t>(std::floor(v / scale * 2147483648.0));
      append_sample(out, static_cast<std::int32_t>(value), 4);
      break;
    }
  }
  return out;
}

TEST(Conversion, MatchesTheTableForEveryWidthFormatAndChannelChoice) {
  // The fixed seed keeps the random samples identical on every run.
  std::mt19937 rng(7);
  fixture::TempDir dir("quarnel-writer");
  for (unsigned w : {1u, 2u, 3u, 4u}) {
    for (OutputFormat f : {OutputFormat::Int24, OutputFormat::Float32, OutputFormat::Int32}) {
      SCOPED_TRACE(testing::Message() << "width " << w << " format " << int(f));
      // A three-channel source; the writers take channel 1 alone, and channels 2 and 0.
      constexpr std::size_t kFrames = 1000;
      // lo and hi bound the width's signed range, for example -128..127 for one byte. The first
      // two samples are forced to these bounds, so the extremes are always covered.
      const std::int64_t lo = -(std::int64_t{1} << (8 * w - 1));
      const std::int64_t hi = (std::int64_t{1} << (8 * w - 1)) - 1;
      std::uniform_int_distribution<std::int64_t> dist(lo, hi);
      std::vector<std::int32_t> samples(kFrames * 3);
      for (auto& s : samples) s = static_cast<std::int32_t>(dist(rng));
      samples[0] = static_cast<std::int32_t>(lo);
      samples[1] = static_cast<std::int32_t>(hi);
      std::vector<std::uint8_t> block;
      for (auto s : samples) append_sample(block, s, w);
      const WavHeader h = source_header(3, static_cast<std::uint16_t>(w * 8));

      // A tiny buffer and uneven writes cross many flushes.
      WriterOptions small;
      small.buffer_bytes = 100;
      // Both writers consume the same interleaved parts. The channel list picks and orders source
      // channels, so {2, 0} puts source channel 2 in the first output channel.
      auto mono = ChannelWriter::create(dir / "mono.wav", h, {1}, f, kFrames, small);
      auto pair = ChannelWriter::create(dir / "pair.wav", h, {2, 0}, f, kFrames, small);
      ASSERT_TRUE(mono && pair);
      std::size_t at = 0;
      // The parts of 1, 333 and 666 frames sum to 1000. Each part starts at its frame offset times
      // 3 channels times w bytes.
      for (std::size_t n : {std::size_t{1}, std::size_t{333}, kFrames - 334}) {
        std::span<const std::uint8_t> part(block.data() + at * 3 * w, n * 3 * w);
        ASSERT_TRUE(mono->write_from_interleaved(part, n));
        ASSERT_TRUE(pair->write_from_interleaved(part, n));
        at += n;
      }
      ASSERT_TRUE(std::move(*mono).finalize()->commit());
      ASSERT_TRUE(std::move(*pair).finalize()->commit());

      std::vector<std::uint8_t> want_mono, want_pair;
      // The expected bytes are the reference conversion of each selected sample, interleaved in
      // the writers' channel order.
      for (std::size_t k = 0; k < kFrames; ++k) {
        auto a = reference_bytes(samples[k * 3 + 1], w, f);
        want_mono.insert(want_mono.end(), a.begin(), a.end());
        auto l = reference_bytes(samples[k * 3 + 2], w, f);
        auto r = reference_bytes(samples[k * 3 + 0], w, f);
        want_pair.insert(want_pair.end(), l.begin(), l.end());
        want_pair.insert(want_pair.end(), r.begin(), r.end());
      }
      auto got_mono = fixture::read_file(dir / "mono.wav");
      auto got_pair = fixture::read_file(dir / "pair.wav");
      // The file is the 68-byte header followed by the data, with no trailing bytes.
      ASSERT_EQ(got_mono.size(), 68 + want_mono.size());
      ASSERT_EQ(got_pair.size(), 68 + want_pair.size());
      EXPECT_TRUE(std::equal(want_mono.begin(), want_mono.end(), got_mono.begin() + 68));
      EXPECT_TRUE(std::equal(want_pair.begin(), want_pair.end(), got_pair.begin() + 68));
    }
  }
}

TEST(Conversion, ChannelsFromSeparateBlocksWriteSilenceOnceTheirBlockEnds) {
  fixture::TempDir dir("quarnel-writer");
  const WavHeader h = source_header(2, 16);
  // Left from channel 1 of block A (3 frames), right from channel 0 of block B (1 frame).
  std::vector<std::uint8_t> a, b;
  for (std::int32_t v : {0, 100, 0, 200, 0, 300}) append_sample(a, v, 2);
  for (std::int32_t v : {-5, 0, 77, 77}) append_sample(b, v, 2);  // frame 2 is not available
  auto w = ChannelWriter::create(dir / "x.wav", h, {1, 0}, OutputFormat::Int32, 4);
  ASSERT_TRUE(w);
  // Source i feeds output channel i, and the number with each block is how many frames that block
  // holds.
  const ChannelSource sources[] = {{a, 3}, {b, 1}};
  ASSERT_TRUE(w->write_from_blocks(sources, 4));
  ASSERT_TRUE(std::move(*w).finalize()->commit());
  auto bytes = fixture::read_file(dir / "x.wav");
  ASSERT_EQ(bytes.size(), 68u + 4 * 2 * 4);
  std::vector<std::int32_t> got;
  for (std::size_t at = 68; at < bytes.size(); at += 4)
    got.push_back(static_cast<std::int32_t>(rb::u32_at(bytes, at)));
  // Int32 from 16 bits moves each value up 16 bits, hence 100 << 16. Frames past a source's count
  // come out as 0: the right channel after frame 0, and both channels in frame 3.
  EXPECT_EQ(got,
            (std::vector<std::int32_t>{100 << 16, -5 << 16, 200 << 16, 0, 300 << 16, 0, 0, 0}));
}

TEST(Conversion, FramesFollowTheBlockAlignmentAndSamplesFillWholeBytes) {
  fixture::TempDir dir("quarnel-writer");
  // Two 20-bit channels in 3 bytes each, frames padded to 8 bytes.
  WavHeader h = source_header(2, 20);
  // Frames step by block_align, not by channels times sample bytes, so the two 0xEE padding bytes
  // after each pair of 3-byte samples are skipped.
  h.block_align = 8;
  std::vector<std::uint8_t> block;
  for (std::int32_t f = 0; f < 3; ++f) {
    append_sample(block, 1000 + f, 3);
    append_sample(block, -(2000 + f), 3);
    block.insert(block.end(), {0xEE, 0xEE});
  }
  ASSERT_TRUE(write_file(dir / "x.wav", h, {1}, OutputFormat::Int32, block, 3));
  auto bytes = fixture::read_file(dir / "x.wav");
  ASSERT_EQ(bytes.size(), 68u + 12);
  for (std::size_t f = 0; f < 3; ++f) {
    // The selected 20-bit channel sits in 3 bytes and converts like a 24-bit value, so frame f
    // becomes -(2000 + f) * 256 in Int32.
    EXPECT_EQ(static_cast<std::int32_t>(rb::u32_at(bytes, 68 + 4 * f)),
              -(2000 + static_cast<std::int32_t>(f)) * 256);
  }
}

// ---- layout -------------------------------------------------------------------------------

TEST(Layout, MonoFloatHeaderIsTheFixedSixtyEightBytes) {
  fixture::TempDir dir("quarnel-writer");
  std::vector<std::uint8_t> block;
  for (std::int32_t v : {1, 2, 3, 4, 5}) append_sample(block, v, 3);
  ASSERT_TRUE(
      write_file(dir / "f.wav", source_header(1, 24, 44100), {0}, OutputFormat::Float32, block, 5));
  auto b = fixture::read_file(dir / "f.wav");
  // Five 24-bit samples become five 4-byte floats, 20 data bytes after the 68-byte header.
  ASSERT_EQ(b.size(), 68u + 20);
  const std::vector<std::uint8_t> expected = {
      'R', 'I',  'F', 'F',  80,   0, 0,    0,    'W',  'A', 'V',  'E',  'f',  'm',  't', ' ', 40,
      0,   0,    0,   0xFE, 0xFF, 1, 0,    0x44, 0xAC, 0,   0,    0x10, 0xB1, 0x02, 0,   4,   0,
      32,  0,    22,  0,    32,   0, 4,    0,    0,    0,   0x03, 0,    0,    0,    0,   0,   0x10,
      0,   0x80, 0,   0,    0xAA, 0, 0x38, 0x9B, 0x71, 'd', 'a',  't',  'a',  20,   0,   0,   0};
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 68), expected);
}

TEST(Layout, StereoInt24HasBlockAlignSixAndBothFrontChannels) {
  fixture::TempDir dir("quarnel-writer");
  std::vector<std::uint8_t> block(2 * 4 * 7, 0x11);
  ASSERT_TRUE(
      write_file(dir / "s.wav", source_header(2, 32), {0, 1}, OutputFormat::Int24, block, 7));
  auto b = fixture::read_file(dir / "s.wav");
  ASSERT_EQ(b.size(), 68u + 42);
  // The RIFF size is the file size minus 8: 68 + 42 - 8 = 102.
  EXPECT_EQ(rb::u32_at(b, 4), 42u + 60);
  EXPECT_EQ(rb::u16_at(b, 22), 2);           // channels
  EXPECT_EQ(rb::u32_at(b, 28), 48000u * 6);  // byte rate
  EXPECT_EQ(rb::u16_at(b, 32), 6);           // block align
  EXPECT_EQ(rb::u16_at(b, 34), 24);          // bits
  EXPECT_EQ(rb::u32_at(b, 40), 3u);          // channel mask
  EXPECT_EQ(b[44], 0x01);                    // integer PCM
  EXPECT_EQ(rb::u32_at(b, 64), 42u);         // data size
}

// Neither file pads its data to an even length. 0 bytes give a 68-byte file with RIFF size 60.
// Nine bytes, three Int24 samples, give a 77-byte file with RIFF size 69.
TEST(Layout, EmptyAndOddSizedMonoFilesCarryNoPadByte) {
  fixture::TempDir dir("quarnel-writer");
  const WavHeader h = source_header(1, 24);
  ASSERT_TRUE(write_file(dir / "empty.wav", h, {0}, OutputFormat::Int24, {}, 0));
  auto e = fixture::read_file(dir / "empty.wav");
  ASSERT_EQ(e.size(), 68u);
  EXPECT_EQ(rb::u32_at(e, 4), 60u);
  EXPECT_EQ(rb::u32_at(e, 64), 0u);

  std::vector<std::uint8_t> block(9, 0x22);
  ASSERT_TRUE(write_file(dir / "odd.wav", h, {0}, OutputFormat::Int24, block, 3));
  auto o = fixture::read_file(dir / "odd.wav");
  EXPECT_EQ(o.size(), 77u);
  EXPECT_EQ(rb::u32_at(o, 64), 9u);
  EXPECT_EQ(rb::u32_at(o, 4), 69u);
}

// ---- replacing files ------------------------------------------------------------------------

TEST(Replace, AnExistingFileStaysUntilCommitThenIsReplacedWhole) {
  // Before commit the old 1000-byte file is untouched. Afterwards the file holds 68 + 12 bytes
  // (four 16-bit samples as Int24), no temporary remains beside it, and its permission bits are
  // 0666 less the process umask.
  fixture::TempDir dir("quarnel-writer");
  const fs::path out = dir / "Kick.wav";
  fixture::write_file(out, std::vector<std::uint8_t>(1000, 0xAB));
  const WavHeader h = source_header(1, 16);
  std::vector<std::uint8_t> block(8, 0x01);
  auto w = ChannelWriter::create(out, h, {0}, OutputFormat::Int24, 4);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_from_interleaved(block, 4));
  auto finished = std::move(*w).finalize();
  ASSERT_TRUE(finished);
  EXPECT_EQ(fixture::read_file(out), std::vector<std::uint8_t>(1000, 0xAB));
  ASSERT_TRUE(finished->commit());
  EXPECT_EQ(fixture::read_file(out).size(), 68u + 12);
  EXPECT_EQ(fixture::folder_entries(dir.path()), std::vector<std::string>{"Kick.wav"});
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put straight back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(Replace, WritersAndFinishedFilesDroppedBeforeCommitLeaveTheFolderAsItWas) {
  // Leaving each scope drops a writer, or a finished file, without commit. Afterwards the
  // temporary is gone and the existing Snare.wav keeps its three bytes.
  fixture::TempDir dir("quarnel-writer");
  const fs::path out = dir / "Snare.wav";
  fixture::write_file(out, fixture::Bytes{1, 2, 3});
  const WavHeader h = source_header(2, 24);
  std::vector<std::uint8_t> block(6 * 100, 0x05);
  {
    auto w = ChannelWriter::create(out, h, {0, 1}, OutputFormat::Float32, 100);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_from_interleaved(block, 100));
    EXPECT_EQ(fixture::folder_entries(dir.path()).size(),
              2u);  // the temporary file is there meanwhile
  }
  {
    auto w = ChannelWriter::create(dir / "New.wav", h, {0}, OutputFormat::Int24, 100);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_from_interleaved(block, 100));
    auto finished = std::move(*w).finalize();
    ASSERT_TRUE(finished);
  }
  EXPECT_EQ(fixture::folder_entries(dir.path()), std::vector<std::string>{"Snare.wav"});
  EXPECT_EQ(fixture::read_file(out), (std::vector<std::uint8_t>{1, 2, 3}));
}

// ---- failures -------------------------------------------------------------------------------

TEST(Failures, CreateRefusesWhatCouldNotBeReplaced) {
  // Each create failure names the final path and the OS error text, and an empty channel list is
  // refused with its own text. The last check shows that no attempt left any file behind.
  fixture::TempDir dir("quarnel-writer");
  const WavHeader h = source_header(1, 24);
  fs::create_directory(dir / "Folder.wav");
  EXPECT_EQ(error_text(ChannelWriter::create(dir / "Folder.wav", h, {0}, OutputFormat::Int24)),
            "Export error: Failed to create output file " + (dir / "Folder.wav").string() +
                ": Is a directory (os error 21)");
  EXPECT_EQ(
      error_text(ChannelWriter::create(dir / "missing" / "a.wav", h, {0}, OutputFormat::Int24)),
      "Export error: Failed to create output file " + (dir / "missing" / "a.wav").string() +
          ": No such file or directory (os error 2)");
  // A name of 304 bytes is longer than the file system accepts, so creation fails with os error
  // 36.
  const std::string long_name(300, 'n');
  EXPECT_EQ(
      error_text(ChannelWriter::create(dir / (long_name + ".wav"), h, {0}, OutputFormat::Int24)),
      "Export error: Failed to create output file " + (dir / (long_name + ".wav")).string() +
          ": File name too long (os error 36)");
  EXPECT_EQ(error_text(ChannelWriter::create(dir / "none.wav", h, {}, OutputFormat::Int24)),
            "Export error: Failed to initialize WAV writer: no channels to write");
  EXPECT_EQ(fixture::folder_entries(dir.path()), std::vector<std::string>{"Folder.wav"});
}

TEST(Failures, AReadOnlyFileOrFolderIsRefused) {
  // Both a read-only existing file and a folder without write permission refuse creation with
  // Permission denied.
  fixture::TempDir dir("quarnel-writer");
  const WavHeader h = source_header(1, 24);
  fixture::write_file(dir / "locked.wav", fixture::Bytes{9});
  const fixture::WithoutPermissionOverride as_user;
  fs::permissions(dir / "locked.wav", fs::perms::owner_read);
  EXPECT_EQ(error_text(ChannelWriter::create(dir / "locked.wav", h, {0}, OutputFormat::Int24)),
            "Export error: Failed to create output file " + (dir / "locked.wav").string() +
                ": Permission denied (os error 13)");
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(error_text(ChannelWriter::create(dir / "new.wav", h, {0}, OutputFormat::Int24)),
            "Export error: Failed to create output file " + (dir / "new.wav").string() +
                ": Permission denied (os error 13)");
}

TEST(Failures, WriteAndFinalizeFailuresCarryTheirTextsAndLeaveNoTemporaryFile) {
  // Under the size limit, 10000 Int24 samples (30000 bytes) pass the 1024-byte buffer and fail
  // during the write. 1000 samples with default options stay buffered, so their failure only
  // surfaces at finalize. That failure reads Flush error for a mono writer and Failed to finalize
  // for a pair.
  fixture::TempDir dir("quarnel-writer");
  const WavHeader h = source_header(2, 16);
  std::vector<std::uint8_t> block(4 * 10000, 0x10);
  WriterOptions small;
  small.buffer_bytes = 1024;
  {
    FileSizeLimit limit(2000);
    // Samples beyond the limit fail when the buffer is written out.
    auto mono = ChannelWriter::create(dir / "m.wav", h, {0}, OutputFormat::Int24, 10000, small);
    ASSERT_TRUE(mono);
    EXPECT_EQ(error_text(mono->write_from_interleaved(block, 10000)),
              "Export error: Write error: File too large (os error 27)");
    // Samples still buffered fail at finalize.
    auto mono2 = ChannelWriter::create(dir / "m2.wav", h, {0}, OutputFormat::Int32, 10000);
    ASSERT_TRUE(mono2);
    ASSERT_TRUE(mono2->write_from_interleaved(block, 1000));
    EXPECT_EQ(error_text(std::move(*mono2).finalize()),
              "Export error: Flush error: File too large (os error 27)");
    auto pair = ChannelWriter::create(dir / "p.wav", h, {0, 1}, OutputFormat::Int32, 10000);
    ASSERT_TRUE(pair);
    ASSERT_TRUE(pair->write_from_interleaved(block, 1000));
    EXPECT_EQ(error_text(std::move(*pair).finalize()),
              "Export error: Failed to finalize WAV: File too large (os error 27)");
  }
  // Every failed writer removed its temporary, and nothing was committed.
  EXPECT_TRUE(fixture::folder_entries(dir.path()).empty());
}

// Whatever another program placed under the final name while the file was written stays: the
// commit fails instead of replacing it, and the finished file goes.
TEST(Failures, CommitOntoAnEntryThatAppearedMeanwhileFails) {
  fixture::TempDir dir("quarnel-writer");
  // Two intruders are tried, a non-empty folder and a one-byte file, each placed under the final
  // name between finalize and commit.
  const std::function<void(const fs::path&)> place[] = {
      [](const fs::path& p) {
        fs::create_directory(p);
        fixture::write_file(p / "inside", fixture::Bytes{1});
      },
      [](const fs::path& p) { fixture::write_file(p, fixture::Bytes{7}); },
  };
  for (const auto& put : place) {
    const fs::path final_path = dir / "late.wav";
    {
      auto w = ChannelWriter::create(final_path, source_header(1, 16), {0}, OutputFormat::Int24);
      ASSERT_TRUE(w);
      auto finished = std::move(*w).finalize();
      ASSERT_TRUE(finished);
      put(final_path);
      EXPECT_EQ(error_text(finished->commit()),
                "Export error: Failed to create output file " + final_path.string() + ": " +
                    final_path.string() +
                    " was made by another program while the new file was written");
    }
    // In both cases the intruder stays as it was and the finished temporary is removed, leaving
    // one entry.
    EXPECT_EQ(fixture::folder_entries(dir.path()), std::vector<std::string>{"late.wav"});
    if (fs::is_regular_file(final_path)) {
      EXPECT_EQ(fixture::read_file(final_path), fixture::Bytes{7});
    }
    // Clears the name so the next case starts with it free.
    fs::remove_all(final_path);
  }
}

TEST(Failures, ThePlainFormRefusesDataItsSizeFieldsCannotHold) {
  // With the plain-form limit lowered to 100 bytes, 25 planned frames keep the writer out of RF64.
  // The 25 mono floats fill exactly 100 bytes and are accepted; one more sample would make 104
  // bytes and is refused.
  fixture::TempDir dir("quarnel-writer");
  WriterOptions tiny;
  tiny.max_plain_data_bytes = 100;
  std::vector<std::uint8_t> block(2 * 40, 0);
  auto w = ChannelWriter::create(dir / "x.wav", source_header(1, 16), {0}, OutputFormat::Float32,
                                 25, tiny);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->is_rf64());
  ASSERT_TRUE(w->write_from_interleaved(block, 25));
  EXPECT_EQ(error_text(w->write_from_interleaved(block, 1)),
            "Export error: Write error: the samples would exceed the size limit of a WAV file");
}

// ---- RF64 ---------------------------------------------------------------------------------

// The real limit, with the default options: the largest frame count whose data the 32-bit
// size fields hold keeps the plain form, one frame more takes RF64. No sample is written; the
// finalized files show the chosen header.
TEST(Rf64, ThePlainFormEndsExactlyWhereTheSizeFieldsDo) {
  // The RIFF size field (data + header - 8) of the largest plain file is 2^32 - 1.
  static_assert(quarnel::wav::kMaxPlainDataBytes + quarnel::wav::kHeaderBytes - 8 == 0xFFFFFFFFu);
  fixture::TempDir dir("quarnel-writer");
  struct Case {
    std::size_t frame_bytes;
    std::vector<std::size_t> channels;
    OutputFormat format;
  };
  const Case cases[] = {{3, {0}, OutputFormat::Int24},
                        {4, {0}, OutputFormat::Int32},
                        {6, {0, 1}, OutputFormat::Int24},
                        {8, {0, 1}, OutputFormat::Float32}};
  for (const Case& c : cases) {
    // largest is the greatest number of whole frames whose bytes fit the limit; the two asserts
    // confirm that one frame more exceeds it.
    const std::uint64_t largest = quarnel::wav::kMaxPlainDataBytes / c.frame_bytes;
    ASSERT_LE(largest * c.frame_bytes, quarnel::wav::kMaxPlainDataBytes);
    ASSERT_GT((largest + 1) * c.frame_bytes, quarnel::wav::kMaxPlainDataBytes);
    for (const std::uint64_t planned : {largest, largest + 1}) {
      SCOPED_TRACE(std::to_string(c.frame_bytes) + "-byte frames, " + std::to_string(planned) +
                   " frames");
      // Only the planned count decides the form. finalize without samples writes just the header,
      // kHeaderBytes in the plain form or kRf64HeaderBytes in RF64.
      const bool rf64 = planned > largest;
      const fs::path path = dir / (std::to_string(c.frame_bytes) + "-" + std::to_string(planned));
      // The source is 2-channel 24-bit in every case. The output frame size of 3, 4, 6 or 8 bytes
      // comes from the channel list and the format.
      auto w = ChannelWriter::create(path, source_header(2, 24), c.channels, c.format, planned);
      ASSERT_TRUE(w) << w.error().display();
      EXPECT_EQ(w->is_rf64(), rf64);
      auto done = std::move(*w).finalize();
      ASSERT_TRUE(done && done->commit());
      const auto b = fixture::read_file(path);
      EXPECT_EQ(b.size(), rf64 ? quarnel::wav::kRf64HeaderBytes : quarnel::wav::kHeaderBytes);
      EXPECT_EQ(std::string(b.begin(), b.begin() + 4), rf64 ? "RF64" : "RIFF");
    }
  }
}

TEST(Rf64, LargePlannedDataTakesTheRf64FormThatOtherReadersAccept) {
  // 1001 mono Int24 frames make 3003 bytes, over the 1000-byte limit, so the file is RF64. Both
  // 32-bit size fields hold 0xFFFFFFFF, and the ds64 chunk carries the 64-bit RIFF size, data size
  // and frame count. No pad byte follows the odd-sized data.
  fixture::TempDir dir("quarnel-writer");
  WriterOptions tiny;
  tiny.max_plain_data_bytes = 1000;
  const std::size_t frames = 1001;  // 3003 data bytes: odd, and beyond the lowered limit
  std::vector<std::int32_t> samples;
  std::vector<std::uint8_t> block;
  for (std::size_t k = 0; k < frames * 2; ++k) {
    // The wrapping products of k give varied 32-bit samples across the whole range.
    samples.push_back(static_cast<std::int32_t>(k * 2654435761u));
    append_sample(block, samples.back(), 4);
  }
  const WavHeader h = source_header(2, 32);
  ASSERT_TRUE(
      write_file(dir / "mono.wav", h, {1}, OutputFormat::Int24, block, frames, frames, tiny));
  ASSERT_TRUE(
      write_file(dir / "pair.wav", h, {0, 1}, OutputFormat::Float32, block, frames, frames, tiny));

  auto b = fixture::read_file(dir / "mono.wav");
  ASSERT_EQ(b.size(), 104u + 3003);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RF64");
  EXPECT_EQ(rb::u32_at(b, 4), 0xFFFFFFFFu);
  EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), "ds64");
  EXPECT_EQ(rb::u32_at(b, 16), 28u);
  EXPECT_EQ(rb::u64_at(b, 20), 104u + 3003 - 8);  // RIFF size
  EXPECT_EQ(rb::u64_at(b, 28), 3003u);            // data size
  EXPECT_EQ(rb::u64_at(b, 36), frames);           // sample frames
  EXPECT_EQ(std::string(b.begin() + 48, b.begin() + 52), "fmt ");
  EXPECT_EQ(std::string(b.begin() + 96, b.begin() + 100), "data");
  EXPECT_EQ(rb::u32_at(b, 100), 0xFFFFFFFFu);

  struct Expect {
    const char* file;
    std::size_t channels;
    const char* codec;
    const char* format;
  };
  // Each file is probed for codec, channel count and frame count, then decoded with ffmpeg, which
  // must match exactly, and sox, which must match within 1e-9. The mono file takes source channel
  // 1, so only the odd-index samples; the pair takes both channels in order.
  for (const Expect& e : {Expect{"mono.wav", 1, "pcm_s24le", "int24"},
                          Expect{"pair.wav", 2, "pcm_f32le", "float32"}}) {
    SCOPED_TRACE(e.file);
    auto probe = rb::probe_stream(dir / e.file);
    ASSERT_TRUE(probe) << "ffprobe could not read the file";
    EXPECT_EQ(rb::text_field(*probe, "codec_name"), e.codec);
    EXPECT_EQ(rb::text_field(*probe, "channels"), std::to_string(e.channels));
    EXPECT_EQ(rb::text_field(*probe, "duration_ts"), std::to_string(frames));
    std::vector<double> want;
    for (std::size_t k = 0; k < frames; ++k) {
      if (e.channels == 2) want.push_back(rb::expected_value(samples[2 * k], 4, e.format));
      want.push_back(rb::expected_value(samples[2 * k + 1], 4, e.format));
    }
    auto ff = rb::decode_ffmpeg(dir / e.file);
    ASSERT_TRUE(ff);
    EXPECT_EQ(*ff, want);
    auto sx = rb::decode_sox(dir / e.file);
    ASSERT_TRUE(sx) << "sox could not read the file";
    ASSERT_EQ(sx->size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) ASSERT_NEAR((*sx)[k], want[k], 1e-9) << k;
  }
}

}  // namespace
