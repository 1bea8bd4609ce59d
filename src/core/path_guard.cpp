#include "core/path_guard.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

  fs::path joined = *resolved_parent / fs::path(std::string(name));
  if (!extensions.empty() && !extension_allowed(joined, extensions)) {
    return fail(
        AppError::validation(fmt::format("File extension not allowed for {}", lossy(joined))));
  }
  QTRY_VOID(ensure_write_target(joined, extensions));
  return joined;
}

Result<fs::path> ensure_write_target(const fs::path& path, Extensions extensions) {
  if (path.native().find('\0') != std::string::npos) {
    return fail(AppError::validation("Path contains null byte"));
  }
  fs::path at = path;
  for (int links = 0;; ++links) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) {
      if (links == 0) return at;  // a new file, or one the writer reports on
      if (errno != ENOENT && errno != ENOTDIR) return fail(AppError::io_errno(errno));
      return fail(AppError::validation(
          fmt::format("Link {} leads to {}, which does not exist", lossy(path), lossy(at))));
    }
    if (!S_ISLNK(st.st_mode)) {
      if (links == 0) return at;
      break;
    }
    if (links == 40) return fail(AppError::io_errno(ELOOP));
    // A link in a folder that everybody may write to but only owners may clean (/tmp, a
    // shared drop folder) may have been placed there by anybody, to make this user write
    // where it points.
    const fs::path folder = at.has_parent_path() ? at.parent_path() : fs::path(".");
    struct stat dir;
    if (::stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 &&
        (dir.st_mode & S_IWOTH) != 0 && st.st_uid != ::geteuid() && st.st_uid != dir.st_uid) {
      return fail(AppError::validation(fmt::format(
          "Link {} belongs to another user of a shared folder and is not followed", lossy(at))));
    }
    std::string text(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
    ssize_t n;
    // A link may be replaced by a longer one between the two calls: read again, larger.
    while ((n = ::readlink(at.c_str(), text.data(), text.size())) >= 0 &&
           static_cast<std::size_t>(n) == text.size()) {
      text.resize(text.size() * 2);
    }
    if (n < 0) return fail(AppError::io_errno(errno));
    text.resize(static_cast<std::size_t>(n));
    const fs::path next(text);
    at = next.is_absolute() ? next : folder / next;
  }
  // Judged where the write lands: its folder resolved, as the guard resolves every folder.
  auto folder = resolve((at.has_parent_path() ? at.parent_path() : fs::path(".")).native());
  if (!folder) {
    return fail(AppError::validation(
        fmt::format("Link {} leads to {}, which does not exist", lossy(path), lossy(at))));
  }
  fs::path target = *folder / at.filename();
  QTRY_VOID(check_not_forbidden(*folder));
  if (!extensions.empty() && !extension_allowed(target, extensions)) {
    return fail(
        AppError::validation(fmt::format("File extension not allowed for {}", lossy(target))));
  }
  return target;
}

}  // namespace quarnel::path_guard
