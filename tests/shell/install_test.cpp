#include "shell/updater/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fakes.h"
#include "support/test_helpers.h"
#include "updater_support.h"

namespace quarnel::shell::updater {
namespace {

namespace fs = std::filesystem;
using fixture::read_text;
using fixture::TempDir;
using fixture::write_text;

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = dir_.path() / "quarnel";
    write_text(target_, "old program");
    ASSERT_EQ(::chmod(target_.c_str(), 0750), 0);
  }
  TempDir dir_;
  fs::path target_;
};

TEST_F(InstallTest, ReplacesByRenameKeepingPermissions) {
  auto before = stat_of(target_);
  int old_reader = ::open(target_.c_str(), O_RDONLY);
  ASSERT_GE(old_reader, 0);

  auto ok = replace_executable(target_, bytes("new program"));
  ASSERT_TRUE(ok) << ok.error();

  EXPECT_EQ(read_text(target_), "new program");
  auto after = stat_of(target_);
  EXPECT_EQ(after.st_mode & 07777, 0750u);
  // A new file took the name: whoever had the old one open (the running program) keeps it.
  EXPECT_NE(after.st_ino, before.st_ino);
  char buf[32] = {};
  EXPECT_EQ(::pread(old_reader, buf, sizeof buf, 0), 11);
  EXPECT_STREQ(buf, "old program");
  ::close(old_reader);
  EXPECT_EQ(fixture::folder_entries(dir_.path()), std::vector<std::string>{"quarnel"});
}

// A program installed for everybody (another user's file, here the superuser replacing it) keeps
// its owner and its bits: the installer's own file rules do not apply to it.
TEST_F(InstallTest, AnotherUsersProgramKeepsItsOwnerAndBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's program needs the superuser to make it";
  ASSERT_EQ(::chown(target_.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chmod(target_.c_str(), 0755), 0);
  auto ok = replace_executable(target_, bytes("new program"));
  ASSERT_TRUE(ok) << ok.error();
  auto after = stat_of(target_);
  EXPECT_EQ(after.st_mode & 07777, 0755u);
  EXPECT_EQ(after.st_uid, 4242u);
}

// An install interrupted earlier (killed, or the machine turned off) left a whole copy of the
// program beside it; the next install removes it first, and leaves a running one's alone.
TEST_F(InstallTest, RemovesWhatAnInterruptedInstallLeft) {
  // No process ever has this id (it is above the kernel's largest).
  const fs::path left = dir_.path() / ".quarnel.update-4194304-00000000000000ff.tmp";
  write_text(left, std::string(100000, 'p'));
  auto ok = replace_executable(target_, bytes("new program"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(fixture::folder_entries(dir_.path()), std::vector<std::string>{"quarnel"});
}

TEST_F(InstallTest, ReplacesTheFileBehindASymbolicLink) {
  fs::create_symlink(target_, dir_.path() / "link");
  auto ok = replace_executable(dir_.path() / "link", bytes("new program"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "link"));
  EXPECT_EQ(read_text(target_), "new program");
}

TEST_F(InstallTest, RefusesWhatIsNotAnExistingFile) {
  fs::create_directory(dir_.path() / "folder");
  auto ok = replace_executable(dir_.path() / "folder", bytes("x"));
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error(), "cannot install the update over " + (dir_.path() / "folder").string() +
                            ": not a regular file");

  ok = replace_executable(dir_.path() / "missing", bytes("x"));
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error(), "cannot install the update over " + (dir_.path() / "missing").string() +
                            ": No such file or directory");
}

TEST_F(InstallTest, FailedWriteLeavesTargetAndNoTemporaryFile) {
  // A file-size limit makes the write fail part-way, as a full disk would.
  auto ok = [&] {
    fixture::FileSizeLimit limit(4096);
    return replace_executable(target_, bytes(std::string(100000, 'n')));
  }();

  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error(), "cannot install the update over " + target_.string() + ": File too large");
  EXPECT_EQ(read_text(target_), "old program");
  EXPECT_EQ(stat_of(target_).st_mode & 07777, 0750u);
  EXPECT_EQ(fixture::folder_entries(dir_.path()), std::vector<std::string>{"quarnel"});
}

}  // namespace
}  // namespace quarnel::shell::updater
