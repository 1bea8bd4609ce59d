#include "shell/answer_codec.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace quarnel::shell {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Skips a JSON string starting at `i` (its opening quote); returns the index after it.
std::optional<std::size_t> skip_string(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::nullopt;
}

// Skips any JSON value starting at `i`; returns the index after it. Only structure is
// checked (brackets and strings), which is all the search needs.
std::optional<std::size_t> skip_value(std::string_view s, std::size_t i) {
  int depth = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      auto next = skip_string(s, i);
      if (!next) return std::nullopt;
      i = *next;
      if (depth == 0) return i;
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return i;  // the end of the enclosing container
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',')) {
      return i;
    }
    ++i;
  }
  return depth == 0 ? std::optional<std::size_t>(i) : std::nullopt;
}

}  // namespace

std::optional<SplitAnswer> split_float_array(std::string_view s, std::string_view key) {
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  ++i;
  // Walk the top-level members until the key.
  while (i < s.size()) {
    while (i < s.size() && (is_space(s[i]) || s[i] == ',')) ++i;
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    auto key_end = skip_string(s, i);
    if (!key_end) return std::nullopt;
    std::string_view name = s.substr(i + 1, *key_end - i - 2);
    i = *key_end;
    while (i < s.size() && is_space(s[i])) ++i;
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    ++i;
    while (i < s.size() && is_space(s[i])) ++i;
    if (name != key) {
      auto next = skip_value(s, i);
      if (!next) return std::nullopt;
      i = *next;
      continue;
    }
    if (i >= s.size() || s[i] != '[') return std::nullopt;
    const std::size_t array_start = i;
    SplitAnswer out;
    ++i;
    while (true) {
      while (i < s.size() && is_space(s[i])) ++i;
      if (i >= s.size()) return std::nullopt;
      if (s[i] == ']' && out.values.empty()) break;
      if (s.compare(i, 4, "null") == 0) {
        out.values.push_back(std::nanf(""));
        i += 4;
      } else {
        float v = 0;
        auto [end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
        // Out of range for a float: the nearest float is what the page would store too.
        if (ec == std::errc::result_out_of_range) {
          double d = 0;
          auto r = std::from_chars(s.data() + i, s.data() + s.size(), d);
          if (r.ec != std::errc()) return std::nullopt;
          v = static_cast<float>(d);
          end = r.ptr;
        } else if (ec != std::errc()) {
          return std::nullopt;
        }
        out.values.push_back(v);
        i = static_cast<std::size_t>(end - s.data());
      }
      while (i < s.size() && is_space(s[i])) ++i;
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == ']') break;
      return std::nullopt;
    }
    ++i;  // past ']'
    out.skeleton.reserve(s.size() - (i - array_start) + 4);
    out.skeleton.append(s.substr(0, array_start));
    out.skeleton.append("null");
    out.skeleton.append(s.substr(i));
    return out;
  }
  return std::nullopt;
}

}  // namespace quarnel::shell
