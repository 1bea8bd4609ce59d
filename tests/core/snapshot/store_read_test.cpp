// The snapshot store read while another computer changes it: a read that met a change (cut
// short where a mount took the new, shorter file's length for the one the handle reads, or a
// file written under the read) is read again under the turn, and a save never calls a whole
// store invalid; a store that keeps changing is named. The change is made under the read
// through preset::set_read_hook.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/preset/file_io.h"
#include "core/snapshot/snapshot.h"
#include "support/test_helpers.h"

namespace quarnel::snapshot {
namespace {

namespace fs = std::filesystem;
using fixture::IsAppError;
using fixture::IsOk;
using Kind = AppError::Kind;
using session::TrackMode;

Snapshot snap(std::string name) {
  return Snapshot{std::move(name),
                  "2024-05-01T12:00:00.000Z",
                  0,
                  480000,
                  0,
                  {{0, "Kick", TrackMode::Mono, true}}};
}

std::vector<std::string> names(const std::vector<Snapshot>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.name);
  return out;
}

// Rewrites the file at `path` in place (the same file, another length and time).
void rewrite_in_place(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

class StoreRead : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::write_text(store(), to_file_text(SnapshotFile{1, {snap("A"), snap("B")}}));
    whole_ = fixture::read_text(store());
  }
  void TearDown() override { preset::set_read_hook({}); }
  fs::path store() const { return store_path(tmp_.path()); }

  fixture::TempDir tmp_;
  std::string whole_;
};

// The first read is cut short: the file holds 8 bytes while it is read (as a mount that took
// another file's length would serve), and is whole again by the next look. The save reads it
// again and keeps every snapshot.
TEST_F(StoreRead, AStoreThatReadsShortIsReadAgain) {
  int handles = 0;
  preset::set_read_hook([&](int, std::uint64_t position) {
    if (position != 0) return;
    ++handles;
    if (handles == 1) rewrite_in_place(store(), whole_.substr(0, 8));
    if (handles == 2) rewrite_in_place(store(), whole_);
  });
  ASSERT_THAT(save(tmp_.path(), snap("C"), false), IsOk());
  EXPECT_GE(handles, 2);
  preset::set_read_hook({});
  EXPECT_EQ(names(*load_all(tmp_.path())), (std::vector<std::string>{"A", "B", "C"}));
}

// A listing reads it again too, rather than calling the store invalid.
TEST_F(StoreRead, AListingOfAStoreThatReadsShortReadsItAgain) {
  int handles = 0;
  preset::set_read_hook([&](int, std::uint64_t position) {
    if (position != 0) return;
    if (++handles == 1) {
      rewrite_in_place(store(), whole_.substr(0, 8));
    } else if (handles == 2) {
      rewrite_in_place(store(), whole_);
    }
  });
  const auto listed = load_all(tmp_.path());
  ASSERT_THAT(listed, IsOk());
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"A", "B"}));
}

// Written while it is read (grown by a space at its end each time): after a few reads the
// save gives up naming the store, and writes nothing.
TEST_F(StoreRead, AStoreThatKeepsChangingIsNamed) {
  std::string text = whole_;
  int handles = 0;
  preset::set_read_hook([&](int, std::uint64_t position) {
    if (position != 0) return;
    ++handles;
    text += ' ';
    rewrite_in_place(store(), text);
  });
  EXPECT_THAT(save(tmp_.path(), snap("C"), false),
              IsAppError(Kind::Io, "IO error: " + store().string() +
                                       " kept changing while it was read: nothing was written"));
  EXPECT_EQ(handles, preset::kSettledReads);
  preset::set_read_hook({});
  EXPECT_EQ(fixture::read_text(store()), text);
  EXPECT_EQ(fixture::folder_entries(tmp_.path()),
            std::vector<std::string>{".quarnel-snapshots.json"});
}

// A store that holds still but does not parse is the store's own fault: named as invalid after
// a second read gives the same bytes.
TEST_F(StoreRead, AStoreThatHoldsStillButIsCutIsInvalid) {
  rewrite_in_place(store(), whole_.substr(0, 8));
  int handles = 0;
  preset::set_read_hook([&](int, std::uint64_t position) {
    if (position == 0) ++handles;
  });
  const auto saved = save(tmp_.path(), snap("C"), false);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().display().find("Invalid snapshot file: EOF while parsing"),
            std::string::npos)
      << saved.error().display();
  EXPECT_EQ(handles, 2);
  EXPECT_EQ(fixture::read_text(store()), whole_.substr(0, 8));
}

// A store left alone is read once.
TEST_F(StoreRead, AStoreLeftAloneIsReadOnce) {
  int handles = 0;
  preset::set_read_hook([&](int, std::uint64_t position) {
    if (position == 0) ++handles;
  });
  ASSERT_THAT(save(tmp_.path(), snap("C"), false), IsOk());
  EXPECT_EQ(handles, 1);
}

}  // namespace
}  // namespace quarnel::snapshot
