#include "core/preset/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/utf8.h"

namespace quarnel::preset {

namespace {

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  /// Closes now and reports the system's answer (a late write error may surface here).
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<void> refuse_nul_in_path(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return fail(AppError::io(
        IoError::custom(IoKind::InvalidInput, "file name contained an unexpected NUL byte")));
  }
  return {};
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  QTRY_VOID(refuse_nul_in_path(path));
  // Non-blocking open: a named pipe in place of the file must not hang the caller; for
  // regular files and folders the flag changes nothing.
  Fd fd(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK));
  if (fd.get() < 0) return fail(AppError::io_errno(errno));
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!utf8::is_valid(text)) {
    return fail(
        AppError::io(IoError::custom(IoKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  return text;
}

Result<void> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                          std::string_view bytes) {
  QTRY_VOID(refuse_nul_in_path(target));
  QTRY_VOID(refuse_nul_in_path(temp));
  Fd fd(open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (fd.get() < 0) return fail(AppError::io_errno(errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fd.close() != 0 && errno != EINTR) return fail(AppError::io_errno(errno));
  if (std::rename(temp.c_str(), target.c_str()) != 0) return fail(AppError::io_errno(errno));
  return {};
}

}  // namespace quarnel::preset
