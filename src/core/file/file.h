// Files at the system-call level: the one owning descriptor type, whole writes, and the one
// way to replace a file that users keep.
//
// Replacing a file: the new contents go to a temporary file of a name of its own, created
// exclusively in the target's folder (never through a symbolic link, never over an existing
// entry), flushed to the disk, and then renamed over the target; the folder is flushed too, so
// the new name survives a power cut. A reader of the target sees the whole old file or the
// whole new one. A temporary file that is never committed is removed.
//
// Temporary names are "<prefix><process id>-<16 hex digits>.tmp", and the writing process
// holds an advisory lock (flock) on the file until it is renamed or removed, so a temporary
// file left by a process that ended abruptly can be told from one still being written
// (remove_stale_temporaries).
//
// Errors are Io AppErrors carrying the system's error; callers wrap them in their own texts.
// Everything here is blocking and safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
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

/// The Io error for a path that holds a zero byte ("file name contained an unexpected NUL
/// byte"), or nothing when it has none. The system's calls would silently cut such a path at
/// the zero byte and act on another file.
Result<void> refuse_nul_in_path(const std::filesystem::path& path);

/// open(2) with O_CLOEXEC added, retried on EINTR. On failure the Fd is not open and errno
/// tells why.
Fd open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0);

/// Writes `n` bytes from `data` at the file position / at `offset`. Error: Io (a write of
/// 0 bytes gives "failed to write whole buffer").
Result<void> write_all(int fd, const void* data, std::size_t n);
Result<void> pwrite_all(int fd, const void* data, std::size_t n, std::uint64_t offset);

/// Asks the system to start writing bytes [offset, offset + length) of the file to the disk now,
/// without waiting for them. Only a head start for a later flush, which reports any failure.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept;

/// Flushes a folder's entries (a rename or a new name inside it) to the disk. Error: Io.
Result<void> sync_folder(const std::filesystem::path& folder);

/// A new file that will replace `target` when committed.
class TempFile {
 public:
  /// Creates "<folder of target>/<prefix><pid>-<token>.tmp" exclusively, with O_NOFOLLOW and
  /// permission bits `mode` before the umask, and locks it. An empty `prefix` means
  /// "." + the target's file name + ".". Error: Io (the folder refuses a new file).
  static Result<TempFile> create(const std::filesystem::path& target, mode_t mode = 0666,
                                 std::string_view prefix = {});

  TempFile(TempFile&& o) noexcept
      : fd_(std::move(o.fd_)), path_(std::exchange(o.path_, {})), target_(std::move(o.target_)) {}
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  /// Closes and removes the file unless it was committed.
  ~TempFile();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& target() const { return target_; }
  /// Whether the file has been renamed over its target.
  bool is_in_place() const { return path_.empty(); }

  /// Flushes the contents to the disk (the file stays open and locked). Error: Io.
  Result<void> sync();
  /// Renames the file over the target, closes it and flushes the folder. Call sync() first
  /// (commit() does not). Errors: Io of the rename (the target is untouched and the temporary
  /// file is removed later by the destructor), of closing or of the folder's flush (the
  /// target has been replaced by then).
  Result<void> rename_into_place();
  /// sync() then rename_into_place().
  Result<void> commit();

 private:
  TempFile() = default;
  void discard() noexcept;

  Fd fd_;
  std::filesystem::path path_;  ///< empty once renamed
  std::filesystem::path target_;
};

/// Replaces `target` by a file holding `bytes` through a TempFile (see the top of this file).
/// Errors (Io): creating, writing or flushing the temporary file, or the rename: the target is
/// untouched and no temporary file remains; the folder's flush after the rename.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                          mode_t mode = 0666);

/// Removes the temporary files "<prefix><pid>-<token>.tmp" in `folder` whose writer has
/// ended: no process holds their lock and no process of that id runs on this machine.
/// Answers how many were removed; failures (a folder that cannot be listed, a file that
/// cannot be removed) only mean fewer.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder, std::string_view prefix);

/// An advisory lock (flock) held on a folder for the lifetime of the object, so that
/// processes taking turns at a read-change-write of a file in it do not lose each other's
/// changes. Error: Io (the folder cannot be opened).
class FolderLock {
 public:
  static Result<FolderLock> acquire(const std::filesystem::path& folder);

 private:
  FolderLock() = default;
  Fd fd_;
};

}  // namespace quarnel::file
