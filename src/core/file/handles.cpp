// Handles (Fd, Folder), the system calls behind them and whole writes.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <string>

#include "core/file/file.h"
#include "core/file/internal.h"

namespace quarnel::file {

namespace {

int rename_without_replacing(int from_dir, const char* from, int to_dir, const char* to) {
  return static_cast<int>(::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE));
}

int look_without_following(int dir, const char* name, struct stat* st) {
  return ::fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

DiskCalls system_disk_calls() noexcept {
  return DiskCalls{::fsync,    ::fdatasync,
                   ::renameat, rename_without_replacing,
                   ::unlinkat, look_without_following,
                   ::flock,    ::fstat};
}

DiskCalls& disk_calls() noexcept {
  static DiskCalls calls = system_disk_calls();
  return calls;
}

AppError detail::write_error(int fd, int err) {
  struct statvfs fs;
  if (err != ENOSPC && ::fstatvfs(fd, &fs) == 0 && fs.f_blocks > 0 && fs.f_bavail == 0) {
    err = ENOSPC;
  }
  return AppError::io_errno(err);
}

namespace {

AppError short_write() {
  return AppError::io(IoError::custom(IoKind::Other, "failed to write whole buffer"));
}

}  // namespace

// ---- Fd and Folder --------------------------------------------------------------------------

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

Fd open_fd(const std::filesystem::path& path, int flags, mode_t mode) {
  return open_fd_at(AT_FDCWD, path.c_str(), flags, mode);
}

Fd open_fd_at(int dir, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

Result<Folder> Folder::open(const std::filesystem::path& path) {
  QTRY_VOID(refuse_nul_in_path(path));
  Fd fd = open_fd(path.empty() ? std::filesystem::path(".") : path, O_PATH | O_DIRECTORY);
  if (!fd.is_open()) return fail(AppError::io_errno(errno));
  return adopt(std::move(fd), path);
}

Folder Folder::adopt(Fd fd, std::filesystem::path path) {
  // Reopened through itself, so no name is resolved again; a folder this user may not read
  // keeps the search-only handle.
  if (Fd readable = open_fd_at(fd.get(), ".", O_RDONLY | O_DIRECTORY); readable.is_open()) {
    fd = std::move(readable);
  }
  return Folder(std::make_shared<const Fd>(std::move(fd)), std::move(path));
}

bool Folder::is(const Folder& o) const {
  struct stat a, b;
  return ::fstat(fd(), &a) == 0 && ::fstat(o.fd(), &b) == 0 && detail::same_entry(a, b);
}

Result<void> Folder::sync() const {
  // A search-only handle cannot be flushed: the folder may not be read.
  if ((::fcntl(fd(), F_GETFL) & O_PATH) != 0) return fail(AppError::io_errno(EACCES));
  // Some file systems (and some FUSE ones) cannot flush a folder; their renames are as
  // durable as they can make them.
  if (disk_calls().fsync(fd()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return fail(AppError::io_errno(errno));
  }
  return {};
}

Result<void> refuse_nul_in_path(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return fail(AppError::io(
        IoError::custom(IoKind::InvalidInput, "file name contained an unexpected NUL byte")));
  }
  return {};
}

Result<void> write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(detail::write_error(fd, errno));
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
      return fail(detail::write_error(fd, errno));
    }
    if (w == 0) return fail(short_write());
    p += w;
    offset += static_cast<std::uint64_t>(w);
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

std::optional<FreshStatus> refresh_from_file_system(int fd) noexcept {
  // Through the handle: the kernel asks the file system's daemon (it does not answer from its
  // own attribute cache), and takes the answer as the file's size from now on, so reads go to
  // the end the server tells. sshfs answers from its cache of the path, which its open of this
  // very handle filled from the server.
  struct statx fresh;
  const int told = ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC,
                           STATX_INO | STATX_SIZE | STATX_MTIME, &fresh);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  if (told != 0 || (fresh.stx_mask & (STATX_SIZE | STATX_MTIME)) != (STATX_SIZE | STATX_MTIME)) {
    return std::nullopt;
  }
  return FreshStatus{.ino = static_cast<ino_t>(fresh.stx_ino),
                     .size = fresh.stx_size,
                     .modified_s = fresh.stx_mtime.tv_sec,
                     .modified_ns = fresh.stx_mtime.tv_nsec};
}

std::optional<FreshStatus> look_afresh(const Folder& folder, std::string_view name) {
  const std::string own(name);
  Fd fd = open_fd_at(folder.fd(), own.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd.is_open()) return std::nullopt;
  auto fresh = refresh_from_file_system(fd.get());
  if (!fresh) errno = 0;
  return fresh;
}

bool is_network_file_system(int fd) {
  constexpr long kNetworked[] = {
      0x65735546,                     // FUSE (sshfs, and exFAT through FUSE)
      0x6969,                         // NFS
      static_cast<long>(0xFF534D42),  // CIFS
      static_cast<long>(0xFE534D42),  // SMB2
      0x517B,                         // SMB
      0x564C,                         // NCP
      0x61636673,                     // ACFS
      0x00C36400,                     // Ceph
      0x6B414653,                     // AFS
  };
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  return std::find(std::begin(kNetworked), std::end(kNetworked), static_cast<long>(fs.f_type)) !=
         std::end(kNetworked);
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

void sync_folder_of_saved(const Folder& folder, std::string_view saved) {
  if (auto flushed = folder.sync(); !flushed) {
    const std::string line =
        fmt::format("saved {}, but its folder could not be flushed to the disk: {}\n", saved,
                    flushed.error().display());
    std::fputs(line.c_str(), stderr);
  }
}
}  // namespace quarnel::file
