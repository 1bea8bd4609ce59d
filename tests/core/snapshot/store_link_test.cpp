// The snapshot store reached through a link that is changed while its turn is awaited.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/snapshot/snapshot.h"
#include "support/fakes.h"
#include "support/test_helpers.h"

namespace quarnel::snapshot {
namespace {

using fixture::IsOk;
using session::TrackMode;
namespace fs = std::filesystem;

Snapshot snap(std::string name) {
  return Snapshot{std::move(name),
                  "2024-05-01T12:00:00.000Z",
                  0,
                  480000,
                  0,
                  {{0, "Kick", TrackMode::Mono, true}}};
}

class StoreLink : public fixture::TempDirTest {};

// The store's link is changed, while its turn is awaited, to another file of the same folder:
// the walk under the turn lands in the folder whose turn is held, but on another name, so the
// save reads and changes the file the link now leads to, and the one it led to stays as it was.
TEST_F(StoreLink, ALinkChangedToAnotherNameInTheSameFolderIsFollowedToTheNewName) {
  fixture::write_text(dir("old.json"), to_file_text(SnapshotFile{1, {snap("InOld")}}));
  fixture::write_text(dir("new.json"), to_file_text(SnapshotFile{1, {snap("InNew")}}));
  const fs::path link = store_path(dir());
  fs::create_symlink("old.json", link);
  const std::string old_text = fixture::read_text(dir("old.json"));
  bool changed = false;
  {
    fixture::RecordedDiskCalls calls;
    calls.flock = [&](int fd, int op) {
      struct stat st;
      if (!changed && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        changed = true;  // the folder's turn is being taken: the link now leads elsewhere
        fs::remove(link);
        fs::create_symlink("new.json", link);
      }
      return ::flock(fd, op);
    };
    ASSERT_THAT(save(dir(), snap("New"), false), IsOk());
  }
  ASSERT_TRUE(changed);
  EXPECT_EQ(fixture::read_text(dir("old.json")), old_text) << "the file the link left was written";
  std::vector<std::string> names;
  for (const Snapshot& s : QUARNEL_ASSERT_OK(load_all(dir()))) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"InNew", "New"}));
  EXPECT_EQ(fs::read_symlink(link), "new.json");
}

}  // namespace
}  // namespace quarnel::snapshot
