// Track names from CSV lists.
//
// The reader is a small push state machine: bytes go in in pieces of any size (the file is
// streamed through an 8 KiB buffer and never held whole), rows come out as they complete.
// Its settings are fixed: comma separator; a field may be enclosed in double quotes, inside
// which commas and line breaks are text and "" stands for one quote; no other escape, no
// comments, no header row; a row ends at LF, CR or CR LF; empty lines give no row; rows may
// have any number of fields; a UTF-8 byte-order mark at the very start is dropped (also when
// it arrives split across pieces); fields are not trimmed; every field must be UTF-8.
// A quote inside an unquoted field is text; text after a closing quote joins the field; a
// quoted field still open at the end of the input ends there.
//
// Of each row only the field count and the first two fields are kept: that is all the name
// import needs, and it bounds memory by the longest field rather than the longest row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/utf8.h"

namespace quarnel::preset {

/// Where a row starts: its number among the rows (from 0; empty lines are not rows), its line
/// (from 1; LF, CR and CR LF each end one line) and its byte offset in the input (from 0, the
/// byte-order mark counted).
struct CsvPosition {
  std::uint64_t record = 0;
  std::uint64_t line = 1;
  std::uint64_t byte = 0;
  bool operator==(const CsvPosition&) const = default;
};

/// A field that is not valid UTF-8.
struct CsvUtf8Error {
  CsvPosition position;         ///< of the row holding the field
  std::size_t field = 0;        ///< the field's number in its row, from 0
  std::size_t valid_up_to = 0;  ///< bytes of the field before the bad sequence
  /// "CSV parse error: record R (line L, field: F, byte: B): invalid utf-8: invalid UTF-8 in
  /// field F near byte index V"
  std::string display() const;
  bool operator==(const CsvUtf8Error&) const = default;
};

struct CsvRow {
  CsvPosition position;
  std::size_t field_count = 0;  ///< at least 1
  std::string first;            ///< field 0
  std::string second;           ///< field 1 (empty when there is none)
};

/// The push reader. Not thread-safe; one input per reader.
class CsvReader {
 public:
  /// Reads the next piece of input; completed rows are appended to `rows`. After an error
  /// the reader stays failed and reads nothing more.
  std::expected<void, CsvUtf8Error> feed(std::string_view bytes, std::vector<CsvRow>& rows);
  /// Ends the input: the row in progress (if any) is completed.
  std::expected<void, CsvUtf8Error> finish(std::vector<CsvRow>& rows);

 private:
  enum class State { RowStart, FieldStart, Unquoted, Quoted, QuoteInQuoted };

  std::expected<void, CsvUtf8Error> step(unsigned char b, std::vector<CsvRow>& rows);
  std::expected<void, CsvUtf8Error> data(unsigned char b);
  std::expected<void, CsvUtf8Error> end_field();
  std::expected<void, CsvUtf8Error> end_row(std::vector<CsvRow>& rows);
  void begin_row();
  void count_line(unsigned char b);
  CsvUtf8Error utf8_error() const;

  State state_ = State::RowStart;
  // Byte-order mark detection at the start of the input.
  std::size_t bom_matched_ = 0;
  bool bom_done_ = false;
  // Input position.
  std::uint64_t offset_ = 0;
  std::uint64_t line_ = 1;
  bool after_cr_ = false;
  std::uint64_t rows_started_ = 0;
  // The row in progress.
  CsvRow row_;
  std::size_t field_index_ = 0;
  utf8::Validator field_utf8_;
  std::optional<CsvUtf8Error> failed_;
};

/// The name of a row: its only field, or its second field, trimmed of Unicode white space;
/// empty names are skipped by the callers.
std::string_view row_name(const CsvRow& row);

/// The longest name taken, in bytes: no file name can be longer, so a longer "name" is no list
/// of names.
inline constexpr std::size_t kMaxNameBytes = 255;

/// Reads the names of a CSV file (a resolved path), at most one per row, in row order, row by
/// row: the file is opened as preset::open_bounded opens it and read up to its limit.
/// Errors (Validation): "Failed to read CSV: {}" when the file cannot be opened, is not a
/// regular file or is larger than the limit (open_bounded's texts); "CSV parse error: {}" when
/// reading fails part-way or a field is not UTF-8; "CSV parse error: record {} (line {}): name
/// is longer than 255 bytes" (no names are answered then).
Result<std::vector<std::string>> import_names_from_csv(const std::filesystem::path& path);

/// The same over bytes in memory, fed in pieces of `piece` bytes (tests and fuzzing).
Result<std::vector<std::string>> names_from_csv_bytes(std::string_view bytes,
                                                      std::size_t piece = 8192);

}  // namespace quarnel::preset
