// UTF-8 checking and Unicode white-space trimming for text read from user files (CSV name
// lists, preset files, the snapshot store). Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarnel::preset {

/// Checks UTF-8 one byte at a time, for text that arrives in pieces. Accepts exactly what a
/// strict decoder accepts: no overlong forms, no surrogates, nothing above U+10FFFF.
class Utf8Validator {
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

/// True when `text` is valid UTF-8.
bool is_utf8(std::string_view text);

/// `text` (valid UTF-8) without Unicode white space (White_Space property: tab to carriage
/// return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F,
/// U+3000) at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace quarnel::preset
