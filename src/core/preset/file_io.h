// Whole-file reading for the small files users keep (preset files, the snapshot store); they
// are written through file::replace_file. Each call opens and closes its files; blocking;
// safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace quarnel::preset {

/// The most bytes read_utf8_file takes: far more than any real preset, snapshot store or CSV
/// of names holds (a store of a thousand snapshots of 64 named tracks is under 10 MiB), and
/// little enough memory to hold at once.
inline constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

/// Reads the whole file as text. Only a regular file (a link to one is followed) of at most
/// kMaxFileBytes is read, and never more than that: these files are read on the program's own
/// (after every load, for one), so a device, a pipe or a huge file in their place must answer
/// at once. Errors (all Io): the system error of opening or reading (a folder gives "Is a
/// directory"); InvalidInput "not a regular file"; InvalidData "file is larger than 64 MiB";
/// InvalidData "stream did not contain valid UTF-8"; InvalidInput "file name contained an
/// unexpected NUL byte" for a path with a zero byte.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace quarnel::preset
