// The stand-in for a group of platform commands that this build lacks.
#include <fmt/format.h>

#include "core/json/writer.h"
#include "shell/components.h"

namespace quarnel::shell {

namespace {

using commands::Responder;

// Refuses every command of its group with the group, the command and the reason. For example,
// group "clipboard", command "read" and reason "not built in" give "Command plugin:clipboard|read
// is not available: not built in".
class UnavailableComponent final : public Component {
 public:
  UnavailableComponent(std::string name, std::string reason)
      : name_(std::move(name)), reason_(std::move(reason)) {}
  std::string_view name() const override { return name_; }
  // Always returns true, so each command of the group counts as handled.
  bool handle(std::string_view command, const json::Value&,
              std::shared_ptr<Responder> responder) override {
    responder->reject(json::quoted(
        fmt::format("Command plugin:{}|{} is not available: {}", name_, command, reason_)));
    return true;
  }

 private:
  std::string name_;
  std::string reason_;
};

}  // namespace

std::unique_ptr<Component> make_unavailable_component(std::string name, std::string reason) {
  return std::make_unique<UnavailableComponent>(std::move(name), std::move(reason));
}

}  // namespace quarnel::shell
