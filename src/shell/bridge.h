// The bridge between the page and the back-end: every call the page makes arrives here as one
// script message; the answer goes back as data through the message's reply.
//
// Wire format (private to the shell and its page script, ui/shell/ipc.js):
//  - page → native: a JSON text {"cmd": name, "args": {...}}; a progress channel among the
//    arguments is the object {"__quarnelChannel": id}, id counted by the page from 1 on each
//    load. The shell adds the page load it came from ("__quarnelPage", numbered by the shell),
//    and hands a channel's messages to that load of the page only: after a reload, a command of
//    the old page that still reports never reaches a channel of the new page with the same id;
//  - native → page, answer: the text "o" + JSON value (resolve) or "e" + JSON value (reject),
//    read with JSON.parse, never evaluated;
//  - native → page, a waveform answer with many values (its peaks kept as floats from the
//    command on, never written as JSON): the peaks' little-endian 32-bit floats, cut into
//    parts of Bridge::binary_part_bytes, each part as base64 handed to the page script's
//    receive(token, part) function in order; then the reply "b" + token + "," + the answer's
//    JSON with null for its "peaks" resolves the call with that answer whose "peaks" is a
//    Float32Array of the parts joined. Each part is encoded on the command's lane and is its
//    own main-queue item, so the main thread never holds for a whole large answer and the
//    page decodes one part while the next is on its way;
//  - native → page, progress: batches [[channel, message], ...] passed as a string argument to
//    the page script's deliver function.
// Data always travels as function arguments or reply values, never inside script text.
//
// Threads: calls arrive on the main thread. Platform commands ("plugin:...") are handled there;
// the back-end's commands go to the command lanes (core/commands/command_table.h): the
// playback commands to a thread of their own, every other to the command thread, each lane
// dispatching one command after another in arrival order (an asynchronous command is started
// there, after every command of its lane that arrived before it). So a command reading files
// holds up neither the window nor Stop. Answers and progress messages reach the page through
// the main queue, in the order they were given.
// Everything here runs on the main thread unless stated otherwise.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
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
  /// Accepts only {"__quarnelChannel": id, "__quarnelPage": load} as the page script makes it
  /// and the bridge marks it.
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
  /// The page load shown: counts the committed loads (a reload included) of `view`.
  std::uint64_t load = 0;
};

/// Routes the page's calls: platform commands ("plugin:...") to the granted components, all
/// other names to the command table.
class Bridge {
 public:
  /// Waveform answers whose "peaks" hold at least this many values travel as binary.
  static constexpr std::size_t kBinaryPeaks = 4096;
  /// Bytes of floats per part of a binary answer (a multiple of 4). Changed only by
  /// benchmarks, to compare part sizes; read on the command lanes.
  static inline std::atomic<std::size_t> binary_part_bytes{128 * 1024};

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

  /// Handles one call; `responder` answers it (for a back-end command, later, from its
  /// lane). Public for tests.
  void call(std::string_view label, std::string_view name, json::Value args,
            std::shared_ptr<commands::Responder> responder);

 private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);

  const AppConfig& config_;
  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<PageTarget> target_;
  std::string label_;
  std::map<std::string, std::unique_ptr<Component>, std::less<>> components_;
  /// The command lanes. Last, so that they end (after the commands already queued) before the
  /// rest goes.
  commands::CommandLanes lanes_;
};

/// The script that gives the page `window.__QUARNEL_IPC__` ({invoke, Channel, deliver,
/// receive}). With
/// `replaceable` the object may be replaced by another script (automation only: end-to-end tests
/// answer native dialogs that way).
std::string ipc_page_script(bool replaceable);

}  // namespace quarnel::shell
