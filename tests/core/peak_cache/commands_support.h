// In-process fixtures for the waveform commands: an AppState holding a loaded session, a
// platform with a private cache folder, and a progress channel that records its messages.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/commands/app_state.h"
#include "core/json/value.h"
#include "core/platform.h"
#include "peaks_support.h"

namespace quarnel::peak_cache::testing {

/// Records every message; `on_send` (if set) runs for each, before it is recorded.
class RecordingChannel final : public ProgressChannel {
 public:
  void send(std::string json) override {
    if (on_send) on_send(json);
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(json));
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<json::Value> parsed() const {
    std::vector<json::Value> out;
    for (const auto& m : messages()) out.push_back(*json::parse(m));
    return out;
  }
  std::function<void(const std::string&)> on_send;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

/// A task runtime whose blocking jobs can be made to fail like a crashed job.
class TestRuntime final : public TaskRuntime {
 public:
  void spawn(std::function<void()> task) override { inner_.spawn(std::move(task)); }
  /// Fails the n-th blocking job from now (1 = the next) with `text`; 0 disables.
  void fail_job(int n, std::string text) {
    fail_at_ = n;
    text_ = std::move(text);
  }

 protected:
  std::expected<void, std::string> run_blocking_impl(std::function<void()> job) override {
    if (fail_at_ > 0 && --fail_at_ == 0) return std::unexpected(text_);
    return inner_.run_blocking(std::move(job));
  }

 private:
  ThreadRuntime inner_{2};
  int fail_at_ = 0;
  std::string text_;
};

class TestPlatform final : public Platform {
 public:
  explicit TestPlatform(std::expected<std::filesystem::path, std::string> cache)
      : cache_(std::move(cache)) {}
  TestRuntime& runtime() override { return runtime_; }
  std::expected<std::filesystem::path, std::string> cache_dir() override { return cache_; }
  std::expected<std::shared_ptr<ProgressChannel>, std::string> open_channel(
      const json::Value&) override {
    return std::shared_ptr<ProgressChannel>(std::make_shared<RecordingChannel>());
  }
  std::expected<void, std::string> reveal_path(const std::filesystem::path&) override { return {}; }

 private:
  std::expected<std::filesystem::path, std::string> cache_;
  TestRuntime runtime_;
};

/// Puts a session into the state the way a successful load does (without the player).
inline void install_session(commands::AppState& state, session::Session s) {
  auto session = state.session.lock();
  **session = std::move(s);
  auto cache = state.waveform_cache.lock();
  **cache = commands::WaveformCache{};
}

/// Makes a lock poisoned, as an operation that ended abnormally while holding it would.
template <class T>
void poison(PoisonLock<T>& lock) {
  try {
    auto guard = lock.lock();
    throw std::runtime_error("abnormal end");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace quarnel::peak_cache::testing
