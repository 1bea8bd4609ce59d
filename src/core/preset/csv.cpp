/*
 * Turns CSV bytes into track names in two layers: CsvReader is a push state machine whose feed
 * takes pieces of any size and whose finish ends the input, appending each completed row to a
 * caller's vector, and the free functions drain that vector after every call, trimming each row's
 * name and checking its length. A partial byte-order mark, a partial UTF-8 sequence and an open
 * quoted field all carry across piece boundaries in the reader's fields, so pieces must be fed in
 * order and finish must come last. A UTF-8 error sticks: every later feed or finish answers it
 * again.
 */
#include "core/preset/csv.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "core/file/file.h"
#include "core/preset/file_io.h"

namespace quarnel::preset {

namespace {

constexpr unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
constexpr std::size_t kReadBuffer = 8192;

bool is_line_end(unsigned char b) { return b == '\n' || b == '\r'; }

}  // namespace

std::string CsvUtf8Error::display() const {
  return fmt::format(
      "CSV parse error: record {} (line {}, field: {}, byte: {}): invalid utf-8: invalid UTF-8 "
      "in field {} near byte index {}",
      position.record, position.line, field, position.byte, field, valid_up_to);
}

// Called at the first byte of a row, before step advances offset_ and line_, so the position is
// that byte's own; records count from 0 because rows_started_ is read before it is raised.
void CsvReader::begin_row() {
  row_ = CsvRow{};
  row_.position = CsvPosition{rows_started_, line_, offset_};
  ++rows_started_;
  field_index_ = 0;
  field_utf8_ = utf8::Validator{};
}

CsvUtf8Error CsvReader::utf8_error() const {
  return CsvUtf8Error{row_.position, field_index_, field_utf8_.valid_up_to()};
}

// Every byte of every field goes through the validator, but only fields 0 and 1 are stored; a
// third field's text is checked and then dropped.
std::expected<void, CsvUtf8Error> CsvReader::data(unsigned char b) {
  if (!field_utf8_.push(b)) {
    failed_ = utf8_error();
    return std::unexpected(*failed_);
  }
  if (field_index_ == 0)
    row_.first += static_cast<char>(b);
  else if (field_index_ == 1)
    row_.second += static_cast<char>(b);
  return {};
}

// A field whose last UTF-8 sequence is cut short fails here, e.g. a field ending in the lone byte
// 0xC3 before a comma.
std::expected<void, CsvUtf8Error> CsvReader::end_field() {
  if (!field_utf8_.complete()) {
    failed_ = utf8_error();
    return std::unexpected(*failed_);
  }
  ++field_index_;
  field_utf8_ = utf8::Validator{};
  return {};
}

// field_count is the number of ended fields; step and finish both call end_field just before, so
// it is at least 1.
std::expected<void, CsvUtf8Error> CsvReader::end_row(std::vector<CsvRow>& rows) {
  row_.field_count = field_index_;
  rows.push_back(std::move(row_));
  row_ = CsvRow{};
  return {};
}

void CsvReader::count_line(unsigned char b) {
  if (b == '\r') {
    ++line_;
    after_cr_ = true;
    return;
  }
  if (b == '\n' && !after_cr_) ++line_;
  after_cr_ = false;
}

std::expected<void, CsvUtf8Error> CsvReader::step(unsigned char b, std::vector<CsvRow>& rows) {
  std::expected<void, CsvUtf8Error> r;
  switch (state_) {
    case State::RowStart:
      if (is_line_end(b)) break;  // an empty line gives no row
      begin_row();
      if (b == ',') {
        r = end_field();
        state_ = State::FieldStart;
      } else if (b == '"') {
        state_ = State::Quoted;
      } else {
        r = data(b);
        state_ = State::Unquoted;
      }
      break;
    // These three states share the comma and line-end handling; they differ only in what a quote
    // does.
    case State::FieldStart:
    case State::Unquoted:
    case State::QuoteInQuoted:
      if (b == ',') {
        r = end_field();
        state_ = State::FieldStart;
      } else if (is_line_end(b)) {
        r = end_field();
        if (r) r = end_row(rows);
        state_ = State::RowStart;
      } else if (b == '"' && state_ == State::FieldStart) {
        state_ = State::Quoted;
      } else if (b == '"' && state_ == State::QuoteInQuoted) {
        r = data(b);  // "" inside quotes is one quote
        state_ = State::Quoted;
      } else {
        r = data(b);  // also text after a closing quote, and a quote inside unquoted text
        state_ = State::Unquoted;
      }
      break;
    case State::Quoted:
      if (b == '"')
        state_ = State::QuoteInQuoted;
      else
        r = data(b);
      break;
  }
  // Runs for every byte, including skipped empty lines and line breaks inside quotes, so line_ and
  // offset_ follow the raw input.
  count_line(b);
  ++offset_;
  return r;
}

std::expected<void, CsvUtf8Error> CsvReader::feed(std::string_view bytes,
                                                  std::vector<CsvRow>& rows) {
  // A failed reader answers its stored error without looking at `bytes`.
  if (failed_) return std::unexpected(*failed_);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // Each byte matching the byte-order mark is counted in offset_ but never stepped, so after a
    // full mark the first row starts at byte 3.
    if (!bom_done_) {
      if (b == kBom[bom_matched_]) {
        ++offset_;
        if (++bom_matched_ == sizeof kBom) bom_done_ = true;
        continue;
      }
      // Not a byte-order mark after all: its matched start is ordinary text.
      bom_done_ = true;
      // Where the match breaks, offset_ goes back to 0 and the matched bytes are stepped as text:
      // for EF followed by 'a', the row starts at byte 0 with EF, and the 'a' then fails as UTF-8.
      offset_ = 0;
      for (std::size_t k = 0; k < bom_matched_; ++k) {
        if (auto r = step(kBom[k], rows); !r) return r;
      }
    }
    if (auto r = step(b, rows); !r) return r;
  }
  return {};
}

std::expected<void, CsvUtf8Error> CsvReader::finish(std::vector<CsvRow>& rows) {
  if (failed_) return std::unexpected(*failed_);
  // Input that ended inside a possible byte-order mark gives its matched bytes back as text, as
  // feed does on a mismatch.
  if (!bom_done_) {
    bom_done_ = true;
    offset_ = 0;
    for (std::size_t k = 0; k < bom_matched_; ++k) {
      if (auto r = step(kBom[k], rows); !r) return r;
    }
  }
  // At RowStart no row is open, either because nothing was read or because the last row ended at a
  // line break; otherwise the open field, quoted or not, ends as if a line break followed.
  if (state_ == State::RowStart) return {};
  state_ = State::RowStart;
  if (auto r = end_field(); !r) return r;
  return end_row(rows);
}

// One field gives that field; two or more give the second.
std::string_view row_name(const CsvRow& row) {
  return utf8::trim_white_space(row.field_count >= 2 ? row.second : row.first);
}

namespace {

// The length limit applies after trimming; rows are cleared once taken, so the next take does not
// see them again.
Result<void> collect_names(std::vector<CsvRow>& rows, std::vector<std::string>& names) {
  for (const CsvRow& row : rows) {
    std::string_view name = row_name(row);
    if (name.size() > kMaxNameBytes) {
      return fail(AppError::validation(
          fmt::format("CSV parse error: record {} (line {}): name is longer than {} bytes",
                      row.position.record, row.position.line, kMaxNameBytes)));
    }
    if (!name.empty()) names.emplace_back(name);
  }
  rows.clear();
  return {};
}

AppError parse_error(const CsvUtf8Error& e) {
  return AppError::validation("CSV parse error: " + e.display());
}

// Takes the names of the rows a read completed, then its error: the rows before a bad one
// answer first, wherever the reads split the input.
Result<void> take(std::expected<void, CsvUtf8Error> read, std::vector<CsvRow>& rows,
                  std::vector<std::string>& names) {
  QTRY_VOID(collect_names(rows, names));
  if (!read) return fail(parse_error(read.error()));
  return {};
}

}  // namespace

// A piece of 0 becomes 1, since the loop would otherwise never advance; substr shortens the last
// piece, e.g. 10 bytes in pieces of 4 go as 4, 4 and 2.
Result<std::vector<std::string>> names_from_csv_bytes(std::string_view bytes, std::size_t piece) {
  if (piece == 0) piece = 1;
  CsvReader reader;
  std::vector<CsvRow> rows;
  std::vector<std::string> names;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    QTRY_VOID(take(reader.feed(bytes.substr(at, piece), rows), rows, names));
  }
  QTRY_VOID(take(reader.finish(rows), rows, names));
  return names;
}

// open_bounded refuses a file that is already too large; the running total below catches one that
// grew after it was opened.
Result<std::vector<std::string>> import_names_from_csv(const std::filesystem::path& path) {
  auto opened = open_bounded(path);
  if (!opened) return fail(AppError::validation("Failed to read CSV: " + opened.error().payload()));
  const file::Fd fd = std::move(*opened);

  CsvReader reader;
  std::vector<CsvRow> rows;
  std::vector<std::string> names;
  char buf[kReadBuffer];
  std::size_t total = 0;
  while (true) {
    // To the end the file system tells, not a length the mount remembers.
    auto got = read_fresh(fd, buf, sizeof buf);
    if (!got) {
      return fail(AppError::validation("CSV parse error: " + got.error().io_error().display()));
    }
    const std::size_t n = *got;
    if (n == 0) break;
    // A file that grew past the limit while it is read is refused as a larger one is.
    total += n;
    // A file of exactly kMaxFileBytes is taken; one byte more is refused before that piece is
    // parsed.
    if (total > kMaxFileBytes) {
      return fail(AppError::validation("Failed to read CSV: " + too_large().payload()));
    }
    QTRY_VOID(take(reader.feed(std::string_view(buf, n), rows), rows, names));
  }
  // finish completes a last row that has no line break after it.
  QTRY_VOID(take(reader.finish(rows), rows, names));
  return names;
}

}  // namespace quarnel::preset
