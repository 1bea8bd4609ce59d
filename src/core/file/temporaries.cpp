// Temporary files and folders, replacing a file through one, and the sweep of leftovers.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/file/file.h"
#include "core/file/internal.h"
#include "core/utf8.h"

namespace quarnel::file {

using detail::learnt_owner;
using detail::process_runs;
using detail::same_entry;
using detail::still_names;
using detail::temp_name;
using detail::write_error;

// A number for each temporary name of this process: distinct counters give distinct,
// well-spread numbers (splitmix64), and the random seed keeps names of a process that reuses
// an earlier one's id apart from that one's leftovers.
std::uint64_t detail::next_token() {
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

namespace {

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

// The error of an entry that another program changed while this one worked on it: what
// changed, and where, in place of the system's bare "File exists".
AppError changed_meanwhile(const std::filesystem::path& path, std::string_view what) {
  return AppError::io(IoError::custom(IoKind::AlreadyExists,
                                      fmt::format("{} {}", utf8::sanitize(path.native()), what)));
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
  detail::probe(folder, prefix);
}

// Whether the open leftover `fd` of `folder` and, for a folder, what it holds have not been
// written for kOtherComputerLeftoverAge by the clock of the file system they are on (another
// computer's clock, or this one's, may be far from it): a writer on another computer has
// stopped by then (a running export writes its files all along; its folder of name probes is
// as old as the export). Where the file system's present time cannot be learnt, nothing is.
bool untouched_for_long(const Folder& folder, int fd, std::string_view prefix) {
  struct stat st;
  if (disk_calls().status(fd, &st) != 0) return false;
  const auto now = detail::share_now(folder, prefix);
  if (!now) return false;
  const auto before = *now - kOtherComputerLeftoverAge;
  const auto old = [&](const struct stat& e) { return detail::modified(e) < before; };
  if (!old(st)) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  DirPtr dir = list(fd);
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat e;
    if (disk_calls().look(fd, entry->d_name, &e) != 0 || !old(e)) return false;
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
  if (!here && !untouched_for_long(folder, fd.get(), prefix)) return false;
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

}  // namespace

std::string detail::temp_name(std::string_view prefix) {
  return fmt::format("{}{}-{}-{:016x}.tmp", prefix, computer_tag(), ::getpid(),
                     detail::next_token());
}

bool detail::still_names(int dir, const char* name, int fd) {
  struct stat entry, open;
  return ::fstatat(dir, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         same_entry(entry, open);
}

std::optional<struct stat> detail::probe(const Folder& folder, std::string_view prefix) {
  const std::string name = temp_name(prefix);
  Fd fd = open_fd_at(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd.is_open()) return std::nullopt;
  note_own_file(fd.get());
  struct stat st;
  const bool told = disk_calls().status(fd.get(), &st) == 0;
  if (still_names(folder.fd(), name.c_str(), fd.get())) {
    disk_calls().unlink(folder.fd(), name.c_str(), 0);
  }
  if (!told) return std::nullopt;
  return st;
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
      return fail(changed_meanwhile(folder / t.name_,
                                    "was replaced by another program while it was checked"));
    }
    // On a network share the identity above may be the path's rather than the file's (sshfs):
    // what the server tells of the file now is what the rename compares with.
    if (S_ISREG(held.st_mode) && is_network_file_system(folder.fd())) {
      t.seen_ = look_afresh(folder, t.name_);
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
      seen_(o.seen_),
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
    seen_ = o.seen_;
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
  detail::forget_owners();
  detail::forget_clocks();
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
    // A turn held over this commit (a read-change-write's) is a lease: still this process's?
    QTRY_VOID(held_turn ? held_turn->confirm() : FolderLock::confirm_if_held(folder_));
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
  if (!held_turn) held_turn = &turn.emplace(QTRY(FolderLock::acquire(folder_)));
  struct stat now, was;
  const bool exists = ::fstatat(dir, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return fail(AppError::io_errno(errno));
  // Only the file that stood there: the same inode (held open, so its number is not reused),
  // whatever names, links or attributes it got since; else it was placed there since this file
  // was made.
  const bool changed = exists && (!replaces_.is_open() || ::fstat(replaces_.get(), &was) != 0 ||
                                  !same_entry(now, was) || !still_as_seen());
  // The turn is a lease, confirmed right before the commit: after a sleep past the stale limit
  // another computer may hold the folder now, and a file changed meanwhile is then its doing,
  // the lost turn the cause to tell.
  QTRY_VOID(held_turn->confirm());
  if (changed) {
    return fail(changed_meanwhile(
        target(), replaces_.is_open()
                      ? "was replaced by another program while the new file was written"
                      : "was made by another program while the new file was written"));
  }
  const int done = exists || !can_refuse
                       ? disk_calls().rename(dir, temp_.c_str(), dir, name_.c_str())
                       : disk_calls().rename_noreplace(dir, temp_.c_str(), dir, name_.c_str());
  if (done != 0 && errno == EEXIST) {
    return fail(
        changed_meanwhile(target(), "was made by another program while the new file was written"));
  }
  if (done != 0) return fail(AppError::io_errno(errno));
  return committed();
}

bool TempFile::still_as_seen() const {
  if (!seen_) return true;  // a local disk, whose identity above is the file's
  // Asked afresh, as when this file was made: another file under the name (or the same one
  // written since) tells another size or time.
  const auto now = look_afresh(folder_, name_);
  if (now) return *now == *seen_;
  // Removed meanwhile: the rename puts the new file under a free name, as on a local disk.
  return errno == ENOENT;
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
  remove_stale_temporaries(at.folder, {prefix, legacy_temp_prefix(at.name), kEndedTurnPrefix});
  TempFile temp = QTRY(TempFile::create(at.folder, at.name, mode, prefix));
  if (read_from && !temp.replaces(*read_from)) {
    return fail(changed_meanwhile(at.path(),
                                  "was replaced by another program after it was read: nothing "
                                  "was written, so none of its changes is lost"));
  }
  QTRY_VOID(write(temp.fd()));
  QTRY_VOID(temp.sync());
  // Once renamed (a failure to close after that is a close, not a lost file) it is saved.
  if (auto renamed = temp.rename_only(); !renamed && !temp.is_in_place()) {
    // A file system that cannot replace a file by renaming another over it (a network share
    // without that) refuses every later save: say which step failed.
    // Only the system's own refusal of the rename says so: a turn that could not be had or was
    // lost, or a file changed meanwhile, tell their own cause.
    if (!temp.replaces_a_file() || renamed.error().kind() != AppError::Kind::Io ||
        renamed.error().io_error().kind == IoKind::AlreadyExists ||
        renamed.error().io_error().code == 0) {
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

}  // namespace quarnel::file
