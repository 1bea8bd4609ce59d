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
#include <map>
#include <mutex>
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
  if (prefix == kClockProbePrefix) remove_stale_temporaries(folder, {kClockProbePrefix});
  return told;
}

void detail::forget_clocks() {
  Clocks& all = clocks();
  std::lock_guard lock(all.mutex);
  all.by_device.clear();
}

namespace {

// ---- the turn file --------------------------------------------------------------------------

// A turn file as read: its text and its status, the time last written by its file system's
// clock.
struct TurnFile {
  std::string text;
  struct stat st {};

  bool same_as(const TurnFile& o) const {
    return text == o.text && detail::same_entry(st, o.st) &&
           st.st_mtim.tv_sec == o.st.st_mtim.tv_sec && st.st_mtim.tv_nsec == o.st.st_mtim.tv_nsec;
  }
};

std::atomic<std::int64_t>& stale_ms() {
  static std::atomic<std::int64_t> ms{
      std::chrono::duration_cast<std::chrono::milliseconds>(kTurnFileStale).count()};
  return ms;
}

std::chrono::milliseconds turn_file_stale() { return std::chrono::milliseconds(stale_ms().load()); }

// What a turn file's text tells: "<computer tag> <pid> <time> [<host name>]\n". `whole` is
// false for a text cut short (its writer stopped, or the file system lost the write).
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

// The turn file of `folder`, read without following a link and bounded; none when it cannot be
// read (gone, or not a file).
std::optional<TurnFile> read_turn_file(const Folder& folder) {
  Fd fd =
      open_fd_at(folder.fd(), kTurnFileName.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd.is_open()) return std::nullopt;
  refresh_from_file_system(fd.get());  // another computer's turn file under the same name
  TurnFile file;
  if (disk_calls().status(fd.get(), &file.st) != 0 || !S_ISREG(file.st.st_mode)) {
    return std::nullopt;
  }
  char text[320];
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
// kTurnFileStale (kTurnFileWithoutTextStale) ago by its own clock: neither this computer's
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
  if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found) return pw.pw_name;
  return std::to_string(uid);
}

long long whole_seconds(Wall::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The refusal naming who holds `folder` by its turn file `file`: which computer, or which user
// of this one; since when, by the folder's clock; and for a turn no longer renewed, when it
// counts as stopped.
AppError holder_error(const Folder& folder, const TurnFile& file, const Holder& holder,
                      std::optional<Wall::time_point> now) {
  std::string who;
  if (holder.of_this_computer()) {
    who = file.st.st_uid != ::geteuid()
              ? fmt::format("Quarnel of user \"{}\" on this computer (process {})",
                            user_name(file.st.st_uid), holder.pid)
              : fmt::format("another Quarnel on this computer (process {})", holder.pid);
  } else if (holder.whole) {
    who = fmt::format("Quarnel on computer \"{}\"",
                      utf8::sanitize(holder.host.empty() ? holder.computer : holder.host));
  } else {
    who = fmt::format("a program that has not written who it is ({})", turn_path(folder));
  }
  const Wall::time_point since = detail::modified(file.st);
  std::string text = fmt::format("Folder \"{}\" is in use by {} since {} by the folder's clock",
                                 utf8::sanitize(folder.path().native()), who, clock_text(since));
  if (!holder.of_this_computer() && now) {
    const auto age = *now - since;
    const auto limit = holder.stale_after();
    // A holder renews its file while its turn lasts; one that has not for a while may have
    // stopped.
    if (!holder.whole || age > Wall::duration(kTurnFileRenewal + std::chrono::seconds(15))) {
      text += fmt::format(
          "; it was last renewed {} s ago and counts as stopped in {} s, at {} by the folder's "
          "clock",
          whole_seconds(age),
          std::max(0LL, whole_seconds(limit - age + std::chrono::milliseconds(999))),
          clock_text(since + limit));
    }
  }
  return AppError::io(IoError::custom(IoKind::Other, std::move(text)));
}

AppError locked_error(const Folder& folder) {
  return AppError::io(
      IoError::custom(IoKind::Other, fmt::format("Folder \"{}\" is locked by another program",
                                                 utf8::sanitize(folder.path().native()))));
}

// The refusal when the folder's turn could not be had: who holds it where its turn file `file`
// (as last read) tells.
AppError who_holds(const Folder& folder, const std::optional<TurnFile>& file) {
  if (!file) return locked_error(folder);
  const Holder holder = parse(file->text);
  return holder_error(folder, *file, holder, judge(folder, *file, holder).now);
}

// A stale turn file that may not be removed: whoever can must.
AppError cannot_break_error(const Folder& folder, const TurnFile& file, int err) {
  return AppError::io(IoError::custom(
      IoKind::PermissionDenied,
      fmt::format("Folder \"{}\" is held by the turn file {} of a program that has stopped, and "
                  "this user may not remove it ({}): its owner \"{}\" or an administrator can",
                  utf8::sanitize(folder.path().native()), turn_path(folder),
                  IoError::from_errno(err).display(), user_name(file.st.st_uid))));
}

// ---- waiting --------------------------------------------------------------------------------

// The end of a wait: the caller's patience, grown where each try takes long (a network share,
// where a turn changing hands takes many round trips), up to kLongestPatience.
struct Patience {
  Steady::time_point start;
  Steady::time_point deadline;

  explicit Patience(std::chrono::milliseconds patience)
      : start(Steady::now()), deadline(start + patience) {}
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
  /// The turn file this turn made (in `folder`), its text and identity; an empty text where
  /// none could be made.
  std::optional<Folder> folder;
  std::string turn_text;
  struct stat turn_st {};
  Steady::time_point written;  ///< when the turn file was last written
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

// Writes the turn file's text again where it is still the file this turn made, so that its
// file system sees it written now.
void renew(const Folder& folder, const std::string& text, const struct stat& made) {
  Fd fd = open_fd_at(folder.fd(), kTurnFileName.data(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat st;
  if (!fd.is_open() || ::fstat(fd.get(), &st) != 0 || !detail::same_entry(st, made)) return;
  (void)pwrite_all(fd.get(), text.data(), text.size(), 0);
  (void)fd.close();
}

// The thread that renews the turn files of turns held longer than the renewal period.
void renew_held_turns() {
  Turns& all = turns();
  std::unique_lock lock(all.mutex);
  while (true) {
    const auto period = std::chrono::milliseconds(renewal_ms().load());
    all.released.wait_for(lock, period / 4);
    struct Due {
      FolderLock::Key key;
      Folder folder;
      std::string text;
      struct stat st;
    };
    std::vector<Due> due;
    const auto now = Steady::now();
    for (auto& [key, turn] : all.held) {
      if (turn.folder && !turn.turn_text.empty() && now - turn.written >= period) {
        due.push_back({key, *turn.folder, turn.turn_text, turn.turn_st});
        turn.written = now;
      }
    }
    if (due.empty()) continue;
    lock.unlock();
    for (const Due& d : due) renew(d.folder, d.text, d.st);
    lock.lock();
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

// The turn file taken: its text and identity; an empty text where the folder takes no new file
// (its turns are then those of flock alone).
struct Taken {
  std::string text;
  struct stat st {};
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
// one is broken only while it still holds what was judged.
Result<Taken> take_turn_file(const Folder& folder, Patience& patience) {
  const std::string text = fmt::format("{} {} {} {}\n", computer_tag(), ::getpid(),
                                       static_cast<long long>(std::time(nullptr)), computer_name());
  Pauses pauses(patience);
  std::optional<TurnFile> last;
  while (true) {
    const auto asked = Steady::now();
    Fd fd = open_fd_at(folder.fd(), kTurnFileName.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                       0644);
    const int err = errno;
    const auto took = Steady::now() - asked;
    patience.saw_try(took);
    if (fd.is_open()) {
      Taken taken{text, {}, took};
      auto written = ::fstat(fd.get(), &taken.st) == 0
                         ? write_all(fd.get(), text.data(), text.size())
                         : fail(AppError::io_errno(errno));
      // A file system may tell a failed write only when the file is closed (a network share).
      if (written) written = fd.close();
      if (written) return taken;
      fd.reset();
      if (taken.st.st_ino != 0) remove_made(folder, taken.st);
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
        // Broken only while it still holds what was judged: read again just before.
        const auto again = read_turn_file(folder);
        if (again && again->same_as(*file) &&
            disk_calls().unlink(folder.fd(), kTurnFileName.data(), 0) != 0 && errno != ENOENT) {
          return fail(cannot_break_error(folder, *file, errno));
        }
      }
      last = std::move(file);
    }
    if (!pauses.wait()) return fail(who_holds(folder, last));
  }
}

// Ends the turn file `text` made in `folder`, unless somebody broke it meanwhile.
void end_turn_file(const Folder& folder, const std::string& text, const struct stat& made) {
  const auto file = read_turn_file(folder);
  if (file && file->text == text && detail::same_entry(file->st, made)) {
    disk_calls().unlink(folder.fd(), kTurnFileName.data(), 0);
  }
}

}  // namespace

void detail::set_turn_file_stale(std::chrono::milliseconds limit) { stale_ms() = limit.count(); }

void detail::set_turn_file_renewal(std::chrono::milliseconds period) {
  renewal_ms() = period.count();
  turns().released.notify_all();
}

std::chrono::milliseconds detail::turn_file_renewal() {
  return std::chrono::milliseconds(renewal_ms().load());
}

std::optional<AppError> other_computers_turn(const Folder& folder) {
  const auto file = read_turn_file(folder);
  if (!file) return std::nullopt;
  const Holder holder = parse(file->text);
  if (holder.of_this_computer()) return std::nullopt;
  const Verdict verdict = judge(folder, *file, holder);
  if (verdict.stale) return std::nullopt;
  return holder_error(folder, *file, holder, verdict.now);
}

bool FolderLock::is_for(const Folder& folder) const {
  struct stat st;
  return held_ && ::fstat(folder.fd(), &st) == 0 && Key{st.st_dev, st.st_ino} == key_;
}

Result<FolderLock> FolderLock::acquire(const Folder& folder, std::chrono::milliseconds wait) {
  struct stat st;
  if (::fstat(folder.fd(), &st) != 0) return fail(AppError::io_errno(errno));
  const Key key{st.st_dev, st.st_ino};
  Patience patience(wait);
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
      if (all.released.wait_until(lock, patience.deadline) == std::cv_status::timeout &&
          all.held.contains(key)) {
        return fail(who_holds(folder, read_turn_file(folder)));
      }
    }
    all.held[key] = Turn{me, 1, {}, {}, {}, {}, {}, {}};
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
  Result<Taken> taken = fd ? take_turn_file(folder, patience) : Taken{};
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
  turn.turn_st = taken->st;
  turn.written = Steady::now();
  turn.round_trip = taken->round_trip;
  if (!turn.turn_text.empty()) start_renewing(all);
  return FolderLock(key);
}

FolderLock::~FolderLock() {
  if (!held_) return;
  Turns& all = turns();
  std::optional<Folder> folder;
  std::string turn_text;
  struct stat made {};
  Steady::duration round_trip{};
  {
    std::lock_guard lock(all.mutex);
    const auto it = all.held.find(key_);
    if (it == all.held.end() || --it->second.depth > 0) return;
    folder = it->second.folder;
    turn_text = it->second.turn_text;
    made = it->second.turn_st;
    round_trip = it->second.round_trip;
  }
  // Outside the process's lock (on a share, each look is a round trip), while the entry still
  // keeps this process's other threads waiting for the folder.
  if (!turn_text.empty()) end_turn_file(*folder, turn_text, made);
  std::lock_guard lock(all.mutex);
  all.held.erase(key_);  // closing the description ends the flock
  // Where each call takes long, a waiter of another computer asks again only every few round
  // trips: this process's next turn of the folder leaves it that long.
  if (!turn_text.empty() && round_trip > std::chrono::milliseconds(1)) {
    all.yielding[key_] = Steady::now() + 8 * round_trip + std::chrono::milliseconds(25);
  }
  all.released.notify_all();
}

}  // namespace quarnel::file
