// The configuration compiled into the program, and how configuration documents are read.
#ifdef QUARNEL_HAS_SHELL

#include <gtest/gtest.h>

#include "shell/app_config.h"

namespace quarnel::shell {
namespace {

// Pins the compiled configuration field by field, including the icon list in its exact order and
// the key length, so any change to the shipped settings must be mirrored here.
TEST(AppConfig, TheCompiledConfigurationIsTheProductsOwn) {
  auto config = build_app_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->product_name, "Quarnel");
  EXPECT_EQ(config->version, "1.1.1");
  EXPECT_EQ(config->identifier, "com.quarnel.app");
  EXPECT_EQ(config->window.label, "main");
  EXPECT_EQ(config->window.url, "index.html");
  EXPECT_EQ(config->window.title, "Quarnel");
  EXPECT_EQ(config->window.width, 1360);
  EXPECT_EQ(config->window.height, 860);
  EXPECT_EQ(config->window.min_width, 1200);
  EXPECT_EQ(config->window.min_height, 720);
  EXPECT_EQ(config->icons, (std::vector<std::string>{"icons/icon.icns", "icons/icon.ico",
                                                     "icons/icon.png", "icons/32x32.png",
                                                     "icons/128x128.png", "icons/128x128@2x.png"}));
  EXPECT_TRUE(config->updater.active);
  EXPECT_FALSE(config->updater.dialog);
  ASSERT_EQ(config->updater.endpoints.size(), 1u);
  EXPECT_TRUE(config->updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(config->updater.endpoints[0].ends_with("/latest.json"));
  EXPECT_EQ(config->updater.pubkey.size(), 152u);
}

// csp keeps its directives in document order, and csp_header joins them as name, space, value,
// separated by a semicolon and a space, as the expected prefix and middle piece show.
TEST(AppConfig, SecurityPolicyHasItsSixDirectivesInOrder) {
  auto config = build_app_config();
  ASSERT_TRUE(config) << config.error();
  std::vector<std::string> names;
  for (const auto& [name, value] : config->csp) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "img-src", "media-src", "style-src",
                                             "script-src", "connect-src"}));
  const std::string header = config->csp_header();
  EXPECT_TRUE(header.starts_with("default-src 'self'; img-src 'self' data: blob: asset: "))
      << header;
  EXPECT_NE(header.find("; script-src 'self'; connect-src 'self' ipc: http://ipc.localhost "),
            std::string::npos)
      << header;
  EXPECT_NE(header.find("style-src 'self' 'unsafe-inline'"), std::string::npos);
}

// One grant check: the window label, the full command as the page names it, and whether it must be
// allowed.
struct GrantCase {
  const char* label;
  const char* command;
  bool allowed;
};

class Grants : public ::testing::TestWithParam<GrantCase> {};

// The configuration is built once for all cases; each case still asserts that it was built.
TEST_P(Grants, FollowTheCapability) {
  static const auto config = build_app_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->allows(GetParam().label, GetParam().command), GetParam().allowed)
      << GetParam().command;
}

// Matching is exact: a command outside the main capability, a different letter case, a trailing
// space, a missing plugin: prefix or another window label are each refused.
INSTANTIATE_TEST_SUITE_P(MainWindow, Grants,
                         ::testing::Values(GrantCase{"main", "plugin:app|version", true},
                                           GrantCase{"main", "plugin:dialog|open", true},
                                           GrantCase{"main", "plugin:dialog|message", true},
                                           GrantCase{"main", "plugin:shell|open", true},
                                           GrantCase{"main", "plugin:process|restart", true},
                                           GrantCase{"main", "plugin:process|exit", true},
                                           GrantCase{"main", "plugin:updater|download_and_install",
                                                     true},
                                           GrantCase{"main", "plugin:window|title", true},
                                           GrantCase{"main", "plugin:fs|read_file", false},
                                           GrantCase{"main", "plugin:shell|execute", false},
                                           GrantCase{"main", "plugin:window|set_title", false},
                                           GrantCase{"main", "plugin:dialog|Open", false},
                                           GrantCase{"main", "plugin:dialog|open ", false},
                                           GrantCase{"main", "dialog|open", false},
                                           GrantCase{"other", "plugin:dialog|open", false}));

// The smallest document the reader accepts; WINDOWS and CSP are placeholders that document fills
// in.
constexpr std::string_view kMinimal = R"({
  "productName": "P", "version": "1.0.0", "identifier": "x.y",
  "build": {"devUrl": "http://localhost:1", "frontendDist": "d"},
  "app": {"windows": [WINDOWS], "security": {"csp": {CSP}}},
  "bundle": {"icon": []},
  "plugins": {"updater": {"active": true, "dialog": false, "endpoints": [], "pubkey": ""}}
})";

// Replaces the first WINDOWS and then the first CSP; 7 and 3 are the lengths of those
// placeholders.
std::string document(std::string windows, std::string csp) {
  std::string text(kMinimal);
  text.replace(text.find("WINDOWS"), 7, windows);
  text.replace(text.find("CSP"), 3, csp);
  return text;
}

// A complete window entry with every field the reader requires.
const std::string kWindow =
    R"({"label":"main","url":"index.html","title":"T","width":800,"height":600,"minWidth":400,"minHeight":300})";

// Capabilities arrive as named texts; this one grants only dialog open to the main window, which
// allows reads as plugin:dialog|open, so save is refused.
TEST(AppConfigDocuments, AreReadWithTheirCapabilities) {
  const embedded::Text caps[] = {
      {"main.json", R"({"identifier":"c","windows":["main"],"commands":{"dialog":["open"]}})"}};
  auto config = parse_app_config(document(kWindow, R"("default-src":"'self'")"), caps);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->csp_header(), "default-src 'self'");
  EXPECT_TRUE(config->allows("main", "plugin:dialog|open"));
  EXPECT_FALSE(config->allows("main", "plugin:dialog|save"));
}

// A document that must fail: name becomes the test name, windows and csp fill the template,
// message is the exact error expected.
struct BadDocument {
  std::string name;
  std::string windows;
  std::string csp;
  std::string message;
};

class BadDocuments : public ::testing::TestWithParam<BadDocument> {};

// Read with no capabilities; the whole error text must match.
TEST_P(BadDocuments, AreRefusedNamingTheSetting) {
  auto config = parse_app_config(document(GetParam().windows, GetParam().csp), {});
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), GetParam().message);
}

// Each message starts with the path of the setting at fault, and zero or two windows share one
// message. The type error also gives a position in the filled template, whose windows array sits
// on its fourth line.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadDocuments,
    ::testing::Values(
        BadDocument{"TwoWindows", kWindow + "," + kWindow, R"("default-src":"'self'")",
                    "app.windows: exactly one window is expected"},
        BadDocument{"NoWindow", "", R"("default-src":"'self'")",
                    "app.windows: exactly one window is expected"},
        BadDocument{
            "MissingTitle",
            R"({"label":"main","url":"index.html","width":800,"height":600,"minWidth":400,"minHeight":300})",
            R"("default-src":"'self'")", "app.windows[0]: missing field `title`"},
        BadDocument{
            "WidthAsText",
            R"({"label":"main","url":"index.html","title":"T","width":"800","height":600,"minWidth":400,"minHeight":300})",
            R"("default-src":"'self'")",
            "app.windows[0].width: invalid type: string \"800\", expected u32 at line 4 "
            "column 82"},
        BadDocument{"DirectiveWithSemicolon", kWindow, R"("default-src":"'self'; script-src *")",
                    "app.security.csp.default-src: a directive value may not contain `;` or line "
                    "breaks"},
        BadDocument{"NoDirective", kWindow, "", "app.security.csp: no directive"}),
    [](const auto& info) { return info.param.name; });

// Text that is not valid JSON is refused with a configuration: prefix and a line and column.
TEST(AppConfigDocuments, ABrokenDocumentIsRefusedWithItsPosition) {
  auto config = parse_app_config("{\"productName\": }", {});
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().starts_with("configuration: ")) << config.error();
  EXPECT_NE(config.error().find(" at line 1 column "), std::string::npos) << config.error();
}

}  // namespace
}  // namespace quarnel::shell

#endif  // QUARNEL_HAS_SHELL
