// The path guard: every path the page hands to a command as text passes one of the four
// `ensure_*` checks before the command touches the file system. Each refuses malformed text,
// resolves the path (symbolic links, "." and ".." removed), checks the kind of entry, refuses
// the operating system's own folders and, where asked, restricts the file extension. Callers
// use the returned resolved path instead of the text they received.
//
// A path written to is judged by where it leads (ensure_write_target, open_write_folder): it is
// walked name by name from the root, each folder opened through the one before it, and every
// symbolic link on the way, a folder's or the last name's, is judged before it is followed,
// from one handle on the link (its owner and its text are of one entry): a link another user
// could have placed or moved is not followed (in a folder that others may write, group- or
// world-writable or another user's: any link, unless the folder is sticky and this user's or
// the superuser's, where a link owned by neither this user nor the superuser is not), a
// dangling link is never followed to create a file, and the rules hold for the final target
// too. The walk answers the folder it ends in as an open handle, so a writer works in the
// folder that was judged even when a name on the way is swapped afterwards. Every writer of
// files that users keep asks it before it writes.
//
// Nothing here tests permissions, creates or writes anything; the walk opens folders only. Every
// failure is a Validation error (but for a link that cannot be read); the first failing step
// decides the message. Safe to call from any thread.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <span>
#include <string_view>

#include "core/error.h"
#include "core/file/fd.h"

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

/// As ensure_readable_dir, but a non-folder is "Output path is not a directory: {}", and the
/// folder is resolved by open_write_folder's walk (its errors too: another user's link on the
/// way is not followed).
Result<std::filesystem::path> ensure_writable_dir(std::string_view text);

/// An existing regular file, resolved, whose extension (ASCII case ignored) is in
/// `extensions`. Errors: the shared steps; "Cannot resolve path '{}': {}";
/// "Path is not a file: {}"; "File extension not allowed for {}".
Result<std::filesystem::path> ensure_readable_file(std::string_view text, Extensions extensions);

/// A file to be written: its folder must exist and is resolved, walked as open_write_folder
/// walks it (every link on the way judged); the file need not exist and is joined to the
/// resolved folder by the name exactly as received. A name that is a link is judged where it
/// leads (ensure_write_target), but the joined path is what is answered.
/// Errors: the shared steps; "Path has no parent directory"; "Cannot resolve parent directory
/// '{}': {}"; "Parent is not a directory: {}"; "Path has no file name"; "File name is not
/// valid UTF-8"; "File name must not contain path separators"; "File extension not allowed
/// for {}"; those of ensure_write_target.
Result<std::filesystem::path> ensure_writable_file_path(std::string_view text,
                                                        Extensions extensions);

/// Where a write lands: the folder (opened by the walk that judged it) and the name in it.
struct WriteTarget {
  file::Folder folder;
  std::string name;
  /// The resolved path, for messages.
  std::filesystem::path path() const { return folder / name; }
};

/// The file a write to `path` lands on, judged there. The path is walked from the root (or the
/// working folder) name by name; every symbolic link on the way, a folder's or the last
/// name's (relative link texts taken from the link's folder), is followed only when no other
/// user could have placed or moved it, judged from one handle on the link. In a folder that
/// users other than this one may write (its group or everybody may, or it is another user's):
/// where it is not sticky, anyone who may write it may have moved any link there, and where it
/// is sticky but another ordinary user's, that user may rename anyone's entries, so none is
/// followed: "Link {} is in a folder others may change and is not followed: choose the folder
/// or file it leads to ({})"; where it is sticky and this user's or the superuser's, a link
/// owned by neither this user nor the superuser is refused (stricter than the kernel's
/// protected-links rule, which covers sticky world-writable folders only and may be off):
/// "Link {} belongs to another user of a shared folder and is not followed". A link's
/// final target must exist: "Link {} leads to {}, which does not exist". The folder it lands in
/// is refused when it is a system folder (check_not_forbidden), and its name is held to
/// `extensions` ("File extension not allowed for {}"). Errors: those; Io ELOOP after 40 links,
/// Io of a folder on the way that is missing or cannot be opened, or of reading a link; a name
/// on the way that was a folder (or a link) when looked at and is something else each time it
/// is opened, a few looks again included, is replaced under the walk: Io "{} was replaced while
/// it was opened: it is no longer a folder" (or "a link"), naming it.
Result<WriteTarget> ensure_write_target(const std::filesystem::path& path,
                                        Extensions extensions = {});
/// The same for the entry `name` of a folder already judged and open (`name` is one name).
Result<WriteTarget> ensure_write_target(const file::Folder& folder, std::string_view name,
                                        Extensions extensions = {});

/// The folder at `path`, walked and judged as ensure_write_target walks (its own name too,
/// when it is a link), opened. Errors: those of the walk (its own name too is named as replaced
/// when it stops being a folder while it is opened); Io ENOTDIR when it is not a folder.
Result<file::Folder> open_write_folder(const std::filesystem::path& path);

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
