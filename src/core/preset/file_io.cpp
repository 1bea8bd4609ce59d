#include "core/preset/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/file/file.h"
#include "core/utf8.h"

namespace quarnel::preset {

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  QTRY_VOID(file::refuse_nul_in_path(path));
  // Non-blocking open: a named pipe in place of the file must not hang the caller; for
  // regular files and folders the flag changes nothing.
  file::Fd fd = file::open_fd(path, O_RDONLY | O_NONBLOCK);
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

}  // namespace quarnel::preset
