// Strict reading of JSON records and scalars, with serde-style messages.
//
// Rules for a record with declared fields:
//  - an object: every declared key is required ("missing field `name`", naming the first
//    missing one in declared order), a key that occurs twice is refused
//    ("duplicate field `name`"), other keys are skipped;
//  - an array of exactly as many values, in declared order, is accepted in place of the
//    object ("invalid length 3, expected struct TrackConfigUpdate with 4 elements");
//  - anything else: "invalid type: <what>, expected struct TrackConfigUpdate".
// Messages about values read from text end in " at line L column C".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"

namespace quarnel::json {

/// A reading failure: the complete message, position included where known.
using ReadResultError = std::string;
template <class T>
using ReadResult = std::expected<T, ReadResultError>;

/// "invalid type: <value.describe()>, expected <expected>" (+ position).
std::string invalid_type(const Value& value, std::string_view expected);
/// "invalid value: <value.describe()>, expected <expected>" (+ position).
std::string invalid_value(const Value& value, std::string_view expected);

/// Reads `value` as a record. `expecting` is the type's name as messages give it
/// ("struct TrackConfigUpdate"). On success: one pointer per field, in declared order.
ReadResult<std::vector<const Value*>> read_record(const Value& value,
                                                  std::span<const std::string_view> fields,
                                                  std::string_view expecting);
inline ReadResult<std::vector<const Value*>> read_record(
    const Value& value, std::initializer_list<std::string_view> fields,
    std::string_view expecting) {
  return read_record(value, std::span<const std::string_view>(fields.begin(), fields.size()),
                     expecting);
}

/// Reads `value` as a record field by field, in the order a streaming reader meets them, and
/// hands each declared field's value to `read_field(k, value)` (k: the field's declared index)
/// the moment it is met; the first failure is the answer. So a bad value comes before a key
/// missing further on, and a repeated key ("duplicate field `name`") is refused when the
/// repeat is met, after the first occurrence has been read. Missing keys are reported after
/// the last member, naming the first in declared order. In the array form the values are read
/// in order; too few give "invalid length N, expected <expecting> with M elements", more than
/// declared give "trailing characters" for values read from text (where the surplus starts)
/// and "invalid length N, expected fewer elements in array" for built values.
/// Use this for documents read from files; read_record keeps its all-keys-first order.
ReadResult<void> read_fields(
    const Value& value, std::span<const std::string_view> fields, std::string_view expecting,
    const std::function<ReadResult<void>(std::size_t, const Value&)>& read_field);

/// Inside a read_fields callback: moves a successful read into `into`, or passes its error on.
template <class T, class R>
ReadResult<void> store_field(T& into, R&& read) {
  if (!read) return std::unexpected(std::move(read).error());
  into = std::move(*read);
  return {};
}

// Scalars. `expecting` defaults to the serde name of the type.
ReadResult<std::string> read_string(const Value& v);  // "a string"
ReadResult<bool> read_bool(const Value& v);           // "a boolean"
ReadResult<std::uint64_t> read_u64(const Value& v, std::string_view expecting = "u64");
ReadResult<std::uint32_t> read_u32(const Value& v);  // "u32"
ReadResult<float> read_f32(const Value& v);          // "f32"
ReadResult<double> read_f64(const Value& v);         // "f64"
/// An optional value: null (or an absent pointer) gives std::nullopt-like empty result.
bool is_absent(const Value* v);

/// A unit-variant enumeration: the name as a string, or an object with exactly one key,
/// that name, whose value is null. Unknown names: "unknown variant `x`, expected one of
/// `A`, `B`, `C`". Returns the index of the name in `names`.
ReadResult<std::size_t> read_unit_enum(const Value& v, std::span<const std::string_view> names,
                                       std::string_view enum_name);

/// A sequence whose elements are read by `read_elem`; the first failing element's message
/// is the answer.
template <class T, class F>
ReadResult<std::vector<T>> read_seq(const Value& v, F&& read_elem) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.as_array().size());
  for (const Value& e : v.as_array()) {
    auto r = read_elem(e);
    if (!r) return std::unexpected(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace quarnel::json
