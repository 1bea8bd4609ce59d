// "plugin:shell|open": addresses opened in the system's default application.
#include <fmt/format.h>

#include "core/json/writer.h"
#include "shell/component_args.h"
#include "shell/components.h"
#include "shell/embedded.h"

namespace quarnel::shell {

namespace {

using commands::Args;
using commands::Responder;

// Registered under the group "shell". It handles only "open" and adds opener.js to the page.
class OpenerComponent final : public Component {
 public:
  std::string_view name() const override { return "shell"; }
  bool handle(std::string_view command, const json::Value& args,
              std::shared_ptr<Responder> responder) override {
    // Returning false reports that this component did not handle the command.
    if (command != "open") return false;
    Args a(args, "plugin:shell|open");
    std::string path = OPT_TRY(a.text("path"));
    // The address is checked before anything is launched. A refusal is sent as a rejection and
    // still counts as handled.
    if (!is_external_address(path)) {
      responder->reject(json::quoted(fmt::format(
          "Not allowed to open {}: only web, mail and telephone addresses are opened", path)));
      return true;
    }
    if (auto opened = open_external(path); !opened) {
      responder->reject(json::quoted(opened.error()));
      return true;
    }
    responder->resolve("null");
    return true;
  }

  std::string page_script() const override {
    // Links that target a new window open in the system's default application.
    return std::string(embedded::shell_script("opener.js"));
  }
};

}  // namespace

std::unique_ptr<Component> make_opener_component() { return std::make_unique<OpenerComponent>(); }

bool is_external_address(std::string_view uri) {
  for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"}) {
    if (uri.size() > scheme.size() &&
        g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0) {
      // No white space or control characters: the address goes to another program as is.
      for (unsigned char c : uri)
        if (c <= 0x20 || c == 0x7f) return false;
      return true;
    }
  }
  return false;
}

std::expected<void, std::string> open_external(std::string_view uri) {
  GError* error = nullptr;
  std::string text(uri);
  // GIO chooses the default handler for the scheme. error may stay null on failure, hence the
  // fallback text, and it is freed once its message has been copied.
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    std::string message =
        fmt::format("Could not open {}: {}", text, error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  return {};
}

}  // namespace quarnel::shell
