// Files at the system-call level: whole writes, and the one way to replace a file that users
// keep (the descriptor types are in fd.h).
//
// Replacing a file: the new contents go to a temporary file of a name of its own, created
// exclusively in the target's folder (never through a symbolic link, never over an existing
// entry) and private to this user while it is written, flushed to the disk, given its final
// permission bits and then renamed over the target; the folder is flushed too, so the new name
// survives a power cut. A reader of the target sees the whole old file or the whole new one. A
// temporary file that is never committed is removed. A final name appears only by that rename:
// nothing else is created or removed under it, and the rename replaces only the file that
// stood there when the temporary file was made (a file placed there since makes it fail);
// writers of this program take turns (FolderLock) across that look and the rename. Every step
// names entries relative to one open handle on the folder (a Folder, opened once after the
// path guard judged the path), never by a path resolved again, so a name on the way swapped
// meanwhile cannot redirect a write, a rename or a removal. The new file keeps the permission
// bits of this user's own file it replaces, else takes the writer's mode before the umask.
// replace_file writes through a symbolic link where the path guard allows it (the link stays,
// its target is replaced in the target's folder).
//
// Temporary names are "<prefix><computer tag>-<process id>-<16 hex digits>.tmp", with a short
// prefix fixed per kind of writer (never the target's name, so any name the folder can hold
// can be written), and the writing process holds an advisory lock (flock) on the file until it
// is renamed or removed, so a temporary file left by a process that ended abruptly can be told
// from one still being written (remove_stale_temporaries); on a folder several computers use,
// one of another computer is told by its age. A temporary folder carries a mark of its own
// inside: a name and an owner are not proof, as anybody who may rename entries of the folder
// holding it can give them to a folder of the user's. What this process makes is its own
// whatever owner the file system shows (a network share shows the server account's): the
// owner its new files get there counts as this user (is_own).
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
#include "core/file/fd.h"
#include "core/path_guard.h"

namespace quarnel::file {

/// The system calls by which written data reaches the disk, a new file takes its name and
/// temporary entries go. Everything in this module makes them through disk_calls(), so a test
/// can watch their order, make them fail, change the folder between two of them or stop the
/// process at one of them; by default they are the system's own. Names are relative to folder
/// descriptors, never paths resolved again.
struct DiskCalls {
  int (*fsync)(int fd);
  int (*fdatasync)(int fd);
  /// renameat(2): replaces the entry `to` if there is one.
  int (*rename)(int from_dir, const char* from, int to_dir, const char* to);
  /// A rename that fails with EEXIST instead of replacing an entry; EINVAL where the file
  /// system cannot promise that.
  int (*rename_noreplace)(int from_dir, const char* from, int to_dir, const char* to);
  /// unlinkat(2): a file, or an empty folder with AT_REMOVEDIR in `flags`.
  int (*unlink)(int dir, const char* name, int flags);
  /// fstatat(2) without following a link: the path guard's look at each name of its walk, and
  /// check_may_replace's at the entry it judges.
  int (*look)(int dir, const char* name, struct stat* st);
  /// flock(2): the turns among processes (FolderLock) and the marks of live writers.
  int (*flock)(int fd, int operation);
  /// fstat(2) of an open entry where its times count: a network share's times are its own
  /// clock's, which may be far from this computer's (the turn file, the clock probe, a
  /// leftover's age).
  int (*status)(int fd, struct stat* st);
};
/// The system's own calls.
DiskCalls system_disk_calls() noexcept;
/// Forgets what file systems answered and was remembered for them (that a rename cannot refuse
/// to replace, the owner this process's new files get): a test that changes the calls or the
/// process's file owner changes the answers.
void forget_file_system_answers();
/// The calls in use, process-wide. A test replaces them while no other thread writes files
/// and puts system_disk_calls() back afterwards.
DiskCalls& disk_calls() noexcept;

/// The Io error for a path that holds a zero byte ("file name contained an unexpected NUL
/// byte"), or nothing when it has none. The system's calls would silently cut such a path at
/// the zero byte and act on another file.
Result<void> refuse_nul_in_path(const std::filesystem::path& path);

/// A short tag of this computer (8 hex digits of a hash of its machine id), part of every
/// temporary name: whether the process that made a leftover still runs can be told only on the
/// computer it ran on, so one of another computer (a network share used from several) is
/// judged by its age alone.
std::string_view computer_tag();
/// This computer's host name, as the turn file shows it to the users of other computers.
std::string_view computer_name();
/// Makes this process stand for another computer, and with `name` another host name (tests
/// only, before any file is written).
void set_computer_tag(std::string tag, std::string name = {});
/// How long a leftover of another computer stays untouched, by the clock of the file system it
/// is on, before it counts as stopped.
inline constexpr std::chrono::hours kOtherComputerLeftoverAge{24};

/// Whether the entry `st` is this user's: owned by the process's user, or by the owner this
/// process's own new files get on that file system (a network share may show another, the
/// server account's), as learnt from a file this process made there (note_own_file).
bool is_own(const struct stat& st);
/// Notes the owner of the file or folder `fd` this process has just made as its own on that
/// file system.
void note_own_file(int fd);

/// Writes `n` bytes from `data` at the file position / at `offset`. Error: Io (a write of
/// 0 bytes gives "failed to write whole buffer").
Result<void> write_all(int fd, const void* data, std::size_t n);
Result<void> pwrite_all(int fd, const void* data, std::size_t n, std::uint64_t offset);

/// What the file system told afresh of an open file: the figures a replacement or a write
/// changes. On a file system whose inode numbers follow the path (sshfs), the inode number
/// tells nothing and only the size and the time of the last change tell two files apart.
struct FreshStatus {
  ino_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t modified_s = 0;
  std::uint32_t modified_ns = 0;
  bool operator==(const FreshStatus&) const = default;
};

/// Makes what the system knows of the open file `fd` (its size, its cached contents) fresh from
/// the file system, and answers that status (none where the system would not tell): a network
/// share mounted on several computers may have replaced the file behind this computer's
/// caches. Fresh for a handle opened (O_RDONLY) just before: sshfs answers the status from its
/// own cache of the path (kept about 20 s), which its open fills anew from the server, while
/// the kernel's cache and a look by path alone may be older. Costs one call to the file
/// system's daemon there, nothing but the call on a local disk.
std::optional<FreshStatus> refresh_from_file_system(int fd) noexcept;

/// Opens the regular file `name` of `folder` for reading (never through a link, without
/// waiting) and answers refresh_from_file_system of it: the entry's status as its file system
/// tells it now, past what this computer remembers. None when it cannot be opened (errno
/// tells: ENOENT, the name is gone) or the system would not tell (errno 0).
std::optional<FreshStatus> look_afresh(const Folder& folder, std::string_view name);

/// Whether the folder or file `fd` is on a file system reached over a network or through FUSE
/// (sshfs, NFS, SMB, ...), where this computer may remember an entry's attributes after
/// another computer replaced it, and where an inode number may follow the path rather than the
/// file (sshfs gives the same number to whatever file a name holds): identity by device and
/// inode is not proof there. One fstatfs(2).
bool is_network_file_system(int fd);

/// Asks the system to start writing bytes [offset, offset + length) of the file to the disk now,
/// without waiting for them. Only a head start for a later flush, which reports any failure.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept;

/// Flushes the folder of files already renamed into place. They are saved by then: a folder
/// that cannot be flushed (one that may be written and searched but not read, a failing disk)
/// only leaves the names to the file system's own next commit, so a failure is one line on
/// the standard error telling what was `saved`, never an error.
void sync_folder_of_saved(const Folder& folder, std::string_view saved);

/// Whether this process may replace the existing entry `name` of `folder`, as the file system
/// would let it write the file in place: a folder is Io EISDIR, a file this user may not write
/// is the system's refusal (EACCES, EROFS), and in a sticky folder only the entry's owner, the
/// folder's owner or the superuser may replace it (Io EPERM otherwise). A missing entry passes.
Result<void> check_may_replace(const Folder& folder, std::string_view name);

/// Temporary-name prefixes of the writers that replace files through this module (the
/// export's is wav::kExportTempPrefix).
inline constexpr std::string_view kPresetTempPrefix = ".quarnel-preset-";
inline constexpr std::string_view kSnapshotTempPrefix = ".quarnel-snapshots-";
inline constexpr std::string_view kPeakCacheTempPrefix = ".quarnel-peaks-";

/// The prefix of the temporary names that earlier versions gave a file replacing `target`:
/// "." + the target's file name + ".".
std::string legacy_temp_prefix(const std::filesystem::path& target);

class FolderLock;

/// A new file that will replace the entry `name` of a folder when committed.
class TempFile {
 public:
  /// Holds on to the file that stands at `name` now (none, or which one) and checks that this
  /// user may replace it (check_may_replace, of that very file: one swapped in meanwhile is Io
  /// EEXIST); then creates "<prefix><pid>-<token>.tmp" in `folder` exclusively, never through
  /// a link, readable and writable by this user alone, and locks it. An empty `prefix` means
  /// legacy_temp_prefix(name). The rename replaces only the file held, and the new file then
  /// gets its permission bits when it is this user's own regular file (a take is replaced as
  /// the user had it), else `mode` before the umask. On a network file system
  /// (is_network_file_system), where the identity held may be the path's, a regular file held
  /// is also looked at afresh (look_afresh: one round trip there, nothing on a local disk).
  /// Errors: those of check_may_replace; Io (the folder refuses a new file).
  static Result<TempFile> create(const Folder& folder, std::string_view name, mode_t mode = 0666,
                                 std::string_view prefix = {});
  /// The same in the folder of `target`, opened by its path (Folder::open).
  static Result<TempFile> create(const std::filesystem::path& target, mode_t mode = 0666,
                                 std::string_view prefix = {});

  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  /// Closes and removes the file unless it was committed.
  ~TempFile();

  int fd() const { return fd_.get(); }
  /// The temporary file's path (empty once renamed), and the path it is renamed to.
  std::filesystem::path path() const;
  std::filesystem::path target() const { return folder_ / name_; }
  const Folder& folder() const { return folder_; }
  /// Whether the file has been renamed over its target.
  bool is_in_place() const { return temp_.empty(); }
  /// Whether the file the rename may replace is the one open as `fd` (both none when `fd` is
  /// not open).
  bool replaces(const Fd& fd) const;
  /// Whether a file stood at the target when this file was made (a take to replace).
  bool replaces_a_file() const { return replaces_.is_open(); }

  /// Gives the file `mode` at the rename in place of the bits chosen when it was made (the
  /// updater keeps an executable's bits, whoever owns it).
  void set_mode(mode_t mode) { mode_ = mode; }
  /// Flushes the contents to the disk (the file stays open and locked). Error: Io.
  Result<void> sync();
  /// Gives the file its final permission bits, renames it over the target and closes it,
  /// leaving the folder's flush to the caller (Folder::sync), so that several files renamed
  /// into one folder share one flush. Call sync() first. A target that did not exist when this
  /// file was made must still not exist; one that did must still be the same file, whatever
  /// names or attributes it got since (on a network file system, also of the size and time its
  /// server told when this file was made, asked afresh under the turn: one round trip there,
  /// nothing on a local disk). A new name is taken by a rename that cannot replace;
  /// the look at an existing target (or, on a file system that cannot promise that, at a new
  /// name) and the rename are made while holding the folder's FolderLock, so no other writer
  /// of this program comes between them. Errors: Io EEXIST when the target is another file
  /// now; those of FolderLock::acquire; Io of the mode change or the rename (the target is
  /// untouched and the temporary file is removed later by the destructor) or of closing (the
  /// target has been replaced).
  Result<void> rename_only();
  /// rename_only() for a caller that holds the folder's turn (`turn`, of this file's folder)
  /// itself, so that several files of one folder are renamed in one turn, side by side.
  Result<void> rename_in_turn(const FolderLock& turn);
  /// rename_only(), then flushes the folder. Call sync() first (commit() does not). Errors:
  /// those of rename_only(); Io of the folder's flush (the target has been replaced by then:
  /// is_in_place() tells).
  Result<void> rename_into_place();
  /// sync() then rename_into_place().
  Result<void> commit();

 private:
  TempFile(Folder folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {}
  void discard() noexcept;
  Result<void> rename(const FolderLock* held_turn);
  /// Whether the file at the target is still the one seen_ (always, where nothing was seen).
  bool still_as_seen() const;
  /// Forgets the temporary name once renamed, and closes the file.
  Result<void> committed();

  Fd fd_;
  Folder folder_;
  std::string name_;  ///< the target's name in the folder
  std::string temp_;  ///< the temporary file's name; empty once renamed
  /// The file at the target when this file was made, held open (without reading it) so that
  /// its identity (device and inode) stays its own: a removed file's inode number could
  /// otherwise go to a new file placed under the name.
  Fd replaces_;
  /// On a network file system (is_network_file_system), that file's status as the server told
  /// it when this file was made (refresh_from_file_system through a handle opened then): the
  /// rename asks again the same way, and another status is another file (or the same one
  /// written since), whatever the inode number says. None on a local disk, or where the file
  /// could not be opened for reading.
  std::optional<FreshStatus> seen_;
  mode_t new_mode_ = 0600;      ///< the bits of a new name: the writer's mode less the umask
  std::optional<mode_t> mode_;  ///< set_mode's
};

/// A private folder "<prefix><pid>-<token>.tmp" (mode 01700, whatever the umask) in a folder,
/// named and locked as a temporary file is and marked inside (kTempFolderMark, made first), so
/// that remove_stale_temporaries removes one that a process which ended abruptly left. Only
/// empty files go in it (the export's name probes). Removed with them when destroyed, the mark
/// last (a folder left empty and unmarked by a kill just then is still told by its mode).
class TempFolder {
 public:
  /// Error: Io (the parent refuses a new folder).
  static Result<TempFolder> create(const Folder& parent, std::string_view prefix);

  TempFolder(TempFolder&& o) noexcept
      : parent_(o.parent_), name_(std::exchange(o.name_, {})), fd_(std::move(o.fd_)) {}
  TempFolder& operator=(TempFolder&&) = delete;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  /// The folder's own descriptor: make its entries relative to it.
  int fd() const { return fd_.get(); }
  std::filesystem::path path() const { return parent_ / name_; }

 private:
  TempFolder(Folder parent, std::string name, Fd fd)
      : parent_(std::move(parent)), name_(std::move(name)), fd_(std::move(fd)) {}
  Folder parent_;
  std::string name_;
  Fd fd_;  ///< holds the lock
};

/// Writes the contents of a new file to its open descriptor.
using WriteContents = std::function<Result<void>(int fd)>;

/// Replaces `target` through a TempFile named with `prefix` (see the top of this file):
/// 1. The file a write to `target` lands on is found and judged by the path guard
///    (path_guard::ensure_write_target, with `extensions`): links are followed where it
///    allows, and the folder it lands in is used through the handle the guard opened.
/// 2. The temporary files of this prefix (and of legacy_temp_prefix) that this user's ended
///    writers left are removed from that folder.
/// 3. `write` fills the new file (private to this user meanwhile); it is flushed, given the
///    permission bits of this user's own file it replaces, or else `mode` before the umask,
///    and renamed over the file.
/// 4. The folder is flushed (sync_folder_of_saved: once renamed, the file is saved).
/// Errors, with the file untouched and no temporary file left: the path guard's; Io when this
/// user may not replace the file (check_may_replace, made by TempFile::create); Io of creating,
/// writing (the error of `write`) or flushing the temporary file, and of the rename.
Result<void> replace_file_with(const std::filesystem::path& target, std::string_view prefix,
                               mode_t mode, const WriteContents& write,
                               path_guard::Extensions extensions = {});
/// Steps 2 to 4 of replace_file_with, for a target the path guard has already judged. With
/// `read_from`, the file replaced must be the one open there (the one whose contents the new
/// file was made from; none when it is not open): another one is Io EEXIST, untouched.
Result<void> replace_file_at(const path_guard::WriteTarget& target, std::string_view prefix,
                             mode_t mode, const WriteContents& write,
                             const Fd* read_from = nullptr);
/// replace_file_with writing `bytes`.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                          std::string_view prefix, mode_t mode = 0666,
                          path_guard::Extensions extensions = {});

/// The entry a TempFolder holds from its first moment, and its contents: the proof that the
/// program made the folder.
inline constexpr std::string_view kTempFolderMark = ".quarnel-temporary-folder";
inline constexpr std::string_view kTempFolderMarkText =
    "Made by Quarnel for its own empty files.\n";

/// Removes from `folder` the leftovers "<prefix><computer>-<pid>-<token>.tmp" (or the earlier
/// "<prefix><pid>-<token>.tmp", this computer's), for any of the prefixes, of this user's
/// writers that have ended: this user's (is_own; where one shows another owner, a file made
/// and removed here tells the owner this process's files get), and, for this computer's, no
/// process holds their lock and no process of that id runs; for another computer's, untouched
/// for kOtherComputerLeftoverAge; and either a plain file or a TempFolder (never a link, which
/// is not followed). A folder counts as a TempFolder only when it holds
/// this user's mark with its own text and nothing else but empty plain files of this user's,
/// or nothing at all with a TempFolder's mode; anything else (a folder of the user's that somebody
/// renamed to such a name) stays as it is. Its entries go relative to the folder opened and
/// checked, the mark last, so a name swapped meanwhile cannot redirect a removal. Answers how many
/// were removed; failures (a folder that cannot be listed, an entry that cannot be removed) only
/// mean fewer.
std::size_t remove_stale_temporaries(const Folder& folder,
                                     std::initializer_list<std::string_view> prefixes);

/// How long FolderLock::acquire waits for another holder by default. On a folder whose calls
/// take long (a network share), the wait grows with them: kPatienceRoundTrips times the
/// slowest try at the turn file, up to kLongestPatience.
inline constexpr std::chrono::milliseconds kFolderLockPatience{3000};
inline constexpr int kPatienceRoundTrips = 200;
inline constexpr std::chrono::milliseconds kLongestPatience{30000};
/// The file whose exclusive creation in a folder is a turn that other computers see too (a
/// network share's flock is this computer's alone). It holds "<computer tag> <pid> <time>
/// <host name> <token>" and a line end, the time by its writer's clock (shown, never judged),
/// the token 16 hex digits that make the text this turn's alone (earlier versions wrote
/// neither host nor token).
inline constexpr std::string_view kTurnFileName = ".quarnel-turn.lock";
/// A turn of another computer is broken when the folder's file system last saw its file
/// written this long ago, by that file system's own clock; a holder renews its file every
/// kTurnFileRenewal while its turn lasts.
inline constexpr std::chrono::seconds kTurnFileStale{120};
inline constexpr std::chrono::seconds kTurnFileRenewal{30};
/// A turn file without its whole text (its writer stopped between creating and writing it)
/// is broken this long after it was last written.
inline constexpr std::chrono::seconds kTurnFileWithoutTextStale{10};
/// The prefix of the empty file by which a folder's file system tells its present time.
inline constexpr std::string_view kClockProbePrefix = ".quarnel-clock-";
/// The prefix of the name a turn file is moved to before it goes: a turn file is ended or
/// broken by moving it out of the way and reading what was moved, so that only the file judged
/// goes, whatever took its name meanwhile (it is put back where it was another's).
inline constexpr std::string_view kEndedTurnPrefix = ".quarnel-turn-ended-";

/// Who holds the turn of `folder` through its turn file, when another computer does and its
/// turn is not stale: the refusal naming it (as FolderLock::acquire would give after its wait);
/// or the refusal naming what stands under the turn file's name where it is no turn file.
/// Nothing when the folder is free, held on this computer, or the file cannot be read. For a
/// writer that will need the folder's turn later, to learn it before any long work.
std::optional<AppError> other_computers_turn(const Folder& folder);

/// Turns at changing entries of a folder, among the threads of this process and, through an
/// advisory lock (flock) on the folder, among processes: a read-change-write of a file in it
/// (the snapshot store), and the look and rename of TempFile::rename_only. Taken on the folder
/// where the file lands (the handle the path guard's walk opened), not where its name was
/// given. A thread that holds the turn of a folder may take it again (the rename inside a
/// read-change-write); the turn ends when the last of its locks goes. A holder that keeps it
/// longer than `patience` (a program that hangs, or one that holds such a lock for good) makes
/// acquire give up rather than stop its caller. A folder that cannot be opened for reading
/// (mode 0300) or a file system without locks keeps the turns of this process only. Besides
/// flock, a turn is a file created exclusively in the folder (kTurnFileName), which every
/// computer using the folder sees: its holder's computer and process tell when it is stale (a
/// process of this computer that ended, or this process itself; another computer's when the
/// file system last saw it written kTurnFileStale ago, by the file system's clock, learnt from
/// a file this process makes there), and only then is it broken, after reading it again. The
/// file holds its whole text or is removed. A folder that takes no new file keeps flock's
/// turns alone. Every way round a wait pauses and keeps to the patience.
///
/// A turn between computers is a lease, not a lock: its holder may sleep (a laptop's lid
/// closed) or be cut off past the stale limit while another computer breaks its file and takes
/// the turn. So a holder confirms the turn right before each commit under it (confirm()): its
/// turn file still holds this turn's own text (a token makes it unique), and it was renewed
/// recently by a clock that runs through sleep. The turn file is known by that text and
/// written through the handle that made it, kept open for the turn; it is ended, or broken when
/// stale, by moving it aside and reading what was moved (kEndedTurnPrefix), so only the file
/// judged goes.
/// Errors: Io of looking at the folder; Io naming who holds the folder (which computer, or
/// which user of this one, since when by the folder's clock, and when a turn no longer renewed
/// counts as stopped), "Folder \"{}\" is in use by another task of this Quarnel" for a turn
/// another thread of this process holds past the patience, else "Folder \"{}\" is locked by
/// another program" (the folder's path, invalid UTF-8 replaced); Io naming what stands under the
/// turn file's name where it is no turn file (a link, a named pipe, a folder, an unreadable
/// file), whose it is and who may remove it; Io naming a stale turn file this user may not
/// remove; Io of creating or writing the turn file. Text taken from a turn file into a message
/// has its control and direction characters replaced.
class FolderLock {
 public:
  static Result<FolderLock> acquire(const Folder& folder,
                                    std::chrono::milliseconds patience = kFolderLockPatience);
  /// The patience of a writer whose work is done but for its commits (an export's renames,
  /// after all its audio was written): it waits for a live holder as long as that holder could
  /// still be renewing its turn, the stale limit, rather than lose the work.
  static std::chrono::milliseconds live_holder_patience();

  /// Whether this turn is still this process's, right before a commit under it: Io naming who
  /// holds the folder now (or that the turn file is gone) where it was lost; then nothing more
  /// may be committed there. Safe from any thread while the turn is held.
  Result<void> confirm() const;
  /// confirm() of the turn of `folder` that the calling thread holds, where it holds one.
  static Result<void> confirm_if_held(const Folder& folder);

  FolderLock(FolderLock&& o) noexcept : key_(o.key_), held_(std::exchange(o.held_, false)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  /// The folder's identity (device, inode).
  using Key = std::pair<dev_t, ino_t>;
  /// Whether this is the turn of `folder`.
  bool is_for(const Folder& folder) const;

 private:
  explicit FolderLock(Key key) : key_(key), held_(true) {}
  Key key_;
  bool held_;
};

}  // namespace quarnel::file
