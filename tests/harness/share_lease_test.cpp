// A folder's turn on a band's network share is a lease: a holder that was frozen (a laptop
// put to sleep) or cut off past the stale limit while it held the turn commits nothing more
// once the other computers rightly took the turn; a waiter waits for a live holder that keeps
// renewing its turn file, and a save waits for its own program's export. Driven through
// quarnel-invoke on a folder mounted with sshfs over the loopback (tests/support/sshfs.h), one
// mount per computer, each quarnel-invoke standing for a computer of its own. A computer is
// frozen with SIGSTOP while the served folder (the server's own disk) shows it in the middle of
// its turn, and resumed with SIGCONT. Skips with one line where the machine cannot mount such a
// share.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/file/file.h"
#include "core/json/writer.h"
#include "core/snapshot/snapshot.h"
#include "core/wav/writer.h"
#include "support/harness_client.h"
#include "support/session_gen.h"
#include "support/sshfs.h"
#include "support/test_helpers.h"

namespace quarnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture::SessionBuilder;
using fixture::SshfsShare;
using fixture::TempDir;
using fixture::WavFormat;
using testing::HarnessClient;
using Environment = std::map<std::string, std::string>;

// The turn times of the computers that freeze or wait for one another ("<renewal ms> <stale
// ms>"): a frozen holder's turn goes stale in two seconds rather than two minutes.
constexpr const char* kShortTurns = "300 2000";
constexpr auto kShortStale = 2000ms;
// The turn times of computers that wait for a live holder: renewed as often, stale only after
// twenty seconds (a wait that went wrong ends there rather than after two minutes).
constexpr const char* kLongTurns = "300 20000";

// Computers of the band: "<computer tag> <host name>".
constexpr const char* kLaptop = "1a9709e5 frozen-laptop";
constexpr const char* kDesktop = "5e7c10c4 stage-desktop";
constexpr const char* kMixer = "3b1e2c4d front-of-house";

std::string tag_of(std::string_view computer) {
  return std::string(computer.substr(0, computer.find(' ')));
}

// The environment of a quarnel-invoke standing for `computer`, its cache in a folder of its
// own under `tmp`, with the turn times `turn_times` (the product's own where null).
Environment computer_env(const TempDir& tmp, std::string_view computer, const char* turn_times) {
  Environment env = testing::quiet_harness_env(tmp / tag_of(computer));
  env["QUARNEL_INVOKE_COMPUTER"] = std::string(computer);
  if (turn_times) env["QUARNEL_INVOKE_TURN_TIMES"] = turn_times;
  return env;
}

// ---- watching the served folder -------------------------------------------------------------

// Looks every half millisecond until `seen` holds; false when `limit` passed first.
bool watch_for(const std::function<bool()>& seen, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!seen()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(500us);
  }
  return true;
}

// Whether the turn file of `folder` (on the server's disk) is the one process `pid` of
// `computer` wrote: "<computer tag> <pid> ...".
bool turn_file_of(const fs::path& folder, std::string_view computer, pid_t pid) {
  std::string text;
  try {
    text = fixture::read_text(folder / file::kTurnFileName);
  } catch (const std::exception&) {
    return false;
  }
  return text.starts_with(tag_of(computer) + " " + std::to_string(pid) + " ");
}

// How many temporary files "<prefix><computer tag>-..." of `computer` `folder` holds (files
// only: the export's folder of name probes, made before any take, has the prefix too).
std::size_t temporaries_of(const fs::path& folder, std::string_view prefix,
                           std::string_view computer) {
  const std::string start = std::string(prefix) + tag_of(computer) + "-";
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->path().filename().string().starts_with(start) && it->is_regular_file(kind)) ++n;
  }
  return n;
}

// Whether the share (its clock is the server's, this computer's) last saw the turn file of
// `folder` written longer ago than `limit`.
bool turn_file_older_than(const fs::path& folder, std::chrono::milliseconds limit) {
  struct stat st {};
  if (::stat((folder / file::kTurnFileName).c_str(), &st) != 0) return false;
  const auto written = std::chrono::system_clock::time_point(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return std::chrono::system_clock::now() - written > limit;
}

// A file's time as the program's messages show it: whole seconds, by this computer's time zone.
std::string clock_text_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "(no " + file.string() + ")";
  std::tm tm{};
  ::localtime_r(&st.st_mtim.tv_sec, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// The entries of `folder` once the share has let go of the files removed while still open:
// sshfs keeps such a file under a hidden name (".fuse_hidden...") until the last handle on it
// is released, which reaches it a moment after the answer that ended the work.
std::vector<std::string> settled_entries(const fs::path& folder) {
  std::vector<std::string> entries;
  watch_for(
      [&] {
        entries = fixture::folder_entries(folder);
        return std::none_of(entries.begin(), entries.end(),
                            [](const std::string& e) { return e.starts_with(".fuse_hidden"); });
      },
      5s);
  return entries;
}

// A process frozen as a computer put to sleep (SIGSTOP), every thread of it stopped by the time
// the constructor returns (a thread waiting for the share's answer stops once it has it), and
// resumed (SIGCONT) when this goes, also when a test fails meanwhile.
class Frozen {
 public:
  explicit Frozen(pid_t pid) : pid_(pid) {
    ::kill(pid_, SIGSTOP);
    stopped_ = watch_for([&] { return all_threads_stopped(); }, 10s);
  }
  ~Frozen() { ::kill(pid_, SIGCONT); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;

  bool stopped() const { return stopped_; }

 private:
  bool all_threads_stopped() const {
    std::error_code ec;
    const fs::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
      std::string stat;
      try {
        stat = fixture::read_text(it->path() / "stat");
      } catch (const std::exception&) {
        continue;  // a thread that has just ended
      }
      // "<tid> (<name>) <state> ...": the name may hold spaces and parentheses.
      const auto close = stat.rfind(") ");
      if (close == std::string::npos || close + 2 >= stat.size()) return false;
      const char state = stat[close + 2];
      if (state != 'T' && state != 't') return false;
    }
    return !ec;
  }

  pid_t pid_;
  bool stopped_ = false;
};

// ---- exports ----------------------------------------------------------------------------------

// Take k's name: "T01", "T02", ...
std::string take_name(std::uint64_t k) {
  const std::string number = std::to_string(k + 1);
  return "T" + std::string(number.size() < 2 ? 1 : 0, '0') + number;
}

// A computer with a recording of `takes` channels loaded, its samples drawn with `seed` (each
// computer's takes differ in every byte that counts), each channel a mono take "T01", "T02",
// ...: its export writes T01.wav, T02.wav, ...
std::unique_ptr<HarnessClient> computer_with_takes(const TempDir& tmp, std::string_view computer,
                                                   const char* turn_times, std::uint64_t takes,
                                                   std::uint32_t seed) {
  const auto session = SessionBuilder(tmp / (tag_of(computer) + "-rec"))
                           .format(WavFormat::pcm(static_cast<std::uint16_t>(takes), 48000, 24))
                           .sd1_files({3000})
                           .samples(fixture::pattern(24, seed))
                           .write();
  auto h = std::make_unique<HarnessClient>(computer_env(tmp, computer, turn_times));
  load(*h, session);
  std::vector<testing::Track> tracks;
  for (std::uint64_t k = 0; k < takes; ++k) tracks.push_back({k, take_name(k)});
  configure(*h, tracks);
  return h;
}

// An export into `folder`, its file names ending in "_<suffix>" where one is given.
std::string export_args(const fs::path& folder, std::string_view suffix = {}) {
  std::string args = "{\"outputDir\":" + json::quoted(folder.string()) + ",\"onProgress\":{}";
  if (!suffix.empty()) args += ",\"fileSuffix\":" + json::quoted(suffix);
  return args + "}";
}

// The files of the first `takes` takes: "T01.wav", ..., or "T01_<suffix>.wav", ...
std::vector<std::string> take_files(std::uint64_t takes, std::string_view suffix = {}) {
  std::vector<std::string> names;
  for (std::uint64_t k = 0; k < takes; ++k) {
    names.push_back(take_name(k) + (suffix.empty() ? "" : "_" + std::string(suffix)) + ".wav");
  }
  return names;
}

// The bytes of the files `names` in `folder`, by name.
std::map<std::string, fixture::Bytes> file_bytes(const fs::path& folder,
                                                 const std::vector<std::string>& names) {
  std::map<std::string, fixture::Bytes> out;
  for (const auto& name : names) out[name] = fixture::read_file(folder / name);
  return out;
}

// Whether every file of `before` still holds its bytes in `folder`; names the first that does
// not.
::testing::AssertionResult unchanged(const fs::path& folder,
                                     const std::map<std::string, fixture::Bytes>& before) {
  for (const auto& [name, bytes] : before) {
    if (!fs::exists(folder / name)) return ::testing::AssertionFailure() << name << " is gone";
    if (fixture::read_file(folder / name) != bytes) {
      return ::testing::AssertionFailure() << name << " was overwritten";
    }
  }
  return ::testing::AssertionSuccess();
}

// ---- a holder frozen past the stale limit ----------------------------------------------------

// The laptop, the desktop and the mixer save snapshots of one session folder on the share, each
// through a mount of its own over a link of 30 ms round trip: a save spends several round trips
// between writing its new store under a temporary name and renaming it, long enough to be
// frozen there. The desktop saved the soundcheck first. The desktop's and the mixer's turns
// count as stopped two seconds after they were last renewed, so the frozen laptop's turn is
// broken quickly; the laptop's own limit is long, so a holder it names is shown as live.
class ShareLeaseSave : public ::testing::Test {
 protected:
  static constexpr std::size_t kLaptopAt = 0, kDesktopAt = 1, kMixerAt = 2;

  void SetUp() override {
    share_ = std::make_unique<SshfsShare>(fixture::ShareOptions{.delay_ms = 15, .mounts = 3});
    if (!share_->ready()) GTEST_SKIP() << share_->why_not();
    const std::pair<const char*, const char*> computers[] = {
        {kLaptop, kLongTurns}, {kDesktop, kShortTurns}, {kMixer, kShortTurns}};
    for (const auto& [computer, turn_times] : computers) {
      harnesses_.push_back(
          std::make_unique<HarnessClient>(computer_env(tmp_, computer, turn_times)));
    }
    const auto soundcheck = save(kDesktopAt, "soundcheck");
    ASSERT_TRUE(soundcheck.ok) << soundcheck.error_text();
  }

  HarnessClient& harness(std::size_t at) { return *harnesses_.at(at); }
  const fs::path& served() const { return share_->served(); }
  testing::HarnessAnswer save(std::size_t at, const std::string& name) {
    return harness(at).call("save_snapshot",
                            testing::save_snapshot_args(share_->mount_point(at), name));
  }

  // Starts computer `at`'s save of `name` and freezes it (`frozen`) once it has read the store
  // and written the new one under a temporary name, holding the folder's turn; `id` is the
  // save's request.
  void freeze_mid_save(std::size_t at, const char* computer, const std::string& name, int& id,
                       std::optional<Frozen>& frozen) {
    HarnessClient& h = harness(at);
    id = h.send("save_snapshot", testing::save_snapshot_args(share_->mount_point(at), name));
    const auto prefix = file::kSnapshotTempPrefix;
    ASSERT_TRUE(watch_for([&] { return temporaries_of(served(), prefix, computer) > 0; }))
        << computer << " never wrote its new store";
    frozen.emplace(h.pid());
    ASSERT_TRUE(frozen->stopped()) << computer << " did not stop";
    // Frozen too late, it would have saved already: a fault of this test's timing, not a pass.
    ASSERT_TRUE(temporaries_of(served(), prefix, computer) == 1 &&
                turn_file_of(served(), computer, h.pid()))
        << computer << " had renamed its store before it was frozen";
  }

  TempDir tmp_;
  std::unique_ptr<SshfsShare> share_;
  std::vector<std::unique_ptr<HarnessClient>> harnesses_;
};

// The laptop is frozen (its lid closed) in the middle of saving a snapshot. Its turn goes
// stale; the desktop and the mixer take the turn and save three snapshots, all answered ok. The
// laptop wakes: it renames nothing over the store the three are in (its own read of the store
// would lose all three) and answers an error.
TEST_F(ShareLeaseSave, AFrozenSaveCommitsNothingOverTheSavesMadeOnceItsTurnWentStale) {
  int saving = 0;
  std::optional<Frozen> laptop_asleep;
  ASSERT_NO_FATAL_FAILURE(freeze_mid_save(kLaptopAt, kLaptop, "laptop", saving, laptop_asleep));
  ASSERT_TRUE(watch_for([&] { return turn_file_older_than(served(), kShortStale + 200ms); }));
  const std::pair<std::size_t, const char*> others[] = {
      {kDesktopAt, "desktop 1"}, {kMixerAt, "mixer 2"}, {kDesktopAt, "desktop 3"}};
  for (const auto& [at, name] : others) {
    const auto saved = save(at, name);
    EXPECT_TRUE(saved.ok) << name << ": " << saved.error_text();
  }
  laptop_asleep.reset();
  const auto woke = harness(kLaptopAt).wait(saving);
  EXPECT_EQ(woke.error_text(),
            "IO error: Folder \"" + share_->mount_point(kLaptopAt).string() +
                "\" is no longer this Quarnel's turn: it was not renewed in time (this computer "
                "may have been asleep or cut off), so nothing more is written there; its turn file "
                "is gone");
  EXPECT_EQ(testing::listed_snapshots(served()),
            (std::set<std::string>{"soundcheck", "desktop 1", "mixer 2", "desktop 3"}));
  EXPECT_EQ(settled_entries(served()),
            std::vector<std::string>{std::string(snapshot::kStoreFileName)});
}

// The laptop wakes while the mixer holds the turn the laptop lost, in the middle of a save of
// its own: the store is still the one the laptop read, so only the turn can tell the laptop not
// to rename (its snapshot would then be lost to the mixer's rename a moment later, though
// answered ok). It answers an error naming the mixer, and the mixer's save goes on.
TEST_F(ShareLeaseSave, AFrozenSaveCommitsNothingWhileAnotherComputerHoldsTheTurnItLost) {
  int saving = 0, mixing = 0;
  std::optional<Frozen> laptop_asleep, mixer_asleep;
  ASSERT_NO_FATAL_FAILURE(freeze_mid_save(kLaptopAt, kLaptop, "laptop", saving, laptop_asleep));
  ASSERT_TRUE(watch_for([&] { return turn_file_older_than(served(), kShortStale + 200ms); }));
  ASSERT_NO_FATAL_FAILURE(freeze_mid_save(kMixerAt, kMixer, "mixer", mixing, mixer_asleep));
  laptop_asleep.reset();
  const auto woke = harness(kLaptopAt).wait(saving);
  EXPECT_EQ(woke.error_text(),
            "IO error: Folder \"" + share_->mount_point(kLaptopAt).string() +
                "\" is no longer this Quarnel's turn: it was not renewed in time (this computer "
                "may have been asleep or cut off), so nothing more is written there; it is in use "
                "by Quarnel on computer \"front-of-house\" since " +
                clock_text_of(served() / file::kTurnFileName) + " by the folder's clock");
  mixer_asleep.reset();
  const auto mixed = harness(kMixerAt).wait(mixing);
  EXPECT_TRUE(mixed.ok) << mixed.error_text();
  EXPECT_EQ(testing::listed_snapshots(served()), (std::set<std::string>{"soundcheck", "mixer"}));
  EXPECT_EQ(settled_entries(served()),
            std::vector<std::string>{std::string(snapshot::kStoreFileName)});
}

// The laptop exports eight takes over yesterday's and is frozen in its renames with all eight
// still under temporary names (on a share an export takes its folder's turn for its renames
// alone). Its turn goes stale; the desktop exports eight takes into the folder (ok): the same
// takes, or takes of other names. The laptop wakes with its turn lost: it places no take,
// answers an error saying so, and its temporary files go; the desktop's takes stay as they are.
// Over the same takes it finds them replaced; beside takes of other names only the turn tells
// it, and yesterday's takes stay as they were.
class ShareLeaseExport : public ::testing::TestWithParam<bool> {};

TEST_P(ShareLeaseExport, AnExportFrozenInItsRenamesPlacesNoTakeOnceOthersTookTheTurn) {
  const bool same_takes = GetParam();
  constexpr std::uint64_t kTakes = 8;
  SshfsShare share({.other_owner = true, .delay_ms = 15, .mounts = 2});
  if (!share.ready()) GTEST_SKIP() << share.why_not();
  TempDir tmp;
  const fs::path out = share.mount_point(0) / "Takes";
  const fs::path served = share.served() / "Takes";
  fs::create_directory(out);
  std::map<std::string, std::string> yesterdays;
  for (const auto& name : take_files(kTakes)) {
    yesterdays[name] = "yesterday's " + name;
    fixture::write_text(out / name, yesterdays[name]);
  }
  auto laptop = computer_with_takes(tmp, kLaptop, kShortTurns, kTakes, 1);
  auto desktop = computer_with_takes(tmp, kDesktop, kShortTurns, kTakes, 2);
  if (HasFatalFailure()) return;
  const std::string suffix = same_takes ? "" : "desktop";

  const int exporting = laptop->send("export_tracks", export_args(out));
  ASSERT_TRUE(watch_for([&] { return turn_file_of(served, kLaptop, laptop->pid()); }))
      << "the laptop never took the folder's turn";
  std::map<std::string, fixture::Bytes> desktops;
  {
    Frozen laptop_asleep(laptop->pid());
    ASSERT_TRUE(laptop_asleep.stopped()) << "the laptop did not stop";
    ASSERT_TRUE(temporaries_of(served, wav::kExportTempPrefix, kLaptop) == kTakes &&
                turn_file_of(served, kLaptop, laptop->pid()))
        << "the laptop had placed a take before it was frozen";
    ASSERT_TRUE(watch_for([&] { return turn_file_older_than(served, kShortStale + 200ms); }));
    const auto exported =
        desktop->call("export_tracks", export_args(share.mount_point(1) / "Takes", suffix));
    ASSERT_TRUE(exported.ok) << exported.error_text();
    desktops = file_bytes(served, take_files(kTakes, suffix));
  }
  const auto woke = laptop->wait(exporting);
  const std::string first = (out / "T01.wav").string();
  EXPECT_EQ(woke.error_text(),
            "Export error: Failed to replace output file " + first + ": Folder \"" + out.string() +
                "\" is no longer this Quarnel's turn: it was not renewed in time (this computer "
                "may have been asleep or cut off), so nothing more is written there; its turn file "
                "is gone (no take was placed)");
  EXPECT_TRUE(unchanged(served, desktops));
  std::vector<std::string> entries = take_files(kTakes, suffix);
  if (!same_takes) {
    for (const auto& [name, text] : yesterdays) {
      EXPECT_TRUE(fixture::read_text(served / name) == text) << name << " is no longer yesterday's";
      entries.push_back(name);
    }
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(settled_entries(served), entries);
}

INSTANTIATE_TEST_SUITE_P(ShareLeaseDesktop, ShareLeaseExport, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "ExportsTheSameTakes"
                                                         : "ExportsTakesOfOtherNames");
                         });

// ---- waiting for a live holder ----------------------------------------------------------------

// One program exports a folder of takes onto the share and, while the export renames them
// (seconds, over a link of 100 ms round trip), saves a snapshot into the same folder: the save
// waits for the export's turn as long as turns take there, and never takes its own program for
// another one.
TEST(ShareLease, ASaveWaitsForItsOwnProgramsExportRenamingInTheFolder) {
  constexpr std::uint64_t kTakes = 16;
  SshfsShare share({.delay_ms = 50});
  if (!share.ready()) GTEST_SKIP() << share.why_not();
  TempDir tmp;
  auto desktop = computer_with_takes(tmp, kDesktop, nullptr, kTakes, 1);
  if (HasFatalFailure()) return;
  const fs::path out = share.mount_point() / "Takes";
  const fs::path served = share.served() / "Takes";
  fs::create_directory(out);

  const int exporting = desktop->send("export_tracks", export_args(out));
  ASSERT_TRUE(watch_for([&] { return turn_file_of(served, kDesktop, desktop->pid()); }))
      << "the export never took the folder's turn";
  const int saving =
      desktop->send("save_snapshot", testing::save_snapshot_args(out, "during the renames"));
  ASSERT_GT(temporaries_of(served, wav::kExportTempPrefix, kDesktop), kTakes / 2)
      << "the export had placed most takes before the save was sent";
  const auto exported = desktop->wait(exporting);
  const auto saved = desktop->wait(saving);
  const std::string itself = "(process " + std::to_string(desktop->pid()) + ")";
  for (const auto* answer : {&exported, &saved}) {
    EXPECT_EQ(answer->error_text().find(itself), std::string::npos) << answer->error_text();
  }
  EXPECT_TRUE(exported.ok) << exported.error_text();
  EXPECT_TRUE(saved.ok) << saved.error_text();
  EXPECT_EQ(testing::listed_snapshots(served), std::set<std::string>{"during the renames"});
  auto entries = take_files(kTakes);
  entries.insert(entries.begin(), std::string(snapshot::kStoreFileName));
  EXPECT_EQ(settled_entries(served), entries);
}

// The desktop exports eight takes and holds the folder's turn for its renames for seconds, past
// the ordinary patience of a waiter, as a long rename phase does over a slow link (64 takes at
// 100 ms round trip take some 20 s): here it is frozen there for longer than that patience,
// well within the stale limit, so its turn stays live. The mixer had begun exporting four takes
// of its own into the folder before, so it got past the look for another computer's turn, and
// was frozen as it wrote them; woken during the desktop's renames, it has all its audio written
// and needs the turn. It waits for the desktop's live turn rather than give up and lose its
// work: both answer ok, each computer's takes are its own, and nothing else is left.
TEST(ShareLease, AnExportWaitsForAnotherComputersLiveTurnToEnd) {
  constexpr std::uint64_t kTakes = 8;
  constexpr std::uint64_t kMixerTakes = 4;
  // Longer than the ordinary patience of a wait at this link's round trip (3 s), well within
  // the stale limit of these computers' turns.
  constexpr auto kHeld = 8s;
  SshfsShare share({.delay_ms = 5, .mounts = 2});
  if (!share.ready()) GTEST_SKIP() << share.why_not();
  TempDir tmp;
  auto desktop = computer_with_takes(tmp, kDesktop, kLongTurns, kTakes, 1);
  auto mixer = computer_with_takes(tmp, kMixer, kLongTurns, kMixerTakes, 2);
  if (HasFatalFailure()) return;
  // Each computer's takes as its export writes them, on the local disk.
  const struct {
    HarnessClient* computer;
    fs::path folder;
    std::string suffix;
  } local[] = {{desktop.get(), tmp / "desktop-takes", ""},
               {mixer.get(), tmp / "mixer-takes", "mixer"}};
  for (const auto& l : local) {
    fs::create_directory(l.folder);
    const auto exported = l.computer->call("export_tracks", export_args(l.folder, l.suffix));
    ASSERT_TRUE(exported.ok) << exported.error_text();
  }
  const fs::path served = share.served() / "Takes";
  fs::create_directory(share.mount_point(0) / "Takes");

  const int following =
      mixer->send("export_tracks", export_args(share.mount_point(1) / "Takes", "mixer"));
  ASSERT_TRUE(watch_for([&] { return temporaries_of(served, wav::kExportTempPrefix, kMixer) > 0; }))
      << "the mixer never wrote a take";
  std::optional<Frozen> mixer_asleep(mixer->pid());
  ASSERT_TRUE(mixer_asleep->stopped()) << "the mixer did not stop";
  ASSERT_FALSE(fs::exists(served / file::kTurnFileName))
      << "the mixer had come to its renames before it was frozen";
  const int exporting = desktop->send("export_tracks", export_args(share.mount_point(0) / "Takes"));
  ASSERT_TRUE(watch_for([&] { return turn_file_of(served, kDesktop, desktop->pid()); }))
      << "the desktop never took the folder's turn";
  {
    Frozen desktop_held(desktop->pid());
    ASSERT_TRUE(desktop_held.stopped()) << "the desktop did not stop";
    ASSERT_TRUE(turn_file_of(served, kDesktop, desktop->pid()) &&
                temporaries_of(served, wav::kExportTempPrefix, kDesktop) > 0)
        << "the desktop had placed its takes before it was frozen";
    mixer_asleep.reset();
    // The mixer's temporary files go only where it gave up (or, wrongly, renamed them).
    watch_for([&] { return temporaries_of(served, wav::kExportTempPrefix, kMixer) == 0; }, kHeld);
  }
  const auto followed = mixer->wait(following);
  const auto exported = desktop->wait(exporting);
  EXPECT_TRUE(exported.ok) << exported.error_text();
  EXPECT_TRUE(followed.ok) << followed.error_text();
  EXPECT_TRUE(unchanged(served, file_bytes(local[0].folder, take_files(kTakes))));
  EXPECT_TRUE(unchanged(served, file_bytes(local[1].folder, take_files(kMixerTakes, "mixer"))));
  auto entries = take_files(kTakes);
  for (const auto& name : take_files(kMixerTakes, "mixer")) entries.push_back(name);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(settled_entries(served), entries);
}

// ---- saves at once over slower links ----------------------------------------------------------

// Two computers save snapshots of one session at once through a link of 10 ms and of 30 ms
// round trip: each waits as long as turns take to change hands there, so every save is answered
// ok and kept.
struct Link {
  const char* name;
  double delay_ms;  ///< each way
  int saves;        ///< per computer
};

void PrintTo(const Link& link, std::ostream* os) { *os << link.name; }

class ShareLeaseSaves : public ::testing::TestWithParam<Link> {};

TEST_P(ShareLeaseSaves, SavesFromTwoComputersAtOnceAreAllKept) {
  SshfsShare share({.delay_ms = GetParam().delay_ms, .mounts = 2});
  if (!share.ready()) GTEST_SKIP() << share.why_not();
  TempDir tmp;
  const char* computers[] = {kDesktop, kMixer};
  std::vector<std::unique_ptr<HarnessClient>> harnesses;
  for (const char* c : computers) {
    harnesses.push_back(std::make_unique<HarnessClient>(computer_env(tmp, c, nullptr)));
  }
  // Every request is sent before any answer is read, so the computers save side by side.
  std::map<std::string, std::pair<std::size_t, int>> sent;  // name: computer, request
  for (int k = 0; k < GetParam().saves; ++k) {
    for (std::size_t c = 0; c < harnesses.size(); ++c) {
      const std::string name = tag_of(computers[c]) + " " + std::to_string(k);
      sent[name] = {c, harnesses[c]->send("save_snapshot",
                                          testing::save_snapshot_args(share.mount_point(c), name))};
    }
  }
  std::set<std::string> names;
  for (const auto& [name, request] : sent) {
    const auto answer = harnesses[request.first]->wait(request.second);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.error_text();
    names.insert(name);
  }
  EXPECT_EQ(testing::listed_snapshots(share.served()), names);
  EXPECT_EQ(settled_entries(share.served()),
            std::vector<std::string>{std::string(snapshot::kStoreFileName)});
}

INSTANTIATE_TEST_SUITE_P(ShareLeaseLinks, ShareLeaseSaves,
                         ::testing::Values(Link{"RoundTrip10ms", 5, 10},
                                           Link{"RoundTrip30ms", 15, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarnel
