// "plugin:app|...": the application's name, version and identifier.
#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "core/json/writer.h"
#include "shell/components.h"

namespace quarnel::shell {

namespace {

using commands::Responder;

// handle reads host_ without a check, so init must run first; the host is held by pointer and must
// outlive the component.
class AppComponent final : public Component {
 public:
  std::string_view name() const override { return "app"; }
  std::expected<void, std::string> init(ComponentHost& host) override {
    host_ = &host;
    return {};
  }
  // Returns false for any other command so the caller can look elsewhere; the arguments are
  // ignored and each answer is a JSON string built by json::quoted from the host's AppConfig.
  bool handle(std::string_view command, const json::Value&,
              std::shared_ptr<Responder> responder) override {
    const AppConfig& c = host_->config();
    if (command == "version") {
      responder->resolve(json::quoted(c.version));
    } else if (command == "name") {
      responder->resolve(json::quoted(c.product_name));
    } else if (command == "identifier") {
      responder->resolve(json::quoted(c.identifier));
    } else if (command == "shell_version") {
      // The webkit_get_*_version calls report the WebKitGTK library loaded at run time, e.g.
      // "WebKitGTK 2.44.1".
      responder->resolve(
          json::quoted(fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(),
                                   webkit_get_minor_version(), webkit_get_micro_version())));
    } else {
      return false;
    }
    return true;
  }

 private:
  ComponentHost* host_ = nullptr;
};

}  // namespace

std::unique_ptr<Component> make_app_component() { return std::make_unique<AppComponent>(); }

}  // namespace quarnel::shell
