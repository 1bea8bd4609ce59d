#include "core/path_guard.h"

#include <fmt/format.h>
#include <sys/stat.h>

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
  return joined;
}

}  // namespace quarnel::path_guard
