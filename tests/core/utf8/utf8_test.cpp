/*
 * Checks the UTF-8 helpers: encoding with append, decoding with next_code_point and
 * sequence_length, checking a whole text with is_valid and a byte stream with Validator, repair
 * with sanitize, trimming of white space and detection of blank text. Decoding is round-tripped
 * over every scalar value. Each invalid input must be refused by both checks and repaired byte by
 * byte. An exhaustive sweep over short byte strings keeps is_valid, Validator and sanitize in
 * agreement.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

namespace quarnel::utf8 {
namespace {

// Bytes are fed one at a time, stopping at the first one push refuses. complete() is still needed
// because a text that ends inside a sequence need not be refused by any single push.
bool validator_accepts(std::string_view text) {
  Validator v;
  for (char c : text) {
    if (!v.push(static_cast<unsigned char>(c))) return false;
  }
  return v.complete();
}

// Each pair sits at a change of encoded length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and
// 0x10000, and 0x10FFFF as the highest code point. Zero is built with std::string(1, '\0') because
// a "\0" literal would give an empty string.
TEST(Utf8, EncodesAtEachLengthBoundary) {
  const std::pair<char32_t, std::string> cases[] = {{0x00, std::string(1, '\0')},
                                                    {0x7F, "\x7F"},
                                                    {0x80, "\xC2\x80"},
                                                    {0x7FF, "\xDF\xBF"},
                                                    {0x800, "\xE0\xA0\x80"},
                                                    {0x20AC, "\xE2\x82\xAC"},
                                                    {0xFFFF, "\xEF\xBF\xBF"},
                                                    {0x10000, "\xF0\x90\x80\x80"},
                                                    {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const auto& [cp, bytes] : cases) {
    std::string out;
    append(out, cp);
    EXPECT_EQ(out, bytes) << std::hex << static_cast<std::uint32_t>(cp);
  }
}

// The loop covers 0x110000 values less 2048 surrogates, 1,112,064 in all. ASSERT is used so the
// first mismatch stops the loop instead of reporting a million failures.
TEST(Utf8, EveryScalarValueDecodesToItself) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not scalar values and so have no encoding to round-trip. The Surrogate case
    // below checks that their byte form is refused.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string text;
    append(text, cp);
    std::size_t i = 0;
    const auto decoded = next_code_point(text, i);
    ASSERT_TRUE(decoded.has_value()) << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(*decoded, cp);
    // The index must end just past the whole sequence, and sequence_length read from offset 0 must
    // give the same length.
    ASSERT_EQ(i, text.size());
    ASSERT_EQ(sequence_length(text, 0), text.size());
  }
}

// valid_up_to is the count of leading bytes that make whole valid characters. sanitized puts one
// U+FFFD in place of each bad byte, so the three surrogate bytes after "x" give "x" and three
// replacements, not one.
struct InvalidCase {
  const char* name;
  std::string text;
  std::size_t valid_up_to;  ///< what the byte-at-a-time check reports
  std::string sanitized;
};

class Invalid : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(Invalid, IsRefusedEverywhereAndRepairedBytewise) {
  const InvalidCase& c = GetParam();
  EXPECT_FALSE(is_valid(c.text));
  EXPECT_FALSE(validator_accepts(c.text));
  Validator v;
  // push's result is ignored so every byte is fed even after a refusal. valid_up_to must still
  // name where the valid prefix ended, for example 1 for "a\x80".
  for (char ch : c.text) v.push(static_cast<unsigned char>(ch));
  EXPECT_EQ(v.valid_up_to(), c.valid_up_to);
  EXPECT_EQ(sanitize(c.text), c.sanitized);
}

// The macro lets the replacement character's UTF-8 bytes join the neighbouring literals by string
// concatenation. It is undefined straight after the suite.
#define FFFD "\xEF\xBF\xBD"
INSTANTIATE_TEST_SUITE_P(
    Utf8, Invalid,
    ::testing::Values(InvalidCase{"LoneContinuation", "a\x80", 1, "a" FFFD},
                      InvalidCase{"OverlongTwoByte", "\xC0\xAF", 0, FFFD FFFD},
                      InvalidCase{"OverlongThreeByte", "\xE0\x80\xAF", 0, FFFD FFFD FFFD},
                      InvalidCase{"OverlongFourByte", "\xF0\x80\x80\xAF", 0, FFFD FFFD FFFD FFFD},
                      InvalidCase{"Surrogate", "x\xED\xA0\x80", 1, "x" FFFD FFFD FFFD},
                      InvalidCase{"AboveLastCodePoint", "\xF4\x90\x80\x80", 0, FFFD FFFD FFFD FFFD},
                      InvalidCase{"NotALeadByte", "\xF8\x88\x80\x80\x80", 0,
                                  FFFD FFFD FFFD FFFD FFFD},
                      InvalidCase{"CutShortAtEnd", "ab\xE2\x82", 2, "ab" FFFD FFFD},
                      InvalidCase{"CutShortBeforeAscii", "\xE2\x82z", 0, FFFD FFFD "z"}),
    [](const auto& info) { return std::string(info.param.name); });
#undef FFFD

// The whole-text check and the byte-at-a-time check must agree on every short text built from
// the bytes where the rules change.
TEST(Utf8, WholeAndStreamingChecksAgree) {
  // 24 bytes taken four at a time give 24^4 = 331,776 texts, and each is checked at prefix lengths
  // 1 to 4.
  constexpr std::array<unsigned char, 24> kBytes = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                                    0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED,
                                                    0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  // One four-byte buffer is reused for every combination, and a string_view over its first len
  // bytes serves as each prefix without copying.
  std::string text(4, '\0');
  for (unsigned char a : kBytes)
    for (unsigned char b : kBytes)
      for (unsigned char c : kBytes)
        for (unsigned char d : kBytes) {
          text[0] = static_cast<char>(a);
          text[1] = static_cast<char>(b);
          text[2] = static_cast<char>(c);
          text[3] = static_cast<char>(d);
          for (std::size_t len = 1; len <= 4; ++len) {
            const std::string_view t(text.data(), len);
            ASSERT_EQ(is_valid(t), validator_accepts(t)) << testing::PrintToString(std::string(t));
            // sanitize must leave a valid text untouched and must change every invalid one, so
            // equality with the input mirrors is_valid.
            ASSERT_EQ(is_valid(t), sanitize(t) == t);
          }
        }
}

// Only white space is trimmed, and only at the two ends. Tab, newline, U+3000 and U+2028 go, while
// the inner no-break space stays. Zero-width space U+200B is no white space, so it is kept even at
// the ends.
TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\xE3\x80\x80Kick\xC2\xA0In\xE2\x80\xA8\n"), "Kick\xC2\xA0In");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8BZero width\xE2\x80\x8B"),
            "\xE2\x80\x8BZero width\xE2\x80\x8B");
  // U+0085 and U+1680 are both white space, so the text trims to empty.
  EXPECT_EQ(trim_white_space("\xC2\x85\xE1\x9A\x80"), "");
  EXPECT_EQ(trim_white_space("\xC3\xA9"), "\xC3\xA9");
}

// What shows nothing where a name is shown: white space, format characters, Hangul fillers,
// variation selectors and the blank Braille pattern; the letters and marks beside them show.
TEST(Utf8, BlankTextsHoldOnlyCharactersThatShowNothing) {
  // The empty text counts as blank. An invalid byte is not blank because it is shown as U+FFFD.
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {" \t\u3000\u00a0", true},
      {"\u200b", true},                      // zero-width space
      {"\u2060\ufeff\u200e\u202e", true},    // word joiner, byte-order mark, direction marks
      {"\u00ad\u034f\u061c\u180e", true},    // soft hyphen, grapheme joiner, Arabic mark, ...
      {"\u3164 \u115f\u1160\uffa0", true},   // Hangul fillers
      {"\u2800", true},                      // blank Braille pattern
      {"\ufe0f\U000e0100\U000e0001", true},  // variation selectors, language tag
      {"\u200bA\u2060", false},
      {"\u3164\u3131", false},  // a filler and a letter
      {"\u2801", false},        // a Braille pattern with a dot
      {"\u0301", false},        // a combining accent shows on its own
      {"\u00b7", false},
      {"\xff", false},  // shown as U+FFFD
  };
  for (const auto& [text, blank] : cases) {
    EXPECT_EQ(is_blank_text(text), blank) << testing::PrintToString(std::string(text));
  }
  // The table's edges.
  for (const auto& [c, blank] : {std::pair{U'\x08', false},
                                 {U'\t', true},
                                 {U'\r', true},
                                 {U'\x0e', false},
                                 {U'\u200a', true},
                                 {U'\u2010', false},
                                 {U'\U000e0fff', true},
                                 {U'\U000e1000', false},
                                 {U'\U0010ffff', false}}) {
    // Each listed code point sits on one side of an edge of the blank table, so a range that is
    // off by one in either direction fails here.
    EXPECT_EQ(is_blank(c), blank) << std::hex << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace quarnel::utf8
