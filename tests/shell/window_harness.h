// A real application window for tests and benchmarks: the shell with a command table and page
// of the caller's, driven by running script in the page. Needs a display; when none is set,
// the first harness starts a private Xvfb server for the process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/command_table.h"
#include "shell/application.h"
#include "shell/component.h"

namespace quarnel::shell::testing {

/// A page file for the harness's asset store.
struct PageFile {
  std::string path;
  std::string mime;
  std::string bytes;
};

/// Files served by default: "/index.html" (an empty document) and "/assets/page.js".
std::vector<PageFile> default_page();
/// The application's own page, as compiled into the program.
std::vector<PageFile> application_page();

/// The screen of the private X server a test process starts.
struct Screen {
  int width = 1600;
  int height = 1000;
  /// Room kept at the bottom for a panel, in pixels. 0: no window manager, as under a bare X
  /// server; otherwise openbox runs, a panel window of that height asks it for the room (as a
  /// desktop's panel does) and the work area is the screen less the panel.
  int panel = 0;
  /// With a panel: openbox opens every ordinary window at (300, 200), as a window manager
  /// that puts a window back where its user last left it does, so that a window as large as
  /// the work area first appears partly outside it.
  bool opens_off_corner = false;
};

/// Makes sure a display is there: DISPLAY, else a private Xvfb of `screen`'s size started once
/// per process (the first call decides). Returns false, with a reason in `why`, when none can
/// be had.
bool ensure_display(std::string* why, const Screen& screen = {});

class WindowHarness {
 public:
  /// Opens the window with `table` behind the bridge and the standard components (dialogs,
  /// opener, process) plus `extra`, and waits until the page has loaded.
  explicit WindowHarness(std::shared_ptr<const commands::CommandTable> table,
                         std::vector<PageFile> page = default_page(),
                         std::vector<std::unique_ptr<Component>> extra = {});
  ~WindowHarness();

  /// Runs `body`, the body of an async function, in the page and returns JSON.stringify of
  /// its result ("undefined" when it returns nothing). A thrown error fails the test and
  /// returns "ERROR: <message>".
  std::string run(std::string_view body,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

  /// The outcome of a script started with start(): `text` is what run() would return, set
  /// once `done`.
  struct Pending {
    bool done = false;
    std::string text;
  };
  /// Starts `body` as run() does and returns at once, for scripts that wait on something the
  /// test does meanwhile (a native dialog); pump_until() its `done`.
  std::shared_ptr<const Pending> start(std::string_view body);

  /// Reloads the page (as after a crash of its process) and waits until it has loaded.
  void reload();

  /// Runs the main loop until `done()` or the timeout; returns done().
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

  Application& app() { return *app_; }
  std::shared_ptr<commands::AppState> state() { return state_; }

 private:
  std::vector<std::string> storage_;  ///< compressed page data the asset store points into
  std::vector<embedded::File> files_;
  /// Runs `start` and waits until the page has finished loading; throws after 20 seconds.
  void load(const std::function<void()>& start);

  std::shared_ptr<commands::AppState> state_;
  std::unique_ptr<Application> app_;
};

}  // namespace quarnel::shell::testing
