// Whole-file reading for the small files users keep (preset files, the snapshot store); they
// are written through file::replace_file. Each call opens and closes its files; blocking;
// safe from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace quarnel::preset {

/// Reads the whole file as text. Errors (all Io): the system error of opening or reading
/// (a folder gives "Is a directory"); InvalidData "stream did not contain valid UTF-8";
/// InvalidInput "file name contained an unexpected NUL byte" for a path with a zero byte.
/// Never waits for a writer: a named pipe reads as what it holds at that moment.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace quarnel::preset
