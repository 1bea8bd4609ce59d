// What the files of the file layer share among themselves and nobody else needs.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file/fd.h"

namespace quarnel::file::detail {

/// Whether both are one entry (device and inode).
inline bool same_entry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// Whether a process of this computer has the id `pid`.
bool process_runs(pid_t pid);

/// The owner this process's new files get on the file system `dev`, where one was learnt.
std::optional<uid_t> learnt_owner(dev_t dev);
/// Forgets the owners learnt.
void forget_owners();

/// The error of a failed write or flush of `fd`: the system's, but a file system that reports
/// no free space left is full whatever it answered (a network share says only that the input
/// or output failed).
AppError write_error(int fd, int err);

/// A number of this process's own, never the same twice, well spread, and apart from those of
/// an earlier process of the same id.
std::uint64_t next_token();

/// A new temporary name "<prefix><computer tag>-<pid>-<16 hex>.tmp" of this process.
std::string temp_name(std::string_view prefix);

/// Whether the entry `name` of the folder `dir` is still the file or folder open as `fd`.
bool still_names(int dir, const char* name, int fd);

/// Makes an empty temporary file of this process (named with `prefix`) in `folder`, notes its
/// owner as this process's own there (note_own_file) and removes it; answers its status as the
/// file system told it (disk_calls().status), none where the folder takes no new file.
std::optional<struct stat> probe(const Folder& folder, std::string_view prefix);

/// The present time of the file system that holds `folder`, by its own clock: the time it gives
/// an empty file this process makes there (named with `prefix`, removed at once; it also tells
/// the owner this process's files get there), carried on by this computer's steady clock and
/// learnt again after a while. None where the folder takes no new file.
std::optional<std::chrono::system_clock::time_point> share_now(const Folder& folder,
                                                               std::string_view prefix);

/// Forgets the clocks learnt.
void forget_clocks();

/// How often a turn held renews its turn file (kTurnFileRenewal; tests make it short).
void set_turn_file_renewal(std::chrono::milliseconds period);
/// How often a turn held renews its turn file now.
std::chrono::milliseconds turn_file_renewal();
/// After how long another computer's turn file counts as stopped (kTurnFileStale; tests that
/// freeze a holder past it make it short). A turn held confirms itself before each commit
/// against the same figure.
void set_turn_file_stale(std::chrono::milliseconds limit);
/// Moves on the clock that runs through sleep by `away`, as a suspended computer would find it
/// on waking (tests only).
void pass_time_away(std::chrono::milliseconds away);

/// An entry's time of last change of its contents, by its file system's clock.
inline std::chrono::system_clock::time_point modified(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace quarnel::file::detail
