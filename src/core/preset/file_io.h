// Bounded reading of the files the program reads on its own (preset files, the snapshot store,
// CSV name lists); the first two are written through file::replace_file. Each call opens and closes
// its files; blocking; safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file/fd.h"

namespace quarnel::preset {

/// The most bytes read_utf8_file takes: far more than any real preset, snapshot store or CSV
/// of names holds (a store of a thousand snapshots of 64 named tracks is under 10 MiB), and
/// little enough memory to hold at once.
inline constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

/// Opens the file at `path`, or the entry `name` of the folder `dir`, for a bounded read: only
/// a regular file of at most kMaxFileBytes, opened without waiting (a named pipe in its place
/// must not hang the caller) and never through a link: the path was judged (resolved by the
/// path guard, or walked to the folder's entry), so a link in its place now was put there
/// since. Callers read at most the limit and one byte more, which tells a file that grew
/// meanwhile. Errors (all Io): the system error of opening it (a folder gives "Is a
/// directory"); InvalidInput "a link was put in place of the file and is not followed";
/// InvalidInput "not a regular file"; InvalidData "file is larger than 64 MiB" (too_large());
/// InvalidInput "file name contained an unexpected NUL byte" for a path with a zero byte.
Result<file::Fd> open_bounded(const std::filesystem::path& path);
Result<file::Fd> open_bounded(const file::Folder& dir, std::string_view name);
/// The error for a file of more than kMaxFileBytes.
AppError too_large();

/// Reads the whole of a file open_bounded opened as text (errors: of reading; InvalidData
/// "file is larger than 64 MiB"; InvalidData "stream did not contain valid UTF-8").
Result<std::string> read_utf8(const file::Fd& fd);

/// Reads the whole file as text, opened by open_bounded. These files are read on the
/// program's own (after every load, for one), so a device, a pipe or a huge file in their
/// place must answer at once. Errors: those of open_bounded and of reading; InvalidData
/// "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace quarnel::preset
