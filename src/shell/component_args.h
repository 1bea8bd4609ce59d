// What the shell's own components share to read a command's arguments and to refuse one.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/record.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace quarnel::shell {

// Reads optional members of a plain options object; a member of the wrong type is refused.
class Options {
 public:
  Options(const json::Value* object, std::string command)
      : obj_(object), command_(std::move(command)) {}

  std::expected<std::optional<std::string>, std::string> text(std::string_view key) const {
    const json::Value* v = obj_ ? obj_->find(key) : nullptr;
    if (json::is_absent(v)) return std::optional<std::string>();
    auto s = json::read_string(*v);
    if (!s) return std::unexpected(invalid(key, s.error()));
    return std::optional<std::string>(std::move(*s));
  }
  std::expected<bool, std::string> flag(std::string_view key) const {
    const json::Value* v = obj_ ? obj_->find(key) : nullptr;
    if (json::is_absent(v)) return false;
    auto b = json::read_bool(*v);
    if (!b) return std::unexpected(invalid(key, b.error()));
    return *b;
  }
  const json::Value* raw(std::string_view key) const { return obj_ ? obj_->find(key) : nullptr; }
  std::string invalid(std::string_view key, std::string_view message) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message);
  }

 private:
  const json::Value* obj_;
  std::string command_;
};

// Inside handle(): the value of `expr`, or the call is refused with its error and handled.
#define OPT_TRY(expr)                                        \
  ({                                                         \
    auto quarnel_opt_ = (expr);                              \
    if (!quarnel_opt_) {                                     \
      responder->reject(json::quoted(quarnel_opt_.error())); \
      return true;                                           \
    }                                                        \
    std::move(*quarnel_opt_);                                \
  })

}  // namespace quarnel::shell
