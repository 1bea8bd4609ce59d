// Stand-ins for the platform and the process, shared by the test suites: a progress channel
// that records its messages, a task runtime whose blocking jobs can be made to fail, a
// platform with a chosen cache folder, a poisoned lock, a limit on the size of written files,
// and an audio device that writes what it plays to a file.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/platform.h"
#include "core/sync.h"

namespace quarnel::fixture {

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

/// A platform with the given cache folder (or the failure to find one); progress channels it
/// opens record their messages; revealing succeeds without doing anything.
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

/// Makes a lock poisoned, as an operation that ended abnormally while holding it would.
template <class T>
void poison(PoisonLock<T>& lock) {
  try {
    auto guard = lock.lock();
    throw std::runtime_error("abnormal end");
  } catch (const std::runtime_error&) {
  }
}

/// Limits the size of files this process may write, for the lifetime of the object: a write
/// past the limit fails with EFBIG, as on a full disk, instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = nullptr;
};

/// Sends this process's audio output to SDL's disk driver: every sample the device plays is
/// appended, as a raw 32-bit float, to `capture`. The device runs faster than real time, yet
/// slowly enough that an idle device does not flood the disk with silence.
inline void use_disk_audio(const std::filesystem::path& capture) {
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
  ::setenv("SDL_DISKAUDIODELAY", "1", 1);
}

/// Every sample the disk audio device has written to `capture`.
inline std::vector<float> captured_samples(const std::filesystem::path& capture) {
  std::ifstream in(capture, std::ios::binary | std::ios::ate);
  std::vector<float> samples(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(samples.data()),
          static_cast<std::streamsize>(samples.size() * sizeof(float)));
  return samples;
}

/// How many leading values of `expected` appear exactly in `captured` from `pos` on.
inline std::size_t matching_prefix(const std::vector<float>& captured, std::size_t pos,
                                   const std::vector<float>& expected) {
  std::size_t n = 0;
  while (n < expected.size() && pos + n < captured.size() && captured[pos + n] == expected[n]) ++n;
  return n;
}

}  // namespace quarnel::fixture
