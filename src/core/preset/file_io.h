// Whole-file reading and replacing for the small files users keep (preset files, the
// snapshot store). Each call opens and closes its files; blocking; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarnel::preset {

/// Reads the whole file as text. Errors (all Io): the system error of opening or reading
/// (a folder gives "Is a directory"); InvalidData "stream did not contain valid UTF-8";
/// InvalidInput "file name contained an unexpected NUL byte" for a path with a zero byte.
/// Never waits for a writer: a named pipe reads as what it holds at that moment.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

/// Replaces `target` by a file holding `bytes`: writes `temp` (created, or cut to length 0)
/// and renames it onto `target`. A reader of `target` sees the whole old file or the whole new
/// one, never a mixture or a cut file. Nothing is flushed to the device before the rename.
/// Errors (Io): creating or writing `temp` (the target is untouched; `temp` may remain), or
/// the rename (the target is untouched; `temp` remains); a path with a zero byte as above.
Result<void> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                          std::string_view bytes);

/// The Io error for a path that holds a zero byte, or nothing when the path has none. The
/// system's calls would silently cut such a path at the zero byte and act on another file.
Result<void> refuse_nul_in_path(const std::filesystem::path& path);

}  // namespace quarnel::preset
