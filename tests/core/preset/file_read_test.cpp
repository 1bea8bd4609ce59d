// Files the program reads on its own, read to their end and again while they change under the
// read: read_whole's steadiness, read_utf8_file, and the CSV reader. The change is made under
// the read through set_read_hook.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/preset/csv.h"
#include "core/preset/file_io.h"
#include "support/test_helpers.h"

namespace quarnel::preset {
namespace {

namespace fs = std::filesystem;
using fixture::IsAppError;
using fixture::IsOk;
using Kind = AppError::Kind;

void append(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

class FileRead : public ::testing::Test {
 protected:
  void TearDown() override { set_read_hook({}); }
  fixture::TempDir tmp_;
};

TEST_F(FileRead, AFileLeftAloneIsReadWholeAndSteady) {
  fixture::write_text(tmp_ / "p.json", "{\"name\":\"p\"}");
  auto fd = open_bounded(tmp_ / "p.json");
  ASSERT_THAT(fd, IsOk());
  const auto read = read_whole(*fd);
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(read->bytes, "{\"name\":\"p\"}");
  EXPECT_TRUE(read->steady);
}

// Grown while it is read: read to its new end, and not steady.
TEST_F(FileRead, AFileGrownUnderTheReadIsReadToItsEndAndNotSteady) {
  fixture::write_text(tmp_ / "p.json", "first");
  auto fd = open_bounded(tmp_ / "p.json");
  ASSERT_THAT(fd, IsOk());
  bool grown = false;
  set_read_hook([&](int, std::uint64_t position) {
    if (position == 5 && !grown) {
      grown = true;
      append(tmp_ / "p.json", " and more");
    }
  });
  const auto read = read_whole(*fd);
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(read->bytes, "first and more");
  EXPECT_FALSE(read->steady);
}

// A preset written under its first read is read again, whole.
TEST_F(FileRead, APresetChangedUnderItsReadIsReadAgain) {
  fixture::write_text(tmp_ / "p.json", "first");
  int handles = 0;
  set_read_hook([&](int, std::uint64_t position) {
    if (position == 0 && ++handles == 1) append(tmp_ / "p.json", " and more");
  });
  const auto text = read_utf8_file(tmp_ / "p.json");
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text, "first and more");
  EXPECT_EQ(handles, 2);
}

TEST_F(FileRead, AFileThatKeepsChangingIsNamed) {
  fixture::write_text(tmp_ / "p.json", "first");
  set_read_hook([&](int, std::uint64_t position) {
    if (position == 0) append(tmp_ / "p.json", "+");
  });
  EXPECT_THAT(read_utf8_file(tmp_ / "p.json"),
              IsAppError(Kind::Io, "IO error: " + (tmp_ / "p.json").string() +
                                       " kept changing while it was read"));
}

// Names added to a CSV while it is read are read too: the reader goes to the end the file
// system tells.
TEST_F(FileRead, ACsvGrownUnderTheReadIsReadToItsEnd) {
  fixture::write_text(tmp_ / "names.csv", "Kick\nSnare\n");
  bool grown = false;
  set_read_hook([&](int, std::uint64_t position) {
    if (position > 0 && !grown) {
      grown = true;
      append(tmp_ / "names.csv", "Hat\n");
    }
  });
  const auto names = import_names_from_csv(tmp_ / "names.csv");
  ASSERT_THAT(names, IsOk());
  EXPECT_EQ(*names, (std::vector<std::string>{"Kick", "Snare", "Hat"}));
}

}  // namespace
}  // namespace quarnel::preset
