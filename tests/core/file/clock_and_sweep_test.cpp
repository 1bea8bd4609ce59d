// The file system's clock as the turns and the sweep read it, the built-in renewal of a turn
// held, the turns of another account's process, and the age of another computer's leftover
// folder.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/file/file.h"
#include "core/file/internal.h"
#include "core/wav/writer.h"
#include "support/fakes.h"
#include "support/process.h"
#include "support/test_helpers.h"

namespace quarnel::file {
namespace {

namespace fs = std::filesystem;
using fixture::IsOk;
using fixture::RecordedDiskCalls;
using namespace std::chrono_literals;

// The period the renewal thread starts with, read as the program starts, before any test
// shortens it.
const std::chrono::milliseconds kBuiltInRenewal = detail::turn_file_renewal();

std::string other_computers_text() {
  return fmt::format("0badc0de 4242 {} nas-laptop\n", static_cast<long long>(std::time(nullptr)));
}

// Sets the times of `path` (not following a link) `age` before this computer's present time.
void age_entry(const fs::path& path, std::chrono::seconds age) {
  const timespec when{std::time(nullptr) - age.count(), 0};
  const timespec times[2] = {when, when};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::system_error(errno, std::generic_category(), "utimensat");
  }
}

// ---- the file system's clock -----------------------------------------------------------------

// The file system's clock, once learnt from an empty file, runs on by this computer's steady
// clock until it is learnt again: within that minute, another computer's turn file that was
// live when first judged counts as stopped once it has been untouched for longer than the limit
// (here shortened), by the file system's clock (set a day behind this computer's here).
TEST(ShareClock, IsCarriedOnByThisComputersClockBetweenLooks) {
  fixture::TempDir tmp;
  const fs::path file = tmp / std::string(kTurnFileName);
  const std::string text = other_computers_text();
  fixture::write_text(file, text);  // written now
  RecordedDiskCalls calls;          // the clocks learnt before are forgotten
  calls.share_clock = -24h;
  detail::set_turn_file_stale(1500ms);
  struct Restore {
    ~Restore() { detail::set_turn_file_stale(kTurnFileStale); }
  } restore;
  const Folder folder = QUARNEL_ASSERT_OK(Folder::open(tmp.path()));

  EXPECT_FALSE(FolderLock::acquire(folder, 50ms).has_value()) << "a live turn was taken";
  EXPECT_EQ(fixture::read_text(file), text);
  const auto first = detail::share_now(folder, kClockProbePrefix);
  const auto asked = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2500ms);
  const auto second = detail::share_now(folder, kClockProbePrefix);
  const auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(first && second);
  EXPECT_GE(*second - *first, waited - 100ms) << "the clock stood still";
  EXPECT_LE(*second - *first, waited + 100ms);
  EXPECT_LT(*second, std::chrono::system_clock::now() - 23h) << "not the file system's clock";
  {
    auto turn = FolderLock::acquire(folder, 50ms);
    EXPECT_THAT(turn, IsOk()) << "a turn untouched for 2.5 s still counts as live";
  }
}

// ---- the renewal of a turn held -----------------------------------------------------------

// A turn held renews its turn file long before other computers take it for stopped: the
// renewal thread starts with the period kTurnFileRenewal and wakes every quarter of it, so a
// file is written again at the latest a period and a quarter after it last was, which must come
// before kTurnFileStale. (Every other test shortens the period: this one checks the figure the
// program runs with.)
TEST(TurnFiles, TheBuiltInRenewalComesBeforeAFileCountsAsStopped) {
  EXPECT_EQ(kBuiltInRenewal, kTurnFileRenewal) << "the renewal thread starts with another period";
  EXPECT_LT(kBuiltInRenewal + kBuiltInRenewal / 4, kTurnFileStale)
      << "a turn held would count as stopped before its file is renewed";
}

// ---- the turns of another account's process ---------------------------------------------

// Another account's process of this computer runs, though this user may not signal it (kill
// answers EPERM): its turn file, in a folder where this user could remove it, is live and
// named, not broken.
TEST(TurnFiles, AnotherAccountsRunningProcessHoldsItsTurn) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's process needs the superuser";
  fixture::TempDir tmp;
  const fs::path f = tmp / "band";
  fs::create_directory(f);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(f.c_str(), 0777), 0);
  const fs::path file = f / std::string(kTurnFileName);
  // This process's (the superuser's) turn file, without the flock its turn would also hold.
  const std::string text = fmt::format("{} {} {} here\n", computer_tag(), ::getpid(),
                                       static_cast<long long>(std::time(nullptr)));
  fixture::write_text(file, text);
  const auto answer = fixture::as_unprivileged_user([&] {
    auto turn = FolderLock::acquire(*Folder::open(f), 50ms);
    return turn ? std::string("taken") : turn.error().display();
  });
  ASSERT_TRUE(answer.has_value()) << "the child did not end normally";
  EXPECT_THAT(*answer, ::testing::StartsWith(fmt::format(
                           "IO error: Folder \"{}\" is in use by Quarnel of user \"root\" on this "
                           "computer (process {}) since ",
                           f.string(), ::getpid())));
  ASSERT_TRUE(fs::exists(file)) << "the running process's turn file was broken";
  EXPECT_EQ(fixture::read_text(file), text);
}

// ---- another computer's leftover folder -----------------------------------------------------

// Another computer's leftover folder (an export's folder of name probes) is old only when
// what it holds is old too: a folder untouched for longer than a day that holds a file written
// just now (another computer's export still at work in it) stays; once the file is as old, the
// folder goes.
TEST(Share, AnotherComputersOldFolderWithAFreshFileStays) {
  fixture::TempDir tmp;
  const fs::path f = tmp / "out";
  fs::create_directory(f);
  const pid_t other = ::fork();
  if (other == 0) {
    set_computer_tag("0badc0de");
    auto probe = TempFolder::create(*Folder::open(f), wav::kExportTempPrefix);
    if (!probe) ::_exit(1);
    Fd made(::openat(probe->fd(), "Kick.wav", O_CREAT | O_WRONLY, 0600));
    ::_exit(made.is_open() ? 0 : 2);  // no destructors: the folder stays
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto left = fixture::folder_entries(f);
  ASSERT_EQ(left.size(), 1u);
  const fs::path probe = f / left[0];
  ASSERT_TRUE(fs::is_directory(probe));
  const auto old = std::chrono::duration_cast<std::chrono::seconds>(kOtherComputerLeftoverAge) +
                   std::chrono::hours(1);
  // The folder and its mark old, the file in it fresh.
  age_entry(probe / std::string(kTempFolderMark), old);
  age_entry(probe, old);
  const Folder folder = QUARNEL_ASSERT_OK(Folder::open(f));
  EXPECT_EQ(remove_stale_temporaries(folder, {wav::kExportTempPrefix}), 0u)
      << "a folder holding a fresh file went";
  ASSERT_EQ(fixture::folder_entries(f), left);
  EXPECT_EQ(fixture::folder_entries(probe),
            (std::vector<std::string>{std::string(kTempFolderMark), "Kick.wav"}));
  // Once the file is old too, the folder goes.
  age_entry(probe / "Kick.wav", old);
  EXPECT_EQ(remove_stale_temporaries(folder, {wav::kExportTempPrefix}), 1u);
  EXPECT_TRUE(fixture::folder_entries(f).empty());
}

}  // namespace
}  // namespace quarnel::file
