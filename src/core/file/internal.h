// What the files of the file layer share among themselves and nobody else needs.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>

#include "core/error.h"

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

}  // namespace quarnel::file::detail
