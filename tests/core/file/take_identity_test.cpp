// Replacing a take on a network share whose inode numbers follow the path (sshfs): a take that
// another computer replaced while the new file was written is told by what the server says of
// it (its size and time), not by the inode number, and kept. The share is mounted twice over
// the loopback (tests/support/sshfs.h), each mount standing for one computer; the tests skip
// where the machine cannot mount it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/file/file.h"
#include "support/sshfs.h"
#include "support/test_helpers.h"

namespace quarnel::file {
namespace {

namespace fs = std::filesystem;
using fixture::IsOk;
using fixture::ShareOptions;
using fixture::SshfsShare;

constexpr const char* kReplacedMeanwhile =
    "was replaced by another program while the new file was written";

// Writes `text` to `path` and gives it the modification time `when` (seconds).
void put(const fs::path& path, const std::string& text, std::time_t when) {
  std::ofstream(path, std::ios::binary) << text;
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A take T01.wav on a share mounted by two computers (a, b), made and looked at through a
// (so a's caches hold it), and a TempFile through a that will replace it.
class TakeOnShare : public ::testing::Test {
 protected:
  void SetUp() override {
    share_ = std::make_unique<SshfsShare>(ShareOptions{.mounts = 2});
    if (!share_->ready()) GTEST_SKIP() << share_->why_not();
    a_ = share_->mount_point(0);
    b_ = share_->mount_point(1);
    put(a_ / "T01.wav", "the old take", kOld);
    struct stat st;
    ASSERT_EQ(::stat((a_ / "T01.wav").c_str(), &st), 0);
    ASSERT_EQ(::stat((b_ / "T01.wav").c_str(), &st), 0);
    auto folder = Folder::open(a_);
    ASSERT_THAT(folder, IsOk());
    auto made = TempFile::create(*folder, "T01.wav", 0644, ".quarnel-test-");
    ASSERT_THAT(made, IsOk());
    temp_.emplace(std::move(*made));
    ASSERT_THAT(write_all(temp_->fd(), kOurs.data(), kOurs.size()), IsOk());
    ASSERT_THAT(temp_->sync(), IsOk());
  }

  // Another computer renames a take of its own over T01.wav.
  void replace_through_b(const std::string& text, std::time_t when) {
    put(b_ / "newer.part", text, when);
    fs::rename(b_ / "newer.part", b_ / "T01.wav");
  }

  static constexpr std::time_t kOld = 1'600'000'000;
  static constexpr std::string_view kOurs = "the exported take";
  std::unique_ptr<SshfsShare> share_;
  fs::path a_, b_;
  std::optional<TempFile> temp_;
};

TEST_F(TakeOnShare, TheShareIsOneWhereIdentityIsNoProof) {
  EXPECT_TRUE(is_network_file_system(Folder::open(a_)->fd()));
  fixture::TempDir local;
  EXPECT_FALSE(is_network_file_system(Folder::open(local.path())->fd()));
}

TEST_F(TakeOnShare, ATakeReplacedThroughAnotherMountIsKept) {
  // What a's kernel remembers still shows the old take, under the same inode number.
  replace_through_b("a newer take, recorded on the other computer", kOld + 3600);
  auto renamed = temp_->rename_only();
  ASSERT_FALSE(renamed);
  EXPECT_NE(renamed.error().display().find(kReplacedMeanwhile), std::string::npos)
      << renamed.error().display();
  EXPECT_NE(renamed.error().display().find("T01.wav"), std::string::npos);
  EXPECT_FALSE(temp_->is_in_place());
  EXPECT_EQ(contents(share_->served() / "T01.wav"), "a newer take, recorded on the other computer");
}

TEST_F(TakeOnShare, ATakeOfTheSameSizeWrittenLaterIsKept) {
  replace_through_b("the new take", kOld + 1);  // as long as the old one
  auto renamed = temp_->rename_only();
  ASSERT_FALSE(renamed);
  EXPECT_NE(renamed.error().display().find(kReplacedMeanwhile), std::string::npos);
  EXPECT_EQ(contents(share_->served() / "T01.wav"), "the new take");
}

TEST_F(TakeOnShare, ATakeLeftAloneIsReplaced) {
  // Looks through both computers meanwhile change nothing.
  struct stat st;
  ASSERT_EQ(::stat((b_ / "T01.wav").c_str(), &st), 0);
  ASSERT_EQ(::stat((a_ / "T01.wav").c_str(), &st), 0);
  ASSERT_THAT(temp_->rename_only(), IsOk());
  EXPECT_EQ(contents(share_->served() / "T01.wav"), kOurs);
}

TEST_F(TakeOnShare, ATakeRemovedMeanwhileLeavesTheNameFree) {
  fs::remove(b_ / "T01.wav");
  ASSERT_THAT(temp_->rename_only(), IsOk());
  EXPECT_EQ(contents(share_->served() / "T01.wav"), kOurs);
}

TEST_F(TakeOnShare, ATakeReplacedAfterALookThroughTheSameMountIsKept) {
  replace_through_b("a newer take, recorded on the other computer", kOld + 60);
  // A look by path through a still shows the old take (sshfs remembers the path's status).
  struct stat st;
  ASSERT_EQ(::stat((a_ / "T01.wav").c_str(), &st), 0);
  auto renamed = temp_->rename_only();
  ASSERT_FALSE(renamed);
  EXPECT_EQ(contents(share_->served() / "T01.wav"), "a newer take, recorded on the other computer");
}

// The status asked afresh through a handle is the server's, where a look by path is what the
// mount remembers.
TEST_F(TakeOnShare, ALookAfreshTellsTheServersFile) {
  replace_through_b("a newer take, recorded on the other computer", kOld + 60);
  struct stat remembered;
  ASSERT_EQ(::stat((a_ / "T01.wav").c_str(), &remembered), 0);
  const auto folder = Folder::open(a_);
  const auto fresh = look_afresh(*folder, "T01.wav");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size, std::string("a newer take, recorded on the other computer").size());
  EXPECT_EQ(fresh->modified_s, kOld + 60);
  EXPECT_FALSE(look_afresh(*folder, "missing.wav"));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace quarnel::file
