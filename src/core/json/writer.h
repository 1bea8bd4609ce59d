// JSON writers: compact for command answers and progress messages, pretty (two spaces,
// "key": value, [] for empty arrays, {} for empty objects, no final newline) for the files
// users keep.
//
// The writer appends to a caller-owned string and never fails. Invalid UTF-8 in strings is
// written as U+FFFD so the output is always valid JSON. Non-finite numbers are written as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::json {

class Value;

/// Appends `text` as a JSON string literal (quotes included).
void append_string(std::string& out, std::string_view text);
/// `text` as a JSON string literal (quotes included).
std::string quoted(std::string_view text);
/// Shortest text that reads back as the same float ("1.0", "0.25", "1e-7").
void append_f32(std::string& out, float value);
/// Shortest text that reads back as the same double.
void append_f64(std::string& out, double value);

class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  Writer& null();
  Writer& boolean(bool v);
  Writer& uint(std::uint64_t v);
  Writer& sint(std::int64_t v);
  Writer& f32(float v);
  Writer& f64(double v);
  Writer& string(std::string_view v);
  Writer& value(const Value& v);
  /// Inserts already-serialised compact JSON as one value.
  Writer& raw(std::string_view json);

  Writer& begin_object();
  Writer& key(std::string_view k);
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();

  /// Writes a whole array of floats (peak data) quickly.
  Writer& f32_array(const float* data, std::size_t n);

 private:
  void before_value();
  void newline_indent();

  struct Frame {
    bool is_object;
    bool empty = true;
  };
  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<Frame> stack_;
};

}  // namespace quarnel::json
