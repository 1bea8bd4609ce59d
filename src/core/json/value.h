// A parsed JSON document that keeps what the strict record rules need: object members in
// source order with repeated keys kept, integers apart from fractions, and for values read
// from text the position just past each value and key (for messages "... at line L column C").
//
// Values built in code or received from the page as already-parsed data have no position;
// messages about them carry no position suffix.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quarnel::json {

/// 1-based line and column just past a token; line 0 means "no position".
struct Pos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
};

class Value;

using Array = std::vector<Value>;

class Value {
 public:
  enum class Type { Null, Bool, UInt, NegInt, Float, String, Array, Object };
  struct ObjectMember;
  using Object = std::vector<ObjectMember>;

  // Defined below, once ObjectMember is complete (clang builds the variant's constructors
  // where these are defined).
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  Value(std::uint64_t u);
  Value(std::int64_t i);  ///< negative values are kept as NegInt, others as UInt
  Value(int i);
  Value(double d);
  Value(std::string s);
  Value(const char* s);
  Value(std::string_view s);
  Value(Array a);
  Value(Object o);

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_uint() const { return type() == Type::UInt; }
  bool is_integer() const { return type() == Type::UInt || type() == Type::NegInt; }
  bool is_number() const { return is_integer() || type() == Type::Float; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_negint() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  /// Any number as a double.
  double as_number() const;
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  /// First member with this key, or nullptr (objects only; nullptr for other types).
  const Value* find(std::string_view key) const;

  /// Position just past this value in its source text (unknown for built values).
  Pos end() const { return end_; }
  void set_end(Pos p) { end_ = p; }
  /// Forgets every position in this value and below (data received from the page is not
  /// text the user wrote; messages about it carry no position).
  void clear_positions();

  /// How serde-style messages name this value: `string "abc"`, `integer `5``,
  /// `floating point `3.5``, `boolean `true``, `null`, `sequence`, `map`.
  std::string describe() const;

  /// Compact JSON text.
  std::string dump() const;

  bool operator==(const Value& other) const;

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data_;  // null
  Pos end_{};
};

struct Value::ObjectMember {
  std::string key;
  Value value;
  Pos key_end{};  ///< just past the key's closing quote (unknown for built values)
  bool operator==(const ObjectMember& o) const { return key == o.key && value == o.value; }
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(std::uint64_t u) : data_(u) {}
inline Value::Value(int i) : Value(static_cast<std::int64_t>(i)) {}
inline Value::Value(double d) : data_(d) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}

using Object = Value::Object;

/// A failure to parse text: the message and where it was found.
struct ParseError {
  std::string message;  ///< e.g. "expected `,` or `}`"
  Pos pos;
  /// "<message> at line L column C".
  std::string display() const;
};

/// Parses one JSON document (surrounding white space allowed, nothing else after it).
/// Strings must be valid UTF-8; nesting deeper than 128 levels is refused.
std::expected<Value, ParseError> parse(std::string_view text);

/// Appends " at line L column C" when `pos` is known.
std::string with_position(std::string message, Pos pos);

}  // namespace quarnel::json
