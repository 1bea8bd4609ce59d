// Replacing the files users keep: the order of flushes and renames of every writer, what a
// failed flush leaves, temporary names, stale temporaries, symbolic links, folders that cannot
// be flushed, and folder locks that give up.
#include "core/file/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/export/export_jobs.h"
#include "core/file/internal.h"
#include "core/peak_cache/pyramid.h"
#include "core/preset/preset.h"
#include "core/snapshot/snapshot.h"
#include "support/fakes.h"
#include "support/process.h"
#include "support/read_only_folder.h"
#include "support/test_helpers.h"

namespace quarnel::file {
namespace {

namespace fs = std::filesystem;
using fixture::IsAppError;
using fixture::IsOk;
using fixture::RecordedDiskCalls;
using Kind = AppError::Kind;
using session::TrackMode;

snapshot::Snapshot snap(std::string name) {
  return {std::move(name), "2024-05-01T12:00:00Z", 0, 48000, 0, {{0, "Kick", TrackMode::Mono}}};
}

// ---- the writers --------------------------------------------------------------------------

// One writer of files that users keep, with a file of its own to replace.
struct Writer {
  const char* label;
  const char* file;  ///< the file it replaces, inside the test's folder "f"
  std::string old;   ///< what that file holds before (a store the writer accepts)
  std::string_view prefix;
  Result<void> (*write)(const fs::path& target);
  mode_t new_mode;  ///< a new file's permission bits under the umask 022
};

void PrintTo(const Writer& w, std::ostream* os) { *os << w.label; }

Result<void> write_export(const fs::path& target) {
  const fs::path root = target.parent_path().parent_path() / "rec";
  const auto built = fixture::SessionBuilder(root)
                         .format(fixture::WavFormat::pcm(2, 48000, 16))
                         .sd1_files({3000})
                         .write();
  const session::Session s = fixture::load_session(built);
  exporter::ExportInput in;
  in.output_dir = target.parent_path();
  in.tracks = {{0, target.stem().string(), TrackMode::Mono, true}};
  in.sd1_files = s.sd1_files;
  in.header = s.header;
  in.sd1_total_frames = s.sd1_total_frames;
  in.format = wav::OutputFormat::Int24;
  fixture::RecordingChannel progress;
  QTRY_VOID(exporter::run_export_jobs(std::move(in), progress));
  return {};
}

Result<void> write_snapshot(const fs::path& target) {
  return snapshot::save(target.parent_path(), snap("New"), false);
}

Result<void> write_preset(const fs::path& target) {
  return preset::Preset{"Custom Preset", {{0, "Kick", TrackMode::Mono, true}}}.save_to_file(target);
}

Result<void> write_peaks(const fs::path& target) {
  peak_cache::ChannelPyramid p{{{{-0.5f, 0.5f, -0.25f, 0.75f}, 256}}, 7, 512, 0, 48000};
  return p.save(target);
}

const Writer kExport{"Export", "Kick.wav", "old take", "", write_export, 0644};
const Writer kSnapshotStore{"SnapshotStore",
                            ".quarnel-snapshots.json",
                            snapshot::to_file_text(snapshot::SnapshotFile{1, {snap("Old")}}),
                            kSnapshotTempPrefix,
                            write_snapshot,
                            0644};
const Writer kPreset{"Preset",          "track-preset.json", "old preset",
                     kPresetTempPrefix, write_preset,        0644};
const Writer kPeakCache{"PeakCache",          "ch000.qnch", "old peaks",
                        kPeakCacheTempPrefix, write_peaks,  0644};

auto label = [](const auto& info) { return std::string(info.param.label); };

class WriterTest : public fixture::TempDirTest, public ::testing::WithParamInterface<Writer> {
 protected:
  void SetUp() override {
    fs::create_directories(folder());
    fixture::write_text(target(), GetParam().old);
  }
  fs::path folder() const { return dir("f"); }
  fs::path target() const { return folder() / GetParam().file; }
};

// Every writer, the export included: the data reaches the disk before the name points at it,
// and a flush that fails leaves the old file.
using DurableWriters = WriterTest;

TEST_P(DurableWriters, FlushesEachFileBeforeItsRename) {
  RecordedDiskCalls calls;
  ASSERT_THAT(GetParam().write(target()), IsOk());
  const std::vector<bool> flushed = calls.renames_flushed_first(GetParam().file);
  ASSERT_FALSE(flushed.empty());
  for (bool f : flushed) EXPECT_TRUE(f);
  EXPECT_NE(fixture::read_text(target()), GetParam().old);
}

TEST_P(DurableWriters, FailedFlushLeavesTheOldFile) {
  const auto before = fixture::folder_entries(folder());
  {
    RecordedDiskCalls calls;
    calls.fail_data = true;
    EXPECT_FALSE(GetParam().write(target()).has_value());
  }
  EXPECT_EQ(fixture::read_text(target()), GetParam().old);
  EXPECT_EQ(fixture::folder_entries(folder()), before);
}

INSTANTIATE_TEST_SUITE_P(File, DurableWriters,
                         ::testing::Values(kExport, kSnapshotStore, kPreset, kPeakCache), label);

// The writers that go through replace_file.
using KeptFileWriters = WriterTest;

// A process that creates a writer's temporary file beside `target` and ends without removing
// it, or (running) waits until it is killed. Answers its id once the file exists.
pid_t leave_temporary(const fs::path& target, std::string_view prefix, bool running) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    auto temp = TempFile::create(target, 0666, prefix);
    if (!temp || ::write(temp->fd(), "partial", 7) != 7) ::_exit(1);
    (void)::write(ready[1], "r", 1);
    if (running) ::pause();
    ::_exit(0);  // no destructors: the file stays behind as after a crash
  }
  char c;
  const bool started = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  ::close(ready[1]);
  if (!running) ::waitpid(child, nullptr, 0);
  return started ? child : -1;
}

// A process that makes a TempFolder of `prefix` in `folder` holding empty files of `names` (as
// the export's name probe does) and ends without removing it, as after a crash; answers the
// folder's path, renamed to `as` when that is given.
fs::path leave_temp_folder(const fs::path& folder, std::string_view prefix,
                           std::initializer_list<const char*> names, const std::string& as = {}) {
  int done[2];
  if (::pipe(done) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    auto parent = Folder::open(folder);
    if (!parent) ::_exit(1);
    auto made = TempFolder::create(*parent, prefix);
    if (!made) ::_exit(1);
    for (const char* name : names) Fd(::openat(made->fd(), name, O_CREAT | O_WRONLY, 0600));
    const std::string name = made->path().filename().string();
    (void)::write(done[1], name.data(), name.size());
    ::_exit(0);  // no destructors
  }
  ::close(done[1]);
  char name[256];
  const ssize_t n = ::read(done[0], name, sizeof name);
  ::close(done[0]);
  ::waitpid(child, nullptr, 0);
  if (n <= 0) return {};
  const fs::path left = folder / std::string(name, static_cast<std::size_t>(n));
  if (as.empty()) return left;
  fs::rename(left, folder / as);
  return folder / as;
}

TEST_P(KeptFileWriters, RemovesTemporariesOfEndedWritersAtTheNextWrite) {
  ASSERT_GT(leave_temporary(target(), GetParam().prefix, false), 0);
  ASSERT_GT(leave_temporary(target(), legacy_temp_prefix(target()), false), 0);
  const pid_t running = leave_temporary(target(), GetParam().prefix, true);
  ASSERT_GT(running, 0);
  auto own = TempFile::create(target(), 0666, GetParam().prefix);
  ASSERT_THAT(own, IsOk());
  ASSERT_EQ(fixture::folder_entries(folder()).size(), 5u);

  EXPECT_THAT(GetParam().write(target()), IsOk());
  // Left: the file, the running writer's temporary and this process's own.
  EXPECT_EQ(fixture::folder_entries(folder()).size(), 3u);
  EXPECT_TRUE(fs::exists(own->path()));
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
}

// Every writer writes through a link the path guard allows, keeping the file's mode, and
// flushes the folder the new name went into.
TEST_P(DurableWriters, WritesThroughALinkKeepingItAndTheFilesMode) {
  // The link names a file in another folder, through a second, relative link.
  const fs::path real = dir("elsewhere") / "kept.json";
  fs::create_directories(real.parent_path());
  fixture::write_text(real, GetParam().old);
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  fs::create_symlink("../elsewhere/kept.json", dir("elsewhere") / "hop");
  fs::remove(target());
  fs::create_symlink(dir("elsewhere") / "hop", target());

  RecordedDiskCalls calls;
  ASSERT_THAT(GetParam().write(target()), IsOk());
  EXPECT_EQ(fs::read_symlink(target()), dir("elsewhere") / "hop");
  EXPECT_NE(fixture::read_text(real), GetParam().old);
  struct stat st;
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The new name is in the folder the link leads to: that folder is flushed.
  ASSERT_EQ(::stat(dir("elsewhere").c_str(), &st), 0);
  const auto events = calls.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const auto& e) {
    return e.kind == RecordedDiskCalls::Event::Kind::FolderFlush && e.ino == st.st_ino;
  }));
  EXPECT_EQ(fixture::folder_entries(dir("elsewhere")),
            (std::vector<std::string>{"hop", "kept.json"}));
  EXPECT_EQ(fixture::folder_entries(folder()), std::vector<std::string>{GetParam().file});
}

// A link to a file that does not exist is never followed to create one, wherever it points.
TEST_P(DurableWriters, ADanglingLinkCreatesNoFile) {
  fs::remove(target());
  fs::create_directories(dir("elsewhere"));
  fs::create_symlink(dir("elsewhere") / "made.json", target());
  const auto written = GetParam().write(target());
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().display().find("Link " + target().string() + " leads to " +
                                           (dir("elsewhere") / "made.json").string() +
                                           ", which does not exist"),
            std::string::npos)
      << written.error().display();
  EXPECT_TRUE(fixture::folder_entries(dir("elsewhere")).empty());
  EXPECT_EQ(fixture::folder_entries(folder()), std::vector<std::string>{GetParam().file});
}

// A take is replaced as the user had it: a private one stays private, and one the user made
// read-only is refused, not replaced.
TEST_P(DurableWriters, KeepsTheFilesPermissionsAndRefusesAReadOnlyOne) {
  ASSERT_EQ(::chmod(target().c_str(), 0600), 0);
  ASSERT_THAT(GetParam().write(target()), IsOk());
  struct stat st;
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  fixture::write_text(target(), GetParam().old);
  ASSERT_EQ(::chmod(target().c_str(), 0444), 0);
  {
    fixture::WithoutPermissionOverride as_user;
    const auto written = GetParam().write(target());
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().display().find("Permission denied (os error 13)"), std::string::npos)
        << written.error().display();
  }
  EXPECT_EQ(fixture::read_text(target()), GetParam().old);
  EXPECT_EQ(fixture::folder_entries(folder()), std::vector<std::string>{GetParam().file});
}

// The rename of a new name must not replace what another program placed under it meanwhile:
// neither the rename that refuses to replace nor, on a file system that cannot promise that,
// the look before a plain rename.
TEST_P(DurableWriters, AFilePlacedUnderANewNameMeanwhileSurvives) {
  for (const int answer : {EEXIST, EINVAL}) {
    SCOPED_TRACE(answer);
    fs::remove(target());
    {
      RecordedDiskCalls calls;
      calls.rename_noreplace = [answer](int from_dir, const char* from, int to_dir,
                                        const char* to) {
        Fd placed = open_fd_at(to_dir, to, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (!placed.is_open() || ::write(placed.get(), "placed", 6) != 6) return -1;
        if (answer == EEXIST)
          return system_disk_calls().rename_noreplace(from_dir, from, to_dir, to);
        errno = answer;
        return -1;
      };
      EXPECT_FALSE(GetParam().write(target()).has_value());
    }
    EXPECT_EQ(fixture::read_text(target()), "placed");
    EXPECT_EQ(fixture::folder_entries(folder()), std::vector<std::string>{GetParam().file});
  }
}

// A leftover of an ended writer is removed relative to the folder that was opened and checked:
// swapping it for a link to the user's own folder between its check and the removal of its
// files (as another user of a shared folder could) removes nothing there, and an empty folder
// of the user's swapped in under its name before the folder itself goes stays.
TEST_P(DurableWriters, ALeftoverSwappedMeanwhileRedirectsNoRemoval) {
  const std::string prefix(GetParam().prefix.empty() ? wav::kExportTempPrefix : GetParam().prefix);
  // No process ever has this id (it is above the kernel's largest).
  const std::string leftover = prefix + "4194304-0000000000000000.tmp";
  const fs::path victim = dir("home");
  fs::create_directory(victim);
  for (const char* name : {"a.txt", "b.txt"}) fixture::write_text(victim / name, "precious");
  for (const bool as_link : {true, false}) {
    SCOPED_TRACE(as_link ? "a link to the user's folder" : "the user's empty folder");
    fixture::write_text(target(), GetParam().old);
    ASSERT_FALSE(leave_temp_folder(folder(), prefix, {"a.txt", "b.txt"}, leftover).empty());
    const char* swap_at = as_link ? "a.txt" : kTempFolderMark.data();
    bool swapped = false;
    {
      RecordedDiskCalls calls;
      calls.before_unlink = [&](int in_dir, const char* name) {
        // In the leftover only: the writer's own folders go the same way.
        struct stat in, left;
        if (swapped || std::string_view(name) != swap_at || ::fstat(in_dir, &in) != 0 ||
            ::stat((folder() / leftover).c_str(), &left) != 0 || in.st_ino != left.st_ino) {
          return;
        }
        swapped = true;
        fs::rename(folder() / leftover, dir(as_link ? "moved" : "moved-too"));
        if (as_link) {
          fs::create_directory_symlink(victim, folder() / leftover);
        } else {
          fs::create_directory(folder() / leftover);
        }
      };
      EXPECT_THAT(GetParam().write(target()), IsOk());
    }
    EXPECT_TRUE(swapped);
    EXPECT_EQ(fixture::folder_entries(victim), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(fixture::read_text(victim / "a.txt"), "precious");
    EXPECT_EQ(fs::is_symlink(folder() / leftover), as_link);
    EXPECT_TRUE(fs::is_directory(folder() / leftover));
    fs::remove(folder() / leftover);
  }
}

// The new file is private to the user while its contents are written, and takes no bits from a
// file another user placed under the name after the checks (to keep a descriptor to the take
// open): it gets the mode a new file gets.
TEST_P(DurableWriters, AFilePlacedAfterTheChecksGivesNoBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs the superuser to make it";
  const std::string prefix(GetParam().prefix.empty() ? wav::kExportTempPrefix : GetParam().prefix);
  fs::remove(target());
  ASSERT_EQ(::chmod(folder().c_str(), 02775), 0);
  // An ended writer's leftover, so that the sweep just before the new file removes one.
  ASSERT_GT(leave_temporary(target(), prefix, false), 0);
  const mode_t mask = ::umask(022);
  bool placed = false;
  std::vector<RecordedDiskCalls::Event> events;
  {
    RecordedDiskCalls calls;
    calls.before_unlink = [&](int, const char*) {
      if (std::exchange(placed, true)) return;
      fixture::write_text(target(), "theirs");
      ASSERT_EQ(::chmod(target().c_str(), 0666), 0);
      ASSERT_EQ(::chown(target().c_str(), fixture::kUnprivilegedUid, -1), 0);
    };
    const auto written = GetParam().write(target());
    events = calls.events();
    ::umask(mask);
    EXPECT_TRUE(placed);
    if (GetParam().prefix == kSnapshotStore.prefix) {
      // The store read was none; one placed since is not replaced by a store made without it.
      EXPECT_THAT(written, IsAppError(AppError::Kind::Io,
                                      "IO error: " + target().string() +
                                          " was replaced by another program after it was read: "
                                          "nothing was written, so none of its changes is lost"));
      EXPECT_EQ(fixture::read_text(target()), "theirs");
      return;
    }
    EXPECT_THAT(written, IsOk());
  }
  struct stat st;
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, GetParam().new_mode);
  EXPECT_EQ(st.st_uid, ::geteuid());
  for (const auto& e : events) {
    if (e.kind == RecordedDiskCalls::Event::Kind::DataFlush) {
      EXPECT_EQ(e.mode, 0600u);
    }
  }
}

// A folder of the user's that another user of a shared folder (a group's, or a sticky one)
// renamed to a leftover's name is no leftover: the writer's sweep keeps it and all it holds,
// one whose files are all empty too. An empty one goes, as a kill before the mark leaves it:
// nothing is lost.
TEST_P(DurableWriters, AFolderOfTheUsersRenamedToALeftoverNameKeepsItsFiles) {
  const std::string prefix(GetParam().prefix.empty() ? wav::kExportTempPrefix : GetParam().prefix);
  const auto leftover = [&](int k) {
    return folder() / (prefix + "4194304-000000000000000" + std::to_string(k) + ".tmp");
  };
  for (const mode_t shared : {02775, 01777}) {
    SCOPED_TRACE(shared);
    fixture::write_text(target(), GetParam().old);
    ASSERT_EQ(::chmod(folder().c_str(), shared), 0);
    fs::create_directory(leftover(0));
    fixture::write_text(leftover(0) / "take1.wav", "take");
    fixture::write_text(leftover(0) / "notes.txt", "notes");
    fs::create_directory(leftover(1));
    fixture::write_text(leftover(1) / "empty.wav", "");
    fs::create_directory(leftover(2));
    EXPECT_THAT(GetParam().write(target()), IsOk());
    EXPECT_EQ(fixture::folder_entries(leftover(0)),
              (std::vector<std::string>{"notes.txt", "take1.wav"}));
    EXPECT_EQ(fixture::read_text(leftover(0) / "take1.wav"), "take");
    EXPECT_EQ(fixture::folder_entries(leftover(1)), std::vector<std::string>{"empty.wav"});
    EXPECT_FALSE(fs::exists(leftover(2)));
    for (int k = 0; k < 3; ++k) fs::remove_all(leftover(k));
  }
}

// Once renamed the file is saved: a folder that cannot be flushed does not make it "not
// saved", whether the flush fails or the folder cannot even be opened to flush it.
TEST_P(KeptFileWriters, FolderThatCannotBeFlushedStillSaves) {
  {
    RecordedDiskCalls calls;
    calls.fail_folders = true;
    EXPECT_THAT(GetParam().write(target()), IsOk());
  }
  const std::string first = fixture::read_text(target());
  EXPECT_NE(first, GetParam().old);
  fixture::write_text(target(), GetParam().old);
  ASSERT_EQ(::chmod(folder().c_str(), 0300), 0);
  {
    fixture::WithoutPermissionOverride as_user;
    EXPECT_THAT(GetParam().write(target()), IsOk());
  }
  ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
  EXPECT_EQ(fixture::read_text(target()), first);
  EXPECT_EQ(fixture::folder_entries(folder()), std::vector<std::string>{GetParam().file});
}

// A folder that cannot replace a file by renaming another over it (a share without that) keeps
// the old file and says which step failed, naming the file.
TEST_P(KeptFileWriters, AFolderThatCannotReplaceByRenamingSaysSo) {
  Result<void> saved;
  {
    RecordedDiskCalls calls;
    calls.rename = [](int, const char*, int, const char*) {
      errno = EPERM;
      return -1;
    };
    saved = GetParam().write(target());
  }
  EXPECT_THAT(saved, IsAppError(Kind::Io, "IO error: " + target().string() +
                                              " could not be replaced by renaming the new file "
                                              "over it: Operation not permitted (os error 1)"));
  EXPECT_EQ(fixture::read_text(target()), GetParam().old);
  EXPECT_EQ(fixture::folder_entries(folder()), std::vector<std::string>{GetParam().file});
}

INSTANTIATE_TEST_SUITE_P(File, KeptFileWriters,
                         ::testing::Values(kSnapshotStore, kPreset, kPeakCache), label);

// ---- temporary names and links ------------------------------------------------------------

// The longest name a folder holds can be replaced: the temporary name does not grow with it.
TEST(TempNames, LongestFileNameCanBeReplaced) {
  fixture::TempDir tmp;
  const fs::path target = tmp / (std::string(250, 'n') + ".json");
  fixture::write_text(target, "old");
  ASSERT_THAT(replace_file(target, "new", kPresetTempPrefix), IsOk());
  EXPECT_EQ(fixture::read_text(target), "new");
  auto temp = TempFile::create(target, 0666, kPresetTempPrefix);
  ASSERT_THAT(temp, IsOk());
  const std::string name = temp->path().filename().string();
  EXPECT_TRUE(name.starts_with(kPresetTempPrefix)) << name;
  EXPECT_LT(name.size(), 64u);
}

// The sweep removes this user's leftovers of ended writers and nothing else: no link is
// followed or removed, and another user's entry named like a leftover stays.
TEST(Sweep, RemovesOnlyThisUsersLeftovers) {
  fixture::TempDir tmp;
  const fs::path victim = tmp / "victim.txt";
  fixture::write_text(victim, "precious");
  const fs::path f = tmp / "f";
  fs::create_directory(f);
  auto name = [](int k) { return fmt::format("{}4194304-{:016x}.tmp", kPresetTempPrefix, k); };
  const bool can_chown = ::geteuid() == 0;
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> make;
    bool removed;
    bool needs_chown = false;
  };
  const Case cases[] = {
      {"own file", [](const fs::path& p) { fixture::write_text(p, "x"); }, true},
      {"own leftover folder of empty files",
       [&](const fs::path& p) {
         ASSERT_EQ(leave_temp_folder(f, kPresetTempPrefix, {"Kick.wav", "Snare.wav"},
                                     p.filename().string()),
                   p);
       },
       true},
      {"own leftover folder emptied up to its mark",
       [&](const fs::path& p) {
         ASSERT_EQ(leave_temp_folder(f, kPresetTempPrefix, {}, p.filename().string()), p);
         fs::remove(p / kTempFolderMark);
       },
       true},
      {"own leftover folder with a file put in since",
       [&](const fs::path& p) {
         ASSERT_EQ(leave_temp_folder(f, kPresetTempPrefix, {"Kick.wav"}, p.filename().string()), p);
         fixture::write_text(p / "Kick.wav", "x");
       },
       false},
      {"own folder of files",
       [](const fs::path& p) {
         fs::create_directory(p);
         fixture::write_text(p / "Kick.wav", "x");
       },
       false},
      {"own folder of empty files with a mark of its own",
       [](const fs::path& p) {
         fs::create_directory(p);
         fixture::write_text(p / "Kick.wav", "");
         fixture::write_text(p / std::string(kTempFolderMark), "mine\n");
       },
       false},
      // What a kill leaves on the way to making a folder: empty (before its mode was set),
      // or sticky and private with an empty mark.
      {"own empty folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         ASSERT_EQ(::chmod(p.c_str(), 02700), 0);
       },
       true},
      {"own folder killed before its mark was written",
       [](const fs::path& p) {
         fs::create_directory(p);
         ASSERT_EQ(::chmod(p.c_str(), 01700), 0);
         fixture::write_text(p / std::string(kTempFolderMark), "");
         fixture::write_text(p / "Kick.wav", "");
       },
       true},
      {"own plain folder of empty files named like a mark's",
       [](const fs::path& p) {
         fs::create_directory(p);
         fixture::write_text(p / std::string(kTempFolderMark), "");
       },
       false},
      {"own folder of empty files with a mark of the mark's length",
       [](const fs::path& p) {
         fs::create_directory(p);
         fixture::write_text(p / std::string(kTempFolderMark),
                             std::string(kTempFolderMarkText.size(), 'x'));
       },
       false},
      {"own leftover folder whose mark has another name",
       [&](const fs::path& p) {
         ASSERT_EQ(leave_temp_folder(f, kPresetTempPrefix, {}, p.filename().string()), p);
         fs::create_hard_link(p / kTempFolderMark, f / "kept-mark");
       },
       false},
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(victim, p); }, false},
      {"link to a folder", [&](const fs::path& p) { fs::create_directory_symlink(tmp.path(), p); },
       false},
      {"another user's file",
       [](const fs::path& p) {
         fixture::write_text(p, "x");
         ASSERT_EQ(::chown(p.c_str(), fixture::kUnprivilegedUid, -1), 0);
       },
       false, true},
      {"own leftover folder with another user's empty file",
       [&](const fs::path& p) {
         ASSERT_EQ(leave_temp_folder(f, kPresetTempPrefix, {"Kick.wav"}, p.filename().string()), p);
         ASSERT_EQ(::chown((p / "Kick.wav").c_str(), fixture::kUnprivilegedUid, -1), 0);
       },
       false, true},
      {"another user's folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         fixture::write_text(p / "theirs.txt", "x");
         ASSERT_EQ(::chown(p.c_str(), fixture::kUnprivilegedUid, -1), 0);
       },
       false, true},
  };
  if (!can_chown) std::cout << "skipped: other users' entries need the superuser to make them\n";
  for (int k = 0; k < static_cast<int>(std::size(cases)); ++k) {
    if (cases[k].needs_chown && !can_chown) continue;
    cases[k].make(f / name(k));
  }
  EXPECT_EQ(remove_stale_temporaries(QUARNEL_ASSERT_OK(Folder::open(f)), {kPresetTempPrefix}), 5u);
  for (int k = 0; k < static_cast<int>(std::size(cases)); ++k) {
    SCOPED_TRACE(cases[k].label);
    if (cases[k].needs_chown && !can_chown) continue;
    EXPECT_EQ(fs::exists(fs::symlink_status(f / name(k))), !cases[k].removed);
  }
  EXPECT_EQ(fixture::read_text(victim), "precious");
  EXPECT_EQ(fixture::folder_entries(tmp.path()), (std::vector<std::string>{"f", "victim.txt"}));
}

// Makes the folder `name` in `tmp` with `mode`, for an ordinary user to work in: `tmp` itself
// searchable by all.
fs::path folder_for_others(const fixture::TempDir& tmp, const char* name, mode_t mode) {
  const fs::path f = tmp / name;
  fs::create_directory(f);
  if (::chmod(tmp.path().c_str(), 0755) != 0 || ::chmod(f.c_str(), mode) != 0) {
    throw std::system_error(errno, std::generic_category(), "chmod");
  }
  return f;
}

// ---- network shares ------------------------------------------------------------------------

// Runs `body` in a child process whose new files get another owner than its user, as on a
// network share that shows the server account's owner (the file system user id is changed,
// the effective one is not); answers its exit code, or -1 where that cannot be set up.
int on_a_share_owned_by(uid_t owner, const std::function<int()>& body) {
  if (::geteuid() != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::setfsuid(owner);
    if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != owner) ::_exit(125);
    forget_file_system_answers();  // the owner learnt before the change is no longer the one
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 125 ? -1 : WEXITSTATUS(status);
}

// Where new files get another owner than the process's user, the program still removes what it
// made: its own temporary folder, and a killed run's leftovers (owned like its own new files);
// a leftover owned by yet another user stays.
TEST(Share, WhatTheProgramMadeIsRemovedWhateverOwnerTheShareShows) {
  fixture::TempDir tmp;
  const fs::path f = folder_for_others(tmp, "f", 0777);
  constexpr uid_t kNas = 4242;
  const int code = on_a_share_owned_by(kNas, [&] {
    auto opened = Folder::open(f);
    if (!opened) return 4;
    const Folder folder = *opened;
    // A killed run of this user: its temporary file, and its temporary folder.
    const pid_t killed = ::fork();
    if (killed == 0) {
      auto temp = TempFile::create(folder, "p.json", 0666, kPresetTempPrefix);
      auto probe = TempFolder::create(folder, kPresetTempPrefix);
      if (!temp || !probe) ::_exit(1);
      Fd(::openat(probe->fd(), "Kick.wav", O_CREAT | O_WRONLY, 0600));
      ::_exit(0);  // no destructors
    }
    ::waitpid(killed, nullptr, 0);
    // The sweep comes first, before this process has made anything there to learn from.
    if (!replace_file(f / "p.json", "{}", kPresetTempPrefix)) return 3;
    auto own = TempFolder::create(folder, kPresetTempPrefix);
    if (!own) return 2;
    Fd(::openat(own->fd(), "Snare.wav", O_CREAT | O_WRONLY, 0600));
    return 0;
  });
  if (code < 0) GTEST_SKIP() << "another file owner needs the superuser";
  ASSERT_EQ(code, 0);
  EXPECT_EQ(fixture::folder_entries(f), std::vector<std::string>{"p.json"});
  struct stat st;
  ASSERT_EQ(::stat((f / "p.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNas);

  // Another user's leftover is none of this user's, whatever its name.
  const std::string theirs = std::string(kPresetTempPrefix) + "4194304-0000000000000000.tmp";
  fixture::write_text(f / theirs, "x");
  ASSERT_EQ(::chown((f / theirs).c_str(), kNas + 1, -1), 0);
  ASSERT_EQ(on_a_share_owned_by(
                kNas, [&] { return replace_file(f / "p.json", "{}", kPresetTempPrefix) ? 0 : 3; }),
            0);
  EXPECT_EQ(fixture::folder_entries(f), (std::vector<std::string>{theirs, "p.json"}));
}

// A leftover of another computer is never judged by this computer's processes and locks: while
// it is recent it stays, whatever its process id, and once untouched for long it goes.
TEST(Share, AnotherComputersLeftoverStaysUntilItIsOld) {
  fixture::TempDir tmp;
  const fs::path f = tmp / "f";
  fs::create_directory(f);
  const pid_t other = ::fork();
  if (other == 0) {
    set_computer_tag("0badc0de");
    auto temp = TempFile::create(f / "p.json", 0666, kPresetTempPrefix);
    auto probe = TempFolder::create(*Folder::open(f), kPresetTempPrefix);
    ::_exit(temp && probe ? 0 : 1);  // no destructors
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const auto left = fixture::folder_entries(f);
  ASSERT_EQ(left.size(), 2u);
  for (const auto& name : left) {
    EXPECT_TRUE(name.starts_with(std::string(kPresetTempPrefix) + "0badc0de-" +
                                 std::to_string(other) + "-"))
        << name;
  }
  const Folder folder = QUARNEL_ASSERT_OK(Folder::open(f));
  EXPECT_EQ(remove_stale_temporaries(folder, {kPresetTempPrefix}), 0u) << "its process ended here";
  EXPECT_EQ(fixture::folder_entries(f), left);
  // Untouched for longer than a day, entries of the folder too.
  const auto old =
      std::chrono::system_clock::now() - kOtherComputerLeftoverAge - std::chrono::hours(1);
  const timespec when{std::chrono::system_clock::to_time_t(old), 0};
  const timespec times[2] = {when, when};
  for (const auto& entry : fs::recursive_directory_iterator(f)) {
    ASSERT_EQ(::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  EXPECT_EQ(remove_stale_temporaries(folder, {kPresetTempPrefix}), 2u);
  EXPECT_TRUE(fixture::folder_entries(f).empty());
}

// Another computer's leftover is aged by the clock of the file system it is on: with that clock
// two days ahead of this computer's, or behind it, a fresh leftover (another computer's running
// export) stays and one untouched for longer than a day goes.
TEST(Share, AnotherComputersLeftoverIsAgedByTheFileSystemsClock) {
  for (const auto share_clock : {std::chrono::hours(48), std::chrono::hours(-48)}) {
    SCOPED_TRACE(share_clock.count());
    fixture::TempDir tmp;
    const pid_t other = ::fork();
    if (other == 0) {
      set_computer_tag("0badc0de");
      auto temp = TempFile::create(tmp / "p.json", 0666, kPresetTempPrefix);
      ::_exit(temp ? 0 : 1);  // no destructors
    }
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const auto left = fixture::folder_entries(tmp.path());
    ASSERT_EQ(left.size(), 1u);
    RecordedDiskCalls calls;
    calls.share_clock = share_clock;
    const Folder folder = QUARNEL_ASSERT_OK(Folder::open(tmp.path()));
    EXPECT_EQ(remove_stale_temporaries(folder, {kPresetTempPrefix}), 0u) << "a fresh one went";
    EXPECT_EQ(fixture::folder_entries(tmp.path()), left);
    const timespec when{std::time(nullptr) - 25 * 3600, 0};
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / left[0]).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(remove_stale_temporaries(folder, {kPresetTempPrefix}), 1u) << "an old one stayed";
  }
}

// Two writers of one file take turns at the look and the rename: one whose file was made while
// the other's was, and who comes to rename while the other is between its look and its rename,
// finds the other's file there and refuses, whether a take is replaced or, on a file system
// that cannot refuse to replace, a new name is written.
TEST(ReplaceFile, ASecondWriterBetweenTheLookAndTheRenameRefuses) {
  for (const bool take : {true, false}) {
    SCOPED_TRACE(take ? "replacing a take" : "a new name without the rename that refuses");
    fixture::TempDir tmp;
    const fs::path target = tmp / "p.json";
    if (take) fixture::write_text(target, "old");
    std::optional<std::future<Result<void>>> second;
    {
      RecordedDiskCalls calls;
      if (!take) {
        calls.rename_noreplace = [](int, const char*, int, const char*) {
          errno = EINVAL;
          return -1;
        };
      }
      calls.before_rename = [&](int, const char*) {
        if (second) return;
        second.emplace(std::async(
            std::launch::async, [&] { return replace_file(target, "second", kPresetTempPrefix); }));
        // Time for it to get in between, where nothing keeps it out.
        second->wait_for(std::chrono::milliseconds(200));
      };
      EXPECT_THAT(replace_file(target, "first", kPresetTempPrefix), IsOk());
      ASSERT_TRUE(second.has_value());
      // What changed is named, not the system's bare "File exists".
      EXPECT_THAT(second->get(),
                  IsAppError(Kind::Io, "IO error: " + target.string() +
                                           (take ? " was replaced" : " was made") +
                                           " by another program while the new file was written"));
    }
    EXPECT_EQ(fixture::read_text(target), "first");
    EXPECT_EQ(fixture::folder_entries(tmp.path()), std::vector<std::string>{"p.json"});
  }
}

TEST(ReplaceFile, NewFileTakesTheModeBeforeTheUmask) {
  fixture::TempDir tmp;
  const mode_t mask = ::umask(022);
  EXPECT_THAT(replace_file(tmp / "new", "x", kPresetTempPrefix, 0666), IsOk());
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat((tmp / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A take is replaced as the user had it only when it is the user's own regular file: a pipe or
// another entry of the user's in its place gives no bits, the new file gets the mode before the
// umask.
TEST(ReplaceFile, OnlyARegularFileGivesItsBits) {
  fixture::TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "p.json").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((tmp / "p.json").c_str(), 0777), 0);
  const mode_t mask = ::umask(022);
  EXPECT_THAT(replace_file(tmp / "p.json", "{}", kPresetTempPrefix, 0640), IsOk());
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat((tmp / "p.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Runs `body` in a child process with a mount namespace of its own, where a file system of
// `type` (with `options`) is mounted at `at`; answers the child's exit code, or -1 where no
// such namespace or mount can be made.
int with_mount_of_its_own(const char* type, const fs::path& at, const char* options,
                          const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(type, at.c_str(), type, 0, options) != 0) {
      ::_exit(125);
    }
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
  return WEXITSTATUS(status) == 125 ? -1 : WEXITSTATUS(status);
}

// Where the system does not tell the umask (no /proc), new files stay private: the strictest
// mask is assumed.
TEST(ReplaceFile, AnUnknownUmaskKeepsNewFilesPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding /proc needs the superuser";
  fixture::TempDir tmp;
  // /proc an empty folder.
  const int code = with_mount_of_its_own("tmpfs", "/proc", nullptr, [&] {
    ::umask(022);
    if (!replace_file(tmp / "new", "x", kPresetTempPrefix, 0666)) return 3;
    struct stat st;
    return ::stat((tmp / "new").c_str(), &st) == 0 && (st.st_mode & 07777) == 0600 ? 0 : 1;
  });
  ASSERT_NE(code, -2) << "the child did not end normally";
  if (code == -1) GTEST_SKIP() << "no mount namespace to hide /proc in";
  EXPECT_EQ(code, 0) << "a new file got other bits than 0600";
}

// The check of the entry to replace is of the file held: a file of the user's swapped in for
// one the user may not write, just before the check, and swapped out again before the rename,
// does not get the other one replaced.
TEST(TempFiles, TheFileCheckedIsTheFileHeld) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to an ordinary user needs the superuser";
  fixture::TempDir tmp;
  const fs::path f = folder_for_others(tmp, "f", 0777);
  fixture::write_text(f / "Kick.wav", "not yours");  // the superuser's, 0644
  const auto answer = fixture::as_unprivileged_user([&] {
    const Folder folder = *Folder::open(f);
    Result<TempFile> temp = fail(AppError::validation("not made"));
    {
      RecordedDiskCalls calls;
      calls.before_look = [&, done = false](int dir, const char*) mutable {
        if (std::exchange(done, true)) return;
        ::renameat(dir, "Kick.wav", dir, "aside");
        Fd(::openat(dir, "Kick.wav", O_CREAT | O_WRONLY, 0644));
      };
      temp = TempFile::create(folder, "Kick.wav");
    }
    ::renameat(folder.fd(), "aside", folder.fd(), "Kick.wav");
    if (!temp) return temp.error().display();
    (void)write_all(temp->fd(), "mine", 4);
    auto done = temp->commit();
    return done ? std::string("replaced") : done.error().display();
  });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "IO error: " + (f / "Kick.wav").string() +
                         " was replaced by another program while it was checked");
  EXPECT_EQ(fixture::read_text(f / "Kick.wav"), "not yours");
}

// ---- folder locks -------------------------------------------------------------------------

// Holds an exclusive flock on a folder through a description of its own: in this process
// (another open of the folder) or in a child process.
class Holder {
 public:
  Holder(const fs::path& folder, bool child) {
    if (!child) {
      fd_ = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      locked_ = fd_.is_open() && ::flock(fd_.get(), LOCK_EX) == 0;
      return;
    }
    int ready[2];
    if (::pipe(ready) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      (void)::write(ready[1], "r", 1);
      ::pause();
      ::_exit(0);
    }
    char c;
    locked_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~Holder() { release(); }
  bool locked() const { return locked_; }
  void release() {
    fd_.reset();
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
      child_ = -1;
    }
  }

 private:
  Fd fd_;
  pid_t child_ = -1;
  bool locked_ = false;
};

TEST(FolderLock, GivesUpOnAHolderThatKeepsItAndTakesItOnceReleased) {
  for (bool child : {false, true}) {
    fixture::TempDir tmp;
    const fs::path path = tmp / "card\xff";
    fs::create_directory(path);
    const Folder folder = QUARNEL_ASSERT_OK(Folder::open(path));
    Holder holder(path, child);
    ASSERT_TRUE(holder.locked()) << child;
    EXPECT_THAT(FolderLock::acquire(folder, std::chrono::milliseconds(30)),
                IsAppError(Kind::Io, "IO error: Folder \"" + (tmp / "card").string() +
                                         "\xEF\xBF\xBD\" is locked by another program"))
        << child;
    holder.release();
    EXPECT_THAT(FolderLock::acquire(folder, std::chrono::milliseconds(30)), IsOk()) << child;
  }
}

// Turns are kept among this process's threads as among processes, on the folder itself
// whatever name it is reached by; the thread holding a turn may take it again, and the turn
// ends with its last lock.
TEST(FolderLock, TurnsFollowOneAnother) {
  fixture::TempDir tmp;
  fs::create_directory_symlink(tmp.path(), tmp / "link");
  const Folder folder = QUARNEL_ASSERT_OK(Folder::open(tmp.path()));
  const Folder same = QUARNEL_ASSERT_OK(Folder::open(tmp / "link"));
  auto in_another_thread = [&] {
    return std::async(
               std::launch::async,
               [&] { return FolderLock::acquire(same, std::chrono::milliseconds(10)).has_value(); })
        .get();
  };
  auto first = FolderLock::acquire(folder);
  ASSERT_THAT(first, IsOk());
  EXPECT_FALSE(in_another_thread());
  {
    auto again = FolderLock::acquire(same, std::chrono::milliseconds(10));
    EXPECT_THAT(again, IsOk());
  }
  EXPECT_FALSE(in_another_thread()) << "the inner lock ended the outer one's turn";
  { auto done = std::move(*first); }
  EXPECT_TRUE(in_another_thread());
}

// A thread waiting for a turn takes it when the turn ends, not when its patience runs out.
TEST(FolderLock, AWaiterTakesTheTurnWhenItEnds) {
  fixture::TempDir tmp;
  const Folder folder = QUARNEL_ASSERT_OK(Folder::open(tmp.path()));
  std::optional<FolderLock> first;
  first.emplace(QUARNEL_ASSERT_OK(FolderLock::acquire(folder)));
  std::atomic<bool> asking{false};
  auto waiter = std::async(std::launch::async, [&] {
    asking = true;
    return FolderLock::acquire(folder, std::chrono::seconds(60)).has_value();
  });
  while (!asking) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into its wait
  first.reset();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the waiter was not woken when the turn ended";
  EXPECT_TRUE(waiter.get());
}

// ---- turns between computers ---------------------------------------------------------------

// Plants a turn file holding `text` in `folder`, last written `age` ago by the real clock.
void plant_turn_file(const fs::path& folder, const std::string& text, std::chrono::seconds age) {
  const fs::path file = folder / std::string(kTurnFileName);
  fixture::write_text(file, text);
  const timespec when{std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age),
                      0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::string other_computers_text(long long since = std::time(nullptr)) {
  return fmt::format("0badc0de 4242 {} nas-laptop\n", since);
}

// Another writer's turn file, judged by the clock of the folder's file system: another
// computer's turn is stale two minutes after the file system last saw it written, whatever this
// computer's clock or the time the other computer wrote in it says (the file system's clock is
// set a day or five minutes off this computer's here, in both directions); a file without its
// whole text after ten seconds; this computer's by its process. A live turn is named.
TEST(TurnFiles, AnotherWritersTurnIsJudgedByTheFileSystemsClock) {
  using std::chrono::seconds;
  constexpr long long kDay = 86400;
  const long long now = std::time(nullptr);
  struct Case {
    const char* label;
    std::string text;
    seconds age;          ///< since the file system last saw the file written
    seconds share_clock;  ///< how far the file system's clock is from this computer's
    bool taken;
    std::string says;  ///< a part of the refusal
  };
  const std::string running = fmt::format("{} 1 {} here\n", computer_tag(), now);
  const Case cases[] = {
      {"another computer's, live", other_computers_text(), seconds(5), seconds(0), false,
       "is in use by Quarnel on computer \"nas-laptop\" since "},
      {"live, the file system's clock a day ahead", other_computers_text(), seconds(5),
       seconds(kDay), false, "on computer \"nas-laptop\""},
      {"live, the file system's clock a day behind", other_computers_text(), seconds(5),
       seconds(-kDay), false, "on computer \"nas-laptop\""},
      {"live, its writer's clock five minutes behind", other_computers_text(now - 300), seconds(5),
       seconds(300), false, "on computer \"nas-laptop\""},
      {"live, not renewed lately", other_computers_text(), seconds(100), seconds(0), false,
       "; it was last renewed 10"},
      {"stale", other_computers_text(), seconds(130), seconds(0), true, ""},
      {"stale, the file system's clock a day ahead", other_computers_text(), seconds(130),
       seconds(kDay), true, ""},
      {"stale, the file system's clock five minutes behind", other_computers_text(), seconds(130),
       seconds(-300), true, ""},
      {"stale, its writer's clock a day ahead", other_computers_text(now + kDay), seconds(130),
       seconds(0), true, ""},
      {"an earlier version's text", "0badc0de 4242 1700000000\n", seconds(5), seconds(0), false,
       "on computer \"0badc0de\""},
      {"empty, just made", "", seconds(3), seconds(0), false,
       "a program that has not written who it is"},
      {"empty, for a while", "", seconds(11), seconds(-kDay), true, ""},
      {"cut short", "0badc0de 42", seconds(11), seconds(kDay), true, ""},
      {"this process's own leftover",
       fmt::format("{} {} {} here\n", computer_tag(), ::getpid(), now), seconds(0), seconds(0),
       true, ""},
      {"a process of this computer that ended",
       fmt::format("{} 4194304 {} here\n", computer_tag(), now), seconds(0), seconds(0), true, ""},
      {"a process of this computer that runs", running, seconds(1000), seconds(kDay), false,
       "is in use by another Quarnel on this computer (process 1) since "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fixture::TempDir tmp;
    plant_turn_file(tmp.path(), c.text, c.age);
    RecordedDiskCalls calls;
    calls.share_clock = c.share_clock;
    const Folder folder = QUARNEL_ASSERT_OK(Folder::open(tmp.path()));
    auto turn = FolderLock::acquire(folder, std::chrono::milliseconds(50));
    const std::string left = fixture::read_text(tmp / std::string(kTurnFileName));
    if (c.taken) {
      ASSERT_THAT(turn, IsOk());
      EXPECT_TRUE(left.starts_with(fmt::format("{} {} ", computer_tag(), ::getpid()))) << left;
      continue;
    }
    ASSERT_FALSE(turn.has_value());
    EXPECT_EQ(turn.error().kind(), Kind::Io);
    EXPECT_THAT(turn.error().display(),
                ::testing::StartsWith("IO error: Folder \"" + tmp.path().string() + "\" is "));
    EXPECT_THAT(turn.error().display(), ::testing::HasSubstr(c.says));
    EXPECT_EQ(left, c.text) << "a live turn was broken";
    // An export that will need the turn learns it at once, from another computer's only.
    const bool other_computer = !c.text.starts_with(std::string(computer_tag()));
    EXPECT_EQ(other_computers_turn(folder).has_value(), other_computer);
  }
}

// A stale turn file is read again just before it is broken: one that another computer put in
// its place meanwhile is live, and stays.
TEST(TurnFiles, AStaleFileIsReadAgainBeforeItIsRemoved) {
  fixture::TempDir tmp;
  plant_turn_file(tmp.path(), other_computers_text(), std::chrono::seconds(600));
  const fs::path file = tmp / std::string(kTurnFileName);
  struct stat planted;
  ASSERT_EQ(::stat(file.c_str(), &planted), 0);
  const std::string fresh = "0badf00d 7 1700000000 other-desk\n";
  RecordedDiskCalls calls;
  calls.after_status = [&, swapped = false](int fd) mutable {
    struct stat st;
    if (swapped || ::fstat(fd, &st) != 0 || st.st_ino != planted.st_ino) return;
    swapped = true;
    fixture::write_text(tmp / "fresh", fresh);
    fs::rename(tmp / "fresh", file);
  };
  const Folder folder = QUARNEL_ASSERT_OK(Folder::open(tmp.path()));
  auto turn = FolderLock::acquire(folder, std::chrono::milliseconds(50));
  ASSERT_FALSE(turn.has_value());
  EXPECT_THAT(turn.error().display(), ::testing::HasSubstr("on computer \"other-desk\""));
  EXPECT_EQ(fixture::read_text(file), fresh);
}

// The empty file by which the folder's clock is learnt leaves nothing behind, and one that a
// killed process left goes when the clock is next learnt there.
TEST(TurnFiles, TheClocksProbesLeaveNothingBehind) {
  fixture::TempDir tmp;
  const std::string killed =
      fmt::format("{}{}-4194304-0000000000000001.tmp", kClockProbePrefix, computer_tag());
  fixture::write_text(tmp / killed, "");
  plant_turn_file(tmp.path(), other_computers_text(), std::chrono::seconds(5));
  forget_file_system_answers();  // the clock is learnt afresh
  const Folder folder = QUARNEL_ASSERT_OK(Folder::open(tmp.path()));
  EXPECT_FALSE(FolderLock::acquire(folder, std::chrono::milliseconds(20)).has_value());
  EXPECT_EQ(fixture::folder_entries(tmp.path()),
            std::vector<std::string>{std::string(kTurnFileName)});
}

// A turn ends by removing its own turn file only, known by its text: one another computer put
// in its place (after breaking this one as stale), or a file of the user's that a neighbour
// renamed to that name, stays as it is, nothing written into it.
TEST(TurnFiles, TheEndOfATurnLeavesAnotherWritersFile) {
  fixture::TempDir tmp;
  const fs::path file = tmp / std::string(kTurnFileName);
  const Folder folder = QUARNEL_ASSERT_OK(Folder::open(tmp.path()));
  detail::set_turn_file_renewal(std::chrono::milliseconds(20));
  for (const std::string& theirs :
       {other_computers_text(), std::string("Set list: 1. Intro 2. Ballad 3. Encore\n")}) {
    SCOPED_TRACE(theirs);
    {
      auto turn = QUARNEL_ASSERT_OK(FolderLock::acquire(folder));
      const std::string mine = fixture::read_text(file);
      ASSERT_TRUE(mine.starts_with(std::string(computer_tag()))) << mine;
      fixture::write_text(tmp / "theirs", theirs);
      fs::rename(tmp / "theirs", file);
      // Long enough for several renewals; then a confirmation before a commit, after a sleep
      // (nobody may break a turn renewed lately, so only a sleep can have lost it).
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      detail::pass_time_away(std::chrono::seconds(125));
      EXPECT_FALSE(turn.confirm().has_value()) << "a turn taken over was confirmed";
    }
    EXPECT_EQ(fixture::read_text(file), theirs) << "another writer's file was written or removed";
    fs::remove(file);
  }
  detail::set_turn_file_renewal(kTurnFileRenewal);
  { auto turn = QUARNEL_ASSERT_OK(FolderLock::acquire(folder)); }
  EXPECT_FALSE(fs::exists(file)) << "the turn's own file stayed";
}

// A turn held long renews its file, so that other computers do not take it for stopped.
TEST(TurnFiles, ATurnHeldLongRenewsItsFile) {
  fixture::TempDir tmp;
  const fs::path file = tmp / std::string(kTurnFileName);
  const Folder folder = QUARNEL_ASSERT_OK(Folder::open(tmp.path()));
  detail::set_turn_file_renewal(std::chrono::milliseconds(40));
  {
    auto turn = QUARNEL_ASSERT_OK(FolderLock::acquire(folder));
    const std::string text = fixture::read_text(file);
    const timespec old{std::time(nullptr) - 3600, 0};
    const timespec times[2] = {old, old};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat st {};
    for (int i = 0; i < 500 && ::stat(file.c_str(), &st) == 0 && st.st_mtime == old.tv_sec; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(st.st_mtime, old.tv_sec) << "not renewed";
    EXPECT_EQ(fixture::read_text(file), text);
  }
  detail::set_turn_file_renewal(kTurnFileRenewal);
}

// A stale turn file this user may not remove (another user's, in a sticky folder) ends the wait
// at once with an error naming it, instead of going round for ever.
TEST(TurnFiles, AStaleFileThatMayNotBeRemovedIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's turn file needs the superuser";
  fixture::TempDir tmp;
  const fs::path f = folder_for_others(tmp, "band", 01777);
  const fs::path file = f / std::string(kTurnFileName);
  for (const std::string& text : {other_computers_text(), std::string()}) {
    SCOPED_TRACE(text.empty() ? "empty" : text);
    plant_turn_file(f, text, std::chrono::seconds(3600));
    ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
    const auto answer = fixture::as_unprivileged_user([&] {
      ::alarm(20);  // a wait that goes round for ever ends the child, and fails the test
      auto turn = FolderLock::acquire(*Folder::open(f), std::chrono::seconds(10));
      return turn ? std::string("taken") : turn.error().display();
    });
    ASSERT_TRUE(answer.has_value()) << "the wait did not end";
    EXPECT_EQ(*answer, "IO error: Folder \"" + f.string() + "\" is held by the turn file " +
                           file.string() +
                           " of a program that has stopped, and this user may not remove it "
                           "(Operation not permitted (os error 1)): its owner \"4242\" or an "
                           "administrator can");
    EXPECT_EQ(fixture::read_text(file), text);
    fs::remove(file);
  }
}

// A full file system: the turn file, whose text cannot be written, goes, and the refusal says
// the disk is full, also where the file system answered another failure.
TEST(TurnFiles, OnAFullFileSystemTheTurnFileGoesAndTheDiskIsNamedFull) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small file system of its own needs the superuser";
  fixture::TempDir tmp;
  const int code = with_mount_of_its_own("tmpfs", tmp.path(), "size=64k", [&] {
    // Filled to the last block.
    Fd filler(::open((tmp / "filler").c_str(), O_WRONLY | O_CREAT, 0600));
    const std::string block(4096, 'x');
    while (::write(filler.get(), block.data(), block.size()) > 0) {
    }
    auto folder = Folder::open(tmp.path());
    if (!folder) return 2;
    auto turn = FolderLock::acquire(*folder);
    if (turn || turn.error().display() != "IO error: No space left on device (os error 28)") {
      return 3;
    }
    if (fs::exists(tmp / std::string(kTurnFileName))) return 4;
    // A network share tells only that the write failed.
    Fd empty(::open((tmp / "empty").c_str(), O_WRONLY | O_CREAT, 0600));
    if (detail::write_error(empty.get(), EIO).io_error().code != ENOSPC) return 5;
    return 0;
  });
  ASSERT_NE(code, -2) << "the child did not end normally";
  if (code == -1) GTEST_SKIP() << "no mount namespace for a small file system";
  EXPECT_EQ(code, 0) << "2: no folder, 3: another refusal, 4: the turn file stayed, "
                        "5: a failed write on a full disk not named so";
}

// A turn knows its own folder only.
TEST(FolderLock, IsForItsOwnFolderOnly) {
  fixture::TempDir tmp;
  fs::create_directory(tmp / "a");
  fs::create_directory(tmp / "b");
  fs::create_directory_symlink(tmp / "a", tmp / "to-a");
  const Folder a = QUARNEL_ASSERT_OK(Folder::open(tmp / "a"));
  const Folder b = QUARNEL_ASSERT_OK(Folder::open(tmp / "b"));
  const Folder also_a = QUARNEL_ASSERT_OK(Folder::open(tmp / "to-a"));
  auto turn = QUARNEL_ASSERT_OK(FolderLock::acquire(a));
  EXPECT_TRUE(turn.is_for(a));
  EXPECT_TRUE(turn.is_for(also_a));
  EXPECT_FALSE(turn.is_for(b));
  FolderLock moved = std::move(turn);
  EXPECT_TRUE(moved.is_for(a));
  EXPECT_FALSE(turn.is_for(a)) << "a turn moved away still counts";
}

// ---- a turn is a lease ----------------------------------------------------------------------

// What becomes of the turn file while its holder sleeps past the stale limit (a laptop's lid
// closed), before it commits.
enum class Meanwhile {
  TakenOver,  ///< another computer broke it as stale and holds the folder now
  Gone,       ///< another computer broke it and has finished since
  StillOwn,   ///< nobody wanted the folder
};

// Makes `what` happen to the turn file in `folder` while this computer sleeps; answers the new
// holder's text, if any.
std::string happen(Meanwhile what, const fs::path& folder) {
  const fs::path file = folder / std::string(kTurnFileName);
  detail::pass_time_away(std::chrono::seconds(125));
  std::string theirs;
  if (what == Meanwhile::TakenOver) {
    theirs = other_computers_text();
    fixture::write_text(folder / "theirs", theirs);
    fs::rename(folder / "theirs", file);
  } else if (what == Meanwhile::Gone) {
    fs::remove(file);
  }
  return theirs;
}

// A holder confirms its turn right before each commit: where another has taken the folder
// meanwhile (this computer asleep or cut off past the stale limit, and its file broken), the
// take keeps what stood there, the new file goes and the refusal names who holds the folder
// now; a turn still its own after a sleep is renewed first, so no one breaks it at that moment.
TEST(Lease, ACommitUnderATurnLostMeanwhileIsRefused) {
  const std::string lost_to_laptop =
      "\" is no longer this Quarnel's turn: it was not renewed in time (this computer may have "
      "been asleep or cut off), so nothing more is written there; it is in use by Quarnel on "
      "computer \"nas-laptop\" since ";
  const struct {
    const char* label;
    Meanwhile what;
    std::string says;  ///< the refusal after the folder's quoted path; empty: committed
  } cases[] = {
      {"taken over", Meanwhile::TakenOver, lost_to_laptop},
      {"gone", Meanwhile::Gone,
       "\" is no longer this Quarnel's turn: it was not renewed in time (this computer may have "
       "been asleep or cut off), so nothing more is written there; its turn file is gone"},
      {"still its own", Meanwhile::StillOwn, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fixture::TempDir tmp;
    const fs::path take = tmp / "Kick.wav";
    const fs::path turn_file = tmp / std::string(kTurnFileName);
    fixture::write_text(take, "yesterday's take");
    const Folder folder = QUARNEL_ASSERT_OK(Folder::open(tmp.path()));
    std::string theirs;
    {
      auto turn = QUARNEL_ASSERT_OK(FolderLock::acquire(folder));
      auto temp = QUARNEL_ASSERT_OK(TempFile::create(folder, "Kick.wav"));
      ASSERT_THAT(write_all(temp.fd(), "tonight's take", 14), IsOk());
      ASSERT_THAT(temp.sync(), IsOk());
      struct stat before;
      ASSERT_EQ(::stat(turn_file.c_str(), &before), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a later time to tell by
      theirs = happen(c.what, tmp.path());
      const auto renamed = temp.rename_in_turn(turn);
      if (c.says.empty()) {
        EXPECT_THAT(renamed, IsOk());
        EXPECT_EQ(fixture::read_text(take), "tonight's take");
        struct stat after;
        ASSERT_EQ(::stat(turn_file.c_str(), &after), 0);
        EXPECT_NE(after.st_mtim.tv_nsec + after.st_mtim.tv_sec * 1000000000LL,
                  before.st_mtim.tv_nsec + before.st_mtim.tv_sec * 1000000000LL)
            << "a turn confirmed after a sleep was not renewed first";
        continue;
      }
      ASSERT_FALSE(renamed.has_value());
      EXPECT_EQ(renamed.error().kind(), Kind::Io);
      EXPECT_THAT(renamed.error().display(),
                  ::testing::StartsWith("IO error: Folder \"" + tmp.path().string() + c.says));
      EXPECT_FALSE(temp.is_in_place());
    }
    EXPECT_EQ(fixture::read_text(take), "yesterday's take");
    std::vector<std::string> left = {"Kick.wav"};
    if (fs::exists(turn_file)) left.insert(left.begin(), std::string(kTurnFileName));
    EXPECT_EQ(fixture::folder_entries(tmp.path()), left) << "a temporary stayed";
    if (!theirs.empty()) {
      EXPECT_EQ(fixture::read_text(turn_file), theirs) << "the new holder's file was touched";
    }
  }
}

// A save whose store is read, changed and written under a turn that is lost before the commit
// keeps the store as the new holder left it.
TEST(Lease, ASaveUnderATurnLostMeanwhileLeavesTheStore) {
  fixture::TempDir tmp;
  snapshot::Snapshot first{"Soundcheck", "2024-05-01T12:00:00.000Z", 0, 10, 0, {}};
  ASSERT_THAT(snapshot::save(tmp.path(), first, false), IsOk());
  const std::string store = fixture::read_text(tmp / std::string(snapshot::kStoreFileName));
  RecordedDiskCalls calls;
  // The store's name is looked at under the turn, before the new store is written.
  calls.after_look = [&, done = false](int, const char* name) mutable {
    if (done || std::string_view(name) != snapshot::kStoreFileName ||
        !fs::exists(tmp / std::string(kTurnFileName))) {
      return;
    }
    done = true;
    happen(Meanwhile::TakenOver, tmp.path());
  };
  snapshot::Snapshot second{"Show", "2024-05-01T20:00:00.000Z", 0, 10, 0, {}};
  const auto saved = snapshot::save(tmp.path(), second, false);
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error().display(),
              ::testing::StartsWith("IO error: Folder \"" + tmp.path().string() +
                                    "\" is no longer this Quarnel's turn"));
  EXPECT_THAT(saved.error().display(), ::testing::HasSubstr("on computer \"nas-laptop\""));
  EXPECT_EQ(fixture::read_text(tmp / std::string(snapshot::kStoreFileName)), store);
}

// Two waiters that judged one stale file at once: the first breaks it and takes the turn; the
// second, moving the file aside, finds the first's and puts it back, so one holder stays.
TEST(Lease, TwoBreakersOfOneStaleFileLeaveOneHolder) {
  fixture::TempDir tmp;
  plant_turn_file(tmp.path(), other_computers_text(), std::chrono::seconds(600));
  const fs::path file = tmp / std::string(kTurnFileName);
  struct stat planted;
  ASSERT_EQ(::stat(file.c_str(), &planted), 0);
  const std::string first = fmt::format("0badf00d 7 {} first-breaker 00000000000000aa\n",
                                        static_cast<long long>(std::time(nullptr)));
  RecordedDiskCalls calls;
  // The stale file read twice (judged, and read again just before it is broken): the first
  // breaker's file takes its place just then.
  calls.after_status = [&, reads = 0](int fd) mutable {
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_ino != planted.st_ino || ++reads != 2) return;
    fixture::write_text(tmp / "first", first);
    fs::rename(tmp / "first", file);
  };
  const Folder folder = QUARNEL_ASSERT_OK(Folder::open(tmp.path()));
  auto turn = FolderLock::acquire(folder, std::chrono::milliseconds(50));
  ASSERT_FALSE(turn.has_value()) << "both breakers hold the folder";
  EXPECT_THAT(turn.error().display(), ::testing::HasSubstr("on computer \"first-breaker\""));
  EXPECT_EQ(fixture::read_text(file), first);
  EXPECT_EQ(fixture::folder_entries(tmp.path()),
            std::vector<std::string>{std::string(kTurnFileName)});
}

// Another task of this process holding the folder is waited for, and named as such, never as
// another program or process.
TEST(Lease, ATurnThisProcessHoldsNamesNoOtherProgram) {
  fixture::TempDir tmp;
  const Folder folder = QUARNEL_ASSERT_OK(Folder::open(tmp.path()));
  auto held = QUARNEL_ASSERT_OK(FolderLock::acquire(folder));
  auto waited = std::async(std::launch::async, [&] {
    auto turn = FolderLock::acquire(folder, std::chrono::milliseconds(50));
    return turn ? std::string("taken") : turn.error().display();
  });
  EXPECT_EQ(waited.get(), "IO error: Folder \"" + tmp.path().string() +
                              "\" is in use by another task of this Quarnel");
}

// Something that is no turn file under the turn file's name never goes by itself: the refusal
// comes at once and names it, what it is, whose, and who may remove it.
TEST(TurnFiles, WhatIsNoTurnFileUnderItsNameIsNamed) {
  fixture::TempDir tmp;
  const fs::path file = tmp / std::string(kTurnFileName);
  const std::string lead = "IO error: Folder \"" + tmp.path().string() +
                           "\" cannot take turns between programs: " + file.string() + " is ";
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a symbolic link",
       [&] {
         fixture::write_text(tmp / "notes.txt", "set list");
         fs::create_symlink(tmp / "notes.txt", file);
       }},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }},
      {"a folder", [&] { fs::create_directory(file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const Folder folder = QUARNEL_ASSERT_OK(Folder::open(tmp.path()));
    auto turn = FolderLock::acquire(folder, std::chrono::seconds(20));
    ASSERT_FALSE(turn.has_value());
    EXPECT_EQ(turn.error().display(), lead + c.what +
                                          " of user \"root\", not a turn file of "
                                          "Quarnel's; this user may remove it");
    const auto early = other_computers_turn(folder);
    ASSERT_TRUE(early.has_value()) << "an export would learn it only after writing its audio";
    EXPECT_EQ(early->display(), turn.error().display());
    fs::remove(file);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs the superuser";
  // A file this user may not read, in a shared sticky folder where only its owner may remove it.
  const fs::path f = folder_for_others(tmp, "band", 01777);
  fixture::write_text(f / std::string(kTurnFileName), "");
  ASSERT_EQ(::chmod((f / std::string(kTurnFileName)).c_str(), 0600), 0);
  const auto answer = fixture::as_unprivileged_user([&] {
    auto turn = FolderLock::acquire(*Folder::open(f), std::chrono::seconds(20));
    return turn ? std::string("taken") : turn.error().display();
  });
  ASSERT_TRUE(answer.has_value()) << "the child did not end";
  EXPECT_EQ(*answer, "IO error: Folder \"" + f.string() +
                         "\" cannot take turns between "
                         "programs: " +
                         (f / std::string(kTurnFileName)).string() +
                         " is a file this user may not read of user \"root\", not a turn file of "
                         "Quarnel's; its owner \"root\", the folder's owner \"root\" or an "
                         "administrator may remove it");
}

// What another program wrote in a turn file reaches the message only as text that shows: no
// control character (a terminal's escape) nor direction override stays. A claim of another
// computer in a file that another user of this computer owns names that user.
TEST(TurnFiles, WhatATurnFileSaysIsShownAsPlainText) {
  fixture::TempDir tmp;
  const Folder folder = QUARNEL_ASSERT_OK(Folder::open(tmp.path()));
  plant_turn_file(tmp.path(),
                  fmt::format("0badc0de 4242 {} evil\x1b[2J\xe2\x80\xae"
                              "pot\xe2\x81\xa6x\x7f\n",
                              std::time(nullptr)),
                  std::chrono::seconds(1));
  auto turn = FolderLock::acquire(folder, std::chrono::milliseconds(20));
  ASSERT_FALSE(turn.has_value());
  EXPECT_THAT(turn.error().display(),
              ::testing::HasSubstr("on computer \"evil\xef\xbf\xbd[2J\xef\xbf\xbdpot\xef\xbf\xbdx"
                                   "\xef\xbf\xbd\" since "));
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs the superuser";
  plant_turn_file(tmp.path(), other_computers_text(), std::chrono::seconds(1));
  ASSERT_EQ(::chown((tmp / std::string(kTurnFileName)).c_str(), fixture::kUnprivilegedUid,
                    fixture::kUnprivilegedUid),
            0);
  const auto claimed = FolderLock::acquire(folder, std::chrono::milliseconds(20));
  ASSERT_FALSE(claimed.has_value());
  EXPECT_THAT(
      claimed.error().display(),
      ::testing::HasSubstr("on computer \"nas-laptop\" (a file of user \"nobody\") since "));
}

}  // namespace
}  // namespace quarnel::file
