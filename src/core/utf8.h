// UTF-8: the one check every reader and writer uses (JSON text, path names, CSV fields,
// preset and snapshot files), lossy repair for texts shown to users, Unicode white-space
// trimming and the test for a text that shows nothing. Pure functions; safe from any thread.
//
// Valid means what a strict decoder accepts: no overlong forms, no surrogates, nothing above
// U+10FFFF, no sequence cut short.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel::utf8 {

/// Length (1 to 4) of the valid sequence starting at `text[i]` (`i` < size), or 0 when none
/// starts there.
std::size_t sequence_length(std::string_view text, std::size_t i);

/// Decodes the character starting at `text[i]` (`i` < size) and moves `i` past it. An invalid
/// sequence gives nullopt and moves `i` on by one byte.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i);

/// True when `text` is valid UTF-8.
bool is_valid(std::string_view text);

/// Appends the valid sequence starting at `text[i]` (`i` < size) to `out`, or U+FFFD when
/// none starts there; returns how many bytes of `text` that took (the sequence's length, or 1).
std::size_t append_repaired(std::string& out, std::string_view text, std::size_t i);

/// `text` with every byte that does not start a valid sequence replaced by U+FFFD.
std::string sanitize(std::string_view text);

/// `text` as it may stand in a message: sanitize()d, and every control character (C0, DEL,
/// C1) and every character that changes the direction of what follows (U+061C, U+200E,
/// U+200F, U+202A to U+202E, U+2066 to U+2069) replaced by U+FFFD, so that a text another
/// program wrote (a host name in a file on a share) can neither move the terminal's cursor nor
/// make the rest of the message read in another order.
std::string printable(std::string_view text);

/// Appends the encoding of `cp` (a Unicode scalar value) to `out`.
void append(std::string& out, char32_t cp);

/// Checks UTF-8 one byte at a time, for text that arrives in pieces.
class Validator {
 public:
  /// Feeds the next byte. Returns false once the text is invalid (and from then on).
  bool push(unsigned char byte);
  /// True when the bytes so far are valid and end on a character boundary.
  bool complete() const { return !failed_ && need_ == 0; }
  /// Bytes up to the start of the first invalid or unfinished sequence (all bytes when valid).
  std::size_t valid_up_to() const { return failed_ || need_ != 0 ? seq_start_ : count_; }
  std::size_t size() const { return count_; }

 private:
  std::size_t count_ = 0;      ///< bytes fed (up to the failure)
  std::size_t seq_start_ = 0;  ///< where the sequence in progress (or the bad one) starts
  int need_ = 0;               ///< continuation bytes still expected
  unsigned char lo_ = 0x80;    ///< allowed range of the next continuation byte
  unsigned char hi_ = 0xBF;
  bool failed_ = false;
};

/// Unicode White_Space: tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to
/// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

/// `text` (valid UTF-8) without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

/// True for a character that shows nothing where a name is shown: Unicode white space, the
/// format characters (zero-width spaces and joiners, direction marks, the byte-order mark),
/// the other characters renderers leave out (Hangul fillers, variation selectors) and the
/// blank Braille pattern U+2800. The page's pattern for such names gives the table
/// (tools/gen_blank_table.mjs).
bool is_blank(char32_t c);

/// True when `text` holds nothing but such characters (or nothing). Invalid UTF-8 is not
/// blank: it shows as U+FFFD.
bool is_blank_text(std::string_view text);

}  // namespace quarnel::utf8
