// The path guard: every path the page hands to a command as text passes one of the four
// `ensure_*` checks before the command touches the file system. Each refuses malformed text,
// resolves the path (symbolic links, "." and ".." removed), checks the kind of entry, refuses
// the operating system's own folders and, where asked, restricts the file extension. Callers
// use the returned resolved path instead of the text they received.
//
// A path that names a symbolic link is judged by where it leads (ensure_write_target): the
// rules hold for the final target too, a dangling link is never followed to create a file, and
// another user's link in a shared sticky folder is not followed. Every writer of files that
// users keep asks it before it writes.
//
// Nothing here tests permissions, opens, creates or writes anything. Every failure is a
// Validation error (but for a link that cannot be read); the first failing step decides the
// message. Safe to call from any thread.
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
/// is joined to the resolved folder by the name exactly as received. A name that is a link is
/// judged where it leads (ensure_write_target), but the joined path is what is answered.
/// Errors: the shared steps; "Path has no parent directory"; "Cannot resolve parent directory
/// '{}': {}"; "Parent is not a directory: {}"; "Path has no file name"; "File name is not
/// valid UTF-8"; "File name must not contain path separators"; "File extension not allowed
/// for {}"; those of ensure_write_target.
Result<std::filesystem::path> ensure_writable_file_path(std::string_view text,
                                                        Extensions extensions);

/// The file a write to `path` lands on, judged there. A path that is not a link is answered as
/// it is. Symbolic links of the last name are followed (relative link texts taken from the
/// link's folder), each only when it is not another user's link in a shared folder: in a
/// folder that is sticky and writable by everyone, a link owned by neither this user nor the
/// folder's owner is refused (the kernel's protected-links rule, applied here since a machine
/// may have it off): "Link {} belongs to another user of a shared folder and is not followed".
/// The final target must exist: "Link {} leads to {}, which does not exist". Its folder is
/// resolved and refused when it is a system folder (check_not_forbidden), and its name is held
/// to `extensions` ("File extension not allowed for {}"). Errors: those; Io ELOOP after 40
/// links, or the error of reading a link.
Result<std::filesystem::path> ensure_write_target(const std::filesystem::path& path,
                                                  Extensions extensions = {});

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
