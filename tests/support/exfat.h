// An exFAT volume for tests: a small image made with mkfs.exfat, attached to a loop device
// and mounted with exfat-fuse (the file system most export disks carry: names that differ
// only in letter case are one file, and characters such as ":" are refused). Needs root, a
// free loop device, /dev/fuse and the packages exfatprogs and exfat-fuse; where any of them is
// missing the volume is not mounted and why_not() says what failed, for the test to skip:
//
//   fixture::ExfatVolume disk;
//   if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
//   ... disk.root() ...
//
// The destructor unmounts, detaches the loop device and removes the image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/session_gen.h"

namespace quarnel::fixture {

class ExfatVolume {
 public:
  explicit ExfatVolume(std::uint64_t bytes = 64ull << 20);
  ~ExfatVolume();
  ExfatVolume(const ExfatVolume&) = delete;
  ExfatVolume& operator=(const ExfatVolume&) = delete;

  bool mounted() const { return mounted_; }
  /// One line on what kept the volume from being mounted ("" when it is).
  const std::string& why_not() const { return why_not_; }
  /// The volume's root folder.
  const std::filesystem::path& root() const { return mount_point_; }

 private:
  bool step(const std::vector<std::string>& argv, std::string* output = nullptr);

  TempDir scratch_{"quarnel-exfat"};
  std::filesystem::path image_;
  std::filesystem::path mount_point_;
  std::string loop_device_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace quarnel::fixture
