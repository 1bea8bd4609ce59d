// Folder turns: flock among this computer's processes, and the turn file every computer sees.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "core/file/file.h"
#include "core/file/internal.h"
#include "core/utf8.h"

namespace quarnel::file {

using detail::process_runs;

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
