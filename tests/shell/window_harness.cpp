#include "window_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <stdexcept>

#include "core/commands/app_state.h"
#include "shell/app_config.h"
#include "shell/components.h"

extern char** environ;

namespace quarnel::shell::testing {

namespace {

std::string compress(const std::string& raw) {
  uLongf size = compressBound(raw.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            raw.size(), 6);
  out.resize(size);
  return out;
}

}  // namespace

std::vector<PageFile> default_page() {
  return {
      {"/index.html", "text/html; charset=utf-8",
       "<!doctype html><html><head><meta charset=\"utf-8\"><title>harness</title>"
       "<script type=\"module\" src=\"/assets/page.js\"></script></head>"
       "<body><p id=\"text\">harness</p></body></html>"},
      {"/assets/page.js", "text/javascript; charset=utf-8", "window.pageScriptRan = true;\n"},
  };
}

bool ensure_display(std::string* why) {
  static bool tried = false;
  static bool ok = false;
  static std::string reason;
  if (!tried) {
    tried = true;
    const char* display = std::getenv("DISPLAY");
    if (display && *display) {
      ok = true;
    } else {
      // Xvfb writes the display number it chose to the given descriptor.
      int fds[2];
      if (pipe(fds) != 0) {
        reason = "pipe failed";
      } else {
        std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb",         "-displayfd", fd.c_str(), "-screen", "0",
                              "1600x1000x24", "-nolisten",  "tcp",      nullptr};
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
          }
        }
        close(fds[0]);
      }
    }
    setenv("GSETTINGS_BACKEND", "memory", 0);
  }
  if (!ok && why) *why = reason;
  return ok;
}

WindowHarness::WindowHarness(std::shared_ptr<const commands::CommandTable> table,
                             std::vector<PageFile> page,
                             std::vector<std::unique_ptr<Component>> extra) {
  std::string why;
  if (!ensure_display(&why)) throw std::runtime_error(why);
  storage_.reserve(page.size() * 3);
  for (auto& f : page) {
    storage_.push_back(f.path);
    const std::string& path = storage_.back();
    storage_.push_back(f.mime);
    const std::string& mime = storage_.back();
    storage_.push_back(compress(f.bytes));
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
  load([&] { app_ = std::move(*app); });
}

void WindowHarness::load(const std::function<void()>& start) {
  bool loaded = false;
  auto on_change = +[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
  };
  start();
  gulong id = g_signal_connect(app_->view(), "load-changed", G_CALLBACK(on_change), &loaded);
  bool ok = pump_until([&] { return loaded; }, std::chrono::seconds(20));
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
  while (!done() && std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(200);
  }
  return done();
}

std::shared_ptr<const WindowHarness::Pending> WindowHarness::start(std::string_view body) {
  auto pending = std::make_shared<Pending>();
  std::string wrapped = "const quarnelResult = await (async () => {\n" + std::string(body) +
                        "\n})();\nreturn quarnelResult === undefined ? 'undefined' : "
                        "JSON.stringify(quarnelResult);";
  // The callback owns a reference: a test that stops waiting early leaves nothing dangling.
  webkit_web_view_call_async_javascript_function(
      app_->view(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Pending>> owner(
            static_cast<std::shared_ptr<Pending>*>(data));
        Pending& p = **owner;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), res, &error);
        if (!value) {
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
  if (!pump_until([&] { return pending->done; }, timeout)) return "ERROR: timed out";
  return pending->text;
}

}  // namespace quarnel::shell::testing
