// The application as the web-view shell runs it: the one window showing the embedded page,
// the bridge to the back-end, the platform components and the event loop.
//
// Built and run on the main thread. After build() the application owns the shared state and
// the command table for the life of the process; nothing is torn down at exit (the caller ends
// the process when run() returns, abandoning work still running on other threads).
#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/commands/app_state.h"
#include "core/commands/command_table.h"
#include "shell/app_config.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/component.h"
#include "shell/main_queue.h"

namespace quarnel::shell {

/// The custom URI scheme the page is served from, and the page's origin.
inline constexpr const char* kScheme = "quarnel";
inline constexpr const char* kOrigin = "quarnel://localhost";

struct StartOptions {
  /// Allow WebDriver to control the application (only when started for it: `--automation`,
  /// which WebKitWebDriver passes). The window is then created for the automation session.
  bool automation = false;
};

class Application;

/// Collects what the application is made of, in the order start-up gives it.
class Builder {
 public:
  Builder();
  /// Registers a platform component; components are initialised in registration order.
  Builder& component(std::unique_ptr<Component> component);
  /// The shared state every command handler gets.
  Builder& manage(std::shared_ptr<commands::AppState> state);
  /// The handler of every page command that is not a platform command.
  Builder& invoke_handler(std::shared_ptr<const commands::CommandTable> table);
  /// The page's files (default: the embedded page).
  Builder& assets(AssetStore assets);
  Builder& options(StartOptions options);

  /// Initialises GTK, the web context and the components and opens the window (or, for
  /// automation, waits for the session to ask for it). Failure: a text for the fatal line.
  std::expected<std::unique_ptr<Application>, std::string> build(AppConfig config);

 private:
  std::vector<std::unique_ptr<Component>> components_;
  std::shared_ptr<commands::AppState> state_;
  std::shared_ptr<const commands::CommandTable> table_;
  std::optional<AssetStore> assets_;
  StartOptions options_;
};

class Application final : public ComponentHost {
 public:
  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  /// Runs the event loop until the window is closed. Failure: a text for the fatal line.
  std::expected<void, std::string> run();

  // ComponentHost
  const AppConfig& config() const override { return config_; }
  Platform& platform() override { return *platform_; }
  void run_on_main(std::function<void()> fn) override { queue_->post(std::move(fn)); }
  void* main_window() override { return window_; }

  /// The web view of the main window, or nullptr (tests).
  WebKitWebView* view() const { return view_; }
  Bridge& bridge() { return *bridge_; }

 private:
  friend class Builder;
  Application(AppConfig config, AssetStore assets, StartOptions options);

  std::expected<void, std::string> init(std::vector<std::unique_ptr<Component>> components,
                                        std::shared_ptr<commands::AppState> state,
                                        std::shared_ptr<const commands::CommandTable> table);
  void create_main_window();

  /// Fits the shown window, its frame included, into its screen's work area.
  static gboolean on_window_mapped(GtkWidget* window, GdkEvent* event, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession* session, gpointer self);

  AppConfig config_;
  AssetStore assets_;
  StartOptions options_;
  std::string csp_;
  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<commands::AppState> state_;
  std::shared_ptr<const commands::CommandTable> table_;
  std::unique_ptr<ShellPlatform> platform_;
  std::unique_ptr<Bridge> bridge_;
  std::vector<std::string> page_scripts_;
  WebKitWebContext* context_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace quarnel::shell
