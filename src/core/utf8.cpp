/*
 * Decodes and checks UTF-8 with one table of lead bytes. lead gives each first byte its sequence
 * length, payload bits and the allowed range of the second byte, and decode applies that at one
 * position. The public helpers step through text with decode to validate it, replace bad bytes
 * with U+FFFD, mask controls and direction marks, trim white space and test for blank text.
 * Validator applies the same table one byte per call, keeping between calls how many bytes are
 * still needed and the range the next one must lie in.
 */
#include "core/utf8.h"

#include <algorithm>
#include <iterator>

namespace quarnel::utf8 {

namespace {

// The first byte's share of the sequence: its length, its payload bits and the range the
// second byte must lie in (which rules out overlong forms, surrogates and values above
// U+10FFFF). Length 0 for a byte that cannot start a sequence.
struct Lead {
  std::size_t len;
  char32_t bits;
  unsigned char lo;
  unsigned char hi;
};

// 0xE0 needs a second byte of at least 0xA0, so the overlong E0 80 80 is refused. 0xED stops at
// 0x9F, which keeps out surrogates, and 0xF4 stops at 0x8F, which keeps out anything past
// U+10FFFF. 0xC0, 0xC1 and 0xF5 and above get length 0.
Lead lead(unsigned char b) {
  if (b < 0x80) return {1, b, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, b & 0x1Fu, 0x80, 0xBF};
  if (b == 0xE0) return {3, b & 0x0Fu, 0xA0, 0xBF};
  if (b == 0xED) return {3, b & 0x0Fu, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, b & 0x0Fu, 0x80, 0xBF};
  if (b == 0xF0) return {4, b & 0x07u, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, b & 0x07u, 0x80, 0xBF};
  if (b == 0xF4) return {4, b & 0x07u, 0x80, 0x8F};
  return {0, 0, 0, 0};
}

// Decodes the valid sequence at text[i], or gives length 0.
std::size_t decode(std::string_view text, std::size_t i, char32_t& cp) {
  const Lead l = lead(static_cast<unsigned char>(text[i]));
  // A sequence cut off by the end of the text gives 0 before any byte past the end is read.
  if (l.len == 0 || i + l.len > text.size()) return 0;
  cp = l.bits;
  for (std::size_t k = 1; k < l.len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    const unsigned char lo = k == 1 ? l.lo : 0x80;
    const unsigned char hi = k == 1 ? l.hi : 0xBF;
    if (b < lo || b > hi) return 0;
    // For E2 82 AC the value starts at 0x2, becomes 0x82 after the second byte and 0x20AC after
    // the third.
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return l.len;
}

}  // namespace

std::size_t sequence_length(std::string_view text, std::size_t i) {
  char32_t cp = 0;
  return decode(text, i, cp);
}

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  char32_t cp = 0;
  const std::size_t n = decode(text, i, cp);
  // Skipping only one byte on failure lets the caller pick up again at the very next byte, so one
  // bad lead costs only itself.
  if (n == 0) {
    ++i;
    return std::nullopt;
  }
  i += n;
  return cp;
}

bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!next_code_point(text, i)) return false;
  }
  return true;
}

std::size_t append_repaired(std::string& out, std::string_view text, std::size_t i) {
  const std::size_t n = sequence_length(text, i);
  if (n == 0) {
    // Each invalid byte gets its own replacement. A trailing E2 82 becomes two U+FFFD: E2 fails
    // the length check, and then 82 cannot start a sequence.
    out += "\xEF\xBF\xBD";
    return 1;
  }
  out.append(text.substr(i, n));
  return n;
}

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) i += append_repaired(out, text, i);
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    const auto cp = next_code_point(text, i);
    // Controls and the marks that change text direction are replaced just as invalid bytes are.
    // Everything else is copied as its original bytes.
    const bool hidden_effect =
        cp &&
        (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F) || *cp == 0x061C || *cp == 0x200E ||
         *cp == 0x200F || (*cp >= 0x202A && *cp <= 0x202E) || (*cp >= 0x2066 && *cp <= 0x2069));
    if (!cp || hidden_effect) {
      append(out, U'\uFFFD');
    } else {
      out.append(text.substr(at, i - at));
    }
  }
  return out;
}

// The shortest form is chosen by range. U+FFFD falls below 0x10000, so it becomes EF BF BD, the
// same bytes append_repaired writes.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool Validator::push(unsigned char b) {
  // Once a byte has failed, every later byte is refused until the Validator is replaced.
  if (failed_) return false;
  if (need_ > 0) {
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
  // seq_start_ keeps the count of accepted bytes at which the current sequence began.
  seq_start_ = count_;
  const Lead l = lead(b);
  if (l.len == 0) {
    failed_ = true;
    return false;
  }
  need_ = static_cast<int>(l.len) - 1;
  if (need_ > 0) {
    lo_ = l.lo;
    hi_ = l.hi;
  }
  ++count_;
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const auto cp = next_code_point(text, next);
    if (!cp || !is_white_space(*cp)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // This steps back over continuation bytes to a possible lead. The check next != end stops the
    // trimming when that lead's sequence does not reach exactly to end.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    const auto cp = next_code_point(text.substr(0, end), next);
    if (!cp || next != end || !is_white_space(*cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

struct Run {
  char32_t first;
  char32_t last;
};

constexpr Run kBlankRuns[] = {
#include "core/blank_table.inc"
};

}  // namespace

bool is_blank(char32_t c) {
  // kBlankRuns must be sorted by first and must not overlap. upper_bound finds the first run that
  // starts after c, so only the run before it can contain c.
  const Run* run = std::upper_bound(std::begin(kBlankRuns), std::end(kBlankRuns), c,
                                    [](char32_t v, const Run& r) { return v < r.first; });
  return run != std::begin(kBlankRuns) && c <= std::prev(run)->last;
}

bool is_blank_text(std::string_view text) {
  // Empty text counts as blank, and any invalid byte makes the text not blank.
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = next_code_point(text, i);
    if (!cp || !is_blank(*cp)) return false;
  }
  return true;
}

}  // namespace quarnel::utf8
