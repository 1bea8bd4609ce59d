#include "core/path_guard.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/file/file.h"
#include "core/utf8.h"

namespace quarnel::path_guard {

namespace fs = std::filesystem;

namespace {

// The operating system's own folders. The first seven are the macOS system roots; on Linux
// /etc is not reached through /private/etc, so it is listed by its own name.
constexpr std::array kForbiddenRoots = {
    std::string_view{"/System"},        std::string_view{"/usr"},
    std::string_view{"/bin"},           std::string_view{"/sbin"},
    std::string_view{"/private/etc"},   std::string_view{"/private/var/db"},
    std::string_view{"/Library/Apple"},
#ifdef __linux__
    std::string_view{"/etc"},
#endif
};

// Resolves `text` to an absolute path without symbolic links, "." or ".."; the entry must
// exist. The error is the operating system's text.
std::expected<fs::path, IoError> resolve(const std::string& text) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::unexpected(IoError::from_errno(errno));
  return fs::path(resolved.get());
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The components of a path text as the path rules see them: a leading root, a leading ".",
// ".." and plain names; empty names and "." after the start are dropped.
struct Component {
  enum class Kind { Root, Current, Parent, Name };
  Kind kind;
  std::size_t begin;
  std::size_t end;
};

std::vector<Component> components(std::string_view text) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!text.empty() && text[0] == '/') {
    out.push_back({Component::Kind::Root, 0, 1});
    i = 1;
  }
  while (i <= text.size()) {
    std::size_t end = text.find('/', i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(i, end - i);
    if (part == ".") {
      if (out.empty()) out.push_back({Component::Kind::Current, i, end});
    } else if (part == "..") {
      out.push_back({Component::Kind::Parent, i, end});
    } else if (!part.empty()) {
      out.push_back({Component::Kind::Name, i, end});
    }
    i = end + 1;
  }
  return out;
}

// The part of the last name after its last dot; none for a name whose only dot leads it.
std::optional<std::string_view> extension_of(std::string_view name) {
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool extension_allowed(const fs::path& path, Extensions extensions) {
  const fs::path file_name = path.filename();  // extension_of views into it
  const auto ext = extension_of(file_name.native());
  if (!ext || !utf8::is_valid(*ext)) return false;
  std::string lower(*ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view allowed : extensions) {
    if (lower == allowed) return true;
  }
  return false;
}

std::string lossy(const fs::path& p) { return utf8::sanitize(p.native()); }

enum class DirIntent { Read, Write };

Result<fs::path> ensure_dir(std::string_view text, DirIntent intent) {
  QTRY_VOID(sanity_check(text));
  auto resolved = resolve(std::string(text));
  if (!resolved) {
    return fail(AppError::validation(
        fmt::format("Cannot resolve path '{}': {}", text, resolved.error().display())));
  }
  if (!is_folder(*resolved)) {
    return fail(AppError::validation(fmt::format(
        "{}: {}",
        intent == DirIntent::Read ? "Path is not a directory" : "Output path is not a directory",
        lossy(*resolved))));
  }
  QTRY_VOID(check_not_forbidden(*resolved));
  // A folder to write in is answered as the walk finds it, every link on the way judged.
  if (intent == DirIntent::Write) return QTRY(open_write_folder(fs::path(text))).path();
  return *std::move(resolved);
}

}  // namespace

Result<void> sanity_check(std::string_view text) {
  bool blank = true;
  for (std::size_t i = 0; i < text.size() && blank;) {
    const auto cp = utf8::next_code_point(text, i);
    blank = cp && utf8::is_white_space(*cp);
  }
  if (blank) return fail(AppError::validation("Empty path"));
  if (text.find('\0') != std::string_view::npos) {
    return fail(AppError::validation("Path contains null byte"));
  }
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = utf8::next_code_point(text, i);
    if (cp && ((*cp < 0x20 && *cp != 0x09) || (*cp >= 0x7F && *cp <= 0x9F))) {
      return fail(AppError::validation("Path contains control character"));
    }
  }
  return {};
}

Result<void> check_not_forbidden(const fs::path& path) {
  const std::string text = lossy(path);
  for (std::string_view root : kForbiddenRoots) {
    if (text.starts_with(root) &&
        (text.size() == root.size() || text[root.size()] == '/' || text[root.size()] == '\\')) {
      return fail(
          AppError::validation(fmt::format("Access to system directory {} is forbidden", root)));
    }
  }
  return {};
}

Result<fs::path> ensure_readable_dir(std::string_view text) {
  return ensure_dir(text, DirIntent::Read);
}

Result<fs::path> ensure_writable_dir(std::string_view text) {
  return ensure_dir(text, DirIntent::Write);
}

Result<fs::path> ensure_readable_file(std::string_view text, Extensions extensions) {
  QTRY_VOID(sanity_check(text));
  auto resolved = resolve(std::string(text));
  if (!resolved) {
    return fail(AppError::validation(
        fmt::format("Cannot resolve path '{}': {}", text, resolved.error().display())));
  }
  if (!is_plain_file(*resolved)) {
    return fail(AppError::validation(fmt::format("Path is not a file: {}", lossy(*resolved))));
  }
  QTRY_VOID(check_not_forbidden(*resolved));
  if (!extensions.empty() && !extension_allowed(*resolved, extensions)) {
    return fail(
        AppError::validation(fmt::format("File extension not allowed for {}", lossy(*resolved))));
  }
  return *std::move(resolved);
}

Result<fs::path> ensure_writable_file_path(std::string_view text, Extensions extensions) {
  QTRY_VOID(sanity_check(text));

  const std::vector<Component> comps = components(text);
  if (comps.empty() || comps.back().kind == Component::Kind::Root) {
    return fail(AppError::validation("Path has no parent directory"));
  }
  const std::string_view parent =
      comps.size() == 1 ? std::string_view{} : text.substr(0, comps[comps.size() - 2].end);
  if (parent.empty()) return fail(AppError::validation("Path has no parent directory"));

  auto resolved_parent = resolve(std::string(parent));
  if (!resolved_parent) {
    return fail(AppError::validation(fmt::format("Cannot resolve parent directory '{}': {}", parent,
                                                 resolved_parent.error().display())));
  }
  if (!is_folder(*resolved_parent)) {
    return fail(AppError::validation(
        fmt::format("Parent is not a directory: {}", lossy(*resolved_parent))));
  }
  QTRY_VOID(check_not_forbidden(*resolved_parent));

  if (comps.back().kind != Component::Kind::Name) {
    return fail(AppError::validation("Path has no file name"));
  }
  const std::string_view name =
      text.substr(comps.back().begin, comps.back().end - comps.back().begin);
  if (!utf8::is_valid(name)) return fail(AppError::validation("File name is not valid UTF-8"));
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return fail(AppError::validation("File name must not contain path separators"));
  }

  // The folder as the walk finds it, every link on the way judged: the path answered names
  // the folder that was judged, not one a link swapped in since the check above leads to.
  const file::Folder folder = QTRY(open_write_folder(fs::path(std::string(parent))));
  fs::path joined = folder / name;
  if (!extensions.empty() && !extension_allowed(joined, extensions)) {
    return fail(
        AppError::validation(fmt::format("File extension not allowed for {}", lossy(joined))));
  }
  QTRY_VOID(ensure_write_target(folder, name, extensions));
  return joined;
}

namespace {

// A folder the walk has reached: a handle opened through the folder before it (O_PATH: it
// needs no right to read the folder) and its path without links, "." or "..".
struct At {
  file::Fd dir;
  fs::path path;
};

// Where a walk ends: the folder that holds the last name and that name, or an empty name when
// the path ends at a folder ("/", "..").
struct Landing {
  At folder;
  std::string name;
  bool exists = false;
};

constexpr int kMaxLinks = 40;

// Whether users other than this one may make or rename entries of the folder: its group or
// everybody may write it, or it belongs to another user (who may give themselves the right).
// Rights given by access control lists are not seen.
bool others_may_write(const struct stat& dir) {
  const uid_t me = ::geteuid();
  return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (dir.st_uid != me && dir.st_uid != 0);
}

Result<At> root_or_working_folder(const fs::path& path) {
  const bool absolute = path.is_absolute();
  file::Fd dir = file::open_fd(absolute ? "/" : ".", O_PATH | O_DIRECTORY);
  if (!dir.is_open()) return fail(AppError::io_errno(errno));
  std::error_code ec;
  fs::path at = absolute ? fs::path("/") : fs::current_path(ec);
  if (ec) return fail(AppError::io_errno(ec.value()));
  return At{std::move(dir), std::move(at)};
}

// Puts the names of `text` (its ".." too) in front of `pending`, in order; a leading root or
// "." goes, as the callers start the walk at the root or the working folder themselves.
void push_names(std::deque<std::string>& pending, std::string_view text) {
  std::vector<std::string> names;
  for (const Component& c : components(text)) {
    if (c.kind == Component::Kind::Name || c.kind == Component::Kind::Parent) {
      names.emplace_back(text.substr(c.begin, c.end - c.begin));
    }
  }
  pending.insert(pending.begin(), names.begin(), names.end());
}

// Reads the text of the link open as `link` (O_PATH | O_NOFOLLOW).
Result<std::string> read_link(int link, off_t size_hint) {
  std::string text(static_cast<std::size_t>(std::max<off_t>(size_hint, 0)) + 1, '\0');
  ssize_t n;
  // The handle holds one link, but a file system may tell a size that is short: read again, larger.
  while ((n = ::readlinkat(link, "", text.data(), text.size())) >= 0 &&
         static_cast<std::size_t>(n) == text.size()) {
    text.resize(text.size() * 2);
  }
  if (n < 0) return fail(AppError::io_errno(errno));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Whether the walk may follow the link `name` of the folder `at`, whose status `link` was read
// through a handle on the link itself, and whose text is `target`. In a folder only this user
// may write, every link is the user's doing. In a folder others may write, a link may have been
// placed, or swapped in for a folder, by one of them, to make this user write where it points.
// Entries keep to their owners only in a sticky folder of this user's or the superuser's, so
// there this user's and the superuser's links are followed. Anywhere else none is, the user's
// own included: in a folder that is not sticky anyone who may write it may have moved any link
// there, and in another user's sticky folder that user may rename anyone's entries.
Result<void> judge_link(const At& at, const std::string& name, const struct stat& link,
                        const std::string& target) {
  struct stat dir;
  if (::fstat(at.dir.get(), &dir) != 0) return fail(AppError::io_errno(errno));
  if (!others_may_write(dir)) return {};
  const uid_t me = ::geteuid();
  const bool keeps_to_owners =
      (dir.st_mode & S_ISVTX) != 0 && (dir.st_uid == me || dir.st_uid == 0);
  if (!keeps_to_owners) {
    return fail(AppError::validation(
        fmt::format("Link {} is in a folder others may change and is not followed: choose the "
                    "folder or file it leads to ({})",
                    lossy(at.path / name),
                    lossy(target.starts_with('/') ? fs::path(target) : at.path / target))));
  }
  if (link.st_uid != me && link.st_uid != 0) {
    return fail(AppError::validation(
        fmt::format("Link {} belongs to another user of a shared folder and is not followed",
                    lossy(at.path / name))));
  }
  return {};
}

// The error for the name `path` that a look saw as a link or a folder (`was`) and that stood as
// something else when it was opened, after a few looks again: somebody is changing it.
AppError replaced(const fs::path& path, mode_t was) {
  return AppError::io(IoError::custom(
      IoKind::Other, fmt::format("{} was replaced while it was opened: it is no longer a {}",
                                 lossy(path), S_ISLNK(was) ? "link" : "folder")));
}

// What the walk does with the last name: it lands on it (a file to write, a name to make), or
// opens it as the folder the path names (a missing one lands, for the caller's error).
enum class LastName { Lands, OpensFolder };

// Walks `text` from `at` name by name, opening each folder through the one before it and
// judging each link before following it, the last name's too. `shown` is the path as the
// caller named it, for messages.
Result<Landing> walk(At at, std::string_view text, const fs::path& shown,
                     LastName last_name = LastName::Lands) {
  std::deque<std::string> pending;
  push_names(pending, text);
  int links = 0;
  bool last_from_link = false;  // the last name is a link's: a missing one is not created
  fs::path leads_to;            // where the last link followed points, as its text says
  // A missing name on the way to a link's target is that link's dangling; any other is the
  // system's answer.
  auto missing = [&](int err) {
    if (!last_from_link) return AppError::io_errno(err);
    return AppError::validation(
        fmt::format("Link {} leads to {}, which does not exist", lossy(shown), lossy(leads_to)));
  };
  // A name that changes kind between its look and its opening is looked at again, a few times;
  // `was` keeps the kind the look before saw (a link's or a folder's), so that a name that
  // stays changed is named as replaced, not as a path that never led through a folder.
  int changes = 0;
  mode_t was = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    const bool last = pending.empty();
    const mode_t seen_before = std::exchange(was, 0);
    if (name == "..") {
      file::Fd up = file::open_fd_at(at.dir.get(), "..", O_PATH | O_DIRECTORY);
      if (!up.is_open()) return fail(AppError::io_errno(errno));
      at.dir = std::move(up);
      if (at.path.has_relative_path()) at.path = at.path.parent_path();
      continue;
    }
    struct stat st;
    if (file::disk_calls().look(at.dir.get(), name.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(AppError::io_errno(errno));
      if (!last || last_from_link) return fail(missing(ENOENT));
      return Landing{std::move(at), std::move(name), false};
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return fail(AppError::io_errno(ELOOP));
      // Judged from one handle on the link: its owner and its text are of one entry, whatever
      // is renamed under its name after the look.
      file::Fd link = file::open_fd_at(at.dir.get(), name.c_str(), O_PATH | O_NOFOLLOW);
      struct stat held;
      if (!link.is_open() || ::fstat(link.get(), &held) != 0 || !S_ISLNK(held.st_mode)) {
        const int err = errno;
        if (++changes < 8) {  // no longer a link: look again
          --links;
          was = S_IFLNK;
          pending.push_front(std::move(name));
          continue;
        }
        if (link.is_open()) return fail(replaced(at.path / name, S_IFLNK));
        return fail(AppError::io_errno(err));
      }
      const std::string target = QTRY(read_link(link.get(), held.st_size));
      QTRY_VOID(judge_link(at, name, held, target));
      leads_to = target.starts_with('/') ? fs::path(target) : at.path / target;
      last_from_link |= last;
      if (target.starts_with('/')) at = QTRY(root_or_working_folder("/"));
      push_names(pending, target);
      continue;
    }
    if (last && last_name == LastName::Lands) return Landing{std::move(at), std::move(name), true};
    file::Fd next = file::open_fd_at(at.dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (!next.is_open()) {
      const int err = errno;
      // Swapped for a link (or a folder for a file) since the look: look again.
      if ((err == ENOTDIR || err == ELOOP || err == ENOENT) && S_ISDIR(st.st_mode) &&
          ++changes < 8) {
        was = S_IFDIR;
        pending.push_front(std::move(name));
        continue;
      }
      if (err == ENOENT) return fail(missing(ENOENT));
      if ((err == ENOTDIR || err == ELOOP) && (S_ISDIR(st.st_mode) || seen_before != 0)) {
        return fail(replaced(at.path / name, S_ISDIR(st.st_mode) ? S_IFDIR : seen_before));
      }
      // Never seen as a folder: the path leads through a file, or names one as its folder.
      return fail(AppError::io_errno(last && err == ELOOP ? ENOTDIR : err));
    }
    at.dir = std::move(next);
    at.path /= name;
  }
  return Landing{std::move(at), {}, true};
}

Result<WriteTarget> judge_landing(Landing landing, Extensions extensions) {
  if (landing.name.empty()) return fail(AppError::io_errno(EISDIR));
  QTRY_VOID(check_not_forbidden(landing.folder.path));
  WriteTarget target{file::Folder::adopt(std::move(landing.folder.dir), landing.folder.path),
                     std::move(landing.name)};
  if (!extensions.empty() && !extension_allowed(target.path(), extensions)) {
    return fail(AppError::validation(
        fmt::format("File extension not allowed for {}", lossy(target.path()))));
  }
  return target;
}

}  // namespace

Result<WriteTarget> ensure_write_target(const fs::path& path, Extensions extensions) {
  if (path.native().find('\0') != std::string::npos) {
    return fail(AppError::validation("Path contains null byte"));
  }
  At start = QTRY(root_or_working_folder(path));
  return judge_landing(QTRY(walk(std::move(start), path.native(), path)), extensions);
}

Result<WriteTarget> ensure_write_target(const file::Folder& folder, std::string_view name,
                                        Extensions extensions) {
  if (name.find('\0') != std::string_view::npos) {
    return fail(AppError::validation("Path contains null byte"));
  }
  file::Fd dir(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0));
  if (!dir.is_open()) return fail(AppError::io_errno(errno));
  return judge_landing(QTRY(walk(At{std::move(dir), folder.path()}, name, folder / name)),
                       extensions);
}

Result<file::Folder> open_write_folder(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return fail(AppError::validation("Path contains null byte"));
  }
  At start = QTRY(root_or_working_folder(path));
  Landing landing = QTRY(walk(std::move(start), path.native(), path, LastName::OpensFolder));
  At& at = landing.folder;
  if (!landing.name.empty()) return fail(AppError::io_errno(ENOENT));  // only a missing name lands
  QTRY_VOID(check_not_forbidden(at.path));
  return file::Folder::adopt(std::move(at.dir), std::move(at.path));
}

}  // namespace quarnel::path_guard
