// Simple case folding: the table generated from Unicode's CaseFolding.txt.
#include "core/casefold.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnel::utf8 {
namespace {

// Each code point is checked against its simple folding with its label streamed into the failure
// message, so one wrong table entry names itself while the other cases still run.
TEST(CaseFold, CodePointsFoldToTheirSimpleFolding) {
  struct Case {
    const char* what;
    char32_t from;
    char32_t to;
  };
  const Case cases[] = {
      {"ASCII capital", U'K', U'k'},
      {"ASCII small stays", U'k', U'k'},
      {"digit stays", U'7', U'7'},
      {"just before the Latin-1 run", U'@', U'@'},
      {"Latin-1 capital", U'Ä', U'ä'},
      {"multiplication sign is no letter", U'×', U'×'},
      {"micro sign folds to Greek mu", U'µ', U'μ'},
      {"Y with diaeresis: U+0178 to U+00FF", U'Ÿ', U'ÿ'},
      {"small y with diaeresis stays", U'ÿ', U'ÿ'},
      {"Z with acute (the old fold's wrong target) stays apart", U'Ź', U'ź'},
      {"sharp s stays (full folding would give ss)", U'ß', U'ß'},
      {"capital sharp s folds to sharp s", U'ẞ', U'ß'},
      {"long s folds to s", U'ſ', U's'},
      {"dotted capital I has no simple folding", U'İ', U'İ'},
      {"dotless i stays", U'ı', U'ı'},
      {"Kelvin sign folds to k", U'\u212A', U'k'},
      {"Ohm sign folds to omega", U'\u2126', U'ω'},
      {"Angstrom sign folds to a with ring", U'\u212B', U'å'},
      {"Ukrainian ghe with upturn", U'Ґ', U'ґ'},
      {"Cyrillic capital", U'Б', U'б'},
      {"Cyrillic Io", U'Ё', U'ё'},
      {"Greek alpha with tonos", U'Ά', U'ά'},
      {"final sigma folds to sigma", U'ς', U'σ'},
      {"capital sigma folds to sigma", U'Σ', U'σ'},
      {"Latin Extended Additional: a with dot below", U'Ạ', U'ạ'},
      {"DZ with caron", U'Ǆ', U'ǆ'},
      {"Dz with caron (title case)", U'ǅ', U'ǆ'},
      {"Georgian Mtavruli", U'\u1C90', U'\u10D0'},
      {"Cherokee small folds to the capital", U'\uAB70', U'\u13A0'},
      {"fullwidth A", U'\uFF21', U'\uFF41'},
      {"Deseret (outside the BMP)", U'\U00010400', U'\U00010428'},
      {"Adlam, the last folding", U'\U0001E921', U'\U0001E943'},
      {"past the table", U'\U0001E944', U'\U0001E944'},
      {"CJK stays", U'한', U'한'},
  };
  for (const Case& c : cases) {
    // Comparing as uint32_t makes a failure print both values as numbers rather than as raw
    // char32_t.
    EXPECT_EQ(static_cast<std::uint32_t>(fold_case(c.from)), static_cast<std::uint32_t>(c.to))
        << c.what;
  }
}

// Two names count as the same only when their case_key values compare equal, so these pairs check
// the keys themselves rather than any looser comparison.
TEST(CaseFold, KeysMatchExactlyForNamesThatDifferOnlyInCase) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Besides letter pairs across scripts, the false cases check that foldings are not widened: ß
  // never matches "SS" or "s", and an accented letter never matches its bare base letter.
  const Case cases[] = {
      {"Ґ.wav", "ґ.wav", true},
      {"Ÿ.wav", "ÿ.wav", true},
      {"Ά.wav", "ά.wav", true},
      {"Ạ.wav", "ạ.wav", true},
      {"Ǆ.wav", "ǆ.wav", true},
      {"KICK.WAV", "kick.wav", true},
      {"ΣΟΦΟΣ", "σοφος", true},
      {"\u212Aelvin", "kelvin", true},
      {"Ÿ", "Ź", false},
      {"ß", "SS", false},
      {"ß", "s", false},
      {"a", "á", false},
      // Bytes that are not UTF-8 stand for themselves and keep names apart.
      {"a\xFF", "A\xFF", true},
      {"a\xFF", "a\xFE", false},
      {"a\xC3", "a\xC3\xA4", false},
  };
  // Of the non-UTF-8 cases, "a\xFF" and "A\xFF" match because the letter folds while the stray
  // byte is kept. A cut-off lead byte must never match the completed sequence that starts with the
  // same byte.
  for (const Case& c : cases) {
    EXPECT_EQ(case_key(c.a) == case_key(c.b), c.same) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace quarnel::utf8
