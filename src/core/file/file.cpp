#include "core/file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

#include "core/utf8.h"

namespace quarnel::file {

namespace {

int rename_without_replacing(const char* from, const char* to) {
  return static_cast<int>(::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
}

}  // namespace

DiskCalls system_disk_calls() noexcept {
  return DiskCalls{::fsync, ::fdatasync, ::rename, rename_without_replacing, ::unlink, ::rmdir};
}

DiskCalls& disk_calls() noexcept {
  static DiskCalls calls = system_disk_calls();
  return calls;
}

namespace {

// A number for each temporary name of this process: distinct counters give distinct,
// well-spread numbers (splitmix64), and the random seed keeps names of a process that reuses
// an earlier one's id apart from that one's leftovers.
std::uint64_t next_token() {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ull * (counter.fetch_add(1) + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

AppError short_write() {
  return AppError::io(IoError::custom(IoKind::Other, "failed to write whole buffer"));
}

// The process id in a temporary name "<prefix><pid>-<16 hex>.tmp", or 0 when `name` is not one.
pid_t temp_owner(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".tmp")) return 0;
  name.remove_prefix(prefix.size());
  name.remove_suffix(4);
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || name.size() - dash - 1 != 16) return 0;
  for (char c : name.substr(dash + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  }
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return 0;
  return pid;
}

bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, CloseDir>;

// Removes the plain files inside an open folder (nothing else: no folder, no link is followed
// or removed), then the folder itself; false when anything stays.
bool remove_folder_of_files(const std::filesystem::path& path, int fd) {
  const int listing = ::dup(fd);
  if (listing < 0) return false;
  DirPtr dir(::fdopendir(listing));
  if (!dir) {
    ::close(listing);
    return false;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return false;
    }
    if (disk_calls().unlink((path / std::string(name)).c_str()) != 0) return false;
  }
  return disk_calls().rmdir(path.c_str()) == 0;
}

// Removes one temporary file (or TempFolder) whose writer has ended; false when it is not one
// or stays.
bool remove_if_stale(const std::filesystem::path& folder, std::string_view name, pid_t owner) {
  if (owner == 0 || process_runs(owner)) return false;
  const std::filesystem::path path = folder / std::string(name);
  // Only a regular file or folder of ours, opened without following a link and without
  // waiting.
  Fd fd = open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.is_open()) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // its writer is still at work
  // The name must still be the entry that was checked.
  struct stat now;
  if (::lstat(path.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
    return false;
  }
  if (S_ISDIR(st.st_mode)) return remove_folder_of_files(path, fd.get());
  return ::unlink(path.c_str()) == 0;
}

std::string temp_name(std::string_view prefix) {
  return fmt::format("{}{}-{:016x}.tmp", prefix, ::getpid(), next_token());
}

}  // namespace

// ---- Fd -------------------------------------------------------------------------------------

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Result<void> Fd::close() {
  const int fd = release();
  if (fd < 0) return {};
  // On Linux the descriptor is gone even when close reports EINTR; it must not be retried.
  if (::close(fd) != 0 && errno != EINTR) return fail(AppError::io_errno(errno));
  return {};
}

Result<void> refuse_nul_in_path(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return fail(AppError::io(
        IoError::custom(IoKind::InvalidInput, "file name contained an unexpected NUL byte")));
  }
  return {};
}

Fd open_fd(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

Result<void> write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno));
    }
    if (w == 0) return fail(short_write());
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

Result<void> pwrite_all(int fd, const void* data, std::size_t n, std::uint64_t offset) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno));
    }
    if (w == 0) return fail(short_write());
    p += w;
    offset += static_cast<std::uint64_t>(w);
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

Result<void> sync_folder(const std::filesystem::path& folder) {
  Fd dir = open_fd(folder.empty() ? std::filesystem::path(".") : folder, O_RDONLY | O_DIRECTORY);
  if (!dir.is_open()) return fail(AppError::io_errno(errno));
  // Some file systems (and some FUSE ones) cannot flush a folder; their renames are as
  // durable as they can make them.
  if (disk_calls().fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return fail(AppError::io_errno(errno));
  }
  return dir.close();
}

void sync_folder_of_saved(const std::filesystem::path& folder, std::string_view saved) {
  if (auto flushed = sync_folder(folder); !flushed) {
    const std::string line =
        fmt::format("saved {}, but its folder could not be flushed to the disk: {}\n", saved,
                    flushed.error().display());
    std::fputs(line.c_str(), stderr);
  }
}

Result<void> check_may_replace(const std::filesystem::path& path) {
  struct stat st, dir;
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  if (::lstat(path.c_str(), &st) != 0 || ::stat(folder.c_str(), &dir) != 0) return {};
  const uid_t me = ::geteuid();
  if ((dir.st_mode & S_ISVTX) != 0 && me != 0 && st.st_uid != me && dir.st_uid != me) {
    return fail(AppError::io_errno(EPERM));
  }
  return {};
}

// ---- TempFile -------------------------------------------------------------------------------

std::string legacy_temp_prefix(const std::filesystem::path& target) {
  return "." + target.filename().native() + ".";
}

Result<TempFile> TempFile::create(const std::filesystem::path& target, mode_t mode,
                                  std::string_view prefix) {
  QTRY_VOID(refuse_nul_in_path(target));
  const std::string own_prefix = prefix.empty() ? legacy_temp_prefix(target) : std::string(prefix);
  const std::filesystem::path folder = target.parent_path();
  struct stat now;
  std::optional<FileId> replaces;
  if (::lstat(target.c_str(), &now) == 0) replaces = FileId::of(now);
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path temp = folder / temp_name(own_prefix);
    Fd fd = open_fd(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd.is_open()) {
      TempFile t;
      t.fd_ = std::move(fd);
      t.path_ = std::move(temp);
      t.target_ = target;
      t.replaces_ = replaces;
      // Held until the file is renamed or removed; only a process that has ended releases it
      // otherwise. A file system without locks leaves the process id to tell.
      ::flock(t.fd_.get(), LOCK_EX | LOCK_NB);
      return t;
    }
    if (errno != EEXIST || attempt >= 16) return fail(AppError::io_errno(errno));
  }
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    discard();
    fd_ = std::move(o.fd_);
    path_ = std::exchange(o.path_, {});
    target_ = std::move(o.target_);
    replaces_ = o.replaces_;
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() noexcept {
  // Removed while still open, so the lock keeps a cleaner away until the name is gone.
  if (!path_.empty()) disk_calls().unlink(path_.c_str());
  path_.clear();
  fd_.reset();
}

Result<void> TempFile::sync() {
  if (disk_calls().fsync(fd_.get()) != 0) return fail(AppError::io_errno(errno));
  return {};
}

Result<void> TempFile::rename_only() {
  struct stat now;
  const bool exists = ::lstat(target_.c_str(), &now) == 0;
  int done;
  if (exists && replaces_ && FileId::of(now) == *replaces_) {
    done = disk_calls().rename(path_.c_str(), target_.c_str());
  } else if (exists) {
    return fail(AppError::io_errno(EEXIST));  // placed there since this file was made
  } else {
    done = disk_calls().rename_noreplace(path_.c_str(), target_.c_str());
    // A file system that cannot promise it: the look just before is the best there is.
    if (done != 0 && (errno == EINVAL || errno == ENOSYS)) {
      if (::lstat(target_.c_str(), &now) == 0) return fail(AppError::io_errno(EEXIST));
      done = disk_calls().rename(path_.c_str(), target_.c_str());
    }
  }
  if (done != 0) return fail(AppError::io_errno(errno));
  path_.clear();
  return fd_.close();
}

// ---- TempFolder -----------------------------------------------------------------------------

Result<TempFolder> TempFolder::create(const std::filesystem::path& parent,
                                      std::string_view prefix) {
  QTRY_VOID(refuse_nul_in_path(parent));
  for (int attempt = 0;; ++attempt) {
    const std::filesystem::path path = parent / temp_name(prefix);
    if (::mkdir(path.c_str(), 0700) == 0) {
      TempFolder t;
      t.path_ = path;
      t.fd_ = open_fd(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!t.fd_.is_open()) {
        const int err = errno;
        disk_calls().rmdir(path.c_str());
        t.path_.clear();
        return fail(AppError::io_errno(err));
      }
      // As for a temporary file: held until the folder is removed.
      ::flock(t.fd_.get(), LOCK_EX | LOCK_NB);
      return t;
    }
    if (errno != EEXIST || attempt >= 16) return fail(AppError::io_errno(errno));
  }
}

TempFolder::~TempFolder() {
  if (!path_.empty()) remove_folder_of_files(path_, fd_.get());
}

Result<void> TempFile::rename_into_place() {
  QTRY_VOID(rename_only());
  return sync_folder(target_.parent_path());
}

Result<void> TempFile::commit() {
  QTRY_VOID(sync());
  return rename_into_place();
}

Result<void> replace_file_with(const std::filesystem::path& target, std::string_view prefix,
                               mode_t mode, const WriteContents& write,
                               path_guard::Extensions extensions) {
  QTRY_VOID(refuse_nul_in_path(target));
  const std::filesystem::path file = QTRY(path_guard::ensure_write_target(target, extensions));
  QTRY_VOID(check_may_replace(file));
  remove_stale_temporaries(file.parent_path(), {prefix, legacy_temp_prefix(file)});
  struct stat old;
  const bool replaces = ::stat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  TempFile temp = QTRY(TempFile::create(file, mode, prefix));
  // The file keeps its permissions (the umask applied when it was first made, not again).
  if (replaces && ::fchmod(temp.fd(), old.st_mode & 0777) != 0) {
    return fail(AppError::io_errno(errno));
  }
  QTRY_VOID(write(temp.fd()));
  QTRY_VOID(temp.sync());
  // Once renamed (a failure to close after that is a close, not a lost file) it is saved.
  if (auto renamed = temp.rename_only(); !renamed && !temp.is_in_place()) return renamed;
  sync_folder_of_saved(file.parent_path(), utf8::sanitize(file.native()));
  return {};
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                          std::string_view prefix, mode_t mode, path_guard::Extensions extensions) {
  return replace_file_with(
      target, prefix, mode, [bytes](int fd) { return write_all(fd, bytes.data(), bytes.size()); },
      extensions);
}

std::size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                     std::initializer_list<std::string_view> prefixes) {
  DirPtr dir(::opendir(folder.empty() ? "." : folder.c_str()));
  if (!dir) return 0;
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    for (std::string_view prefix : prefixes) {
      if (prefix.empty()) continue;
      const pid_t owner = temp_owner(name, prefix);
      if (owner == 0) continue;
      if (remove_if_stale(folder, name, owner)) ++removed;
      break;
    }
  }
  return removed;
}

std::size_t remove_stale_temporaries(const std::filesystem::path& folder, std::string_view prefix) {
  return remove_stale_temporaries(folder, {prefix});
}

// ---- FolderLock -----------------------------------------------------------------------------

Result<FolderLock> FolderLock::acquire(const std::filesystem::path& folder,
                                       std::chrono::milliseconds patience) {
  QTRY_VOID(refuse_nul_in_path(folder));
  FolderLock lock;
  lock.fd_ = open_fd(folder, O_RDONLY | O_DIRECTORY);
  if (!lock.fd_.is_open()) {
    // A folder that may be written and searched but not read cannot be opened to lock it: its
    // turns are not kept, as on a file system without locks.
    if (errno == EACCES) return lock;
    return fail(AppError::io_errno(errno));
  }
  // flock cannot wait for a limited time, so it is asked without waiting, again and again
  // with growing pauses, until the time is up.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::chrono::milliseconds pause{2};
  while (::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // A file system without locks: the turns are not kept, as before.
    if (errno == ENOLCK || errno == EOPNOTSUPP) break;
    if (errno != EWOULDBLOCK) return fail(AppError::io_errno(errno));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return fail(AppError::io(
          IoError::custom(IoKind::Other, fmt::format("Folder \"{}\" is locked by another program",
                                                     utf8::sanitize(folder.native())))));
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds{25});
  }
  return lock;
}

}  // namespace quarnel::file
