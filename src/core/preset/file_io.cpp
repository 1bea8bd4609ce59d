#include "core/preset/file_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "core/file/file.h"
#include "core/utf8.h"

namespace quarnel::preset {

namespace {

Result<file::Fd> bounded(file::Fd fd) {
  if (!fd.is_open()) {
    // The name was judged a file (or a folder's own entry) before it was opened: a link in
    // its place now was put there since.
    if (errno == ELOOP) {
      return fail(AppError::io(IoError::custom(
          IoKind::InvalidInput, "a link was put in place of the file and is not followed")));
    }
    return fail(AppError::io_errno(errno));
  }
  // Another computer may have replaced it on a share: read what the share holds now.
  file::refresh_from_file_system(fd.get());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(AppError::io_errno(errno));
  if (S_ISDIR(st.st_mode)) return fail(AppError::io_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return fail(AppError::io(IoError::custom(IoKind::InvalidInput, "not a regular file")));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return fail(too_large());
  return fd;
}

// Non-blocking open: a named pipe in place of the file must not hang the caller. Never
// through a link: the name was judged where it led.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;

}  // namespace

Result<std::string> read_utf8(const file::Fd& fd) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(AppError::io_errno(errno));
  // The file may grow while it is read: one byte more than the limit tells.
  std::string text(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kMaxFileBytes) + 1,
                   '\0');
  std::size_t have = 0;
  while (true) {
    if (have == text.size()) {
      if (have > kMaxFileBytes) return fail(too_large());
      text.resize(std::min(text.size() * 2, kMaxFileBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  text.resize(have);
  if (!utf8::is_valid(text)) {
    return fail(
        AppError::io(IoError::custom(IoKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  return text;
}

AppError too_large() {
  return AppError::io(IoError::custom(
      IoKind::InvalidData, fmt::format("file is larger than {} MiB", kMaxFileBytes >> 20)));
}

Result<file::Fd> open_bounded(const std::filesystem::path& path) {
  QTRY_VOID(file::refuse_nul_in_path(path));
  return bounded(file::open_fd(path, kOpenFlags));
}

Result<file::Fd> open_bounded(const file::Folder& dir, std::string_view name) {
  QTRY_VOID(file::refuse_nul_in_path(std::filesystem::path(name)));
  return bounded(file::open_fd_at(dir.fd(), std::string(name).c_str(), kOpenFlags));
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  return read_utf8(QTRY(open_bounded(path)));
}

}  // namespace quarnel::preset
