// Platform components: groups of platform commands ("plugin:<group>|<command>") that the page
// may call when the configuration grants them. The shell's own components (dialogs, opener,
// process) and the updater implement this interface; it has no GTK dependency so that
// components without GUI code can live in libraries of their own.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/commands/command_table.h"
#include "core/json/value.h"
#include "core/platform.h"
#include "shell/app_config.h"

namespace quarnel::shell {

/// What the shell offers its components. Valid from init() to the end of the process.
class ComponentHost {
 public:
  virtual ~ComponentHost() = default;
  virtual const AppConfig& config() const = 0;
  /// Task runtime, progress channels, cache folder. Any thread.
  virtual Platform& platform() = 0;
  /// Runs `fn` on the main thread after everything posted before it. Any thread.
  virtual void run_on_main(std::function<void()> fn) = 0;
  /// The main window (a GtkWindow*), for dialogs; nullptr while there is none. Main thread.
  virtual void* main_window() = 0;
};

class Component {
 public:
  virtual ~Component() = default;

  /// The group after "plugin:" ("dialog", "shell", "process", "updater").
  virtual std::string_view name() const = 0;

  /// Called once on the main thread while the application is built, before any command.
  /// A failure stops the start-up with its text.
  virtual std::expected<void, std::string> init(ComponentHost& host) {
    (void)host;
    return {};
  }

  /// Handles "plugin:<name()>|<command>" with its JSON argument object, on the main thread.
  /// Returns false for a command the component does not have; then nothing has answered and
  /// the shell refuses the call. Otherwise the component answers exactly once, from any thread.
  /// Only commands that the configuration grants reach a component.
  virtual bool handle(std::string_view command, const json::Value& args,
                      std::shared_ptr<commands::Responder> responder) = 0;

  /// Script run in the page before the page's own scripts, or empty.
  virtual std::string page_script() const { return {}; }
};

/// A component whose every command is refused with `reason` (a group that this build lacks).
std::unique_ptr<Component> make_unavailable_component(std::string name, std::string reason);

}  // namespace quarnel::shell
