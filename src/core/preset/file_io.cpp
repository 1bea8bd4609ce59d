#include "core/preset/file_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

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

namespace {

std::function<void(int, std::uint64_t)>& read_hook() {
  static std::function<void(int, std::uint64_t)> hook;
  return hook;
}

AppError not_utf8() {
  return AppError::io(IoError::custom(IoKind::InvalidData, "stream did not contain valid UTF-8"));
}

}  // namespace

void set_read_hook(std::function<void(int fd, std::uint64_t position)> hook) {
  read_hook() = std::move(hook);
}

Result<std::size_t> read_fresh(const file::Fd& fd, char* buf, std::size_t n) {
  bool asked = false;
  while (true) {
    if (read_hook()) {
      const off_t at = ::lseek(fd.get(), 0, SEEK_CUR);
      read_hook()(fd.get(), at < 0 ? 0 : static_cast<std::uint64_t>(at));
    }
    const ssize_t got = ::read(fd.get(), buf, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno));
    }
    if (got > 0 || n == 0 || asked) return static_cast<std::size_t>(got);
    // The end as the kernel knows it: a network mount may remember a shorter length than the
    // server's file has. Asked through the handle, the size is the server's from now on.
    asked = true;
    const auto fresh = file::refresh_from_file_system(fd.get());
    const off_t at = ::lseek(fd.get(), 0, SEEK_CUR);
    if (!fresh || at < 0 || fresh->size <= static_cast<std::uint64_t>(at)) return 0;
  }
}

Result<WholeRead> read_whole(const file::Fd& fd) {
  const auto before = file::refresh_from_file_system(fd.get());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(AppError::io_errno(errno));
  const std::uint64_t size = before ? before->size : static_cast<std::uint64_t>(st.st_size);
  // The file may grow while it is read: one byte more than the limit tells.
  WholeRead out;
  std::string& bytes = out.bytes;
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxFileBytes)) + 1);
  std::size_t have = 0;
  while (true) {
    if (have == bytes.size()) {
      if (have > kMaxFileBytes) return fail(too_large());
      bytes.resize(std::min(bytes.size() * 2, kMaxFileBytes + 1));
    }
    const std::size_t n = QTRY(read_fresh(fd, bytes.data() + have, bytes.size() - have));
    if (n == 0) break;
    have += n;
  }
  bytes.resize(have);
  const auto after = file::refresh_from_file_system(fd.get());
  out.steady = before && after && *before == *after && after->size == have;
  return out;
}

Result<std::string> read_utf8(const file::Fd& fd) {
  WholeRead read = QTRY(read_whole(fd));
  if (!utf8::is_valid(read.bytes)) return fail(not_utf8());
  return std::move(read.bytes);
}

Result<SettledText> read_utf8_settled(const std::function<Result<file::Fd>()>& open,
                                      const std::filesystem::path& path,
                                      std::string_view consequence,
                                      const std::function<bool(std::string_view)>& whole) {
  std::optional<std::string> last_steady;  // the bytes of the read before, when steady
  auto pause = kSettledPause;
  for (int reads = 1;; ++reads) {
    file::Fd fd = QTRY(open());
    if (!fd.is_open()) return SettledText{};
    WholeRead read = QTRY(read_whole(fd));
    const bool text = utf8::is_valid(read.bytes);
    if (read.steady) {
      if (text && (!whole || whole(read.bytes))) {
        return SettledText{std::move(fd), std::move(read.bytes)};
      }
      // Not whole, yet the file held still: the same bytes again are the file's own.
      if (last_steady && *last_steady == read.bytes) {
        if (!text) return fail(not_utf8());
        return SettledText{std::move(fd), std::move(read.bytes)};
      }
      last_steady = std::move(read.bytes);
    } else {
      last_steady.reset();
    }
    if (reads >= kSettledReads) {
      return fail(AppError::io(
          IoError::custom(IoKind::Other, fmt::format("{} kept changing while it was read{}",
                                                     utf8::sanitize(path.native()), consequence))));
    }
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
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
  SettledText read =
      QTRY(read_utf8_settled([&]() -> Result<file::Fd> { return open_bounded(path); }, path));
  return std::move(read.text);
}

}  // namespace quarnel::preset
