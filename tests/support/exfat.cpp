#include "support/exfat.h"

#include <unistd.h>

#include <fstream>

#include "support/process.h"

namespace quarnel::fixture {

namespace {

std::string first_line(const std::string& text) {
  const std::size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace

bool ExfatVolume::step(const std::vector<std::string>& argv, std::string* output) {
  const ProcessResult r = run_process(argv, Stderr::Merge);
  if (r.exit_code == 0) {
    if (output) *output = first_line(r.output);
    return true;
  }
  if (why_not_.empty()) {
    why_not_ = "exFAT volume not available: " + argv[0] + " failed (" + first_line(r.output) + ")";
  }
  return false;
}

ExfatVolume::ExfatVolume(std::uint64_t bytes) {
  if (::geteuid() != 0) {
    why_not_ = "exFAT volume not available: mounting needs root";
    return;
  }
  image_ = scratch_ / "volume.img";
  mount_point_ = scratch_ / "mnt";
  std::filesystem::create_directory(mount_point_);
  std::ofstream(image_).close();
  std::filesystem::resize_file(image_, bytes);
  if (!step({"mkfs.exfat", "-L", "QUARNEL", image_.string()})) return;
  // exfat-fuse mounts a block device; an image file needs a loop device in front of it.
  if (!step({"losetup", "--find", "--show", image_.string()}, &loop_device_)) return;
  if (!step({"mount.exfat-fuse", "-o", "noatime", loop_device_, mount_point_.string()})) return;
  mounted_ = true;
}

ExfatVolume::~ExfatVolume() {
  if (mounted_) {
    // A lazy unmount as the last resort, so the scratch folder's removal never reaches into
    // a volume still mounted.
    if (run_process({"umount", mount_point_.string()}).exit_code != 0) {
      run_process({"umount", "-l", mount_point_.string()});
    }
  }
  if (!loop_device_.empty()) run_process({"losetup", "--detach", loop_device_});
}

}  // namespace quarnel::fixture
