/*
 * Reads the application's embedded JSON configuration and its capability documents into an
 * AppConfig, then answers the header and permission questions asked of it. Section wraps one JSON
 * object together with its dotted path, so every message names the setting it concerns. The
 * CFG_CHECK and CFG_TRY macros turn a failed expected into an early return of its message.
 * parse_app_config walks the sections in a fixed order and stops at the first failure.
 * build_app_config also requires the configured version to match the program's.
 */
#include "shell/app_config.h"

#include <fmt/format.h>

#include "core/json/record.h"
#include "core/json/value.h"

namespace quarnel::shell {

namespace {

using Fail = std::unexpected<std::string>;

// Reads members of one JSON object; every message names the setting by its dotted path.
class Section {
 public:
  // Only a reference to the value is kept, so the parsed JSON must outlive every Section built on
  // it.
  Section(const json::Value& value, std::string path) : value_(value), path_(std::move(path)) {}

  std::expected<void, std::string> check_object() const {
    if (!value_.is_object())
      return Fail(fmt::format("{}: {}", where(), json::invalid_type(value_, "a map")));
    return {};
  }

  // At the root, where() makes this read as "configuration: missing field `version`".
  std::expected<const json::Value*, std::string> member(std::string_view key) const {
    const json::Value* v = value_.find(key);
    if (!v) return Fail(fmt::format("{}: missing field `{}`", where(), key));
    return v;
  }

  std::expected<std::string, std::string> text(std::string_view key) const {
    auto v = member(key);
    if (!v) return Fail(v.error());
    auto s = json::read_string(**v);
    if (!s) return Fail(fmt::format("{}: {}", child(key), s.error()));
    return *s;
  }

  std::expected<bool, std::string> boolean(std::string_view key) const {
    auto v = member(key);
    if (!v) return Fail(v.error());
    auto b = json::read_bool(**v);
    if (!b) return Fail(fmt::format("{}: {}", child(key), b.error()));
    return *b;
  }

  // Only 1 to 100000 is accepted. For example, width 0 gives "app.windows[0].width: out of range".
  std::expected<int, std::string> size(std::string_view key) const {
    auto v = member(key);
    if (!v) return Fail(v.error());
    auto n = json::read_u32(**v);
    if (!n) return Fail(fmt::format("{}: {}", child(key), n.error()));
    if (*n == 0 || *n > 100000) return Fail(fmt::format("{}: out of range", child(key)));
    return static_cast<int>(*n);
  }

  std::expected<std::vector<std::string>, std::string> texts(std::string_view key) const {
    auto v = member(key);
    if (!v) return Fail(v.error());
    auto list = json::read_seq<std::string>(**v, json::read_string);
    if (!list) return Fail(fmt::format("{}: {}", child(key), list.error()));
    return *list;
  }

  // The child must itself be an object, and it inherits the dotted path: "app" then "security"
  // gives "app.security".
  std::expected<Section, std::string> section(std::string_view key) const {
    auto v = member(key);
    if (!v) return Fail(v.error());
    Section s(**v, child(key));
    if (auto ok = s.check_object(); !ok) return Fail(ok.error());
    return s;
  }

  const json::Value& value() const { return value_; }
  std::string child(std::string_view key) const {
    return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
  }

 private:
  // The root Section has an empty path and is named "configuration" in messages.
  std::string where() const { return path_.empty() ? std::string("configuration") : path_; }
  const json::Value& value_;
  std::string path_;
};

// This is the statement form, for checks that yield no value; it may only be used in functions
// returning an expected with a std::string error.
#define CFG_CHECK(expr)                                   \
  do {                                                    \
    auto quarnel_cfg_ = (expr);                           \
    if (!quarnel_cfg_) return Fail(quarnel_cfg_.error()); \
  } while (0)

// A GNU statement expression: it evaluates to the unwrapped value, or returns the error from the
// enclosing function.
#define CFG_TRY(expr)                                     \
  ({                                                      \
    auto quarnel_cfg_ = (expr);                           \
    if (!quarnel_cfg_) return Fail(quarnel_cfg_.error()); \
    std::move(*quarnel_cfg_);                             \
  })

std::expected<WindowConfig, std::string> read_window(const Section& s) {
  WindowConfig w;
  w.label = CFG_TRY(s.text("label"));
  w.url = CFG_TRY(s.text("url"));
  w.title = CFG_TRY(s.text("title"));
  w.width = CFG_TRY(s.size("width"));
  w.height = CFG_TRY(s.size("height"));
  w.min_width = CFG_TRY(s.size("minWidth"));
  w.min_height = CFG_TRY(s.size("minHeight"));
  // A minimum above either dimension is rejected; for example, width 800 with minWidth 900.
  if (w.min_width > w.width || w.min_height > w.height)
    return Fail(fmt::format("{}: the minimum size exceeds the size", s.child("")));
  return w;
}

// Each capability is parsed on its own, so its messages start with "capability <name>". Under
// "commands", each key is a group that lists command names.
std::expected<Capability, std::string> read_capability(const embedded::Text& doc) {
  auto parsed = json::parse(doc.text);
  if (!parsed) return Fail(fmt::format("capability {}: {}", doc.name, parsed.error().display()));
  Section s(*parsed, fmt::format("capability {}", doc.name));
  CFG_CHECK(s.check_object());
  Capability cap;
  cap.identifier = CFG_TRY(s.text("identifier"));
  cap.windows = CFG_TRY(s.texts("windows"));
  Section groups = CFG_TRY(s.section("commands"));
  for (const auto& member : groups.value().as_object()) {
    auto names = json::read_seq<std::string>(member.value, json::read_string);
    if (!names) return Fail(fmt::format("{}: {}", groups.child(member.key), names.error()));
    // Each grant is stored as "group|name", e.g. "app|version", which is the form allows looks up
    // after removing "plugin:".
    for (const auto& name : *names) cap.commands.insert(member.key + "|" + name);
  }
  return cap;
}

}  // namespace

// The directives are joined in configuration order as "name value" pairs separated by "; ", e.g.
// "default-src 'self'; img-src data:".
std::string AppConfig::csp_header() const {
  std::string out;
  for (const auto& [name, value] : csp) {
    if (!out.empty()) out += "; ";
    out += name;
    out += ' ';
    out += value;
  }
  return out;
}

// The command must start with "plugin:". Any one capability that lists this window label and
// grants the rest of the command suffices; with no match, the answer is false.
bool AppConfig::allows(std::string_view label, std::string_view command) const {
  constexpr std::string_view prefix = "plugin:";
  if (!command.starts_with(prefix)) return false;
  std::string_view grant = command.substr(prefix.size());
  for (const auto& cap : capabilities) {
    bool for_window = false;
    for (const auto& w : cap.windows) for_window = for_window || w == label;
    if (for_window && cap.commands.contains(grant)) return true;
  }
  return false;
}

std::expected<AppConfig, std::string> parse_app_config(
    std::string_view config, std::span<const embedded::Text> capabilities) {
  auto parsed = json::parse(config);
  if (!parsed) return Fail(fmt::format("configuration: {}", parsed.error().display()));
  Section root(*parsed, "");
  CFG_CHECK(root.check_object());

  AppConfig c;
  c.product_name = CFG_TRY(root.text("productName"));
  c.version = CFG_TRY(root.text("version"));
  c.identifier = CFG_TRY(root.text("identifier"));
  // The identifier is used as a folder name, so empty, ".", ".." and any value containing a slash
  // are refused.
  if (c.identifier.empty() || c.identifier.find('/') != std::string::npos || c.identifier == "." ||
      c.identifier == "..")
    return Fail("identifier: not usable as a folder name");

  Section build = CFG_TRY(root.section("build"));
  c.dev_url = CFG_TRY(build.text("devUrl"));
  c.frontend_dist = CFG_TRY(build.text("frontendDist"));

  Section app = CFG_TRY(root.section("app"));
  const json::Value* windows = CFG_TRY(app.member("windows"));
  // Anything other than an array of exactly one element fails here, before the window itself is
  // read.
  if (!windows->is_array() || windows->as_array().size() != 1)
    return Fail("app.windows: exactly one window is expected");
  Section window(windows->as_array()[0], "app.windows[0]");
  CFG_CHECK(window.check_object());
  c.window = CFG_TRY(read_window(window));

  Section security = CFG_TRY(app.section("security"));
  Section csp = CFG_TRY(security.section("csp"));
  for (const auto& member : csp.value().as_object()) {
    auto value = json::read_string(member.value);
    if (!value) return Fail(fmt::format("{}: {}", csp.child(member.key), value.error()));
    // csp_header joins the directives with "; " into one header line, so a semicolon would start
    // another directive and a line break would split the header.
    if (value->find_first_of(";\r\n") != std::string::npos)
      return Fail(fmt::format("{}: a directive value may not contain `;` or line breaks",
                              csp.child(member.key)));
    c.csp.emplace_back(member.key, std::move(*value));
  }
  // An empty csp object would give an empty header, so it is refused.
  if (c.csp.empty()) return Fail("app.security.csp: no directive");

  Section bundle = CFG_TRY(root.section("bundle"));
  c.icons = CFG_TRY(bundle.texts("icon"));

  Section plugins = CFG_TRY(root.section("plugins"));
  Section updater = CFG_TRY(plugins.section("updater"));
  c.updater.active = CFG_TRY(updater.boolean("active"));
  c.updater.dialog = CFG_TRY(updater.boolean("dialog"));
  c.updater.endpoints = CFG_TRY(updater.texts("endpoints"));
  c.updater.pubkey = CFG_TRY(updater.text("pubkey"));

  // Capabilities are read in the given order; the first one that fails ends the whole parse with
  // its message.
  for (const auto& doc : capabilities) c.capabilities.push_back(CFG_TRY(read_capability(doc)));
  return c;
}

std::expected<AppConfig, std::string> build_app_config() {
  auto config = parse_app_config(embedded::config_text(), embedded::capability_texts());
  if (!config) return config;
  // The configured version must equal the QUARNEL_VERSION built into the program, so a
  // configuration from another build is refused.
  if (config->version != QUARNEL_VERSION)
    return Fail(fmt::format("version: the configuration says {} but the program is {}",
                            config->version, QUARNEL_VERSION));
  return config;
}

}  // namespace quarnel::shell
