#include "shell/updater/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quarnel::shell::updater {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

/// Closes a descriptor and removes a temporary file unless released.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  /// Closes the descriptor; answers the errno of a failed close, or 0.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  /// The file now belongs elsewhere (renamed into place): do not remove it.
  void release() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

int write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::expected<std::filesystem::path, std::string> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find this program's executable: " + ec.message());
  return path;
}

std::expected<void, std::string> replace_executable(const std::filesystem::path& target_in,
                                                    std::span<const std::uint8_t> contents) {
  auto fail = [&](const std::filesystem::path& p, std::string reason) {
    return std::unexpected(
        fmt::format("cannot install the update over {}: {}", p.string(), reason));
  };
  std::error_code ec;
  // Replace the file itself, not a link to it, so the link keeps working.
  std::filesystem::path target = std::filesystem::canonical(target_in, ec);
  if (ec) return fail(target_in, ec.message());

  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return fail(target, errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(target, "not a regular file");

  std::string pattern =
      (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail(target, "cannot create a temporary file beside it: " + errno_text(errno));
  TempFile temp(fd, pattern);

  if (int err = write_all(temp.fd(), contents)) return fail(target, errno_text(err));
  // Keeping the owner needs privileges we usually lack; a file owned by the installing user
  // is the expected result then, without the set-user/group-id bits that would now grant
  // that user's rights instead of the original owner's. chown clears those bits anyway, so
  // the mode is set afterwards.
  mode_t mode = st.st_mode & 07777;
  if (::fchown(temp.fd(), st.st_uid, st.st_gid) != 0) {
    if (errno != EPERM) return fail(target, errno_text(errno));
    mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  }
  if (::fchmod(temp.fd(), mode) != 0) return fail(target, errno_text(errno));
  if (::fsync(temp.fd()) != 0) return fail(target, errno_text(errno));
  if (int err = temp.close()) return fail(target, errno_text(err));

  if (::rename(temp.path().c_str(), target.c_str()) != 0) return fail(target, errno_text(errno));
  temp.release();

  // Make the rename itself durable; a failure here does not undo the install.
  if (int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace quarnel::shell::updater
