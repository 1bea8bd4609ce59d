// Stand-ins for the platform and the process, shared by the test suites: a progress channel
// that records its messages, a task runtime whose blocking jobs can be made to fail, a
// platform with a chosen cache folder, a poisoned lock, a limit on the size of written files,
// an audio device that writes what it plays to a file, and stand-ins for the calls that flush
// files to the disk and rename them.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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

#include "core/file/file.h"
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

/// Replaces file::disk_calls() for its lifetime (one at a time, installed while no other
/// thread writes files): records every flush and rename in order, from any thread, can make
/// flushes fail with EIO, can act on the folder just before a removal or a rename, stand in
/// for the rename that must not replace, and can end the process at one of the calls, as a
/// crash or a kill would. Files are told apart by device and inode, so a flush of a temporary file
/// matches its later rename whatever name it had.
class RecordedDiskCalls {
 public:
  struct Event {
    enum class Kind { DataFlush, FolderFlush, Rename } kind;
    dev_t dev = 0;
    ino_t ino = 0;         ///< the flushed file or folder; for a rename, the renamed file
    std::string from, to;  ///< rename only: the names in their folders
    mode_t mode = 0;       ///< the permission bits of the flushed or renamed entry
  };

  RecordedDiskCalls() {
    active() = this;
    file::disk_calls() =
        file::DiskCalls{&fsync_call,  &fdatasync_call, &rename_call, &rename_noreplace_call,
                        &unlink_call, &look_call,      &flock_call,  &status_call};
    file::forget_file_system_answers();
  }
  ~RecordedDiskCalls() {
    file::disk_calls() = file::system_disk_calls();
    file::forget_file_system_answers();
    active() = nullptr;
  }
  RecordedDiskCalls(const RecordedDiskCalls&) = delete;
  RecordedDiskCalls& operator=(const RecordedDiskCalls&) = delete;

  /// Makes every flush of a file's data (fail_data) or of a folder (fail_folders) fail with
  /// EIO without calling the system; the failures are recorded as well.
  bool fail_data = false;
  bool fail_folders = false;
  /// When not 0: the process ends (exit code 0, no clean-up) at this call, counted from 1
  /// over every call (flushes, renames, removals), before the call is made.
  std::size_t exit_at = 0;
  /// Called before each removal (the folder's descriptor, the name in it) is made.
  std::function<void(int dir, const char* name)> before_unlink;
  /// Called before each plain rename (the one that replaces an entry: the target's folder and
  /// name) is made.
  std::function<void(int dir, const char* name)> before_rename;
  /// When set, answers the rename that must not replace (or the plain one that replaces) in
  /// place of the system.
  std::function<int(int from_dir, const char* from, int to_dir, const char* to)> rename_noreplace;
  std::function<int(int from_dir, const char* from, int to_dir, const char* to)> rename;
  /// Called before and after each look at a name (the path guard's walk, the check of an entry
  /// to replace) with the folder's descriptor and the name.
  std::function<void(int dir, const char* name)> before_look;
  std::function<void(int dir, const char* name)> after_look;
  /// When set, answers flock in place of the system (the turns among processes and the marks
  /// of live writers); called outside the recorder's lock.
  std::function<int(int fd, int operation)> flock;
  /// The clock of the file system, as far from the system's as this: every time that a look at
  /// a name or the status of an open entry tells is moved by it, as a network share whose
  /// clock is set otherwise would tell them.
  std::chrono::seconds share_clock{0};
  /// Called after each status of an open entry is read (the turn file, a clock probe, a
  /// leftover), with its descriptor.
  std::function<void(int fd)> after_status;

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  /// For each rename (to the name `to` only, when given), whether a data flush of the same
  /// file came before it; empty when there was no rename at all.
  std::vector<bool> renames_flushed_first(std::string_view to = {}) const {
    std::vector<bool> out;
    const auto all = events();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].kind != Event::Kind::Rename || (!to.empty() && all[i].to != to)) continue;
      bool flushed = false;
      for (std::size_t j = 0; j < i; ++j) {
        flushed |= all[j].kind == Event::Kind::DataFlush && all[j].dev == all[i].dev &&
                   all[j].ino == all[i].ino;
      }
      out.push_back(flushed);
    }
    return out;
  }

 private:
  static RecordedDiskCalls*& active() {
    static RecordedDiskCalls* current = nullptr;
    return current;
  }
  void record(Event e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  // Counts the call and ends the process at the chosen one.
  static RecordedDiskCalls& step() {
    RecordedDiskCalls& self = *active();
    if (self.exit_at != 0 && ++self.calls_ == self.exit_at) ::_exit(0);
    return self;
  }
  static int flush(int fd, int (*real)(int)) {
    RecordedDiskCalls& self = step();
    struct stat st {};
    ::fstat(fd, &st);
    const bool folder = S_ISDIR(st.st_mode);
    self.record({folder ? Event::Kind::FolderFlush : Event::Kind::DataFlush,
                 st.st_dev,
                 st.st_ino,
                 {},
                 {},
                 st.st_mode & 07777});
    if (folder ? self.fail_folders : self.fail_data) {
      errno = EIO;
      return -1;
    }
    return real(fd);
  }
  static int fsync_call(int fd) { return flush(fd, file::system_disk_calls().fsync); }
  static int fdatasync_call(int fd) { return flush(fd, file::system_disk_calls().fdatasync); }
  static RecordedDiskCalls& renamed(int from_dir, const char* from, const char* to) {
    RecordedDiskCalls& self = step();
    struct stat st {};
    ::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW);
    self.record({Event::Kind::Rename, st.st_dev, st.st_ino, from, to, st.st_mode & 07777});
    return self;
  }
  static int rename_call(int from_dir, const char* from, int to_dir, const char* to) {
    RecordedDiskCalls& self = renamed(from_dir, from, to);
    if (self.before_rename) self.before_rename(to_dir, to);
    if (self.rename) return self.rename(from_dir, from, to_dir, to);
    return file::system_disk_calls().rename(from_dir, from, to_dir, to);
  }
  static int rename_noreplace_call(int from_dir, const char* from, int to_dir, const char* to) {
    RecordedDiskCalls& self = renamed(from_dir, from, to);
    if (self.rename_noreplace) return self.rename_noreplace(from_dir, from, to_dir, to);
    return file::system_disk_calls().rename_noreplace(from_dir, from, to_dir, to);
  }
  static int look_call(int dir, const char* name, struct stat* st) {
    RecordedDiskCalls& self = *active();
    if (self.before_look) self.before_look(dir, name);
    const int r = file::system_disk_calls().look(dir, name, st);
    const int err = errno;
    if (r == 0) self.on_share_clock(*st);
    if (self.after_look) self.after_look(dir, name);
    errno = err;
    return r;
  }
  static int flock_call(int fd, int operation) {
    if (RecordedDiskCalls& self = *active(); self.flock) return self.flock(fd, operation);
    return file::system_disk_calls().flock(fd, operation);
  }
  static int status_call(int fd, struct stat* st) {
    RecordedDiskCalls& self = *active();
    const int r = file::system_disk_calls().status(fd, st);
    const int err = errno;
    if (r == 0) self.on_share_clock(*st);
    if (self.after_status) self.after_status(fd);
    errno = err;
    return r;
  }
  void on_share_clock(struct stat& st) const {
    const auto by = share_clock.count();
    st.st_atim.tv_sec += by;
    st.st_mtim.tv_sec += by;
    st.st_ctim.tv_sec += by;
  }
  static int unlink_call(int dir, const char* name, int flags) {
    RecordedDiskCalls& self = step();
    if (self.before_unlink) self.before_unlink(dir, name);
    return file::system_disk_calls().unlink(dir, name, flags);
  }

  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::atomic<std::size_t> calls_{0};
};

}  // namespace quarnel::fixture
