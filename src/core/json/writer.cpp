/*
 * Serializes JSON text, either in one call through Writer::value or piece by piece through the
 * builder calls. Writer keeps a stack with one frame per open container. before_value uses it to
 * place commas and, in pretty mode, a newline plus two spaces per level; after_key_ suppresses
 * that separator for the value right after a key. Each end_object or end_array call needs a
 * matching begin call, since it reads and pops the top frame. Floats are written with to_chars and
 * tidied into the usual JSON forms, and non-finite values become null.
 */
#include "core/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json/value.h"
#include "core/utf8.h"

namespace quarnel::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Makes to_chars output read like the usual JSON float forms: "1.0", "1e-7", "1e20".
void tidy_float(std::string& out, std::size_t start) {
  // For example, "1" becomes "1.0", "1e+20" becomes "1e20", and "1e-07" becomes "1e-7". A number
  // that already has a "." and no exponent is left as it is.
  std::string_view t(out.data() + start, out.size() - start);
  auto e = t.find('e');
  if (e == std::string_view::npos) {
    if (t.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // to_chars writes e+20 / e-07: drop the plus sign and leading zeros of the exponent.
  std::string mant(t.substr(0, e));
  std::string_view ex = t.substr(e + 1);
  bool neg = false;
  if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
    neg = ex[0] == '-';
    ex.remove_prefix(1);
  }
  while (ex.size() > 1 && ex[0] == '0') ex.remove_prefix(1);
  std::string tidy = mant + "e" + (neg ? "-" : "") + std::string(ex);
  out.resize(start);
  out += tidy;
}

}  // namespace

// Bytes from 0x80 up go to utf8::append_repaired, which returns how many input bytes it used.
void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      i += utf8::append_repaired(out, text, i);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

void append_f32(std::string& out, float value) {
  // JSON has no text for infinity or NaN, so they are written as null. Such values do not read
  // back as numbers.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::size_t start = out.size();
  out.append(buf, r.ptr);
  tidy_float(out, start);
}

void append_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::size_t start = out.size();
  out.append(buf, r.ptr);
  tidy_float(out, start);
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
  // A value directly after a key stays on the key's line with no comma. The flag is cleared here,
  // so only one value gets this treatment.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  // A comma goes before every entry except the first in its container.
  if (!f.empty) out_ += ',';
  f.empty = false;
  if (pretty_) newline_indent();
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}
Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::uint(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::sint(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::f32(float v) {
  before_value();
  append_f32(out_, v);
  return *this;
}
Writer& Writer::f64(double v) {
  before_value();
  append_f64(out_, v);
  return *this;
}
Writer& Writer::string(std::string_view v) {
  before_value();
  append_string(out_, v);
  return *this;
}
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back(Frame{true});
  return *this;
}
Writer& Writer::key(std::string_view k) {
  // Keys go through before_value too, so each member after the first gets its comma before the
  // key.
  before_value();
  append_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}
Writer& Writer::end_object() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  // The closing bracket goes on its own line only when the container has entries; an empty one
  // prints as "{}".
  if (pretty_ && !empty) newline_indent();
  out_ += '}';
  return *this;
}
Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back(Frame{false});
  return *this;
}
Writer& Writer::end_array() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += ']';
  return *this;
}

Writer& Writer::f32_array(const float* data, std::size_t n) {
  begin_array();
  if (!pretty_) {
    // The compact path appends elements directly and skips before_value for each one; 12 bytes per
    // element is only a reservation estimate.
    out_.reserve(out_.size() + n * 12);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out_ += ',';
      append_f32(out_, data[i]);
    }
    // Marks the frame as having entries, the same state a run of f32 calls would leave.
    if (n) stack_.back().empty = false;
  } else {
    for (std::size_t i = 0; i < n; ++i) f32(data[i]);
  }
  return end_array();
}

// Recurses through the whole tree, keeps member order including repeated keys, and writes every
// Float through f64.
Writer& Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return null();
    case Value::Type::Bool:
      return boolean(v.as_bool());
    case Value::Type::UInt:
      return uint(v.as_uint());
    case Value::Type::NegInt:
      return sint(v.as_negint());
    case Value::Type::Float:
      return f64(v.as_float());
    case Value::Type::String:
      return string(v.as_string());
    case Value::Type::Array:
      begin_array();
      for (const Value& e : v.as_array()) value(e);
      return end_array();
    case Value::Type::Object:
      begin_object();
      for (const auto& m : v.as_object()) {
        key(m.key);
        value(m.value);
      }
      return end_object();
  }
  return *this;
}

}  // namespace quarnel::json
