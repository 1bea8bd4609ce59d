// The bridge between the page and the back-end: every call the page makes arrives here as one
// script message; the answer goes back as data through the message's reply.
//
// Wire format (private to the shell and its page script, ui/shell/ipc.js):
//  - page → native: a JSON text {"cmd": name, "args": {...}}; a progress channel inside the
//    arguments is the object {"__quarnelChannel": id};
//  - native → page, answer: the text "o" + JSON value (resolve) or "e" + JSON value (reject),
//    read with JSON.parse, never evaluated;
//  - native → page, a waveform answer with many values (its peaks kept as floats from the
//    command on, never written as JSON): the answer's JSON with null for its "peaks" and the
//    peaks as base64 of little-endian 32-bit floats are handed to the page script's receive
//    function first, then the reply "b" + token resolves the call with the answer whose
//    "peaks" is a Float32Array;
//  - native → page, progress: batches [[channel, message], ...] passed as a string argument to
//    the page script's deliver function.
// Data always travels as function arguments or reply values, never inside script text.
//
// Threads: calls arrive on the main thread. Platform commands ("plugin:...") are handled there;
// the back-end's commands go to the command thread, which dispatches them one after another
// in arrival order (an asynchronous command is started from there, after every command that
// arrived before it), so that a command reading files never holds up the window. Answers
// and progress messages reach the page through the main queue, in the order they were given.
// Everything here runs on the main thread unless stated otherwise.
#pragma once

#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/commands/app_state.h"
#include "core/commands/command_table.h"
#include "core/platform.h"
#include "shell/app_config.h"
#include "shell/component.h"
#include "shell/main_queue.h"

namespace quarnel::shell {

/// The name of the script message handler the page posts to.
inline constexpr const char* kMessageHandler = "quarnel";

/// The Platform that the back-end's commands see in the window.
class ShellPlatform final : public Platform {
 public:
  ShellPlatform(std::string identifier, std::shared_ptr<MainQueue> queue);
  TaskRuntime& runtime() override;
  std::expected<std::filesystem::path, std::string> cache_dir() override;
  /// Accepts only {"__quarnelChannel": id} as the page script makes it.
  std::expected<std::shared_ptr<ProgressChannel>, std::string> open_channel(
      const json::Value& arg) override;
  std::expected<void, std::string> reveal_path(const std::filesystem::path& path) override;

 private:
  std::string identifier_;
  std::shared_ptr<MainQueue> queue_;
  std::once_flag runtime_once_;
  std::unique_ptr<ThreadRuntime> runtime_;  ///< started when first used
};

/// The page that answers and progress go to. Main thread only.
struct PageTarget {
  WebKitWebView* view = nullptr;  ///< nullptr while there is no page
};

/// Routes the page's calls: platform commands ("plugin:...") to the granted components, all
/// other names to the command table.
class Bridge {
 public:
  /// Waveform answers whose "peaks" hold at least this many values travel as binary.
  static constexpr std::size_t kBinaryPeaks = 4096;

  Bridge(const AppConfig& config, const commands::CommandTable& table, commands::AppState& state,
         Platform& platform, std::shared_ptr<MainQueue> queue);

  /// Takes ownership of a component; its group name must be new.
  void add_component(std::unique_ptr<Component> component);
  std::map<std::string, std::unique_ptr<Component>, std::less<>>& components() {
    return components_;
  }

  /// Serves the page of `view`, shown in window `label`: connects its message handler and
  /// sends progress batches there.
  void attach(WebKitWebView* view, std::string label);
  /// Forgets the page (its window is going).
  void detach();

  /// Handles one call; `responder` answers it (for a back-end command, later, from the
  /// command thread). Public for tests.
  void call(std::string_view label, std::string_view name, json::Value args,
            std::shared_ptr<commands::Responder> responder);

 private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);

  const AppConfig& config_;
  const commands::CommandTable& table_;
  commands::AppState& state_;
  Platform& platform_;
  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<PageTarget> target_;
  std::string label_;
  std::map<std::string, std::unique_ptr<Component>, std::less<>> components_;
  /// The command thread: one worker, so commands run in the order they were spawned. Last,
  /// so that it ends (after the commands already queued) before the rest goes.
  ThreadRuntime commands_{1};
};

/// The script that gives the page `window.__QUARNEL_IPC__` ({invoke, Channel, deliver,
/// receive}). With
/// `replaceable` the object may be replaced by another script (automation only: end-to-end tests
/// answer native dialogs that way).
std::string ipc_page_script(bool replaceable);

}  // namespace quarnel::shell
