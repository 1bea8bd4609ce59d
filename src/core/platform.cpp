/*
 * Provides a thread-pool task runtime and the default cache-folder rule. Spawned tasks go through
 * a mutex-guarded queue that a fixed set of workers drain; run_blocking instead starts one new
 * thread per job and joins it, turning any exception into error text. The destructor sets stopping
 * and wakes all workers, which keep taking tasks until the queue is empty and only then exit.
 */
#include "core/platform.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace quarnel {

std::expected<void, std::string> TaskRuntime::run_blocking(std::function<void()> job) {
  return run_blocking_impl(std::move(job));
}

struct ThreadRuntime::Impl {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> workers;
  bool stopping = false;
  std::atomic<std::uint64_t> next_job_id{1};

  void worker_loop() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return stopping || !queue.empty(); });
        // The queue is empty here only when stopping is set, so queued tasks still run after
        // shutdown begins.
        if (queue.empty()) return;
        task = std::move(queue.front());
        queue.pop_front();
      }
      try {
        task();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "task ended abnormally: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "task ended abnormally\n");
      }
    }
  }
};

ThreadRuntime::ThreadRuntime(unsigned workers) : impl_(std::make_unique<Impl>()) {
  // With zero workers, spawned tasks would stay queued forever, so at least one is started.
  if (workers == 0) workers = 1;
  for (unsigned k = 0; k < workers; ++k)
    impl_->workers.emplace_back([this] { impl_->worker_loop(); });
}

ThreadRuntime::~ThreadRuntime() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  for (auto& t : impl_->workers) t.join();
}

void ThreadRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->queue.push_back(std::move(task));
  }
  impl_->cv.notify_one();
}

std::expected<void, std::string> ThreadRuntime::run_blocking_impl(std::function<void()> job) {
  // Atomic so that concurrent blocking jobs get distinct ids, starting at 1.
  std::uint64_t id = impl_->next_job_id++;
  std::string failure;
  bool failed = false;
  std::thread t([&] {
    try {
      job();
    } catch (const std::exception& e) {
      failed = true;
      failure = fmt::format("task {} panicked with message \"{}\"", id, e.what());
    } catch (...) {
      failed = true;
      failure = fmt::format("task {} panicked", id);
    }
  });
  t.join();
  // join orders the thread's writes to failed and failure before these reads.
  if (failed) return std::unexpected(std::move(failure));
  return {};
}

std::expected<std::filesystem::path, std::string> default_cache_dir(const std::string& identifier) {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A relative or empty $XDG_CACHE_HOME is ignored, and $HOME is tried instead.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute())
    return std::filesystem::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".cache" / identifier;
  return std::unexpected(std::string("unknown path"));
}

}  // namespace quarnel
