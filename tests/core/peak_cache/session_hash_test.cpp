// The session fingerprint: SipHash-1-3 over the session's paths, format, frame counts and
// file sizes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/peak_cache/cache_file.h"
#include "core/peak_cache/siphash.h"
#include "support/test_helpers.h"

namespace quarnel::peak_cache {
namespace {

// 16 lowercase hex digits, zero-padded, the same form the cache folder name uses.
std::string hex64(std::uint64_t v) { return fmt::format("{:016x}", v); }

// Turns each pair of hex digits into one byte. An odd final digit is dropped.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::uint64_t sip(std::string_view bytes) {
  SipHasher13 h;
  h.write(bytes);
  return h.finish();
}

// Fixed digests for four inputs: the empty input, a short string, the 64 bytes 0..63, and a
// 59-byte stream laid out like a session's hash input.
TEST(SipHash13, KnownAnswers) {
  EXPECT_EQ(hex64(sip("")), "d1fba762150c532c");
  EXPECT_EQ(hex64(sip("abc")), "c03bc3a0042630f2");
  std::string ramp;
  for (int i = 0; i < 64; ++i) ramp += static_cast<char>(i);
  EXPECT_EQ(hex64(sip(ramp)), "75e05fd5bbc870c6");
  const std::string stream = from_hex(
      "2f7265632f41ff80bb000020001800e80300000000000000000000000000002f7265632f412f303030303030"
      "30312e574156ff3930000000000000");
  ASSERT_EQ(stream.size(), 59u);
  EXPECT_EQ(hex64(sip(stream)), "d74081640757b6be");
}

TEST(SipHash13, DependsOnlyOnTheConcatenatedBytes) {
  std::string ramp;
  for (int i = 0; i < 64; ++i) ramp += static_cast<char>(i);
  // The splits fall before, on and after 8-byte block boundaries. Buffering part of a block across
  // write calls must not change the digest, and feeding single bytes must give the same result.
  for (std::size_t split : {0u, 1u, 3u, 7u, 8u, 9u, 61u, 64u}) {
    SipHasher13 h;
    h.write(std::string_view(ramp).substr(0, split));
    h.write(std::string_view(ramp).substr(split));
    EXPECT_EQ(hex64(h.finish()), "75e05fd5bbc870c6") << "split at " << split;
  }
  SipHasher13 bytewise;
  for (char c : ramp) bytewise.write_u8(static_cast<std::uint8_t>(c));
  EXPECT_EQ(hex64(bytewise.finish()), "75e05fd5bbc870c6");
}

TEST(SipHash13, IntegersAreWrittenLittleEndian) {
  // The input is 4 + 2 + 8 = 14 bytes, each integer least significant byte first.
  SipHasher13 a;
  a.write_u32(48000);
  a.write_u16(32);
  a.write_u64(1000);
  EXPECT_EQ(a.finish(), sip(from_hex("80bb00002000e803000000000000")));
}

class SessionHash : public fixture::TempDirTest {};

TEST_F(SessionHash, InputFollowsTheDocumentedByteStream) {
  // The known 59-byte stream with the folder and file moved into a temporary folder.
  const auto folder = dir("rec") / "A";
  std::filesystem::create_directories(folder);
  const auto file = folder / "00000001.WAV";
  fixture::write_file(file, std::vector<std::uint8_t>(12345, 0));

  session::Session s;
  s.sd1_path = folder;
  s.sd1_files = {file};
  s.header.sample_rate = 48000;
  s.header.channels = 32;
  s.header.bits_per_sample = 24;
  s.sd1_total_frames = 1000;
  const std::string f = folder.string();
  const std::string expected = f + "\xFF" +
                               from_hex("80bb000020001800e8030000000000000000000000000000") +
                               file.string() + "\xFF" + from_hex("3930000000000000");
  EXPECT_EQ(session_hash_input(s), expected);
  EXPECT_EQ(compute_session_hash(s), sip(expected));

  // With a second card: its folder after the first, its frames in place of the zeros, its
  // files after the first card's; a file whose metadata cannot be read adds no size.
  s.sd2_path = folder.parent_path() / "B";
  // The second card's file is never written. It adds its path and 0xFF but no size bytes.
  s.sd2_files = {*s.sd2_path / "00000001.WAV"};
  s.sd2_total_frames = 7;
  const std::string with_second = f + "\xFF" + s.sd2_path->string() + "\xFF" +
                                  from_hex("80bb000020001800e8030000000000000700000000000000") +
                                  file.string() + "\xFF" + from_hex("3930000000000000") +
                                  s.sd2_files[0].string() + "\xFF";
  EXPECT_EQ(session_hash_input(s), with_second);
}

TEST_F(SessionHash, InvalidUtf8InPathsIsReplacedBeforeHashing) {
  session::Session s;
  s.sd1_path = "/rec/\xFF\x41";
  // 0xFF followed by 'A' is not valid UTF-8, so the bad byte becomes U+FFFD's three bytes. The
  // first 10 bytes are "/rec/", the replacement, "A", then the 0xFF separator.
  EXPECT_EQ(session_hash_input(s).substr(0, 10),
            "/rec/\xEF\xBF\xBD"
            "A\xFF");
}

TEST_F(SessionHash, SameRecordingSameHashAndAnyFileChangeGivesANewOne) {
  auto built = fixture::SessionBuilder(dir())
                   .format(fixture::WavFormat::pcm(2, 48000, 16))
                   .sd1_files({100, 50})
                   .sd2_files({80})
                   .write();
  auto load = [&] {
    // Both cards are loaded through canonical paths, so repeated loads hash identical path
    // strings.
    auto s = session::Session::load(std::filesystem::canonical(built.sd1),
                                    std::filesystem::canonical(*built.sd2));
    if (!s) throw std::runtime_error(s.error().display());
    return std::move(*s);
  };
  const std::uint64_t first = compute_session_hash(load());
  EXPECT_EQ(compute_session_hash(load()), first);

  // One byte more in the last file of the second card: no extra frame, but a new size.
  const std::uint8_t extra[1] = {0};
  // A frame here is 2 channels × 2 bytes = 4 bytes, so one extra byte adds no frame. Only the file
  // size changes, and the hash must change with it.
  fixture::append_bytes(built.sd2_files.back(), extra);
  EXPECT_NE(compute_session_hash(load()), first);
}

}  // namespace
}  // namespace quarnel::peak_cache
