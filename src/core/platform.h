// What the back-end needs of the platform it runs in. The window shell, the headless harness
// and the tests each provide these, so the same command code runs everywhere.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json/value.h"

namespace quarnel {

/// One-way, ordered stream of JSON messages from a running command to the page.
/// send() may be called from any thread, never blocks and never reports failure: the page
/// receives each message once, in send order, on the main thread (or not at all if it has gone).
class ProgressChannel {
 public:
  virtual ~ProgressChannel() = default;
  /// `json` is one compact JSON value.
  virtual void send(std::string json) = 0;
};

/// The asynchronous task runtime with its pool for blocking work.
class TaskRuntime {
 public:
  virtual ~TaskRuntime() = default;
  /// Runs `task` on a worker thread. The task must not throw (it answers its own call).
  virtual void spawn(std::function<void()> task) = 0;
  /// Runs `job` on the pool for blocking work and waits for it. A job that ends by exception
  /// yields the join error's text (e.g. "task 3 panicked with message \"boom\""), which the
  /// caller wraps in its own message.
  std::expected<void, std::string> run_blocking(std::function<void()> job);

 protected:
  /// Starts `job` on the blocking pool and waits; returns the join error text on exception.
  virtual std::expected<void, std::string> run_blocking_impl(std::function<void()> job) = 0;
};

/// A runtime of plain threads: a fixed set of workers for tasks, and a fresh thread per
/// blocking job. Used by the window shell, the harness and the tests. Tasks start in spawn
/// order; with one worker they also run one after another in that order.
class ThreadRuntime final : public TaskRuntime {
 public:
  explicit ThreadRuntime(unsigned workers = 4);
  ~ThreadRuntime() override;  ///< waits for queued and running tasks to finish
  void spawn(std::function<void()> task) override;

 protected:
  std::expected<void, std::string> run_blocking_impl(std::function<void()> job) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Platform services that command handlers use besides AppState.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual TaskRuntime& runtime() = 0;
  /// The per-application cache folder ($XDG_CACHE_HOME or ~/.cache, then the identifier).
  /// Not created here. Failure: the reason as text.
  virtual std::expected<std::filesystem::path, std::string> cache_dir() = 0;
  /// The progress channel that the page passed as an argument value. Failure: refusal text.
  virtual std::expected<std::shared_ptr<ProgressChannel>, std::string> open_channel(
      const json::Value& arg) = 0;
  /// Shows `path` in the desktop's file manager, waiting a little for the program started to
  /// end, never for the file manager itself (the window shell and the harness:
  /// shell/desktop/reveal.h). Called on a task-runtime worker.
  virtual std::expected<void, std::string> reveal_path(const std::filesystem::path& path) = 0;
};

/// The cache folder rule shared by the shell and the harness:
/// $XDG_CACHE_HOME (when absolute) or $HOME/.cache, joined with `identifier`.
std::expected<std::filesystem::path, std::string> default_cache_dir(const std::string& identifier);

}  // namespace quarnel
