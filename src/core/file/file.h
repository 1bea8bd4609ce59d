// Files at the system-call level: the one owning descriptor type, whole writes, and the one
// way to replace a file that users keep.
//
// Replacing a file: the new contents go to a temporary file of a name of its own, created
// exclusively in the target's folder (never through a symbolic link, never over an existing
// entry), flushed to the disk, and then renamed over the target; the folder is flushed too, so
// the new name survives a power cut. A reader of the target sees the whole old file or the
// whole new one. A temporary file that is never committed is removed. A final name appears
// only by that rename: nothing else is created or removed under it, and the rename replaces
// only the file that stood there when the temporary file was made (a file placed there since
// makes it fail). replace_file writes through a symbolic link where the path guard allows it
// (the link stays, its target is replaced in the target's folder) and keeps the permission
// bits of the file it replaces.
//
// Temporary names are "<prefix><process id>-<16 hex digits>.tmp", with a short prefix fixed
// per kind of writer (never the target's name, so any name the folder can hold can be
// written), and the writing process holds an advisory lock (flock) on the file until it is
// renamed or removed, so a temporary file left by a process that ended abruptly can be told
// from one still being written (remove_stale_temporaries).
//
// Errors are Io AppErrors carrying the system's error; callers wrap them in their own texts.
// Everything here is blocking and safe from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/path_guard.h"

namespace quarnel::file {

/// The system calls by which written data reaches the disk, a new file takes its name and
/// temporary entries go. Everything in this module makes them through disk_calls(), so a test
/// can watch their order, make them fail or stop the process at one of them; by default they
/// are the system's own.
struct DiskCalls {
  int (*fsync)(int fd);
  int (*fdatasync)(int fd);
  int (*rename)(const char* from, const char* to);
  /// A rename that fails with EEXIST instead of replacing an entry; EINVAL where the file
  /// system cannot promise that.
  int (*rename_noreplace)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*rmdir)(const char* path);
};
/// The system's own calls.
DiskCalls system_disk_calls() noexcept;
/// The calls in use, process-wide. A test replaces them while no other thread writes files
/// and puts system_disk_calls() back afterwards.
DiskCalls& disk_calls() noexcept;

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

/// Flushes the folder of files already renamed into place. They are saved by then: a folder
/// that cannot be flushed (one that may be written and searched but not read, a failing disk)
/// only leaves the names to the file system's own next commit, so a failure is one line on
/// the standard error telling what was `saved`, never an error.
void sync_folder_of_saved(const std::filesystem::path& folder, std::string_view saved);

/// Whether this process may replace the existing entry `path` in its folder: in a sticky
/// folder only the entry's owner, the folder's owner or the superuser may (Io EPERM
/// otherwise). Nothing else is checked; a missing entry passes.
Result<void> check_may_replace(const std::filesystem::path& path);

/// Temporary-name prefixes of the writers that replace files through this module (the
/// export's is wav::kExportTempPrefix).
inline constexpr std::string_view kPresetTempPrefix = ".quarnel-preset-";
inline constexpr std::string_view kSnapshotTempPrefix = ".quarnel-snapshots-";
inline constexpr std::string_view kPeakCacheTempPrefix = ".quarnel-peaks-";

/// The prefix of the temporary names that earlier versions gave a file replacing `target`:
/// "." + the target's file name + ".".
std::string legacy_temp_prefix(const std::filesystem::path& target);

/// A new file that will replace `target` when committed.
class TempFile {
 public:
  /// Creates "<folder of target>/<prefix><pid>-<token>.tmp" exclusively, with O_NOFOLLOW and
  /// permission bits `mode` before the umask, and locks it. An empty `prefix` means
  /// legacy_temp_prefix(target). Notes which file stands at `target` now (none, or which one):
  /// the rename replaces only that one. Error: Io (the folder refuses a new file).
  static Result<TempFile> create(const std::filesystem::path& target, mode_t mode = 0666,
                                 std::string_view prefix = {});

  TempFile(TempFile&& o) noexcept
      : fd_(std::move(o.fd_)),
        path_(std::exchange(o.path_, {})),
        target_(std::move(o.target_)),
        replaces_(o.replaces_) {}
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
  /// Renames the file over the target and closes it, leaving the folder's flush to the caller
  /// (sync_folder), so that several files renamed into one folder share one flush. Call
  /// sync() first. A target that did not exist when this file was made must still not exist
  /// (the rename does not replace, where the file system can promise that); one that did
  /// must still be the same file. Errors: Io EEXIST when the target is another file now; Io
  /// of the rename (the target is untouched and the temporary file is removed later by the
  /// destructor) or of closing (the target has been replaced).
  Result<void> rename_only();
  /// rename_only(), then flushes the folder. Call sync() first (commit() does not). Errors:
  /// those of rename_only(); Io of the folder's flush (the target has been replaced by then:
  /// is_in_place() tells).
  Result<void> rename_into_place();
  /// sync() then rename_into_place().
  Result<void> commit();

 private:
  TempFile() = default;
  void discard() noexcept;

  /// Which file a rename may replace: the target's device, inode and change time when the
  /// temporary file was made, or none. The change time tells a new file from a removed one
  /// whose inode number it took over.
  struct FileId {
    dev_t dev;
    ino_t ino;
    struct timespec changed;
    bool operator==(const FileId& o) const {
      return dev == o.dev && ino == o.ino && changed.tv_sec == o.changed.tv_sec &&
             changed.tv_nsec == o.changed.tv_nsec;
    }
    static FileId of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_ctim}; }
  };

  Fd fd_;
  std::filesystem::path path_;  ///< empty once renamed
  std::filesystem::path target_;
  std::optional<FileId> replaces_;
};

/// A private folder "<parent>/<prefix><pid>-<token>.tmp" (mode 0700), named and locked as a
/// temporary file is, so that remove_stale_temporaries removes one that a process which
/// ended abruptly left, with the files inside it. Removed with its files when destroyed.
class TempFolder {
 public:
  /// Error: Io (the parent refuses a new folder).
  static Result<TempFolder> create(const std::filesystem::path& parent, std::string_view prefix);

  TempFolder(TempFolder&& o) noexcept : fd_(std::move(o.fd_)), path_(std::exchange(o.path_, {})) {}
  TempFolder& operator=(TempFolder&&) = delete;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  TempFolder() = default;
  Fd fd_;  ///< holds the lock
  std::filesystem::path path_;
};

/// Writes the contents of a new file to its open descriptor.
using WriteContents = std::function<Result<void>(int fd)>;

/// Replaces `target` through a TempFile named with `prefix` (see the top of this file):
/// 1. The file a write to `target` lands on is found and judged by the path guard
///    (path_guard::ensure_write_target, with `extensions`): a symbolic link is followed to
///    the file it names, which is replaced in its own folder while the links stay.
/// 2. The temporary files of this prefix (and of legacy_temp_prefix) whose writers have
///    ended are removed from that folder.
/// 3. The new file gets the permission bits of the file it replaces, or `mode` before the
///    umask when there is none; `write` fills it; it is flushed and renamed over the file.
/// 4. The folder is flushed (sync_folder_of_saved: once renamed, the file is saved).
/// Errors, with the file untouched and no temporary file left: the path guard's; Io EPERM
/// when this user may not replace the file (check_may_replace); Io of creating, writing (the
/// error of `write`) or flushing the temporary file, and of the rename.
Result<void> replace_file_with(const std::filesystem::path& target, std::string_view prefix,
                               mode_t mode, const WriteContents& write,
                               path_guard::Extensions extensions = {});
/// replace_file_with writing `bytes`.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                          std::string_view prefix, mode_t mode = 0666,
                          path_guard::Extensions extensions = {});

/// Removes the temporary files "<prefix><pid>-<token>.tmp" in `folder`, for any of the
/// prefixes, whose writer has ended: no process holds their lock and no process of that id
/// runs on this machine. A TempFolder of that name goes with the plain files inside it. Answers how
/// many were removed; failures (a folder that cannot be listed, a file that cannot be removed) only
/// mean fewer.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                     std::initializer_list<std::string_view> prefixes);
std::size_t remove_stale_temporaries(const std::filesystem::path& folder, std::string_view prefix);

/// How long FolderLock::acquire waits for another holder by default.
inline constexpr std::chrono::milliseconds kFolderLockPatience{3000};

/// An advisory lock (flock) held on a folder for the lifetime of the object, so that
/// processes taking turns at a read-change-write of a file in it do not lose each other's
/// changes. A holder that keeps it longer than `patience` (a program that hangs, or one that
/// holds such a lock for good) makes acquire give up rather than stop its caller. A folder
/// that cannot be opened for reading (mode 0300) or a file system without locks gives a lock
/// that keeps no turns.
/// Errors: Io of opening the folder; Io "Folder \"{}\" is locked by another program" (the
/// folder's path, invalid UTF-8 replaced).
class FolderLock {
 public:
  static Result<FolderLock> acquire(const std::filesystem::path& folder,
                                    std::chrono::milliseconds patience = kFolderLockPatience);

 private:
  FolderLock() = default;
  Fd fd_;
};

}  // namespace quarnel::file
