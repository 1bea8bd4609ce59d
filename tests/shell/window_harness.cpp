/*
 * Runs the application's WebKit window for tests. ensure_display secures an X display once per
 * process: either an existing DISPLAY or a started Xvfb, optionally with openbox and a bottom
 * panel. WindowHarness then compresses the page files into an asset store, builds the app with the
 * dialog, opener, process and extra components, and pumps the main loop until the page loads.
 * start runs a JavaScript body asynchronously, and run waits on it for its text result.
 */
#include "window_harness.h"

#include <fcntl.h>
#include <gdk/gdkx.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "core/commands/app_state.h"
#include "shell/app_config.h"
#include "shell/assets.h"
#include "shell/components.h"

extern char** environ;

namespace quarnel::shell::testing {

namespace {

std::string compress(const std::string& raw) {
  // compressBound is the worst-case size. compress2 at level 6 lowers size to the bytes actually
  // written, and resize trims the rest.
  uLongf size = compressBound(raw.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            raw.size(), 6);
  out.resize(size);
  return out;
}

}  // namespace

// The script sets window.pageScriptRan, so a test can check that module scripts run.
std::vector<PageFile> default_page() {
  return {
      {"/index.html", "text/html; charset=utf-8",
       "<!doctype html><html><head><meta charset=\"utf-8\"><title>harness</title>"
       "<script type=\"module\" src=\"/assets/page.js\"></script></head>"
       "<body><p id=\"text\">harness</p></body></html>"},
      {"/assets/page.js", "text/javascript; charset=utf-8", "window.pageScriptRan = true;\n"},
  };
}

std::vector<PageFile> application_page() {
  std::vector<PageFile> files;
  for (const embedded::File& f : embedded::page_files()) {
    // The embedded files are stored compressed with their original size; a failure to inflate
    // throws with the file's path.
    auto bytes = inflate(f.compressed, f.size);
    if (!bytes) throw std::runtime_error(std::string(f.path) + ": " + bytes.error());
    files.push_back({f.path, f.mime, std::move(*bytes)});
  }
  return files;
}

namespace {

// The work area's height on the first monitor.
int work_area_height() {
  GdkRectangle work{};
  gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &work);
  return work.height;
}

// Starts openbox on the display and, once it manages the screen, a panel window `height`
// pixels tall along the bottom edge that asks for that room (_NET_WM_STRUT_PARTIAL), as a
// desktop's panel does; waits until the work area leaves it out. False, with the reason.
bool start_window_manager(const Screen& screen, std::string* why) {
  // Its settings: the defaults, but for where it opens ordinary windows where asked to.
  char config[] = "/tmp/quarnel-openbox-XXXXXX.xml";
  if (screen.opens_off_corner) {
    // The suffix length 4 keeps ".xml" while mkstemps fills in the X's. The config places normal
    // windows at 300,200 instead of a corner.
    const int fd = mkstemps(config, 4);
    const std::string text =
        "<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
        "<applications><application class=\"*\" type=\"normal\"><position force=\"yes\">"
        "<x>300</x><y>200</y></position></application></applications></openbox_config>\n";
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      *why = "cannot write openbox's settings";
      return false;
    }
    close(fd);
  }
  pid_t pid;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"openbox", "--config-file", config, nullptr};
  // Without a config, this cuts the argument list to just "openbox", so it starts with its
  // defaults.
  if (!screen.opens_off_corner) argv[1] = nullptr;
  const int rc =
      posix_spawnp(&pid, "openbox", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *why = "openbox is not installed: no window manager to keep room for a panel";
    return false;
  }
  // Static, so the capture-free atexit lambda can reach the pid.
  static pid_t manager = pid;
  std::atexit([] { kill(manager, SIGTERM); });
  // GTK opens the display only now, after DISPLAY was set, and before any main-loop pumping.
  if (!gtk_init_check(nullptr, nullptr)) {
    *why = "GTK cannot open the private display";
    return false;
  }
  auto pump_until = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end) {
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return done();
  };
  GdkScreen* gdk_screen = gdk_screen_get_default();
  // Support for _NET_WORKAREA is taken as the sign that openbox manages the screen; it is polled
  // for up to 10 seconds.
  if (!pump_until([&] {
        return gdk_x11_screen_supports_net_wm_hint(gdk_screen,
                                                   gdk_atom_intern_static_string("_NET_WORKAREA"));
      })) {
    *why = "openbox did not start";
    return false;
  }
  // Removed only once openbox runs, since it reads the file as it starts.
  if (screen.opens_off_corner) unlink(config);  // read as it started
  GtkWidget* panel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_type_hint(GTK_WINDOW(panel), GDK_WINDOW_TYPE_HINT_DOCK);
  gtk_window_set_decorated(GTK_WINDOW(panel), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(panel), screen.width, screen.panel);
  gtk_window_move(GTK_WINDOW(panel), 0, screen.height - screen.panel);
  gtk_widget_realize(panel);
  // left, right, top, bottom, then the start and end of each edge's stretch.
  const gulong strut[12] = {0, 0, 0, static_cast<gulong>(screen.panel),    0, 0, 0, 0,
                            0, 0, 0, static_cast<gulong>(screen.width - 1)};
  gdk_property_change(gtk_widget_get_window(panel),
                      gdk_atom_intern_static_string("_NET_WM_STRUT_PARTIAL"),
                      gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(strut), 12);
  gtk_widget_show(panel);
  // E.g. height 768 and panel 40: waits until the work area is 728 tall.
  if (!pump_until([&] { return work_area_height() == screen.height - screen.panel; })) {
    *why = "openbox did not keep room for the panel";
    return false;
  }
  return true;
}

}  // namespace

bool ensure_display(std::string* why, const Screen& screen) {
  // Static, so only the first call does the work; later calls answer the same result and reason,
  // and their screen argument is ignored.
  static bool tried = false;
  static bool ok = false;
  static std::string reason;
  if (!tried) {
    tried = true;
    // The final 0 keeps a value that is already set.
    setenv("GSETTINGS_BACKEND", "memory", 0);
    const char* display = std::getenv("DISPLAY");
    const std::string size =
        std::to_string(screen.width) + "x" + std::to_string(screen.height) + "x24";
    // An existing display is used as it is, with no window manager or panel started.
    if (display && *display) {
      ok = true;
    } else {
      // Xvfb writes the display number it chose to the given descriptor.
      int fds[2];
      if (pipe(fds) != 0) {
        reason = "pipe failed";
      } else {
        // Xvfb gets the write end by number. The child closes the read end, and the parent closes
        // the write end so a read ends at EOF if Xvfb exits silently.
        std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb",       "-displayfd", fd.c_str(), "-screen", "0",
                              size.c_str(), "-nolisten",  "tcp",      nullptr};
        pid_t pid;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
          reason = "no display and Xvfb cannot be started";
        } else {
          std::string number;
          char c;
          while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
          if (number.empty()) {
            reason = "Xvfb did not report a display";
          } else {
            setenv("DISPLAY", (":" + number).c_str(), 1);
            ok = true;
            // The server goes when the test process goes.
            static pid_t server = pid;
            std::atexit([] { kill(server, SIGTERM); });
            // A panel is wanted only when screen.panel is above zero, and only on a display
            // started here.
            if (screen.panel > 0) ok = start_window_manager(screen, &reason);
          }
        }
        close(fds[0]);
      }
    }
  }
  if (!ok && why) *why = reason;
  return ok;
}

WindowHarness::WindowHarness(std::shared_ptr<const commands::CommandTable> table,
                             std::vector<PageFile> page,
                             std::vector<std::unique_ptr<Component>> extra) {
  std::string why;
  if (!ensure_display(&why)) throw std::runtime_error(why);
  // Three strings per file, reserved up front: files_ keeps c_str pointers and references into
  // storage_, and any reallocation would leave them dangling.
  storage_.reserve(page.size() * 3);
  for (auto& f : page) {
    storage_.push_back(f.path);
    const std::string& path = storage_.back();
    storage_.push_back(f.mime);
    const std::string& mime = storage_.back();
    storage_.push_back(compress(f.bytes));
    // Each asset holds the compressed bytes together with the uncompressed size, matching how the
    // embedded files are stored.
    files_.push_back({path.c_str(), mime.c_str(), storage_.back(), f.bytes.size()});
  }
  auto config = build_app_config();
  if (!config) throw std::runtime_error(config.error());
  state_ = std::make_shared<commands::AppState>();
  Builder builder;
  builder.component(make_dialog_component());
  builder.component(make_opener_component());
  builder.component(make_process_component({"quarnel"}));
  for (auto& c : extra) builder.component(std::move(c));
  builder.manage(state_).invoke_handler(std::move(table)).assets(AssetStore(files_));
  auto app = builder.build(std::move(*config));
  if (!app) throw std::runtime_error(app.error());
  // app_ is set inside start, because load connects to app_->view() only after start returns.
  load([&] { app_ = std::move(*app); });
}

void WindowHarness::load(const std::function<void()>& start) {
  bool loaded = false;
  // The unary + turns the capture-free lambda into a plain function pointer for G_CALLBACK.
  auto on_change = +[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
  };
  start();
  // Connected after start, which is safe because the load finishes asynchronously, during pumping.
  gulong id = g_signal_connect(app_->view(), "load-changed", G_CALLBACK(on_change), &loaded);
  bool ok = pump_until([&] { return loaded; }, std::chrono::seconds(20));
  // Disconnected before loaded goes out of scope, so a late signal cannot write to it.
  g_signal_handler_disconnect(app_->view(), id);
  if (!ok) throw std::runtime_error("the harness page did not load");
}

void WindowHarness::reload() {
  load([&] { webkit_web_view_reload(app_->view()); });
}

WindowHarness::~WindowHarness() {
  // Drain what is pending so nothing runs against a destroyed application.
  pump_until([] { return false; }, std::chrono::milliseconds(50));
  if (app_ && app_->main_window()) gtk_widget_destroy(GTK_WIDGET(app_->main_window()));
  pump_until([] { return false; }, std::chrono::milliseconds(50));
}

bool WindowHarness::pump_until(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  // Non-blocking iterations. When nothing was dispatched, it sleeps 200 µs rather than spinning.
  while (!done() && std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(200);
  }
  // Evaluated once more, so a condition met right at the deadline still counts.
  return done();
}

std::shared_ptr<const WindowHarness::Pending> WindowHarness::start(std::string_view body) {
  auto pending = std::make_shared<Pending>();
  // The body runs inside an async function, so it may await and return. The result comes back as
  // JSON text or as 'undefined'; e.g. "return 1+1;" yields "2".
  std::string wrapped = "const quarnelResult = await (async () => {\n" + std::string(body) +
                        "\n})();\nreturn quarnelResult === undefined ? 'undefined' : "
                        "JSON.stringify(quarnelResult);";
  // The callback owns a reference: a test that stops waiting early leaves nothing dangling.
  webkit_web_view_call_async_javascript_function(
      app_->view(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* res, gpointer data) {
        // Takes over the heap copy of the shared_ptr made at the call, freeing it when the
        // callback ends.
        std::unique_ptr<std::shared_ptr<Pending>> owner(
            static_cast<std::shared_ptr<Pending>*>(data));
        Pending& p = **owner;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), res, &error);
        if (!value) {
          // Failures are reported in-band with an "ERROR: " prefix, the same form run uses for a
          // timeout.
          p.text = std::string("ERROR: ") + (error ? error->message : "unknown");
          if (error) g_error_free(error);
        } else {
          gchar* s = jsc_value_to_string(value);
          p.text = s ? s : "";
          g_free(s);
          g_object_unref(value);
        }
        p.done = true;
      },
      new std::shared_ptr<Pending>(pending));
  return pending;
}

std::string WindowHarness::run(std::string_view body, std::chrono::milliseconds timeout) {
  auto pending = start(body);
  // On timeout, pending stays alive through the callback's own reference until WebKit answers.
  if (!pump_until([&] { return pending->done; }, timeout)) return "ERROR: timed out";
  return pending->text;
}

}  // namespace quarnel::shell::testing
