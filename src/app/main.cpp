// Start-up: composes the application from the shell, the shared state, the command table and
// the configuration, and hands the main thread to the window's event loop.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/commands/app_state.h"
#include "core/commands/command_table.h"
#include "shell/app_config.h"
#include "shell/application.h"
#include "shell/components.h"

#if defined(QUARNEL_HAS_UPDATER) && __has_include("shell/updater/component.h")
#include "shell/updater/component.h"
#define QUARNEL_WITH_UPDATER 1
#endif

namespace quarnel {

namespace {

// Runs `job` on a thread of its own with an 8 MiB stack and waits for it. The configuration is
// built there so that its size never depends on what the main thread has left.
std::expected<shell::AppConfig, std::string> build_config_on_large_stack() {
  struct Job {
    std::optional<std::expected<shell::AppConfig, std::string>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{8} << 20);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      +[](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        try {
          j->result = shell::build_app_config();
        } catch (const std::exception& e) {
          j->result = std::unexpected(std::string(e.what()));
        } catch (...) {
          j->result = std::unexpected(std::string("unknown failure"));
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string("cannot start its thread: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace

/// The life of the process seen from the back-end. Returns the process's exit code when the
/// event loop has ended; ends the process itself on a start-up failure.
int run(const std::vector<std::string>& argv, shell::StartOptions options) {
  shell::Builder builder;
  builder.component(shell::make_dialog_component());
  builder.component(shell::make_opener_component());
#ifdef QUARNEL_WITH_UPDATER
  builder.component(shell::updater::make_updater_component());
#else
  // ---- updater slot ----------------------------------------------------------------------
  // This build has no updater; its granted commands are refused with a clear text.
  builder.component(
      shell::make_unavailable_component("updater", "the updater is not part of this build"));
#endif
  builder.component(shell::make_process_component(argv));

  builder.manage(std::make_shared<commands::AppState>());
  builder.invoke_handler(
      std::make_shared<const commands::CommandTable>(commands::make_command_table()));
  builder.options(options);

  auto config = build_config_on_large_stack();
  if (!config) {
    std::fprintf(stderr, "Quarnel: the generated configuration failed during its creation: %s\n",
                 config.error().c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }

  auto fatal = [](const std::string& text) {
    std::fprintf(stderr, "Fatal: failed to start Quarnel: %s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  };
  auto app = builder.options(options).build(std::move(*config));
  if (!app) fatal(app.error());
  if (auto ran = (*app)->run(); !ran) fatal(ran.error());
  // The application is not torn down: its task runtime would wait for a running export or peak
  // computation, while work still running is meant to be abandoned with the process.
  (void)app->release();
  return 0;
}

}  // namespace quarnel

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  quarnel::shell::StartOptions options;
  // WebKitWebDriver starts the browser it drives with this flag; nothing else is read from the
  // command line.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  int code = quarnel::run(args, options);
  // Nothing is saved at exit and work still running on other threads is abandoned with the
  // process (an export leaves its partial files; the audio thread is not joined).
  std::fflush(nullptr);
  std::_Exit(code);
}
