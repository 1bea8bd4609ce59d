// The application configuration: product, the one window, the page's security policy, the
// updater's settings and the platform commands the page may call. It is compiled into the
// program (config/) and built once at start-up; nothing changes it afterwards, so it may be
// read from any thread. This header has no GTK dependency.
#pragma once

#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/embedded.h"

namespace quarnel::shell {

struct WindowConfig {
  std::string label;  ///< "main"
  std::string url;    ///< the page, relative to the page's origin ("index.html")
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct UpdaterSettings {
  bool active = false;
  bool dialog = false;                 ///< the shell shows no update dialog of its own when false
  std::vector<std::string> endpoints;  ///< addresses of the update description
  std::string pubkey;                  ///< base64 of a minisign public key file
};

/// Platform commands granted to the page of some windows.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::set<std::string, std::less<>> commands;  ///< "group|command"
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;        ///< where `npm run dev` serves the page during development
  std::string frontend_dist;  ///< where `npm run build` puts the page, relative to config/
  WindowConfig window;
  /// Security-policy directives in order: name and value ("img-src", "'self' data:").
  std::vector<std::pair<std::string, std::string>> csp;
  std::vector<std::string> icons;
  UpdaterSettings updater;
  std::vector<Capability> capabilities;

  /// The Content-Security-Policy header value: "name value; name value; ...".
  std::string csp_header() const;
  /// Whether the page of window `label` may call `command`, a full platform command name
  /// ("plugin:dialog|open").
  bool allows(std::string_view label, std::string_view command) const;
};

/// Reads the configuration and capability documents. Failure: a text naming the setting.
std::expected<AppConfig, std::string> parse_app_config(
    std::string_view config, std::span<const embedded::Text> capabilities);

/// Builds the configuration compiled into the program and checks that its version is the
/// program's own. Failure: a text saying what is wrong.
std::expected<AppConfig, std::string> build_app_config();

}  // namespace quarnel::shell
