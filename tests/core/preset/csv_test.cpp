#include "core/preset/csv.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_helpers.h"

namespace quarnel::preset {
namespace {

namespace fs = std::filesystem;
using fixture::IsAppError;
using Kind = AppError::Kind;
using Names = std::vector<std::string>;

// ---- names from rows -----------------------------------------------------------------------

struct NamesCase {
  const char* label;
  std::string csv;
  Names names;
};

class CsvNames : public ::testing::TestWithParam<NamesCase> {};

// Every case is read whole and in pieces of 1, 2, 3 and 5 bytes: the rows must not depend on
// where the reads happen to split the input (quotes, CR LF and the byte-order mark included).
TEST_P(CsvNames, SameNamesWhateverThePieces) {
  for (std::size_t piece : {8192u, 1u, 2u, 3u, 5u}) {
    auto r = names_from_csv_bytes(GetParam().csv, piece);
    ASSERT_TRUE(r.has_value()) << r.error().display() << " piece " << piece;
    EXPECT_EQ(*r, GetParam().names) << "piece " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Csv, CsvNames,
    ::testing::Values(
        NamesCase{"OnePerLineTrimmed", "  Kick \nSnare\t\n Hi-Hat", {"Kick", "Snare", "Hi-Hat"}},
        NamesCase{"SecondFieldOfTwoOrMore",
                  "1,Kick\n2,Snare,extra,more\nSolo\n",
                  {"Kick", "Snare", "Solo"}},
        NamesCase{"BlankSecondFieldSkipsTheRow", "1,Kick\n2,\n3,   \n4,Tom", {"Kick", "Tom"}},
        NamesCase{"TitleRowIsARow", "No,Name\n1,Kick", {"Name", "Kick"}},
        NamesCase{"LineEnds", "1,a\r\n2,b\r3,c\n\r\n\n4,d\r\n", {"a", "b", "c", "d"}},
        NamesCase{"QuotedFields",
                  "1,\"  Lead, Vox \"\n2,\"say \"\"hi\"\"\"\n\"3\",\"multi\nline\"\n",
                  {"Lead, Vox", "say \"hi\"", "multi\nline"}},
        NamesCase{"QuoteInsideUnquotedIsText", "1,ab\"c\"d\n2, \"x\" \n", {"ab\"c\"d", "\"x\""}},
        NamesCase{"TextAfterClosingQuoteJoins", "1,\"ab\"cd\n", {"abcd"}},
        NamesCase{"UnclosedQuoteEndsWithInput", "1,\"open, still\nopen", {"open, still\nopen"}},
        NamesCase{"ByteOrderMarkDropped", "\xEF\xBB\xBFKick\nSnare", {"Kick", "Snare"}},
        NamesCase{"NumberSignIsNoComment", "# not a comment\n", {"# not a comment"}},
        NamesCase{"TabSeparatedLineIsOneField", "1\tKick\tdrum \n", {"1\tKick\tdrum"}},
        NamesCase{"UnicodeWhiteSpaceTrimmed",
                  "1,\xE3\x80\x80보컬\xC2\xA0\n2,\xE2\x80\x83 기타 \xE2\x80\xA9",
                  {"보컬", "기타"}},
        NamesCase{"OnlyBlankNames", "\n\n , \n\"\"\n,,\n", {}}, NamesCase{"Empty", "", {}}),
    [](const auto& info) { return std::string(info.param.label); });

// Only a whole byte-order mark is dropped; its first bytes alone are (invalid) text.
TEST(CsvNames, PartialByteOrderMarkIsNotDropped) {
  for (std::size_t piece : {8192u, 1u}) {
    auto r = names_from_csv_bytes("\xEF\xBBKick", piece);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "Validation error: CSV parse error: CSV parse error: record 0 (line 1, field: 0, "
              "byte: 0): invalid utf-8: invalid UTF-8 in field 0 near byte index 0");
  }
  auto r = names_from_csv_bytes("\xEF,Kick", 1);
  ASSERT_FALSE(r.has_value());
}

// ---- failures ------------------------------------------------------------------------------

struct FailCase {
  const char* label;
  std::string csv;
  const char* message;
};

class CsvFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(CsvFailure, AnswersNoNames) {
  for (std::size_t piece : {8192u, 1u, 4u}) {
    auto r = names_from_csv_bytes(GetParam().csv, piece);
    ASSERT_FALSE(r.has_value()) << "piece " << piece;
    EXPECT_THAT(r, IsAppError(Kind::Validation, GetParam().message)) << "piece " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Csv, CsvFailure,
    ::testing::Values(
        // "보컬" in the Korean double-byte code page (CP949), in the first, unused column.
        FailCase{"LegacyCodePageInUnusedColumn", "1,Kick\n\xBA\xB8\xC4\xC3,Vocal\n",
                 "Validation error: CSV parse error: CSV parse error: record 1 (line 2, field: 0, "
                 "byte: 7): invalid utf-8: invalid UTF-8 in field 0 near byte index 0"},
        FailCase{"Latin1AfterValidText", "\xEF\xBB\xBFNo,Name\n\n1,Caf\xE9\n",
                 "Validation error: CSV parse error: CSV parse error: record 1 (line 3, field: 1, "
                 "byte: 12): invalid utf-8: invalid UTF-8 in field 1 near byte index 3"},
        FailCase{"InvalidInThirdField", "a,b,c\xFF\n",
                 "Validation error: CSV parse error: CSV parse error: record 0 (line 1, field: 2, "
                 "byte: 0): invalid utf-8: invalid UTF-8 in field 2 near byte index 1"},
        FailCase{"SequenceCutByComma", "1,\xEC\x9D,x\n",
                 "Validation error: CSV parse error: CSV parse error: record 0 (line 1, field: 1, "
                 "byte: 0): invalid utf-8: invalid UTF-8 in field 1 near byte index 0"},
        FailCase{"SequenceCutByEndOfInput", "1,ok\r\n2,\"ab\xEC\x9D",
                 "Validation error: CSV parse error: CSV parse error: record 1 (line 2, field: 1, "
                 "byte: 6): invalid utf-8: invalid UTF-8 in field 1 near byte index 2"},
        FailCase{"EncodedSurrogate", "\xED\xA0\x80\n",
                 "Validation error: CSV parse error: CSV parse error: record 0 (line 1, field: 0, "
                 "byte: 0): invalid utf-8: invalid UTF-8 in field 0 near byte index 0"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- files ---------------------------------------------------------------------------------

class CsvFile : public fixture::TempDirTest {};

TEST_F(CsvFile, StreamsAcrossReadBuffers) {
  // Names straddle the 8 KiB read buffer, one of them inside quotes with a CR LF in it.
  std::string csv = "\xEF\xBB\xBF";
  Names expected;
  for (int k = 0; k < 2000; ++k) {
    std::string name = "트랙 " + std::to_string(k);
    if (k % 7 == 0) {
      csv += std::to_string(k) + ",\"" + name + "\r\n, \"\"q\"\"\"\r\n";
      expected.push_back(name + "\r\n, \"q\"");
    } else {
      csv += std::to_string(k) + ", " + name + " \n";
      expected.push_back(name);
    }
  }
  ASSERT_GT(csv.size(), 3 * 8192u);
  fixture::write_text(dir("names.csv"), csv);
  auto r = import_names_from_csv(dir("names.csv"));
  ASSERT_THAT(r, fixture::IsOk());
  EXPECT_EQ(*r, expected);
}

// A name list is read as the program reads its own files: whatever stands in its place (a
// pipe, an endless device, a file larger than any list) answers at once, and a "name" no file
// name could hold is refused with its row.
TEST_F(CsvFile, OnlyARegularFileOfBoundedSizeAndNamesAFileCanHold) {
  const fs::path csv = dir("names.csv");
  for (const auto& c : fixture::unreadable_in_place()) {
    SCOPED_TRACE(c.label);
    c.place(csv);
    // The reader takes a path the guard resolved: a link there now was put in place since.
    const std::string error =
        fs::is_symlink(csv) ? "a link was put in place of the file and is not followed" : c.error;
    EXPECT_THAT(import_names_from_csv(csv),
                IsAppError(Kind::Validation, "Validation error: Failed to read CSV: " + error));
    fs::remove(csv);
  }
  fixture::write_text(
      csv, "1,Kick\n2, " + std::string(255, 'x') + " \n3," + std::string(256, 'y') + "\n");
  EXPECT_THAT(import_names_from_csv(csv),
              IsAppError(Kind::Validation,
                         "Validation error: CSV parse error: record 2 (line 3): "
                         "name is longer than 255 bytes"));
  // Wherever the reads split the input, the rows before a bad one answer first.
  const std::string long_then_bad = "1," + std::string(256, 'y') + "\n2,\xff\n";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{8192}}) {
    EXPECT_THAT(names_from_csv_bytes(long_then_bad, piece),
                IsAppError(Kind::Validation,
                           "Validation error: CSV parse error: record 0 (line "
                           "1): name is longer than 255 bytes"))
        << piece;
  }
  fixture::write_text(csv, "1, " + std::string(255, 'x') + " \n");
  EXPECT_EQ(QUARNEL_ASSERT_OK(import_names_from_csv(csv)),
            std::vector<std::string>{std::string(255, 'x')});
}

TEST_F(CsvFile, OpenAndReadFailures) {
  EXPECT_THAT(
      import_names_from_csv(dir("absent.csv")),
      IsAppError(Kind::Validation,
                 "Validation error: Failed to read CSV: No such file or directory (os error 2)"));
  EXPECT_THAT(import_names_from_csv(dir()),
              IsAppError(Kind::Validation,
                         "Validation error: Failed to read CSV: Is a directory (os error 21)"));
}

}  // namespace
}  // namespace quarnel::preset
