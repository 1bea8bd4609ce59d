// Folder turns: flock among this computer's processes, and the turn file every computer sees,
// judged by the clock of the file system that holds it.
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/file/file.h"
#include "core/file/internal.h"
#include "core/utf8.h"

namespace quarnel::file {

using detail::process_runs;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

// ---- the file system's clock ----------------------------------------------------------------

namespace {

// What a file system's clock read when this process last asked it, per device, and when that
// was by this computer's steady clock: its present time is carried on from there for a while.
struct Clock {
  Steady::time_point asked;
  Wall::time_point told;
};

struct Clocks {
  std::mutex mutex;
  std::map<dev_t, Clock> by_device;
};

Clocks& clocks() {
  static Clocks* all = new Clocks;  // never destroyed, as the turns
  return *all;
}

// How long a clock read stays good: clocks drift, and a file system's may be set meanwhile.
constexpr std::chrono::seconds kClockRelearned{60};

}  // namespace

std::optional<Wall::time_point> detail::share_now(const Folder& folder, std::string_view prefix) {
  struct stat dir;
  if (::fstat(folder.fd(), &dir) != 0) return std::nullopt;
  Clocks& all = clocks();
  {
    std::lock_guard lock(all.mutex);
    const auto it = all.by_device.find(dir.st_dev);
    if (it != all.by_device.end() && Steady::now() - it->second.asked < kClockRelearned) {
      return it->second.told +
             std::chrono::duration_cast<Wall::duration>(Steady::now() - it->second.asked);
    }
  }
  const auto asked = Steady::now();
  const auto made = probe(folder, prefix);
  if (!made) return std::nullopt;
  const Wall::time_point told = modified(*made);
  {
    std::lock_guard lock(all.mutex);
    all.by_device[dir.st_dev] = Clock{asked, told};
  }
  // The turns' own probes that a killed process left go now, once in a while; the writers'
  // probes go with their own leftovers. (The clock just learnt serves the sweep.)
  if (prefix == kClockProbePrefix) {
    remove_stale_temporaries(folder, {kClockProbePrefix, kEndedTurnPrefix});
  }
  return told;
}

void detail::forget_clocks() {
  Clocks& all = clocks();
  std::lock_guard lock(all.mutex);
  all.by_device.clear();
}

namespace {

// ---- the turn file --------------------------------------------------------------------------

std::atomic<std::int64_t>& stale_ms() {
  static std::atomic<std::int64_t> ms{
      std::chrono::duration_cast<std::chrono::milliseconds>(kTurnFileStale).count()};
  return ms;
}

std::chrono::milliseconds turn_file_stale() { return std::chrono::milliseconds(stale_ms().load()); }

// A clock that runs on while this computer sleeps (a laptop's lid closed) or the process is
// stopped: a turn held is a lease, and how long ago its holder last renewed it must count that
// time too. Tests move it on as a suspend would.
using Boot = std::chrono::nanoseconds;

std::atomic<std::int64_t>& time_away_ns() {
  static std::atomic<std::int64_t> ns{0};
  return ns;
}

Boot boot_now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec) +
         std::chrono::nanoseconds(time_away_ns().load());
}

// A turn file as read: its text and its status, the time last written by its file system's
// clock.
struct TurnFile {
  std::string text;
  struct stat st {};

  /// Whether it still holds what was judged: the same text, written at the same time. (On a
  /// share an inode number belongs to the name, so it says nothing alone.)
  bool same_as(const TurnFile& o) const {
    return text == o.text && st.st_size == o.st.st_size &&
           st.st_mtim.tv_sec == o.st.st_mtim.tv_sec && st.st_mtim.tv_nsec == o.st.st_mtim.tv_nsec;
  }
};

// What a turn file's text tells: "<computer tag> <pid> <time> [<host name> [<token>]]\n".
// `whole` is false for a text cut short (its writer stopped, or the file system lost the
// write).
struct Holder {
  bool whole = false;
  std::string computer;
  long long pid = 0;
  std::string host;  ///< empty in the files of earlier versions

  bool of_this_computer() const { return whole && computer == computer_tag(); }
  /// How long after the file system last saw its file written another computer's turn
  /// counts as stopped.
  Wall::duration stale_after() const {
    return whole ? Wall::duration(turn_file_stale()) : Wall::duration(kTurnFileWithoutTextStale);
  }
};

Holder parse(const std::string& text) {
  Holder h;
  if (text.empty() || text.back() != '\n') return h;
  char tag[16] = {}, host[256] = {};
  long long since = 0;
  const int fields = std::sscanf(text.c_str(), "%15s %lld %lld %255s", tag, &h.pid, &since, host);
  if (fields < 3 || h.pid <= 0) return h;
  h.whole = true;
  h.computer = tag;
  if (fields == 4) h.host = host;
  return h;
}

std::string turn_path(const Folder& folder) {
  return utf8::sanitize((folder / kTurnFileName).native());
}

std::string folder_text(const Folder& folder) { return utf8::sanitize(folder.path().native()); }

// The file `name` of `folder` as a turn file, read without following a link and bounded; none
// when it cannot be read (gone, or not a file).
std::optional<TurnFile> read_turn_file(const Folder& folder,
                                       std::string_view name = kTurnFileName) {
  Fd fd = open_fd_at(folder.fd(), std::string(name).c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd.is_open()) return std::nullopt;
  refresh_from_file_system(fd.get());  // another computer's turn file under the same name
  TurnFile file;
  if (disk_calls().status(fd.get(), &file.st) != 0 || !S_ISREG(file.st.st_mode)) {
    return std::nullopt;
  }
  char text[400];
  const ssize_t n = ::read(fd.get(), text, sizeof text);
  if (n < 0) return std::nullopt;
  file.text.assign(text, static_cast<std::size_t>(n));
  return file;
}

// How a turn file stands: whether its holder has provably stopped, and the folder's present
// time where it was needed to tell.
struct Verdict {
  bool stale = false;
  std::optional<Wall::time_point> now;
};

// A process of this computer has stopped when it has ended, or when it is this one (which takes
// each folder's turn file once, so a file of its own is a leftover). Another computer's turn,
// or a text cut short, has stopped when the folder's file system last saw the file written
// the stale limit (kTurnFileWithoutTextStale) ago by its own clock: neither this computer's
// clock nor the time its writer put in it says anything about the file system's.
Verdict judge(const Folder& folder, const TurnFile& file, const Holder& holder) {
  if (holder.of_this_computer()) {
    return {holder.pid == ::getpid() || !process_runs(static_cast<pid_t>(holder.pid)), {}};
  }
  const auto now = detail::share_now(folder, kClockProbePrefix);
  if (!now) return {};  // the folder takes no file to tell its time: nobody is judged stopped
  return {*now - detail::modified(file.st) > holder.stale_after(), now};
}

std::string clock_text(Wall::time_point t) {
  const std::time_t at = Wall::to_time_t(t);
  std::tm tm{};
  if (::localtime_r(&at, &tm) == nullptr) return std::to_string(at);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

std::string user_name(uid_t uid) {
  struct passwd pw, *found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found) {
    return utf8::printable(pw.pw_name);
  }
  return std::to_string(uid);
}

long long whole_seconds(Wall::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Who holds a folder by its turn file `file`: which computer, or which user of this one; since
// when, by the folder's clock; and for a turn no longer renewed, when it counts as stopped.
// What the file says is another program's text: it is shown, never obeyed.
std::string holder_words(const Folder& folder, const TurnFile& file, const Holder& holder,
                         std::optional<Wall::time_point> now) {
  std::string who;
  if (holder.of_this_computer()) {
    who = file.st.st_uid != ::geteuid()
              ? fmt::format("Quarnel of user \"{}\" on this computer (process {})",
                            user_name(file.st.st_uid), holder.pid)
              : fmt::format("another Quarnel on this computer (process {})", holder.pid);
  } else if (holder.whole) {
    who = fmt::format("Quarnel on computer \"{}\"",
                      utf8::printable(holder.host.empty() ? holder.computer : holder.host));
    // Any user of this computer could have written that claim: the file's owner tells whose it
    // is, unless it is the owner this process's own files get (a share's files all show one).
    if (!is_own(file.st)) who += fmt::format(" (a file of user \"{}\")", user_name(file.st.st_uid));
  } else {
    who = fmt::format("a program that has not written who it is ({})", turn_path(folder));
  }
  const Wall::time_point since = detail::modified(file.st);
  std::string text = fmt::format("{} since {} by the folder's clock", who, clock_text(since));
  if (!holder.of_this_computer() && now) {
    const auto age = *now - since;
    const auto limit = holder.stale_after();
    // A holder renews its file while its turn lasts; one that has not for a while may have
    // stopped.
    const auto renewal = std::chrono::milliseconds(kTurnFileRenewal);
    if (!holder.whole || age > Wall::duration(std::min<std::chrono::milliseconds>(
                                   renewal + std::chrono::seconds(15), turn_file_stale() / 2))) {
      text += fmt::format(
          "; it was last renewed {} s ago and counts as stopped in {} s, at {} by the folder's "
          "clock",
          whole_seconds(age),
          std::max(0LL, whole_seconds(limit - age + std::chrono::milliseconds(999))),
          clock_text(since + limit));
    }
  }
  return text;
}

AppError holder_error(const Folder& folder, const TurnFile& file, const Holder& holder,
                      std::optional<Wall::time_point> now) {
  return AppError::io(IoError::custom(
      IoKind::Other, fmt::format("Folder \"{}\" is in use by {}", folder_text(folder),
                                 holder_words(folder, file, holder, now))));
}

AppError locked_error(const Folder& folder) {
  return AppError::io(IoError::custom(
      IoKind::Other,
      fmt::format("Folder \"{}\" is locked by another program", folder_text(folder))));
}

// Something that is no turn file stands under the turn file's name (a link, a named pipe, a
// folder, a file this user may not read): it never goes by itself, so the folder takes no turns
// until somebody removes it. The refusal names it, whose it is and who may remove it. None
// when the name holds a file this user may read, or nothing.
std::optional<AppError> not_a_turn_file(const Folder& folder) {
  struct stat st;
  if (disk_calls().look(folder.fd(), kTurnFileName.data(), &st) != 0) return std::nullopt;
  std::string what;
  if (S_ISLNK(st.st_mode)) {
    what = "a symbolic link";
  } else if (S_ISFIFO(st.st_mode)) {
    what = "a named pipe";
  } else if (S_ISDIR(st.st_mode)) {
    what = "a folder";
  } else if (S_ISSOCK(st.st_mode)) {
    what = "a socket";
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    what = "a device";
  } else if (::faccessat(folder.fd(), kTurnFileName.data(), R_OK, AT_EACCESS) != 0 &&
             errno == EACCES) {
    what = "a file this user may not read";
  } else {
    return std::nullopt;
  }
  struct stat dir {};
  const bool sticky = ::fstat(folder.fd(), &dir) == 0 && (dir.st_mode & S_ISVTX) != 0;
  const uid_t me = ::geteuid();
  const bool may_write = ::faccessat(folder.fd(), ".", W_OK | X_OK, AT_EACCESS) == 0;
  std::string remover;
  if (may_write && (!sticky || me == 0 || st.st_uid == me || dir.st_uid == me)) {
    remover = "this user may remove it";
  } else if (sticky) {
    remover = fmt::format(
        "its owner \"{}\", the folder's owner \"{}\" or an administrator may "
        "remove it",
        user_name(st.st_uid), user_name(dir.st_uid));
  } else {
    remover = fmt::format(
        "a user who may change the folder (its owner \"{}\") or an "
        "administrator may remove it",
        user_name(dir.st_uid));
  }
  return AppError::io(IoError::custom(
      IoKind::Other,
      fmt::format("Folder \"{}\" cannot take turns between programs: {} is {} of user \"{}\", "
                  "not a turn file of Quarnel's; {}",
                  folder_text(folder), turn_path(folder), what, user_name(st.st_uid), remover)));
}

// The refusal when the folder's turn could not be had: who holds it where its turn file `file`
// (as last read) tells.
AppError who_holds(const Folder& folder, const std::optional<TurnFile>& file) {
  if (!file) {
    if (auto other = not_a_turn_file(folder)) return std::move(*other);
    return locked_error(folder);
  }
  const Holder holder = parse(file->text);
  return holder_error(folder, *file, holder, judge(folder, *file, holder).now);
}

// A stale turn file that may not be removed: whoever can must.
AppError cannot_break_error(const Folder& folder, const TurnFile& file, int err) {
  return AppError::io(IoError::custom(
      IoKind::PermissionDenied,
      fmt::format("Folder \"{}\" is held by the turn file {} of a program that has stopped, and "
                  "this user may not remove it ({}): its owner \"{}\" or an administrator can",
                  folder_text(folder), turn_path(folder), IoError::from_errno(err).display(),
                  user_name(file.st.st_uid))));
}

// A turn held that another has taken over: its holder may not commit anything more there.
AppError lost_turn_error(const Folder& folder, const std::optional<TurnFile>& now) {
  std::string where;
  if (now) {
    const Holder holder = parse(now->text);
    where = fmt::format("; it is in use by {}",
                        holder_words(folder, *now, holder, judge(folder, *now, holder).now));
  } else if (auto other = not_a_turn_file(folder)) {
    where = fmt::format("; {}", other->io_error().message);
  } else {
    where = "; its turn file is gone";
  }
  return AppError::io(IoError::custom(
      IoKind::Other,
      fmt::format("Folder \"{}\" is no longer this Quarnel's turn: it was not renewed in time "
                  "(this computer may have been asleep or cut off), so nothing more is written "
                  "there{}",
                  folder_text(folder), where)));
}

enum class Moved {
  Gone,     ///< the file judged has gone (now, or by somebody else before)
  PutBack,  ///< the name held another file: put back, or gone where its name was taken since
            ///< or it could not be (its holder then finds its turn lost, and commits nothing)
};

// Moves the turn file of `folder` aside and removes it where what was moved is `judged`, else
// puts it back where its name is still free (another writer's turn, taken in between). Errors:
// the system's refusal to move the file (another user's file in a sticky folder).
Result<Moved> move_aside(const Folder& folder, const std::function<bool(const TurnFile&)>& judged) {
  const std::string aside = detail::temp_name(kEndedTurnPrefix);
  const int dir = folder.fd();
  if (disk_calls().rename(dir, kTurnFileName.data(), dir, aside.c_str()) != 0) {
    if (errno == ENOENT) return Moved::Gone;
    return fail(AppError::io_errno(errno));
  }
  const auto moved = read_turn_file(folder, aside);
  if (moved && judged(*moved)) {
    disk_calls().unlink(dir, aside.c_str(), 0);
    return Moved::Gone;
  }
  // Not the file judged: back under its name unless a file has taken the name since (then its
  // holder finds its turn lost when it next confirms it, and commits nothing).
  if (::linkat(dir, aside.c_str(), dir, kTurnFileName.data(), 0) != 0 && errno != EEXIST &&
      disk_calls().rename_noreplace(dir, aside.c_str(), dir, kTurnFileName.data()) == 0) {
    return Moved::PutBack;
  }
  disk_calls().unlink(dir, aside.c_str(), 0);
  return Moved::PutBack;
}

// ---- waiting --------------------------------------------------------------------------------

// The slowest try at a folder's turn file seen per file system: a turn changing hands there
// takes many such round trips, so every wait there, this process's own waits among them,
// keeps a patience fit for it.
struct RoundTrips {
  std::mutex mutex;
  std::map<dev_t, Steady::duration> slowest;
};

RoundTrips& round_trips() {
  static RoundTrips* all = new RoundTrips;  // never destroyed, as the turns
  return *all;
}

Steady::duration slowest_try(dev_t dev) {
  RoundTrips& all = round_trips();
  std::lock_guard lock(all.mutex);
  const auto it = all.slowest.find(dev);
  return it == all.slowest.end() ? Steady::duration{} : it->second;
}

void saw_round_trip(dev_t dev, Steady::duration took) {
  RoundTrips& all = round_trips();
  std::lock_guard lock(all.mutex);
  auto& slowest = all.slowest[dev];
  slowest = std::max(slowest, took);
}

// The end of a wait: the caller's patience, grown where each try takes long (a network share,
// where a turn changing hands takes many round trips), up to kLongestPatience.
struct Patience {
  Steady::time_point start;
  Steady::time_point deadline;

  Patience(std::chrono::milliseconds patience, dev_t dev)
      : start(Steady::now()), deadline(start + patience) {
    saw_try(slowest_try(dev));
  }
  void saw_try(Steady::duration took) {
    const auto scaled = start + std::min<Steady::duration>(took * kPatienceRoundTrips,
                                                           Steady::duration(kLongestPatience));
    deadline = std::max(deadline, scaled);
  }
};

// Waits before asking again for what another holds, with pauses growing from 2 ms to 25 ms
// (flock and an exclusive create cannot wait for a limited time themselves); false once the
// deadline has come.
class Pauses {
 public:
  explicit Pauses(const Patience& patience) : patience_(patience) {}
  bool wait() {
    const auto now = Steady::now();
    if (now >= patience_.deadline) return false;
    std::this_thread::sleep_for(std::min<Steady::duration>(pause_, patience_.deadline - now));
    pause_ = std::min(pause_ * 2, std::chrono::milliseconds{25});
    return true;
  }

 private:
  const Patience& patience_;
  std::chrono::milliseconds pause_{2};
};

// ---- the turns this process holds -----------------------------------------------------------

// One entry a folder: its owning thread, how often that thread took it, the description holding
// the folder's flock for other processes, and the turn file it made.
struct Turn {
  std::thread::id owner;
  int depth = 0;
  Fd fd;
  /// The turn file this turn made (in `folder`): its text, unique to this turn, and the
  /// handle it was made through, kept open while the turn lasts; an empty text where none
  /// could be made.
  std::optional<Folder> folder;
  std::string turn_text;
  Fd turn_fd;
  Boot renewed{};  ///< when its file was last written (taken just before), by the boot clock
  /// When a read of the turn file that found it this turn's last began (its making counts),
  /// by the boot clock; and whether a read found it another's.
  Boot confirmed{};
  bool lost = false;
  Steady::duration round_trip{};
};

struct Turns {
  std::mutex mutex;
  std::condition_variable released;
  std::map<FolderLock::Key, Turn> held;
  /// Until when this process leaves a folder's turn file alone after ending its turn there, so
  /// that a waiter of another computer, who asks again only every so often, gets its chance.
  std::map<FolderLock::Key, Steady::time_point> yielding;
  bool renewing = false;  ///< the renewing thread runs
};

Turns& turns() {
  static Turns* all = new Turns;  // never destroyed: a lock may go while the process ends
  return *all;
}

std::atomic<std::int64_t>& renewal_ms() {
  static std::atomic<std::int64_t> ms{
      std::chrono::duration_cast<std::chrono::milliseconds>(kTurnFileRenewal).count()};
  return ms;
}

// A turn file of this process's, as a renewal or a confirmation works on it outside the turns'
// lock: its folder, its text, and a handle of its own on the file (so it stays this file's
// whatever becomes of the turn meanwhile).
struct OwnFile {
  FolderLock::Key key;
  Folder folder;
  std::string text;
  Fd fd;
};

// The turn file of the turn `key`, where it has one. Called under the turns' lock.
std::optional<OwnFile> own_file(const FolderLock::Key& key, const Turn& turn) {
  if (!turn.folder || turn.turn_text.empty() || !turn.turn_fd.is_open()) return std::nullopt;
  Fd fd(::fcntl(turn.turn_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd.is_open()) return std::nullopt;
  return OwnFile{key, *turn.folder, turn.turn_text, std::move(fd)};
}

// Writes a turn file's text again through its handle, so that the folder's file system sees it
// written now, while its name still leads to a file holding that text; answers when the write
// began, by the boot clock, or nothing where the turn file is no longer this turn's (or the
// write failed).
std::optional<Boot> renew(const OwnFile& own) {
  const auto file = read_turn_file(own.folder);
  if (!file || file->text != own.text) return std::nullopt;
  const Boot began = boot_now();
  if (!pwrite_all(own.fd.get(), own.text.data(), own.text.size(), 0)) return std::nullopt;
  // A network share tells a failed write only when a description of the file is closed.
  Fd flushed(::fcntl(own.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!flushed.is_open() || !flushed.close()) return std::nullopt;
  return began;
}

void note_renewed(const FolderLock::Key& key, const std::string& text, Boot began) {
  Turns& all = turns();
  // Called under the turns' lock.
  const auto it = all.held.find(key);
  if (it != all.held.end() && it->second.turn_text == text) {
    it->second.renewed = std::max(it->second.renewed, began);
  }
}

// The thread that renews the turn files of turns held longer than the renewal period.
void renew_held_turns() {
  Turns& all = turns();
  std::unique_lock lock(all.mutex);
  while (true) {
    const auto period = std::chrono::milliseconds(renewal_ms().load());
    all.released.wait_for(lock, period / 4);
    std::vector<OwnFile> due;
    const Boot now = boot_now();
    for (auto& [key, turn] : all.held) {
      if (now - turn.renewed < period) continue;
      if (auto own = own_file(key, turn)) due.push_back(std::move(*own));
    }
    if (due.empty()) continue;
    lock.unlock();
    std::vector<std::optional<Boot>> began;
    for (const OwnFile& own : due) began.push_back(renew(own));
    lock.lock();
    for (std::size_t i = 0; i < due.size(); ++i) {
      if (began[i]) note_renewed(due[i].key, due[i].text, *began[i]);
    }
  }
}

void start_renewing(Turns& all) {
  // Called under the turns' lock.
  if (all.renewing) return;
  all.renewing = true;
  std::thread(renew_held_turns).detach();
}

// Takes the folder's flock through a description of its own, waiting until the deadline.
Result<Fd> lock_for_other_processes(const Folder& folder, const Patience& patience) {
  Fd fd = open_fd_at(folder.fd(), ".", O_RDONLY | O_DIRECTORY);
  if (!fd.is_open()) {
    // A folder that may be written and searched but not read cannot be opened to lock it: its
    // turns are kept in this process only, as on a file system without locks.
    if (errno == EACCES) return fd;
    return fail(AppError::io_errno(errno));
  }
  // flock cannot wait for a limited time, so it is asked without waiting, again and again
  // with growing pauses, until the time is up.
  Pauses pauses(patience);
  while (disk_calls().flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // A file system without locks: the turns are not kept, as before.
    if (errno == ENOLCK || errno == EOPNOTSUPP) break;
    if (errno != EWOULDBLOCK) return fail(AppError::io_errno(errno));
    if (!pauses.wait()) return fail(who_holds(folder, read_turn_file(folder)));
  }
  return fd;
}

// The turn file taken: its text, unique to this turn, and the handle it was made through; an
// empty text where the folder takes no new file (its turns are then those of flock alone).
struct Taken {
  std::string text;
  Fd fd;
  Boot written{};
  Steady::duration round_trip{};
};

// Removes the turn file this process made, open as `made`, while its name still leads to it.
void remove_made(const Folder& folder, const struct stat& made) {
  struct stat now;
  if (disk_calls().look(folder.fd(), kTurnFileName.data(), &now) == 0 &&
      detail::same_entry(now, made)) {
    disk_calls().unlink(folder.fd(), kTurnFileName.data(), 0);
  }
}

// Takes the turn that other computers see too, through a file created exclusively in the
// folder, waiting until the deadline. The file holds its whole text or is removed. A stale
// one is broken only while it still holds what was judged: it is moved aside and read again
// there, and put back where it is another's (two waiters breaking one stale file at once, the
// second would otherwise remove the file the first has just made).
Result<Taken> take_turn_file(const Folder& folder, Patience& patience, dev_t dev) {
  const std::string text = fmt::format("{} {} {} {} {:016x}\n", computer_tag(), ::getpid(),
                                       static_cast<long long>(std::time(nullptr)), computer_name(),
                                       detail::next_token());
  Pauses pauses(patience);
  std::optional<TurnFile> last;
  while (true) {
    const auto asked = Steady::now();
    const Boot began = boot_now();
    Fd fd = open_fd_at(folder.fd(), kTurnFileName.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                       0644);
    const int err = errno;
    const auto took = Steady::now() - asked;
    patience.saw_try(took);
    saw_round_trip(dev, took);
    if (fd.is_open()) {
      struct stat made {};
      auto written = ::fstat(fd.get(), &made) == 0 ? write_all(fd.get(), text.data(), text.size())
                                                   : fail(AppError::io_errno(errno));
      // A file system may tell a failed write only when a description of the file is closed
      // (a network share): a second one is closed now, the first is kept for the turn.
      if (written) {
        Fd flushed(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        written = flushed.is_open() ? flushed.close() : fail(AppError::io_errno(errno));
      }
      if (written) return Taken{text, std::move(fd), began, took};
      fd.reset();
      if (made.st_ino != 0) remove_made(folder, made);
      return fail(std::move(written).error());
    }
    // An SFTP share has no "exists" answer: its refusal of a name taken reads as EPERM.
    struct stat there;
    if (err != EEXIST && disk_calls().look(folder.fd(), kTurnFileName.data(), &there) != 0) {
      if (err == EACCES || err == EROFS || err == EPERM) return Taken{};
      return fail(AppError::io_errno(err));
    }
    if (auto file = read_turn_file(folder)) {
      const Holder holder = parse(file->text);
      if (judge(folder, *file, holder).stale) {
        // Broken only while it still holds what was judged.
        const auto again = read_turn_file(folder);
        if (again && again->same_as(*file)) {
          auto broken = move_aside(folder, [&](const TurnFile& f) { return f.same_as(*file); });
          if (!broken) {
            return fail(cannot_break_error(folder, *file, broken.error().io_error().code));
          }
        }
      }
      last = std::move(file);
    } else if (auto other = not_a_turn_file(folder)) {
      return fail(std::move(*other));
    }
    if (!pauses.wait()) return fail(who_holds(folder, last));
  }
}

// How long a read that found the turn file this turn's stands for the turn, while the turn was
// also renewed within a third of the stale limit: nobody may break a file renewed that lately,
// so the turn can only have been lost in that time if this computer slept or stopped, which
// the boot clock counts. Several renames one after another (an export's, side by side) then
// share one read instead of paying a round trip to the share each.
std::chrono::milliseconds confirmation_stands() {
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(1), turn_file_stale() / 4);
}

// Ends the turn file `text` made in `folder`, unless it is no longer there. A turn renewed
// lately (`recent`) is still this turn's file; else it is read first, so that a file another
// has put in its place is not moved even for a moment.
void end_turn_file(const Folder& folder, const std::string& text, bool recent) {
  if (!recent) {
    const auto file = read_turn_file(folder);
    if (!file || file->text != text) return;
  }
  if (move_aside(folder, [&](const TurnFile& f) { return f.text == text; })) return;
  // A folder that lets files go but not move (a share refusing renames): its own text, read
  // just now, goes by its name.
  disk_calls().unlink(folder.fd(), kTurnFileName.data(), 0);
}

// Whether the turn `key` (held) is still this process's: its turn file holds its text, and it
// was renewed within a third of the stale limit by a clock that runs through sleep (else it is
// renewed now and read again). Turns without a turn file are flock's alone and always hold.
Result<void> confirm_turn(const FolderLock::Key& key) {
  const auto recent = turn_file_stale() / 3;
  const Boot began = boot_now();
  std::optional<OwnFile> own;
  Boot renewed{};
  Turns& all = turns();
  {
    std::lock_guard lock(all.mutex);
    const auto it = all.held.find(key);
    if (it == all.held.end()) return {};
    const Turn& turn = it->second;
    renewed = turn.renewed;
    if (!turn.lost && began - turn.confirmed < confirmation_stands() && began - renewed < recent) {
      return {};
    }
    own = own_file(key, turn);
  }
  if (!own) return {};
  const auto found = [&](const std::optional<TurnFile>& file) -> Result<void> {
    std::lock_guard lock(all.mutex);
    const auto it = all.held.find(key);
    if (!file || file->text != own->text) {
      if (it != all.held.end()) it->second.lost = true;
      return fail(lost_turn_error(own->folder, file));
    }
    if (it != all.held.end()) it->second.confirmed = std::max(it->second.confirmed, began);
    return {};
  };
  auto file = read_turn_file(own->folder);
  if (!file || file->text != own->text || boot_now() - renewed < recent) return found(file);
  // Renewed too long ago (the computer slept, or the link stalled): another may be judging the
  // file stale right now. Written again, it is no longer what was judged, and a breaker moving
  // it aside puts it back; read once more, it tells whether that happened first.
  const auto written = renew(*own);
  if (written) {
    std::lock_guard lock(all.mutex);
    note_renewed(key, own->text, *written);
  }
  file = read_turn_file(own->folder);
  if (!written) file.reset();
  return found(file);
}

}  // namespace

void detail::set_turn_file_stale(std::chrono::milliseconds limit) { stale_ms() = limit.count(); }

void detail::set_turn_file_renewal(std::chrono::milliseconds period) {
  renewal_ms() = period.count();
  turns().released.notify_all();
}

void detail::pass_time_away(std::chrono::milliseconds away) {
  time_away_ns() += std::chrono::duration_cast<std::chrono::nanoseconds>(away).count();
}

std::chrono::milliseconds detail::turn_file_renewal() {
  return std::chrono::milliseconds(renewal_ms().load());
}

std::optional<AppError> other_computers_turn(const Folder& folder) {
  const auto file = read_turn_file(folder);
  if (!file) return not_a_turn_file(folder);
  const Holder holder = parse(file->text);
  if (holder.of_this_computer()) return std::nullopt;
  const Verdict verdict = judge(folder, *file, holder);
  if (verdict.stale) return std::nullopt;
  return holder_error(folder, *file, holder, verdict.now);
}

std::chrono::milliseconds FolderLock::live_holder_patience() {
  return std::max<std::chrono::milliseconds>(kFolderLockPatience, turn_file_stale());
}

bool FolderLock::is_for(const Folder& folder) const {
  struct stat st;
  return held_ && ::fstat(folder.fd(), &st) == 0 && Key{st.st_dev, st.st_ino} == key_;
}

Result<void> FolderLock::confirm() const {
  if (!held_) throw std::logic_error("a turn confirmed after it ended");
  return confirm_turn(key_);
}

Result<void> FolderLock::confirm_if_held(const Folder& folder) {
  struct stat st;
  if (::fstat(folder.fd(), &st) != 0) return {};
  const Key key{st.st_dev, st.st_ino};
  {
    Turns& all = turns();
    std::lock_guard lock(all.mutex);
    const auto it = all.held.find(key);
    if (it == all.held.end() || it->second.owner != std::this_thread::get_id()) return {};
  }
  return confirm_turn(key);
}

Result<FolderLock> FolderLock::acquire(const Folder& folder, std::chrono::milliseconds wait) {
  struct stat st;
  if (::fstat(folder.fd(), &st) != 0) return fail(AppError::io_errno(errno));
  const Key key{st.st_dev, st.st_ino};
  Patience patience(wait, st.st_dev);
  const std::thread::id me = std::this_thread::get_id();
  Turns& all = turns();
  Steady::time_point yield_until{};
  {
    std::unique_lock lock(all.mutex);
    while (true) {
      const auto it = all.held.find(key);
      if (it == all.held.end()) break;
      if (it->second.owner == me) {
        ++it->second.depth;
        return FolderLock(key);
      }
      // Another task of this process holds it: its turn file is this process's own, so it
      // names nobody else.
      if (all.released.wait_until(lock, patience.deadline) == std::cv_status::timeout &&
          all.held.contains(key)) {
        return fail(AppError::io(IoError::custom(
            IoKind::Other, fmt::format("Folder \"{}\" is in use by another task of this Quarnel",
                                       folder_text(folder)))));
      }
    }
    all.held[key] = Turn{me, 1, {}, {}, {}, {}, boot_now(), {}, false, {}};
    if (const auto y = all.yielding.find(key); y != all.yielding.end()) {
      yield_until = y->second;
      all.yielding.erase(y);
    }
  }
  // This thread's turn in this process; the other processes' turns are waited for outside the
  // process's lock, so that other folders' turns go on meanwhile.
  if (yield_until > Steady::now()) {
    std::this_thread::sleep_until(std::min(yield_until, patience.deadline));
  }
  auto fd = lock_for_other_processes(folder, patience);
  Result<Taken> taken = fd ? take_turn_file(folder, patience, st.st_dev) : Taken{};
  std::lock_guard lock(all.mutex);
  if (!fd || !taken) {
    all.held.erase(key);
    all.released.notify_all();
    return fail(!fd ? std::move(fd).error() : std::move(taken).error());
  }
  Turn& turn = all.held[key];
  turn.fd = std::move(*fd);
  turn.folder = folder;
  turn.turn_text = std::move(taken->text);
  turn.turn_fd = std::move(taken->fd);
  turn.renewed = taken->written;
  turn.confirmed = taken->written;
  turn.round_trip = taken->round_trip;
  if (!turn.turn_text.empty()) start_renewing(all);
  return FolderLock(key);
}

FolderLock::~FolderLock() {
  if (!held_) return;
  Turns& all = turns();
  std::optional<Folder> folder;
  std::string turn_text;
  Steady::duration round_trip{};
  Fd own;
  bool recent = false, lost = false;
  {
    std::lock_guard lock(all.mutex);
    const auto it = all.held.find(key_);
    if (it == all.held.end() || --it->second.depth > 0) return;
    folder = it->second.folder;
    turn_text = it->second.turn_text;
    round_trip = it->second.round_trip;
    own = std::move(it->second.turn_fd);
    recent = boot_now() - it->second.renewed < turn_file_stale() / 3;
    lost = it->second.lost;
  }
  // Closed before the file goes: a FUSE file system (sshfs) keeps a removed file that is still
  // open under a hidden name of its own until it is closed.
  own.reset();
  // Outside the process's lock (on a share, each look is a round trip), while the entry still
  // keeps this process's other threads waiting for the folder.
  if (!turn_text.empty() && !lost) end_turn_file(*folder, turn_text, recent);
  std::lock_guard lock(all.mutex);
  all.held.erase(key_);  // closing the descriptions ends the flock and the turn file's handle
  // Where each call takes long, a waiter of another computer asks again only every few round
  // trips: this process's next turn of the folder leaves it that long.
  if (!turn_text.empty() && round_trip > std::chrono::milliseconds(1)) {
    all.yielding[key_] = Steady::now() + 8 * round_trip + std::chrono::milliseconds(25);
  }
  all.released.notify_all();
}

}  // namespace quarnel::file
