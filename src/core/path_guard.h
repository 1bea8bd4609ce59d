// The path guard: every path the page hands to a command as text passes one of the four
// `ensure_*` checks before the command touches the file system. Each refuses malformed text,
// resolves the path (symbolic links, "." and ".." removed), checks the kind of entry, refuses
// the operating system's own folders and, where asked, restricts the file extension. Callers
// use the returned resolved path instead of the text they received.
//
// Nothing here tests permissions, opens, creates or writes anything. Every failure is a
// Validation error; the first failing step decides the message. Safe to call from any thread.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <span>
#include <string_view>

#include "core/error.h"

namespace quarnel::path_guard {

/// Lower-case extensions without the dot; an empty list means any extension (or none).
using Extensions = std::span<const std::string_view>;

/// Refuses empty or all-white-space text ("Empty path"), zero bytes ("Path contains null
/// byte") and control characters other than TAB ("Path contains control character").
Result<void> sanity_check(std::string_view text);

/// Refuses a path equal to, or inside, one of the system folders:
/// "Access to system directory {} is forbidden" naming the folder.
Result<void> check_not_forbidden(const std::filesystem::path& path);

/// An existing folder, resolved. Errors: the shared steps; "Cannot resolve path '{}': {}";
/// "Path is not a directory: {}".
Result<std::filesystem::path> ensure_readable_dir(std::string_view text);

/// As ensure_readable_dir, but a non-folder is "Output path is not a directory: {}".
Result<std::filesystem::path> ensure_writable_dir(std::string_view text);

/// An existing regular file, resolved, whose extension (ASCII case ignored) is in
/// `extensions`. Errors: the shared steps; "Cannot resolve path '{}': {}";
/// "Path is not a file: {}"; "File extension not allowed for {}".
Result<std::filesystem::path> ensure_readable_file(std::string_view text, Extensions extensions);

/// A file to be written: its folder must exist and is resolved; the file need not exist and
/// is joined to the resolved folder by the name exactly as received. Errors: the shared
/// steps; "Path has no parent directory"; "Cannot resolve parent directory '{}': {}";
/// "Parent is not a directory: {}"; "Path has no file name"; "File name is not valid UTF-8";
/// "File name must not contain path separators"; "File extension not allowed for {}".
Result<std::filesystem::path> ensure_writable_file_path(std::string_view text,
                                                        Extensions extensions);

/// Convenience forms for a literal list: ensure_readable_file(text, {"csv"}).
inline Result<std::filesystem::path> ensure_readable_file(
    std::string_view text, std::initializer_list<std::string_view> extensions) {
  return ensure_readable_file(text, Extensions(extensions.begin(), extensions.size()));
}
inline Result<std::filesystem::path> ensure_writable_file_path(
    std::string_view text, std::initializer_list<std::string_view> extensions) {
  return ensure_writable_file_path(text, Extensions(extensions.begin(), extensions.size()));
}

}  // namespace quarnel::path_guard
