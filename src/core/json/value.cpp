/*
 * Parses JSON text into Value trees and defines Value's out-of-line members. Parser walks the text
 * with a single forward byte index and stops at the first error, reporting the line and column
 * reached. It stamps each value and object key with the position just past it, so record-reading
 * messages can point back into the text. It keeps integers apart from fractions and keeps repeated
 * keys in source order. describe and with_position supply message fragments, and dump renders text
 * through Writer.
 */
#include "core/json/value.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/json/writer.h"
#include "core/utf8.h"

namespace quarnel::json {

Value::Value(std::int64_t i) {
  // Zero and positive values go to UInt, so Value(5), Value(int64 5) and Value(uint64 5) hold the
  // same alternative and compare equal.
  if (i < 0)
    data_ = i;
  else
    data_ = static_cast<std::uint64_t>(i);
}

double Value::as_number() const {
  switch (type()) {
    case Type::UInt:
      return static_cast<double>(as_uint());
    case Type::NegInt:
      return static_cast<double>(as_negint());
    case Type::Float:
      return as_float();
    // Non-numbers yield 0, so a caller has to check is_number first, as read_f32 and read_f64 do.
    default:
      return 0;
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  // Only the first match is returned; later members with the same key stay in the object but are
  // not found.
  for (const auto& m : as_object())
    if (m.key == key) return &m.value;
  return nullptr;
}

std::string Value::describe() const {
  switch (type()) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return fmt::format("boolean `{}`", as_bool());
    case Type::UInt:
      return fmt::format("integer `{}`", as_uint());
    case Type::NegInt:
      return fmt::format("integer `{}`", as_negint());
    case Type::Float: {
      std::string t;
      // Floats go through append_f64, so 3.0 is described as `3.0`, not `3`. Strings are quoted
      // with JSON escapes.
      append_f64(t, as_float());
      return fmt::format("floating point `{}`", t);
    }
    case Type::String:
      return "string " + quoted(as_string());
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  return "value";
}

std::string Value::dump() const {
  std::string out;
  Writer(out).value(*this);
  return out;
}

// Recurses through every element and member. For parsed values the depth is bounded by kMaxDepth.
void Value::clear_positions() {
  end_ = Pos{};
  if (is_array()) {
    for (Value& e : as_array()) e.clear_positions();
  } else if (is_object()) {
    for (auto& m : as_object()) {
      m.key_end = Pos{};
      m.value.clear_positions();
    }
  }
}

// Positions are ignored, and so is key_end in ObjectMember's ==. Member order matters, and Float
// 1.0 differs from UInt 1 because they are different variant alternatives.
bool Value::operator==(const Value& other) const { return data_ == other.data_; }

std::string with_position(std::string message, Pos pos) {
  if (!pos.known()) return message;
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

std::string ParseError::display() const { return with_position(message, pos); }

namespace {

// Counts nested arrays and objects only; the 129th nested opening bracket fails.
constexpr int kMaxDepth = 128;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<Value, ParseError> run() {
    skip_ws();
    auto v = parse_value(0);
    if (!v) return v;
    skip_ws();
    if (i_ < s_.size()) {
      ++i_;
      return fail("trailing characters");
    }
    return v;
  }

 private:
  // Line and column of the last consumed byte (column 0 right after a line feed), tracked
  // incrementally so that positions on every value and key keep the parser linear.
  Pos here() {
    for (; scan_ < i_ && scan_ < s_.size(); ++scan_) {
      if (s_[scan_] == '\n') {
        ++line_;
        line_start_ = scan_ + 1;
      }
    }
    return Pos{line_, static_cast<std::uint32_t>(i_ - line_start_)};
  }

  std::unexpected<ParseError> fail(std::string msg) {
    // The position comes from the current i_. Error paths that first do ++i_ therefore point at
    // the byte that caused the error.
    return std::unexpected(ParseError{std::move(msg), here()});
  }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  bool eof() const { return i_ >= s_.size(); }

  std::expected<Value, ParseError> parse_value(int depth) {
    if (eof()) return fail("EOF while parsing a value");
    char c = s_[i_];
    Value v;
    switch (c) {
      case 'n':
        if (auto r = ident("null"); !r) return std::unexpected(r.error());
        v = Value(nullptr);
        break;
      case 't':
        if (auto r = ident("true"); !r) return std::unexpected(r.error());
        v = Value(true);
        break;
      case 'f':
        if (auto r = ident("false"); !r) return std::unexpected(r.error());
        v = Value(false);
        break;
      case '"': {
        auto str = parse_string();
        if (!str) return std::unexpected(str.error());
        v = Value(std::move(*str));
        break;
      }
      case '[': {
        // The limit is checked before the bracket is consumed. The ++i_ puts the reported column
        // on the bracket itself.
        if (depth + 1 > kMaxDepth) {
          ++i_;
          return fail("recursion limit exceeded");
        }
        auto a = parse_array(depth + 1);
        if (!a) return a;
        v = std::move(*a);
        break;
      }
      case '{': {
        if (depth + 1 > kMaxDepth) {
          ++i_;
          return fail("recursion limit exceeded");
        }
        auto o = parse_object(depth + 1);
        if (!o) return o;
        v = std::move(*o);
        break;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          auto n = parse_number();
          if (!n) return n;
          v = std::move(*n);
        } else {
          ++i_;
          return fail("expected value");
        }
    }
    // For arrays and objects this is the position just past the closing bracket, since parse_array
    // and parse_object consume it.
    v.set_end(here());
    return v;
  }

  // Matches the word letter by letter: "nul" at the end of the text gives an EOF error, and "nulx"
  // gives "expected ident" at the x.
  std::expected<void, ParseError> ident(std::string_view word) {
    for (char w : word) {
      if (eof()) return fail("EOF while parsing a value");
      if (s_[i_] != w) {
        ++i_;
        return fail("expected ident");
      }
      ++i_;
    }
    return {};
  }

  // Follows the JSON number grammar: no leading "+", no leading zeros such as "01", and a digit is
  // required after "." and after the exponent marker.
  std::expected<Value, ParseError> parse_number() {
    std::size_t start = i_;
    bool neg = false;
    if (s_[i_] == '-') {
      neg = true;
      ++i_;
    }
    if (eof()) return fail("EOF while parsing a value");
    if (s_[i_] == '0') {
      ++i_;
      if (!eof() && s_[i_] >= '0' && s_[i_] <= '9') {
        ++i_;
        return fail("invalid number");
      }
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (!eof() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      ++i_;
      return fail("invalid number");
    }
    bool is_float = false;
    if (!eof() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (eof()) return fail("EOF while parsing a value");
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) {
        ++i_;
        return fail("invalid number");
      }
      while (!eof() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (eof()) return fail("EOF while parsing a value");
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) {
        ++i_;
        return fail("invalid number");
      }
      while (!eof() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    std::string_view text = s_.substr(start, i_ - start);
    // Plain integers try uint64 or int64 first and fall back to double on overflow.
    // 18446744073709551616 (2^64) becomes a Float, and "-0" parses as int64 0, which the
    // constructor stores as UInt 0.
    if (!is_float) {
      if (!neg) {
        std::uint64_t u;
        auto r = std::from_chars(text.data(), text.data() + text.size(), u);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Value(u);
      } else {
        std::int64_t n;
        auto r = std::from_chars(text.data(), text.data() + text.size(), n);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Value(n);
      }
    }
    double d;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    // Numbers with a fraction or exponent are always Float, so "1e2" is Float 100. Values that
    // cannot be held finitely, such as 1e400, are refused.
    if (r.ec != std::errc() || !std::isfinite(d)) return fail("number out of range");
    return Value(d);
  }

  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Each byte is consumed before it is checked, so an error's column lands on the bad hex digit.
  std::expected<std::uint32_t, ParseError> hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail("EOF while parsing a string");
      int h = hexval(s_[i_]);
      ++i_;
      if (h < 0) return fail("invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return v;
  }

  // Returns the decoded bytes. Escapes are expanded, raw bytes below 0x80 are copied, and longer
  // sequences are copied whole only when utf8::sequence_length accepts them; a result of 0 is
  // treated as invalid.
  std::expected<std::string, ParseError> parse_string() {
    ++i_;  // opening quote
    std::string out;
    while (true) {
      if (eof()) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c == '\\') {
        ++i_;
        if (eof()) return fail("EOF while parsing a string");
        char e = s_[i_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            auto cp = hex4();
            if (!cp) return std::unexpected(cp.error());
            std::uint32_t code = *cp;
            if (code >= 0xDC00 && code <= 0xDFFF)
              return fail("lone leading surrogate in hex escape");
            if (code >= 0xD800 && code <= 0xDBFF) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                if (eof()) return fail("EOF while parsing a string");
                return fail("unexpected end of hex escape");
              }
              i_ += 2;
              auto lo = hex4();
              if (!lo) return std::unexpected(lo.error());
              if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
              code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
            }
            utf8::append(out, code);
            break;
          }
          default:
            return fail("invalid escape");
        }
        continue;
      }
      // Raw control bytes must be written as escapes inside strings.
      if (c < 0x20) {
        ++i_;
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      // A UTF-8 sequence: copy it whole when valid.
      const std::size_t n = utf8::sequence_length(s_, i_);
      if (n == 0) {
        ++i_;
        return fail("invalid unicode code point");
      }
      out.append(s_.substr(i_, n));
      i_ += n;
    }
  }

  // `depth` was already raised by parse_value, so elements are parsed at this container's level. A
  // comma followed by "]" is refused as a trailing comma.
  std::expected<Value, ParseError> parse_array(int depth) {
    ++i_;  // [
    Array items;
    skip_ws();
    if (eof()) return fail("EOF while parsing a list");
    if (s_[i_] == ']') {
      ++i_;
      return Value(std::move(items));
    }
    while (true) {
      auto v = parse_value(depth);
      if (!v) return v;
      items.push_back(std::move(*v));
      skip_ws();
      if (eof()) return fail("EOF while parsing a list");
      char c = s_[i_++];
      if (c == ']') return Value(std::move(items));
      if (c != ',') return fail("expected `,` or `]`");
      skip_ws();
      if (eof()) return fail("EOF while parsing a value");
      if (s_[i_] == ']') {
        ++i_;
        return fail("trailing comma");
      }
    }
  }

  // Repeated keys are pushed as they are; duplicate detection is left to the record readers.
  std::expected<Value, ParseError> parse_object(int depth) {
    ++i_;  // {
    Object members;
    skip_ws();
    if (eof()) return fail("EOF while parsing an object");
    if (s_[i_] == '}') {
      ++i_;
      return Value(std::move(members));
    }
    while (true) {
      if (eof()) return fail("EOF while parsing an object");
      if (s_[i_] != '"') {
        ++i_;
        return fail("key must be a string");
      }
      auto key = parse_string();
      if (!key) return std::unexpected(key.error());
      // Taken right after the closing quote, before any white space, so key messages point just
      // past the key.
      Pos key_end = here();
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      if (s_[i_] != ':') {
        ++i_;
        return fail("expected `:`");
      }
      ++i_;
      skip_ws();
      auto v = parse_value(depth);
      if (!v) return v;
      members.push_back(Value::ObjectMember{std::move(*key), std::move(*v), key_end});
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      char c = s_[i_++];
      if (c == '}') return Value(std::move(members));
      if (c != ',') return fail("expected `,` or `}`");
      skip_ws();
      if (eof()) return fail("EOF while parsing a value");
      if (s_[i_] == '}') {
        ++i_;
        return fail("trailing comma");
      }
    }
  }

  // A view of the caller's text, which must outlive the parser; parse keeps it alive for the whole
  // run. i_ is the next unread byte.
  std::string_view s_;
  std::size_t i_ = 0;
  // Incremental line tracking for here().
  std::size_t scan_ = 0;
  std::size_t line_start_ = 0;
  std::uint32_t line_ = 1;
};

}  // namespace

// Each call uses a fresh Parser, so no position state carries over between documents.
std::expected<Value, ParseError> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace quarnel::json
