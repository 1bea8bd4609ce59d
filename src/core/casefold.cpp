/*
 * Maps text to a case-insensitive key by folding each code point. ASCII capitals are folded by
 * arithmetic, and every other code point by a binary search of a folding table sorted by source
 * code point.
 */
#include "core/casefold.h"

#include <algorithm>
#include <iterator>

#include "core/utf8.h"

namespace quarnel::utf8 {

namespace {

struct Folding {
  char32_t from;
  char32_t to;
};

constexpr Folding kFoldings[] = {
#include "core/casefold_table.inc"
};

// The lower_bound in fold_case needs kFoldings sorted by from; an unsorted table fails to compile
// here.
static_assert(std::is_sorted(std::begin(kFoldings), std::end(kFoldings),
                             [](const Folding& a, const Folding& b) { return a.from < b.from; }));

}  // namespace

char32_t fold_case(char32_t c) {
  if (c < 'A') return c;
  // 'Q' (0x51) plus 0x20 gives 'q' (0x71).
  if (c <= 'Z') return c + ('a' - 'A');
  if (c < 0xB5) return c;  // the first folding past Basic Latin is U+00B5 MICRO SIGN
  const auto* it = std::lower_bound(std::begin(kFoldings), std::end(kFoldings), c,
                                    [](const Folding& f, char32_t v) { return f.from < v; });
  return it != std::end(kFoldings) && it->from == c ? it->to : c;
}

std::u32string case_key(std::string_view text) {
  std::u32string key;
  key.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const auto c = next_code_point(text, i);
    // A byte that starts no valid code point is keyed by its own value, read as unsigned so it
    // stays in 0..255.
    key += fold_case(c ? *c : static_cast<unsigned char>(text[at]));
  }
  return key;
}

}  // namespace quarnel::utf8
