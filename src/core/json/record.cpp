/*
 * Checks parsed JSON values against the shapes the program expects (records, unsigned and floating
 * numbers, strings, booleans, unit-variant enums) and turns each mismatch into one complete
 * message. Messages are built by invalid_type, invalid_value or with_position, placed just past
 * the offending value or key when it came from text. read_record collects one pointer per declared
 * field before anything is read, so duplicate and missing keys come first. read_fields instead
 * hands each field to a callback as soon as it is met. read_narrow reuses read_u64 and adds a
 * range check for the narrower type.
 */
#include "core/json/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace quarnel::json {

// The position is value.end(), just past the whole value, so a built value (no position) gets a
// message with no suffix.
std::string invalid_type(const Value& value, std::string_view expected) {
  return with_position(fmt::format("invalid type: {}, expected {}", value.describe(), expected),
                       value.end());
}

std::string invalid_value(const Value& value, std::string_view expected) {
  return with_position(fmt::format("invalid value: {}, expected {}", value.describe(), expected),
                       value.end());
}

ReadResult<std::vector<const Value*>> read_record(const Value& value,
                                                  std::span<const std::string_view> fields,
                                                  std::string_view expecting) {
  // A null slot means the field has not been seen yet; both the duplicate check and the
  // missing-field check below depend on every slot starting null.
  std::vector<const Value*> out(fields.size(), nullptr);
  if (value.is_array()) {
    const Array& a = value.as_array();
    // The array form must match the field count exactly. For example, 3 values for 4 fields gives
    // "invalid length 3, expected struct X with 4 elements"; with exactly one field the plural "s"
    // is dropped.
    if (a.size() != fields.size()) {
      return std::unexpected(
          with_position(fmt::format("invalid length {}, expected {} with {} element{}", a.size(),
                                    expecting, fields.size(), fields.size() == 1 ? "" : "s"),
                        value.end()));
    }
    // The pointers refer into `value`, so they stay usable only while that value lives and is not
    // changed.
    for (std::size_t k = 0; k < a.size(); ++k) out[k] = &a[k];
    return out;
  }
  if (!value.is_object()) return std::unexpected(invalid_type(value, expecting));
  // Members are scanned in source order and keys that are not declared are skipped, so the
  // duplicate reported is the second occurrence, placed at that occurrence's key_end.
  for (const auto& m : value.as_object()) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (m.key != fields[k]) continue;
      if (out[k]) {
        return std::unexpected(
            with_position(fmt::format("duplicate field `{}`", fields[k]), m.key_end));
      }
      out[k] = &m.value;
    }
  }
  // This check runs only after every member has been scanned, so a duplicate anywhere in the
  // object is reported before a missing field. The field named is the first missing one in
  // declared order.
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (!out[k])
      return std::unexpected(
          with_position(fmt::format("missing field `{}`", fields[k]), value.end()));
  }
  return out;
}

ReadResult<void> read_fields(
    const Value& value, std::span<const std::string_view> fields, std::string_view expecting,
    const std::function<ReadResult<void>(std::size_t, const Value&)>& read_field) {
  if (value.is_array()) {
    const Array& a = value.as_array();
    // Taking the minimum lets the callback read the leading elements even when the count is wrong.
    // With 2 values for 3 fields, both are read first, so a bad element 0 is reported before the
    // length error.
    const std::size_t n = std::min(a.size(), fields.size());
    for (std::size_t k = 0; k < n; ++k) {
      if (auto r = read_field(k, a[k]); !r) return r;
    }
    if (a.size() < fields.size()) {
      return std::unexpected(
          with_position(fmt::format("invalid length {}, expected {} with {} element{}", a.size(),
                                    expecting, fields.size(), fields.size() == 1 ? "" : "s"),
                        value.end()));
    }
    if (a.size() > fields.size()) {
      // This is the position just past the first surplus element. Built values have no position,
      // so they fall back to the plain length message.
      const Pos surplus = a[fields.size()].end();
      if (surplus.known()) return std::unexpected(with_position("trailing characters", surplus));
      return std::unexpected(
          fmt::format("invalid length {}, expected fewer elements in array", a.size()));
    }
    return {};
  }
  if (!value.is_object()) return std::unexpected(invalid_type(value, expecting));
  // Only a seen flag is needed here, because each value goes straight to the callback instead of
  // being stored.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& m : value.as_object()) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (m.key != fields[k]) continue;
      if (seen[k]) {
        return std::unexpected(
            with_position(fmt::format("duplicate field `{}`", fields[k]), m.key_end));
      }
      seen[k] = true;
      // The callback's error is returned unchanged. The break stops the search at the first
      // declared field with this key.
      if (auto r = read_field(k, m.value); !r) return r;
      break;
    }
  }
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (!seen[k]) {
      return std::unexpected(
          with_position(fmt::format("missing field `{}`", fields[k]), value.end()));
    }
  }
  return {};
}

ReadResult<std::string> read_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.as_string();
}

ReadResult<bool> read_bool(const Value& v) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}

// Only UInt succeeds. A NegInt is the right kind of value out of range, so it gives "invalid
// value", not "invalid type".
ReadResult<std::uint64_t> read_u64(const Value& v, std::string_view expecting) {
  if (v.is_uint()) return v.as_uint();
  if (v.type() == Value::Type::NegInt) return std::unexpected(invalid_value(v, expecting));
  // A whole number that only fits a double (beyond 64 bits, or below zero) is a number of the
  // right kind out of range, not a value of the wrong kind.
  if (v.type() == Value::Type::Float) {
    const double d = v.as_float();
    // 0x1p64 is 2^64. For example, 1e20 gives "invalid value", while 2.5 and an in-range whole
    // float such as 5.0 both fall through to "invalid type".
    if (std::trunc(d) == d && (d < 0 || d >= 0x1p64))
      return std::unexpected(invalid_value(v, expecting));
  }
  return std::unexpected(invalid_type(v, expecting));
}

namespace {
template <class T>
ReadResult<T> read_narrow(const Value& v, std::string_view name) {
  // `name` is passed to read_u64, so its errors already name the narrow type. For u32, 4294967296
  // passes read_u64 and then fails the max check as "invalid value: integer `4294967296`, expected
  // u32".
  auto u = read_u64(v, name);
  if (!u) return std::unexpected(u.error());
  if (*u > std::numeric_limits<T>::max()) return std::unexpected(invalid_value(v, name));
  return static_cast<T>(*u);
}
}  // namespace

ReadResult<std::uint32_t> read_u32(const Value& v) { return read_narrow<std::uint32_t>(v, "u32"); }

ReadResult<float> read_f32(const Value& v) {
  // Integers are accepted as well as floats; as_number converts UInt and NegInt to double before
  // the narrowing cast.
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f32"));
  return static_cast<float>(v.as_number());
}

ReadResult<double> read_f64(const Value& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.as_number();
}

// A field missing from the record (nullptr) and an explicit JSON null are treated the same.
bool is_absent(const Value* v) { return v == nullptr || v->is_null(); }

ReadResult<std::size_t> read_unit_enum(const Value& v, std::span<const std::string_view> names,
                                       std::string_view enum_name) {
  auto unknown = [&](const std::string& name, Pos pos) {
    std::string list;
    for (std::size_t k = 0; k < names.size(); ++k) {
      // Exactly two names are joined with " or " (e.g. "`A` or `B`"); three or more use commas
      // ("`A`, `B`, `C`"). A single name drops "one of".
      if (k) list += k + 1 == names.size() && names.size() == 2 ? " or " : ", ";
      list += fmt::format("`{}`", names[k]);
    }
    std::string msg = names.size() == 1
                          ? fmt::format("unknown variant `{}`, expected {}", name, list)
                          : fmt::format("unknown variant `{}`, expected one of {}", name, list);
    return with_position(std::move(msg), pos);
  };
  auto lookup = [&](const std::string& name) -> std::optional<std::size_t> {
    for (std::size_t k = 0; k < names.size(); ++k)
      if (names[k] == name) return k;
    return std::nullopt;
  };
  if (v.is_string()) {
    if (auto k = lookup(v.as_string())) return *k;
    return std::unexpected(unknown(v.as_string(), v.end()));
  }
  if (v.is_object()) {
    const auto& members = v.as_object();
    // The object form needs exactly one member: its key is the variant name and its value must be
    // null. For example, {"A":null} gives index 0, and {"A":1} gives "invalid type: integer `1`,
    // expected unit variant".
    if (members.size() != 1) {
      return std::unexpected(with_position(
          fmt::format("invalid value: map, expected map with a single key"), v.end()));
    }
    const auto& m = members.front();
    auto k = lookup(m.key);
    // An unknown name in the object form is placed at its key's end, not at the end of the object.
    if (!k) return std::unexpected(unknown(m.key, m.key_end));
    if (!m.value.is_null()) return std::unexpected(invalid_type(m.value, "unit variant"));
    return *k;
  }
  return std::unexpected(invalid_type(v, fmt::format("enum {}", enum_name)));
}

}  // namespace quarnel::json
