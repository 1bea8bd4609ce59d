#include "core/file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/utf8.h"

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
                   ::flock};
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

std::string temp_name(std::string_view prefix);

// The error of a failed write or flush of `fd`: the system's, but a file system that reports
// no free space left is full whatever it answered (a network share says only that the input
// or output failed).
AppError write_error(int fd, int err) {
  struct statvfs fs;
  if (err != ENOSPC && ::fstatvfs(fd, &fs) == 0 && fs.f_blocks > 0 && fs.f_bavail == 0) {
    err = ENOSPC;
  }
  return AppError::io_errno(err);
}

AppError short_write() {
  return AppError::io(IoError::custom(IoKind::Other, "failed to write whole buffer"));
}

// What a temporary name "<prefix><computer>-<pid>-<16 hex>.tmp" tells of its maker: the
// computer's tag and the process id. Names of earlier versions, "<prefix><pid>-<16 hex>.tmp",
// carry no computer and count as this one's. None when `name` is not such a name.
struct Maker {
  std::string computer;  ///< empty: this computer (an earlier version's name)
  pid_t pid = 0;
};

std::optional<Maker> temp_maker(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".tmp")) return std::nullopt;
  name.remove_prefix(prefix.size());
  name.remove_suffix(4);
  const std::size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || name.size() - dash - 1 != 16) return std::nullopt;
  auto hex = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
  };
  if (!hex(name.substr(dash + 1))) return std::nullopt;
  std::string_view head = name.substr(0, dash);
  Maker maker;
  if (const std::size_t first = head.find('-'); first != std::string_view::npos) {
    if (first != 8 || !hex(head.substr(0, first))) return std::nullopt;
    maker.computer = head.substr(0, first);
    head.remove_prefix(first + 1);
  }
  const auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), maker.pid);
  if (ec != std::errc() || end != head.data() + head.size() || maker.pid <= 0) return std::nullopt;
  return maker;
}

bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The owner that this process's new files get, per file system (a network share may show the
// server account's, not the process's user).
struct Owners {
  std::mutex mutex;
  std::map<dev_t, uid_t> by_device;
};

Owners& owners() {
  static Owners* all = new Owners;  // never destroyed: files may be made while the process ends
  return *all;
}

std::optional<uid_t> learnt_owner(dev_t dev) {
  Owners& all = owners();
  std::lock_guard lock(all.mutex);
  const auto it = all.by_device.find(dev);
  if (it == all.by_device.end()) return std::nullopt;
  return it->second;
}

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, CloseDir>;

// A listing of the folder `dir` through a description of its own (the handle's position is
// left alone); none when the folder may not be read.
DirPtr list(int dir) {
  Fd listing = open_fd_at(dir, ".", O_RDONLY | O_DIRECTORY);
  if (!listing.is_open()) return nullptr;
  DirPtr d(::fdopendir(listing.get()));
  if (d) listing.release();
  return d;
}

bool same_entry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the entry `name` of the folder `dir` is still the file or folder open as `fd`.
bool still_names(int dir, const char* name, int fd) {
  struct stat entry, open;
  return ::fstatat(dir, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         same_entry(entry, open);
}

// A TempFolder's mode: private, and sticky, which no folder of the user's is made with and which
// nobody else can give one.
constexpr mode_t kTempFolderMode = S_ISVTX | 0700;

// Whether the entry `name` of the open folder `dir` is the mark a TempFolder is made with:
// this user's plain file of one name, holding the mark's text.
bool is_mark(int dir, const char* name, const struct stat& st) {
  if (std::string_view(name) != kTempFolderMark || st.st_nlink != 1 ||
      static_cast<std::size_t>(st.st_size) != kTempFolderMarkText.size()) {
    return false;
  }
  Fd fd = open_fd_at(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  char text[kTempFolderMarkText.size() + 1];
  return fd.is_open() &&
         ::read(fd.get(), text, sizeof text) == static_cast<ssize_t>(kTempFolderMarkText.size()) &&
         std::string_view(text, kTempFolderMarkText.size()) == kTempFolderMarkText;
}

// The names in the open folder `fd` when it is a TempFolder as the program made it, or as a
// kill on its way left it: holding the mark and nothing else but this user's empty plain
// files; empty (the mark gone on the way to removing the folder, or not made yet); or with
// the TempFolder's mode, holding only this user's empty files, the mark's name among them (a
// kill before its text was written). None when it holds anything else (whoever renamed a
// folder to a temporary name cannot make this user's mark in it, nor give it a mode) or
// cannot be listed. The mark comes last.
std::optional<std::vector<std::string>> own_entries(int fd) {
  DirPtr dir = list(fd);
  struct stat folder;
  if (!dir || ::fstat(fd, &folder) != 0) return std::nullopt;
  std::vector<std::string> names;
  bool marked = false;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        !is_own(st)) {
      return std::nullopt;
    }
    if (is_mark(fd, entry->d_name, st)) {
      marked = true;
      continue;
    }
    if (st.st_size != 0) return std::nullopt;
    names.emplace_back(name);
  }
  if (marked) {
    names.emplace_back(kTempFolderMark);
    return names;
  }
  // A kill before the mark was written leaves the folder empty (before the mode was set, too)
  // or holding the mark's name still empty: nothing of anybody's is lost by removing it.
  if (names.empty()) return names;
  const auto mark = std::find(names.begin(), names.end(), kTempFolderMark);
  if (mark == names.end() || (folder.st_mode & 07777) != kTempFolderMode) return std::nullopt;
  std::rotate(mark, mark + 1, names.end());  // the mark last
  return names;
}

// Removes the TempFolder open as `fd`, the entry `name` of `parent`, with its own entries;
// false when it is not one as the program made it or anything stays. The folder goes only
// while the name still leads to it.
bool remove_temp_folder(const Folder& parent, const std::string& name, int fd) {
  const auto entries = own_entries(fd);
  if (!entries) return false;
  for (const std::string& entry : *entries) {
    if (disk_calls().unlink(fd, entry.c_str(), 0) != 0) return false;
  }
  return still_names(parent.fd(), name.c_str(), fd) &&
         disk_calls().unlink(parent.fd(), name.c_str(), AT_REMOVEDIR) == 0;
}

// Makes an empty temporary file of this process in `folder` and removes it, so that the owner
// new files get on its file system is known (note_own_file), where it was not yet.
void learn_owner_in(const Folder& folder, std::string_view prefix) {
  struct stat dir;
  if (::fstat(folder.fd(), &dir) != 0 || learnt_owner(dir.st_dev)) return;
  const std::string name = temp_name(prefix);
  Fd fd = open_fd_at(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd.is_open()) return;
  note_own_file(fd.get());
  if (still_names(folder.fd(), name.c_str(), fd.get()))
    disk_calls().unlink(folder.fd(), name.c_str(), 0);
}

// Whether the open leftover `fd` and, for a folder, what it holds have not been written for
// kOtherComputerLeftoverAge: a writer on another computer has stopped by then (a running export
// writes its files all along; its folder of name probes is as old as the export).
bool untouched_for_long(int fd, const struct stat& st) {
  const auto before = std::chrono::system_clock::now() - kOtherComputerLeftoverAge;
  const auto old = [&](const struct stat& e) {
    return std::chrono::system_clock::from_time_t(e.st_mtime) < before;
  };
  if (!old(st)) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  DirPtr dir = list(fd);
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat e;
    if (::fstatat(fd, entry->d_name, &e, AT_SYMLINK_NOFOLLOW) != 0 || !old(e)) return false;
  }
  return true;
}

// Removes one leftover (a temporary file or TempFolder) of this user's writer that has ended;
// false when it is not one or stays. A writer of this computer has ended when no process has
// its id and nobody holds its lock; one of another computer, whose processes and locks cannot
// be seen from here, only when its leftover has been untouched for long.
bool remove_if_stale(const Folder& folder, const std::string& name, const Maker& maker,
                     std::string_view prefix) {
  const bool here = maker.computer.empty() || maker.computer == computer_tag();
  if (here && process_runs(maker.pid)) return false;
  // Only a regular file or folder, opened without following a link and without waiting.
  Fd fd = open_fd_at(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd.is_open()) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return false;
  // Another user's entry is no leftover of ours, whatever its name says. Its owner may be this
  // process's all the same, on a file system that gives new files another owner (a network
  // share): a file made here tells, once.
  if (!is_own(st)) {
    learn_owner_in(folder, prefix);
    if (!is_own(st)) return false;
  }
  if (!here && !untouched_for_long(fd.get(), st)) return false;
  // Its writer is still at work.
  if (disk_calls().flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  if (S_ISDIR(st.st_mode)) return remove_temp_folder(folder, name, fd.get());
  return still_names(folder.fd(), name.c_str(), fd.get()) &&
         disk_calls().unlink(folder.fd(), name.c_str(), 0) == 0;
}

// The process's file-mode creation mask, read without changing it (umask(2) can only be read
// by setting it, which would race with other threads creating files). Where the system does
// not tell, the strictest mask keeps new files private.
mode_t process_umask() {
  Fd status = open_fd("/proc/self/status", O_RDONLY);
  char text[4096];
  ssize_t n = status.is_open() ? ::read(status.get(), text, sizeof text - 1) : -1;
  if (n > 0) {
    const std::string_view all(text, static_cast<std::size_t>(n));
    if (const auto at = all.find("\nUmask:\t"); at != std::string_view::npos) {
      const std::string_view digits = all.substr(at + 8, 4);
      unsigned mask = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mask, 8);
      if (ec == std::errc() && end != digits.data()) return static_cast<mode_t>(mask & 0777);
    }
  }
  return 0077;
}

std::string temp_name(std::string_view prefix) {
  return fmt::format("{}{}-{}-{:016x}.tmp", prefix, computer_tag(), ::getpid(), next_token());
}

// The tag of this computer: a hash of its machine id (of its host name where it has none).
std::string read_computer_tag() {
  std::string id;
  for (const char* source : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    Fd fd = open_fd(source, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    char text[128];
    const ssize_t n = fd.is_open() ? ::read(fd.get(), text, sizeof text) : -1;
    if (n > 0) {
      id.assign(text, static_cast<std::size_t>(n));
      break;
    }
  }
  if (id.empty()) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) id = host;
  }
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : id) hash = (hash ^ c) * 16777619u;
  return fmt::format("{:08x}", hash);
}

std::string& computer_tag_storage() {
  static std::string tag = read_computer_tag();
  return tag;
}

}  // namespace

// ---- whose, and which computer's ------------------------------------------------------------

std::string_view computer_tag() { return computer_tag_storage(); }

void set_computer_tag(std::string tag) { computer_tag_storage() = std::move(tag); }

bool is_own(const struct stat& st) {
  if (st.st_uid == ::geteuid()) return true;
  const auto learnt = learnt_owner(st.st_dev);
  return learnt && *learnt == st.st_uid;
}

void note_own_file(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  Owners& all = owners();
  std::lock_guard lock(all.mutex);
  all.by_device[st.st_dev] = st.st_uid;
}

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
  return ::fstat(fd(), &a) == 0 && ::fstat(o.fd(), &b) == 0 && same_entry(a, b);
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
      return fail(write_error(fd, errno));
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
      return fail(write_error(fd, errno));
    }
    if (w == 0) return fail(short_write());
    p += w;
    offset += static_cast<std::uint64_t>(w);
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

void refresh_from_file_system(int fd) noexcept {
  struct statx fresh;
  (void)::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE | STATX_MTIME, &fresh);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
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

Result<void> check_may_replace(const Folder& folder, std::string_view name_view) {
  const std::string name(name_view);
  struct stat st, dir;
  if (disk_calls().look(folder.fd(), name.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(AppError::io_errno(errno));
  }
  if (S_ISDIR(st.st_mode)) return fail(AppError::io_errno(EISDIR));
  const uid_t me = ::geteuid();
  if (::fstat(folder.fd(), &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 && me != 0 &&
      st.st_uid != me && dir.st_uid != me) {
    return fail(AppError::io_errno(EPERM));
  }
  if (::faccessat(folder.fd(), name.c_str(), W_OK, AT_EACCESS) != 0) {
    return fail(AppError::io_errno(errno));
  }
  return {};
}

// ---- TempFile -------------------------------------------------------------------------------

std::string legacy_temp_prefix(const std::filesystem::path& target) {
  return "." + target.filename().native() + ".";
}

Result<TempFile> TempFile::create(const Folder& folder, std::string_view name, mode_t mode,
                                  std::string_view prefix) {
  QTRY_VOID(refuse_nul_in_path(std::filesystem::path(name)));
  const std::string own_prefix =
      prefix.empty() ? legacy_temp_prefix(std::filesystem::path(name)) : std::string(prefix);
  TempFile t(folder, std::string(name));
  // Held open without reading it: the file a rename may replace, and whose mode it keeps.
  t.replaces_ = open_fd_at(folder.fd(), t.name_.c_str(), O_PATH | O_NOFOLLOW);
  if (!t.replaces_.is_open() && errno != ENOENT) return fail(AppError::io_errno(errno));
  if (t.replaces_.is_open()) {
    // The check is of the file held: one placed or swapped in between is not the one checked.
    // (A new name needs no look now: the rename refuses a file placed there meanwhile.)
    QTRY_VOID(check_may_replace(folder, t.name_));
    struct stat now, held;
    if (::fstatat(folder.fd(), t.name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(t.replaces_.get(), &held) != 0 || !same_entry(now, held)) {
      return fail(AppError::io_errno(EEXIST));
    }
  }
  t.new_mode_ = mode & 0777 & ~process_umask();
  for (int attempt = 0;; ++attempt) {
    std::string temp = temp_name(own_prefix);
    // Private while its contents are written: nobody else can open it meanwhile and keep a
    // descriptor to what the user writes. It gets its final bits just before the rename.
    Fd fd = open_fd_at(folder.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd.is_open()) {
      note_own_file(fd.get());
      t.fd_ = std::move(fd);
      t.temp_ = std::move(temp);
      // Held until the file is renamed or removed; only a process that has ended releases it
      // otherwise. A file system without locks leaves the process id to tell.
      disk_calls().flock(t.fd_.get(), LOCK_EX | LOCK_NB);
      return t;
    }
    if (errno != EEXIST || attempt >= 16) return fail(AppError::io_errno(errno));
  }
}

Result<TempFile> TempFile::create(const std::filesystem::path& target, mode_t mode,
                                  std::string_view prefix) {
  QTRY_VOID(refuse_nul_in_path(target));
  const Folder folder = QTRY(Folder::open(target.parent_path()));
  return create(folder, target.filename().native(), mode, prefix);
}

TempFile::TempFile(TempFile&& o) noexcept
    : fd_(std::move(o.fd_)),
      folder_(o.folder_),
      name_(std::move(o.name_)),
      temp_(std::exchange(o.temp_, {})),
      replaces_(std::move(o.replaces_)),
      new_mode_(o.new_mode_),
      mode_(o.mode_) {}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    discard();
    fd_ = std::move(o.fd_);
    folder_ = o.folder_;
    name_ = std::move(o.name_);
    temp_ = std::exchange(o.temp_, {});
    replaces_ = std::move(o.replaces_);
    new_mode_ = o.new_mode_;
    mode_ = o.mode_;
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

bool TempFile::replaces(const Fd& fd) const {
  if (!fd.is_open() || !replaces_.is_open()) return fd.is_open() == replaces_.is_open();
  struct stat a, b;
  return ::fstat(fd.get(), &a) == 0 && ::fstat(replaces_.get(), &b) == 0 && same_entry(a, b);
}

std::filesystem::path TempFile::path() const {
  return temp_.empty() ? std::filesystem::path() : folder_ / temp_;
}

void TempFile::discard() noexcept {
  // Removed while still open, so the lock keeps a cleaner away until the name is gone.
  if (!temp_.empty()) disk_calls().unlink(folder_.fd(), temp_.c_str(), 0);
  temp_.clear();
  fd_.reset();
}

Result<void> TempFile::sync() {
  if (disk_calls().fsync(fd_.get()) != 0) return fail(write_error(fd_.get(), errno));
  return {};
}

namespace {

// The file systems (by device) that answered that a rename cannot refuse to replace: asked once.
struct NoReplace {
  std::mutex mutex;
  std::set<dev_t> unsupported;
};

NoReplace& no_replace() {
  static NoReplace* all = new NoReplace;  // never destroyed, as the turns
  return *all;
}

bool can_refuse_to_replace(dev_t dev) {
  NoReplace& all = no_replace();
  std::lock_guard lock(all.mutex);
  return !all.unsupported.contains(dev);
}

void cannot_refuse_to_replace(dev_t dev) {
  NoReplace& all = no_replace();
  std::lock_guard lock(all.mutex);
  all.unsupported.insert(dev);
}

}  // namespace

void forget_file_system_answers() {
  {
    NoReplace& all = no_replace();
    std::lock_guard lock(all.mutex);
    all.unsupported.clear();
  }
  Owners& all = owners();
  std::lock_guard lock(all.mutex);
  all.by_device.clear();
}

Result<void> TempFile::rename_only() { return rename(nullptr); }

Result<void> TempFile::rename_in_turn(const FolderLock& turn) {
  if (!turn.is_for(folder_)) throw std::logic_error("the turn held is another folder's");
  return rename(&turn);
}

Result<void> TempFile::rename(const FolderLock* held_turn) {
  const int dir = folder_.fd();
  // The take keeps its permissions as they are now (the umask applied when it was first made,
  // not again), but only this user's own: another user's file, or one another user placed
  // under the name, gives nothing.
  mode_t mode = new_mode_;
  struct stat held;
  if (mode_) {
    mode = *mode_;
  } else if (replaces_.is_open() && ::fstat(replaces_.get(), &held) == 0 && S_ISREG(held.st_mode) &&
             is_own(held)) {
    mode = held.st_mode & 0777;
  }
  if (::fchmod(fd_.get(), mode) != 0) return fail(AppError::io_errno(errno));
  // A new name: the rename that cannot replace decides alone, where the file system has it.
  struct stat folder;
  if (::fstat(dir, &folder) != 0) return fail(AppError::io_errno(errno));
  bool can_refuse = can_refuse_to_replace(folder.st_dev);
  if (!replaces_.is_open() && can_refuse) {
    if (disk_calls().rename_noreplace(dir, temp_.c_str(), dir, name_.c_str()) == 0) {
      return committed();
    }
    can_refuse = errno != EINVAL && errno != ENOSYS;
    if (!can_refuse) cannot_refuse_to_replace(folder.st_dev);
    if (can_refuse && errno != EEXIST) return fail(AppError::io_errno(errno));
  }
  // A take to replace, a file placed under a new name, or a file system that cannot promise
  // not to replace: look, and rename while no other writer of this program may place a file
  // in between. (A program that does not take these turns can still place one there between
  // the look and the rename, over a take or on such a file system: no call closes that.)
  std::optional<FolderLock> turn;
  if (!held_turn) turn.emplace(QTRY(FolderLock::acquire(folder_)));
  struct stat now, was;
  int done;
  if (::fstatat(dir, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only the file that stood there: the same inode (held open, so its number is not reused),
    // whatever names, links or attributes it got since.
    if (!replaces_.is_open() || ::fstat(replaces_.get(), &was) != 0 || !same_entry(now, was)) {
      return fail(AppError::io_errno(EEXIST));  // placed there since this file was made
    }
    done = disk_calls().rename(dir, temp_.c_str(), dir, name_.c_str());
  } else if (errno != ENOENT) {
    return fail(AppError::io_errno(errno));
  } else if (can_refuse) {
    done = disk_calls().rename_noreplace(dir, temp_.c_str(), dir, name_.c_str());
  } else {
    done = disk_calls().rename(dir, temp_.c_str(), dir, name_.c_str());
  }
  if (done != 0) return fail(AppError::io_errno(errno));
  return committed();
}

Result<void> TempFile::committed() {
  temp_.clear();
  replaces_.reset();
  return fd_.close();
}

Result<void> TempFile::rename_into_place() {
  QTRY_VOID(rename_only());
  return folder_.sync();
}

Result<void> TempFile::commit() {
  QTRY_VOID(sync());
  return rename_into_place();
}

// ---- TempFolder -----------------------------------------------------------------------------

Result<TempFolder> TempFolder::create(const Folder& parent, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    std::string name = temp_name(prefix);
    if (::mkdirat(parent.fd(), name.c_str(), 0700) == 0) {
      Fd fd = open_fd_at(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (fd.is_open()) note_own_file(fd.get());
      // The umask may have taken the owner's own rights (0222 leaves 0500): put them back,
      // with the sticky bit, which tells the folder once its mark has gone (a file system
      // without modes may refuse that bit, or keep none). Then the mark, before anything else
      // goes in.
      Fd mark;
      if (fd.is_open() &&
          (::fchmod(fd.get(), kTempFolderMode) == 0 || ::fchmod(fd.get(), 0700) == 0)) {
        mark = open_fd_at(fd.get(), kTempFolderMark.data(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
      }
      if (!mark.is_open() ||
          !write_all(mark.get(), kTempFolderMarkText.data(), kTempFolderMarkText.size())) {
        const int err = errno;
        if (fd.is_open()) disk_calls().unlink(fd.get(), kTempFolderMark.data(), 0);
        disk_calls().unlink(parent.fd(), name.c_str(), AT_REMOVEDIR);
        return fail(AppError::io_errno(err));
      }
      // As for a temporary file: held until the folder is removed.
      disk_calls().flock(fd.get(), LOCK_EX | LOCK_NB);
      return TempFolder(parent, std::move(name), std::move(fd));
    }
    if (errno != EEXIST || attempt >= 16) return fail(AppError::io_errno(errno));
  }
}

TempFolder::~TempFolder() {
  if (!name_.empty()) remove_temp_folder(parent_, name_, fd_.get());
}

// ---- replacing a file -----------------------------------------------------------------------

Result<void> replace_file_with(const std::filesystem::path& target, std::string_view prefix,
                               mode_t mode, const WriteContents& write,
                               path_guard::Extensions extensions) {
  QTRY_VOID(refuse_nul_in_path(target));
  return replace_file_at(QTRY(path_guard::ensure_write_target(target, extensions)), prefix, mode,
                         write);
}

Result<void> replace_file_at(const path_guard::WriteTarget& at, std::string_view prefix,
                             mode_t mode, const WriteContents& write, const Fd* read_from) {
  remove_stale_temporaries(at.folder, {prefix, legacy_temp_prefix(at.name)});
  TempFile temp = QTRY(TempFile::create(at.folder, at.name, mode, prefix));
  if (read_from && !temp.replaces(*read_from)) return fail(AppError::io_errno(EEXIST));
  QTRY_VOID(write(temp.fd()));
  QTRY_VOID(temp.sync());
  // Once renamed (a failure to close after that is a close, not a lost file) it is saved.
  if (auto renamed = temp.rename_only(); !renamed && !temp.is_in_place()) {
    // A file system that cannot replace a file by renaming another over it (a network share
    // without that) refuses every later save: say which step failed.
    if (!temp.replaces_a_file() || renamed.error().kind() != AppError::Kind::Io ||
        renamed.error().io_error().code == EEXIST) {
      return renamed;
    }
    const IoError& why = renamed.error().io_error();
    return fail(AppError::io(IoError::custom(
        why.kind, fmt::format("{} could not be replaced by renaming the new file over it: {}",
                              utf8::sanitize(at.path().native()), why.display()))));
  }
  sync_folder_of_saved(at.folder, utf8::sanitize(at.path().native()));
  return {};
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                          std::string_view prefix, mode_t mode, path_guard::Extensions extensions) {
  return replace_file_with(
      target, prefix, mode, [bytes](int fd) { return write_all(fd, bytes.data(), bytes.size()); },
      extensions);
}

std::size_t remove_stale_temporaries(const Folder& folder,
                                     std::initializer_list<std::string_view> prefixes) {
  DirPtr dir = list(folder.fd());
  if (!dir) return 0;
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    for (std::string_view prefix : prefixes) {
      if (prefix.empty()) continue;
      const auto maker = temp_maker(name, prefix);
      if (!maker) continue;
      if (remove_if_stale(folder, name, *maker, prefix)) ++removed;
      break;
    }
  }
  return removed;
}

// ---- FolderLock -----------------------------------------------------------------------------

namespace {

// The turns this process holds: one entry a folder, its owning thread, how often that thread
// took it, and the description holding the folder's flock for other processes.
struct Turn {
  std::thread::id owner;
  int depth = 0;
  Fd fd;
  /// The turn file this turn made (in `folder`) and its text; empty where none could be made.
  std::optional<Folder> folder;
  std::string turn_text;
};

struct Turns {
  std::mutex mutex;
  std::condition_variable released;
  std::map<FolderLock::Key, Turn> held;
};

Turns& turns() {
  static Turns* all = new Turns;  // never destroyed: a lock may go while the process ends
  return *all;
}

AppError locked_error(const Folder& folder) {
  return AppError::io(
      IoError::custom(IoKind::Other, fmt::format("Folder \"{}\" is locked by another program",
                                                 utf8::sanitize(folder.path().native()))));
}

// Waits before asking again for what another holds, with pauses growing from 2 ms to 25 ms
// (flock and an exclusive create cannot wait for a limited time themselves); false once
// `deadline` has come.
class Pauses {
 public:
  explicit Pauses(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}
  bool wait() {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline_) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause_, deadline_ - now));
    pause_ = std::min(pause_ * 2, std::chrono::milliseconds{25});
    return true;
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds pause_{2};
};

// Takes the folder's flock through a description of its own, waiting until `deadline`.
Result<Fd> lock_for_other_processes(const Folder& folder,
                                    std::chrono::steady_clock::time_point deadline) {
  Fd fd = open_fd_at(folder.fd(), ".", O_RDONLY | O_DIRECTORY);
  if (!fd.is_open()) {
    // A folder that may be written and searched but not read cannot be opened to lock it: its
    // turns are kept in this process only, as on a file system without locks.
    if (errno == EACCES) return fd;
    return fail(AppError::io_errno(errno));
  }
  // flock cannot wait for a limited time, so it is asked without waiting, again and again
  // with growing pauses, until the time is up.
  Pauses pauses(deadline);
  while (disk_calls().flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // A file system without locks: the turns are not kept, as before.
    if (errno == ENOLCK || errno == EOPNOTSUPP) break;
    if (errno != EWOULDBLOCK) return fail(AppError::io_errno(errno));
    if (!pauses.wait()) return fail(locked_error(folder));
  }
  return fd;
}

// The text of the turn file of `folder`, read without following a link and bounded; none
// when it cannot be read (gone, or not a file).
std::optional<std::string> read_turn_file(const Folder& folder, struct stat& st) {
  Fd fd =
      open_fd_at(folder.fd(), kTurnFileName.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd.is_open()) return std::nullopt;
  refresh_from_file_system(fd.get());  // another computer's turn file under the same name
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char text[256];
  const ssize_t n = ::read(fd.get(), text, sizeof text);
  if (n < 0) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(n));
}

// Whether the turn file's holder has provably stopped: a process of this computer that has
// ended (or this process itself, which takes each folder's turn once), or a turn of another
// computer, or an unreadable text, older than kTurnFileStale (a turn lasts a rename or a small
// file's read-change-write).
bool turn_file_is_stale(const std::string& text, const struct stat& st) {
  const auto now = std::chrono::system_clock::now();
  char tag[16] = {};
  long long pid = 0, since = 0;
  if (std::sscanf(text.c_str(), "%15s %lld %lld", tag, &pid, &since) == 3 && pid > 0) {
    if (computer_tag() == tag) {
      return pid == ::getpid() || !process_runs(static_cast<pid_t>(pid));
    }
    return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(since)) +
               kTurnFileStale <
           now;
  }
  return std::chrono::system_clock::from_time_t(st.st_mtime) + kTurnFileStale < now;
}

// Takes the turn that other computers see too, through a file created exclusively in the
// folder, waiting until `deadline`; answers the text written, or an empty text where the folder
// takes no new file (its turns are then those of flock alone).
Result<std::string> take_turn_file(const Folder& folder,
                                   std::chrono::steady_clock::time_point deadline) {
  const std::string text = fmt::format("{} {} {}\n", computer_tag(), ::getpid(),
                                       static_cast<long long>(std::time(nullptr)));
  Pauses pauses(deadline);
  while (true) {
    Fd fd = open_fd_at(folder.fd(), kTurnFileName.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                       0644);
    if (fd.is_open()) {
      if (auto written = write_all(fd.get(), text.data(), text.size()); !written) {
        disk_calls().unlink(folder.fd(), kTurnFileName.data(), 0);
        return fail(std::move(written).error());
      }
      return text;
    }
    // An SFTP share has no "exists" answer: its refusal of a name taken reads as EPERM.
    const int err = errno;
    struct stat taken;
    if (err != EEXIST &&
        ::fstatat(folder.fd(), kTurnFileName.data(), &taken, AT_SYMLINK_NOFOLLOW) != 0) {
      if (err == EACCES || err == EROFS || err == EPERM) return std::string();
      return fail(AppError::io_errno(err));
    }
    struct stat st;
    const auto held = read_turn_file(folder, st);
    if (held && turn_file_is_stale(*held, st)) {
      // Broken only while it still holds what was judged.
      struct stat again;
      if (read_turn_file(folder, again) == held) {
        disk_calls().unlink(folder.fd(), kTurnFileName.data(), 0);
      }
      continue;
    }
    if (!pauses.wait()) return fail(locked_error(folder));
  }
}

// Ends the turn file `text` made in `folder`, unless somebody broke it meanwhile.
void end_turn_file(const Folder& folder, const std::string& text) {
  struct stat st;
  if (read_turn_file(folder, st) == text) disk_calls().unlink(folder.fd(), kTurnFileName.data(), 0);
}

}  // namespace

bool FolderLock::is_for(const Folder& folder) const {
  struct stat st;
  return held_ && ::fstat(folder.fd(), &st) == 0 && Key{st.st_dev, st.st_ino} == key_;
}

Result<FolderLock> FolderLock::acquire(const Folder& folder, std::chrono::milliseconds patience) {
  struct stat st;
  if (::fstat(folder.fd(), &st) != 0) return fail(AppError::io_errno(errno));
  const Key key{st.st_dev, st.st_ino};
  const auto deadline = std::chrono::steady_clock::now() + patience;
  const std::thread::id me = std::this_thread::get_id();
  Turns& all = turns();
  {
    std::unique_lock lock(all.mutex);
    while (true) {
      const auto it = all.held.find(key);
      if (it == all.held.end()) break;
      if (it->second.owner == me) {
        ++it->second.depth;
        return FolderLock(key);
      }
      if (all.released.wait_until(lock, deadline) == std::cv_status::timeout &&
          all.held.contains(key)) {
        return fail(locked_error(folder));
      }
    }
    all.held[key] = Turn{me, 1, {}, {}, {}};
  }
  // This thread's turn in this process; the other processes' turns are waited for outside the
  // process's lock, so that other folders' turns go on meanwhile.
  auto fd = lock_for_other_processes(folder, deadline);
  Result<std::string> turn_text = fd ? take_turn_file(folder, deadline) : std::string();
  std::lock_guard lock(all.mutex);
  if (!fd || !turn_text) {
    all.held.erase(key);
    all.released.notify_all();
    return fail(!fd ? std::move(fd).error() : std::move(turn_text).error());
  }
  Turn& turn = all.held[key];
  turn.fd = std::move(*fd);
  turn.folder = folder;
  turn.turn_text = std::move(*turn_text);
  return FolderLock(key);
}

FolderLock::~FolderLock() {
  if (!held_) return;
  Turns& all = turns();
  std::optional<Folder> folder;
  std::string turn_text;
  {
    std::lock_guard lock(all.mutex);
    const auto it = all.held.find(key_);
    if (it == all.held.end() || --it->second.depth > 0) return;
    folder = it->second.folder;
    turn_text = it->second.turn_text;
  }
  // Outside the process's lock (on a share, each look is a round trip), while the entry still
  // keeps this process's other threads waiting for the folder.
  if (!turn_text.empty()) end_turn_file(*folder, turn_text);
  std::lock_guard lock(all.mutex);
  all.held.erase(key_);  // closing the description ends the flock
  all.released.notify_all();
}

}  // namespace quarnel::file
