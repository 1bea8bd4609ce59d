/*
 * Tests WavHeader::from_file, which walks a RIFF/WAVE file's chunks, takes its format fields from
 * the last "fmt " chunk met before the first "data" chunk, and reports where the audio starts and
 * how many bytes follow it. Each test builds file bytes with WavBuilder or by hand and writes them
 * into the fixture's temporary folder through HeaderTest::parse. It then checks either the parsed
 * fields or the exact error kind and message. A table of bad files drives a parameterised test so
 * every refusal keeps its wording.
 */
#include "core/wav/header.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/session_gen.h"
#include "support/test_helpers.h"

namespace quarnel::wav {

// It sits in the wav namespace so googletest finds it by argument-dependent lookup, and a failed
// comparison then shows the header's fields.
void PrintTo(const WavHeader& h, std::ostream* os) {
  *os << "{tag " << h.audio_format << ", ch " << h.channels << ", rate " << h.sample_rate
      << ", bits " << h.bits_per_sample << ", align " << h.block_align << ", offset "
      << h.data_offset << ", size " << h.data_size << "}";
}

namespace {

using fixture::Bytes;
using fixture::IsAppError;
using fixture::WavBuilder;
using fixture::WavFormat;
using Kind = AppError::Kind;

class HeaderTest : public fixture::TempDirTest {
 protected:
  // Every call writes to the same "t.wav", so a second parse replaces the first file. Parsing
  // always goes through from_file on a real path.
  Result<WavHeader> parse(const Bytes& bytes) {
    const auto path = dir("t.wav");
    fixture::write_file(path, bytes);
    return WavHeader::from_file(path);
  }
  Result<WavHeader> parse(const WavBuilder& wav) { return parse(wav.bytes()); }
};

TEST_F(HeaderTest, PlainPcmGivesFormatAndAudioPosition) {
  // block_align is 32 channels × 3 bytes = 96, so 10 frames give 960 bytes. The offset is 12 (RIFF
  // header) + 24 (fmt) + 8 (data header) = 44.
  const Bytes file = WavBuilder(WavFormat::pcm(32, 48000, 24)).frames(10).bytes();
  const WavHeader h = QUARNEL_ASSERT_OK(parse(file));
  EXPECT_EQ(h.audio_format, 1);
  EXPECT_EQ(h.channels, 32);
  EXPECT_EQ(h.sample_rate, 48000u);
  EXPECT_EQ(h.bits_per_sample, 24);
  EXPECT_EQ(h.block_align, 96);
  EXPECT_EQ(h.data_offset, 44u);
  EXPECT_EQ(h.data_size, 960u);
  // The audio size is whatever remains of the file after the offset.
  EXPECT_EQ(h.data_size, file.size() - h.data_offset);
}

// The audio runs to the end of the file whatever the data chunk's size field says.
class DataSizeFieldTest : public HeaderTest, public ::testing::WithParamInterface<std::uint32_t> {};

// 100 frames × 2 channels × 2 bytes = 400, whatever the field says: 0, one short, one over or
// 0xFFFFFFFF.
TEST_P(DataSizeFieldTest, AudioSizeComesFromFileLength) {
  const WavHeader h = QUARNEL_ASSERT_OK(
      parse(WavBuilder(WavFormat::pcm(2, 44100, 16)).frames(100).data_size_field(GetParam())));
  EXPECT_EQ(h.data_offset, 44u);
  EXPECT_EQ(h.data_size, 400u);
}

INSTANTIATE_TEST_SUITE_P(Lies, DataSizeFieldTest,
                         ::testing::Values(0u, 1u, 399u, 401u, 0xFFFFFFFFu));

TEST_F(HeaderTest, ChunkBehindAudioCountsAsAudio) {
  const WavHeader h = QUARNEL_ASSERT_OK(parse(
      WavBuilder(WavFormat::pcm(2, 48000, 16)).frames(10).chunk_after_data("LIST", Bytes(20))));
  // 10 frames × 4 bytes = 40 of audio, plus the LIST chunk's 8-byte header and 20-byte body, gives
  // 68 because the audio size runs to the end of the file.
  EXPECT_EQ(h.data_size, 40u + 8u + 20u);
}

TEST_F(HeaderTest, ChunksAheadOfFormatAndAudioAreSkippedWithPadByte) {
  // An odd chunk of 7 bytes occupies 8; a large one is skipped past the 8 KiB buffer.
  const WavHeader h = QUARNEL_ASSERT_OK(parse(WavBuilder(WavFormat::pcm(2, 48000, 16))
                                                  .frames(3)
                                                  .chunk_before_fmt("odd ", Bytes(7, 0xAA))
                                                  .chunk_before_data("JUNK", Bytes(100000, 0x11))
                                                  .chunk_before_data("bext", Bytes(5, 0x22))));
  EXPECT_EQ(h.channels, 2);
  // 12 header, then 16 for the 7-byte chunk padded to 8, then 24 for fmt, 100008 for JUNK, 14 for
  // the 5-byte bext padded to 6, and 8 for the data header: 100082 in all.
  EXPECT_EQ(h.data_offset, 12u + (8 + 8) + (8 + 16) + (8 + 100000) + (8 + 6) + 8);
  EXPECT_EQ(h.data_size, 12u);
}

TEST_F(HeaderTest, IdentifiersResemblingDataAreSkipped) {
  const WavHeader h = QUARNEL_ASSERT_OK(parse(WavBuilder(WavFormat::pcm(1, 8000, 16))
                                                  .frames(2)
                                                  .chunk_before_data("DATA", Bytes(4))
                                                  .chunk_before_data("dat ", Bytes(2))));
  // Neither "DATA" nor "dat " equals "data", so both are skipped: 12 + 24 fmt + 12 + 10 + 8 = 66.
  EXPECT_EQ(h.data_offset, 12u + 24 + 12 + 10 + 8);
}

TEST_F(HeaderTest, LaterFormatChunkOverridesEarlier) {
  const Bytes second = fixture::fmt_payload(WavFormat::pcm(4, 96000, 32));
  const WavHeader h = QUARNEL_ASSERT_OK(
      parse(WavBuilder(WavFormat::pcm(2, 48000, 16)).frames(1).chunk_before_data("fmt ", second)));
  EXPECT_EQ(h.channels, 4);
  EXPECT_EQ(h.sample_rate, 96000u);
  EXPECT_EQ(h.bits_per_sample, 32);
  // 4 channels × 4 bytes = 16; the second fmt chunk, met later but still before data, replaces the
  // first.
  EXPECT_EQ(h.block_align, 16);
}

TEST_F(HeaderTest, FormatChunkLargerThanSixteenIsSkippedWithoutPad) {
  // A PCM "fmt " of odd size 17: one byte is skipped and, unlike other chunks, no pad byte,
  // so the data header follows right behind.
  Bytes payload = fixture::fmt_payload(WavFormat::pcm(2, 48000, 16));
  // The 17th byte makes the chunk size odd, and pad=false writes no pad byte, matching a parser
  // that skips no pad after fmt.
  payload.push_back(0x00);
  Bytes file;
  fixture::put_id(file, "RIFF");
  fixture::put_u32(file, 0);
  fixture::put_id(file, "WAVE");
  const Bytes fmt = fixture::chunk("fmt ", payload, std::nullopt, /*pad=*/false);
  file.insert(file.end(), fmt.begin(), fmt.end());
  const Bytes data = fixture::chunk("data", Bytes(8, 1));
  file.insert(file.end(), data.begin(), data.end());

  const WavHeader h = QUARNEL_ASSERT_OK(parse(file));
  // 12 + 8 + 17 + 8 = 45, an odd offset, because no pad byte follows the fmt chunk.
  EXPECT_EQ(h.data_offset, 12u + 8 + 17 + 8);
  EXPECT_EQ(h.data_size, 8u);
}

TEST_F(HeaderTest, PlainSixteenByteFormatWithExtensibleTagIsAccepted) {
  WavFormat f = WavFormat::pcm(2, 48000, 24);
  f.format_tag = 0xFFFE;
  Bytes plain = fixture::fmt_payload(WavFormat::pcm(2, 48000, 24));
  // The tag is little-endian, so these two bytes make 0xFFFE. With only 16 bytes there is no
  // extension and no sub-format to check.
  plain[0] = 0xFE;
  plain[1] = 0xFF;
  const WavHeader h = QUARNEL_ASSERT_OK(parse(WavBuilder(f).frames(2).fmt_chunk(plain)));
  EXPECT_EQ(h.audio_format, 0xFFFE);
  EXPECT_EQ(h.data_offset, 44u);
}

class ExtensibleSubFormatTest : public HeaderTest,
                                public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(ExtensibleSubFormatTest, IntegerAndFloatPassAndEndAtChunkEnd) {
  const WavHeader h = QUARNEL_ASSERT_OK(
      parse(WavBuilder(WavFormat::extensible(8, 48000, 32, GetParam())).frames(4)));
  EXPECT_EQ(h.audio_format, 0xFFFE);
  EXPECT_EQ(h.sub_format, GetParam());
  EXPECT_EQ(h.channels, 8);
  // An extensible fmt chunk is 40 bytes, giving 12 + 8 + 40 + 8 = 68. The data is 4 frames × 8
  // channels × 4 bytes = 128.
  EXPECT_EQ(h.data_offset, 12u + 8 + 40 + 8);
  EXPECT_EQ(h.data_size, 4u * 32);
}

// The two sub-format values accepted, integer and float per the test's name.
INSTANTIATE_TEST_SUITE_P(Known, ExtensibleSubFormatTest, ::testing::Values(1, 3));

TEST_F(HeaderTest, ExtensibleWithOtherSubFormatIsRefused) {
  EXPECT_THAT(
      parse(WavBuilder(WavFormat::extensible(2, 48000, 24, 2)).frames(1)),
      IsAppError(Kind::WavFormat, "WAV format error: Unsupported sub-format in EXTENSIBLE WAV: 2"));
  // The sub-format appears in the message in decimal, so 0xFFFF is shown as 65535.
  EXPECT_THAT(parse(WavBuilder(WavFormat::extensible(2, 48000, 24, 0xFFFF)).frames(1)),
              IsAppError(Kind::WavFormat,
                         "WAV format error: Unsupported sub-format in EXTENSIBLE WAV: 65535"));
}

TEST_F(HeaderTest, ShortExtensionIsAcceptedWithoutSubFormatCheck) {
  // Extension size 0 in a 24-byte chunk: 18 bytes read, the other 6 skipped.
  Bytes payload = fixture::fmt_payload(WavFormat::pcm(2, 48000, 24));
  payload[0] = 0xFE;
  payload[1] = 0xFF;
  // An extension size of 0 is appended after the 16 base bytes; the six bytes after it are skipped
  // unread, so sub_format stays 0.
  fixture::put_u16(payload, 0);
  payload.insert(payload.end(), {2, 0, 0, 0, 0, 0});  // would be sub-format 2 if looked at
  WavFormat f = WavFormat::extensible(2, 48000, 24, 2);
  const WavHeader h = QUARNEL_ASSERT_OK(parse(WavBuilder(f).frames(2).fmt_chunk(payload)));
  EXPECT_EQ(h.audio_format, 0xFFFE);
  EXPECT_EQ(h.sub_format, 0);
  EXPECT_EQ(h.data_offset, 12u + 8 + 24 + 8);
}

TEST_F(HeaderTest, ExtensibleChunkOfSizeSeventeenContinuesBehindBytesRead) {
  // The size says 17, the parser reads the 2-byte extension size (18 bytes in all) and skips
  // nothing, so the next header is read right behind those 18 bytes.
  Bytes payload = fixture::fmt_payload(WavFormat::pcm(2, 48000, 24));
  payload[0] = 0xFE;
  payload[1] = 0xFF;
  fixture::put_u16(payload, 0);
  const WavHeader h = QUARNEL_ASSERT_OK(
      parse(WavBuilder(WavFormat::extensible(2, 48000, 24)).frames(2).fmt_chunk(payload, 17u)));
  // 12 + 8 + 18 + 8 = 46: the walk resumes after the 18 bytes read, not after the 17 the size
  // field gives.
  EXPECT_EQ(h.data_offset, 12u + 8 + 18 + 8);
}

// The bytes are built by a function, so each case makes its file only when its test runs. display
// is the whole expected message.
struct BadFile {
  const char* name;
  std::function<Bytes()> bytes;
  Kind kind;
  const char* display;
};

// Only the name is printed, so parameter output shows the case name and not the function object.
void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

// A 12-byte RIFF/WAVE header whose size field is 4 and which holds no chunks.
Bytes riff_only() {
  Bytes b;
  fixture::put_id(b, "RIFF");
  fixture::put_u32(b, 4);
  fixture::put_id(b, "WAVE");
  return b;
}

Bytes cut(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

// A cut inside a fixed-size read gives an Io error about filling the buffer. A cut chunk header,
// or a chunk whose size runs past the end, ends the walk and names the missing chunk.
// HalfAChunkHeader keeps 6 of the data header's 8 bytes, FormatFieldsCut keeps 10 of fmt's 16, and
// ExtensionCut keeps 20 of the extensible chunk's 40.
const BadFile kBadFiles[] = {
    {"ThreeBytes",
     [] {
       // Three bytes are fewer than the four-byte RIFF identifier.
       return Bytes{'R', 'I', 'F'};
     },
     Kind::Io, "IO error: failed to fill whole buffer"},
    {"EndsBeforeWave", [] { return cut(riff_only(), 10); }, Kind::Io,
     "IO error: failed to fill whole buffer"},
    {"Rf64", [] { return WavBuilder().frames(1).container("RF64").bytes(); }, Kind::WavFormat,
     "WAV format error: Not a RIFF file"},
    {"NotWave", [] { return WavBuilder().frames(1).container("RIFF", "AVI ").bytes(); },
     Kind::WavFormat, "WAV format error: Not a WAVE file"},
    {"OnlyRiffHeader", [] { return riff_only(); }, Kind::WavFormat,
     "WAV format error: No fmt chunk found"},
    {"DataAheadOfFormat", [] { return WavBuilder().frames(4).data_before_fmt().bytes(); },
     Kind::WavFormat, "WAV format error: No fmt chunk found"},
    {"NoFormat", [] { return WavBuilder().frames(4).no_fmt().bytes(); }, Kind::WavFormat,
     "WAV format error: No fmt chunk found"},
    {"NoData", [] { return WavBuilder().no_data().chunk_after_data("LIST", Bytes(4)).bytes(); },
     Kind::WavFormat, "WAV format error: No data chunk found"},
    {"ChunkRunsPastEndAfterFormat",
     [] { return WavBuilder().frames(4).chunk_before_data("JUNK", Bytes(4), 1u << 30).bytes(); },
     Kind::WavFormat, "WAV format error: No data chunk found"},
    {"ChunkRunsPastEndBeforeFormat",
     [] { return WavBuilder().frames(4).chunk_before_fmt("JUNK", Bytes(4), 0xFFFFFFFFu).bytes(); },
     Kind::WavFormat, "WAV format error: No fmt chunk found"},
    {"HalfAChunkHeader", [] { return cut(WavBuilder().frames(4).bytes(), 12 + 8 + 16 + 6); },
     Kind::WavFormat, "WAV format error: No data chunk found"},
    {"FormatFieldsCut", [] { return cut(WavBuilder().frames(4).bytes(), 12 + 8 + 10); }, Kind::Io,
     "IO error: failed to fill whole buffer"},
    {"ExtensionCut",
     [] { return cut(WavBuilder(WavFormat::extensible(2, 48000, 24)).bytes(), 12 + 8 + 20); },
     Kind::Io, "IO error: failed to fill whole buffer"},
};

class BadFileTest : public HeaderTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadFileTest, IsRefusedWithItsMessage) {
  EXPECT_THAT(parse(GetParam().bytes()), IsAppError(GetParam().kind, GetParam().display));
}

INSTANTIATE_TEST_SUITE_P(Cases, BadFileTest, ::testing::ValuesIn(kBadFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HeaderTest, FirstDataChunkEndsTheWalk) {
  // Whatever follows the audio (here a format chunk that would be refused) is never read.
  const WavHeader h = QUARNEL_ASSERT_OK(parse(
      WavBuilder(WavFormat::pcm(2, 48000, 16))
          .frames(2)
          .chunk_after_data("fmt ", fixture::fmt_payload(WavFormat::extensible(2, 1, 8, 9)))));
  // The trailing fmt chunk has a sub-format that would be refused and a rate of 1, so a rate of
  // 48000 shows the walk stopped at data.
  EXPECT_EQ(h.sample_rate, 48000u);
}

TEST_F(HeaderTest, MissingFileIsAnOsError) {
  // The message comes from the failed open, with the OS text and error number.
  EXPECT_THAT(WavHeader::from_file(dir("absent.wav")),
              IsAppError(Kind::Io, "IO error: No such file or directory (os error 2)"));
}

// A folder named like a recorder file must fail as an Io error instead of being read.
TEST_F(HeaderTest, FolderIsAnOsError) {
  std::filesystem::create_directory(dir("00000001.WAV"));
  EXPECT_THAT(WavHeader::from_file(dir("00000001.WAV")),
              IsAppError(Kind::Io, "IO error: Is a directory (os error 21)"));
}

// A FIFO with no writer: if from_file blocked opening or reading it, the test would hang. Only the
// kind is checked.
TEST_F(HeaderTest, FifoDoesNotBlock) {
  const auto path = dir("fifo.wav");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const auto r = WavHeader::from_file(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Io);
}

TEST_F(HeaderTest, ImplausibleFieldsPass) {
  WavFormat f = WavFormat::pcm(0, 0, 0);
  f.block_align = 0;
  f.format_tag = 0x1234;
  // Zero channels, rate, bits and block_align and an unknown tag are returned as given. Five stray
  // bytes, no whole frame, still count as 5 bytes of audio.
  const WavHeader h = QUARNEL_ASSERT_OK(parse(WavBuilder(f).frames(0).partial_frame_bytes(5)));
  EXPECT_EQ(h.audio_format, 0x1234);
  EXPECT_EQ(h.channels, 0);
  EXPECT_EQ(h.block_align, 0);
  EXPECT_EQ(h.data_size, 5u);
}

}  // namespace
}  // namespace quarnel::wav
