#include "shell/updater/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/file/file.h"

namespace quarnel::shell::updater {
namespace {

std::string errno_text(int err) { return std::strerror(err); }
// The system's text alone, as the other reasons are given.
std::string reason(const AppError& e) {
  return e.io_error().code != 0 ? errno_text(e.io_error().code) : e.payload();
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

  auto folder = file::Folder::open(target.parent_path());
  if (!folder) return fail(target, reason(folder.error()));
  // An install that was interrupted (the program killed, the machine off) left a whole copy of
  // the program beside it; it goes before another is written.
  const std::string prefix = "." + target.filename().string() + ".update-";
  file::remove_stale_temporaries(*folder, {prefix});
  auto created = file::TempFile::create(*folder, target.filename().native(), 0600, prefix);
  if (!created) {
    return fail(target, "cannot create a temporary file beside it: " + reason(created.error()));
  }
  file::TempFile temp = std::move(*created);

  if (auto w = file::write_all(temp.fd(), contents.data(), contents.size()); !w) {
    return fail(target, reason(w.error()));
  }
  // Keeping the owner needs privileges we usually lack; a file owned by the installing user
  // is the expected result then, without the set-user/group-id bits that would now grant
  // that user's rights instead of the original owner's. chown clears those bits anyway, so
  // the mode is set afterwards, at the rename.
  mode_t mode = st.st_mode & 07777;
  if (::fchown(temp.fd(), st.st_uid, st.st_gid) != 0) {
    if (errno != EPERM) return fail(target, errno_text(errno));
    mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  }
  temp.set_mode(mode);
  if (auto r = temp.sync(); !r) return fail(target, reason(r.error()));
  // Once renamed, the update is installed: a failure to flush the folder afterwards does not
  // undo it, and is not reported as a failed install.
  if (auto r = temp.rename_into_place(); !r && !temp.is_in_place()) {
    return fail(target, reason(r.error()));
  }
  return {};
}

}  // namespace quarnel::shell::updater
