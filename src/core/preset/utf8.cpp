/*
 * Validates UTF-8 one byte at a time by narrowing the range allowed for the byte after a lead, and
 * trims Unicode white space from both ends of a string. Trimming decodes each sequence from its
 * lead byte without checking its continuation bytes again.
 */
#include "core/preset/utf8.h"

namespace quarnel::preset {

bool Utf8Validator::push(unsigned char b) {
  if (failed_) return false;
  if (need_ > 0) {
    // The lead sets lo_ and hi_ for its first continuation only; they return to 80..BF after it,
    // so E0 A0 80 passes, while E0 80 80 fails at the first 80 as an overlong form.
    if (b < lo_ || b > hi_) {
      failed_ = true;
      return false;
    }
    lo_ = 0x80;
    hi_ = 0xBF;
    --need_;
    ++count_;
    return true;
  }
  // seq_start_ records where the current sequence starts, in bytes accepted so far.
  seq_start_ = count_;
  if (b < 0x80) {
    ++count_;
    return true;
  }
  if (b >= 0xC2 && b <= 0xDF) {
    need_ = 1;
  } else if (b == 0xE0) {
    need_ = 2;
    lo_ = 0xA0;  // no overlong three-byte forms
  } else if (b == 0xED) {
    need_ = 2;
    hi_ = 0x9F;  // no surrogates
  } else if (b >= 0xE1 && b <= 0xEF) {
    need_ = 2;
  } else if (b == 0xF0) {
    need_ = 3;
    lo_ = 0x90;  // no overlong four-byte forms
  } else if (b >= 0xF1 && b <= 0xF3) {
    need_ = 3;
  } else if (b == 0xF4) {
    need_ = 3;
    hi_ = 0x8F;  // nothing above U+10FFFF
  } else {
    failed_ = true;
    return false;
  }
  ++count_;
  return true;
}

bool is_utf8(std::string_view text) {
  Utf8Validator v;
  for (char c : text) {
    if (!v.push(static_cast<unsigned char>(c))) return false;
  }
  // complete() refuses text that ends inside a sequence.
  return v.complete();
}

namespace {

// The code points of the Unicode White_Space property.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3:
      return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default:
      return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
             (b(3) & 0x3Fu);
  }
}

// A continuation byte met as a lead counts as 2; only the front trim uses this.
std::size_t lead_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  return 2;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = lead_length(static_cast<unsigned char>(text[begin]));
    // A sequence that would run past the end stops the trim.
    if (begin + len > text.size() || !is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_at(text, start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quarnel::preset
