// The shell's own platform components and the native message box they share. GTK; main
// thread only.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/component.h"

namespace quarnel::shell {

/// "plugin:app|..." : the application's name, version and identifier.
std::unique_ptr<Component> make_app_component();
/// "plugin:dialog|open", "save", "ask", "message" as GTK native dialogs; its page script
/// turns the page's alert() into "plugin:dialog|message".
std::unique_ptr<Component> make_dialog_component();
/// "plugin:shell|open": web, mail and telephone addresses in the system's default application;
/// its page script sends links that target a new window there instead of into the web view.
std::unique_ptr<Component> make_opener_component();
/// "plugin:process|restart" and "plugin:process|exit".
/// `argv` is the command line to start again with (argv[0] is replaced by the running
/// executable).
std::unique_ptr<Component> make_process_component(std::vector<std::string> argv);

/// Shows a modal message box over `parent` (may be nullptr) without waiting for it to close;
/// `done` (may be empty) runs when it has been closed.
void show_message_box(GtkWindow* parent, const std::string& title, const std::string& message,
                      GtkMessageType type, std::function<void()> done = {});

/// Whether `uri` is a web, mail or telephone address that may go to the default application.
bool is_external_address(std::string_view uri);
/// Opens `uri` with the system's default application. Failure: the system's text.
std::expected<void, std::string> open_external(std::string_view uri);

}  // namespace quarnel::shell
