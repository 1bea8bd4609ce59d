// Descriptors: the one owning descriptor type, and an open folder that entries are made,
// replaced and removed in by name relative to it.
//
// A folder is judged once (path_guard) and then used only through its handle: a name on the
// way to it that is swapped afterwards (a link planted in a shared folder) cannot redirect what
// is done in it. Everything here is blocking and safe from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace quarnel::file {

/// Owns one open file descriptor and closes it when destroyed (errors of that close are lost;
/// call close() where they matter).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  /// Gives up ownership without closing.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  /// Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;
  /// Closes now and reports the system's answer: a late write error may surface here.
  Result<void> close();

 private:
  int fd_ = -1;
};

/// open(2) with O_CLOEXEC added, retried on EINTR. On failure the Fd is not open and errno
/// tells why.
Fd open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0);
/// openat(2) likewise, relative to the folder descriptor `dir`.
Fd open_fd_at(int dir, const char* name, int flags, mode_t mode = 0);

/// An open folder, shared by its copies. The handle lists and flushes the folder where this
/// user may read it; a folder that may only be written and searched (mode 0300) gives a handle
/// that still creates, renames and removes entries but cannot list or flush.
class Folder {
 public:
  /// Opens the folder at `path` (links on the way followed: callers judge the path first, or
  /// take the folder from path_guard). Error: Io of opening it.
  static Result<Folder> open(const std::filesystem::path& path);
  /// Takes `fd`, a descriptor of the folder at the resolved `path` (an O_PATH one is reopened
  /// through itself for reading where allowed).
  static Folder adopt(Fd fd, std::filesystem::path path);

  int fd() const { return fd_->get(); }
  /// The folder's path, for messages and for naming its entries to the user.
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  /// Whether both name the same folder (device and inode).
  bool is(const Folder& o) const;

  /// Flushes the folder's entries (a rename or a new name inside it) to the disk. Error: Io.
  Result<void> sync() const;

 private:
  Folder(std::shared_ptr<const Fd> fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  std::shared_ptr<const Fd> fd_;
  std::filesystem::path path_;
};

}  // namespace quarnel::file
