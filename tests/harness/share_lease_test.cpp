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

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

// Whether `folder` holds a temporary file "<prefix><computer tag>-..." of `computer` (a file:
// the export's folder of name probes, made before any take, has the prefix too).
bool temporary_of(const fs::path& folder, std::string_view prefix, std::string_view computer) {
  const std::string start = std::string(prefix) + tag_of(computer) + "-";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->path().filename().string().starts_with(start) && it->is_regular_file(kind)) {
      return true;
    }
  }
  return false;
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

// ---- snapshots --------------------------------------------------------------------------------

std::string snapshot_args(const fs::path& folder, const std::string& name) {
  return "{\"sessionFolder\":" + json::quoted(folder.string()) + R"(,"snapshot":{"name":")" + name +
         R"(","created_at":"2024-05-01T12:00:00.000Z","start_frame":0,"end_frame":480000,)"
         R"("ref_channel":3,"tracks":[{"index":0,"name":"Kick","mode":"Mono","enabled":true}]},)"
         R"("overwrite":false})";
}

// The names in the store of `folder` as the server holds it, past every mount's caches.
std::set<std::string> stored_snapshots(const fs::path& folder) {
  HarnessClient reader;
  const auto listed =
      reader.call("list_snapshots", "{\"sessionFolder\":" + json::quoted(folder.string()) + "}");
  EXPECT_TRUE(listed.ok) << listed.error_text();
  std::set<std::string> names;
  if (listed.ok) {
    for (const auto& s : listed.ok->as_array()) names.insert(s.find("name")->as_string());
  }
  return names;
}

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

std::string export_args(const fs::path& folder) {
  return "{\"outputDir\":" + json::quoted(folder.string()) + ",\"onProgress\":{}}";
}

std::vector<std::string> take_files(std::uint64_t takes) {
  std::vector<std::string> names;
  for (std::uint64_t k = 0; k < takes; ++k) names.push_back(take_name(k) + ".wav");
  return names;
}

// The bytes of every take in `folder`, by file name.
std::map<std::string, fixture::Bytes> take_bytes(const fs::path& folder, std::uint64_t takes) {
  std::map<std::string, fixture::Bytes> out;
  for (const auto& name : take_files(takes)) out[name] = fixture::read_file(folder / name);
  return out;
}

// ---- a holder frozen past the stale limit ----------------------------------------------------

// The laptop is frozen (its lid closed) in the middle of saving a snapshot: it has read the
// store and written the new one under a temporary name, and holds the folder's turn. Its turn
// goes stale; the desktop and the mixer take the turn and save three snapshots, all answered
// ok. The laptop wakes with its turn gone: it answers an error and renames nothing, so the
// store keeps the three (renaming its own read of the store over them would lose all three).
TEST(ShareLease, ASaveFrozenPastTheStaleLimitCommitsNothingOnceOthersTookTheTurn) {
  // Over a link of 30 ms round trip the laptop spends several round trips between writing its
  // temporary store and renaming it: long enough to be frozen there.
  SshfsShare share({.delay_ms = 15, .mounts = 3});
  if (!share.ready()) GTEST_SKIP() << share.why_not();
  TempDir tmp;
  HarnessClient laptop(computer_env(tmp, kLaptop, kShortTurns));
  HarnessClient desktop(computer_env(tmp, kDesktop, kShortTurns));
  HarnessClient mixer(computer_env(tmp, kMixer, kShortTurns));
  const fs::path& served = share.served();
  const auto soundcheck =
      desktop.call("save_snapshot", snapshot_args(share.mount_point(1), "soundcheck"));
  ASSERT_TRUE(soundcheck.ok) << soundcheck.error_text();

  const int saving = laptop.send("save_snapshot", snapshot_args(share.mount_point(0), "laptop"));
  ASSERT_TRUE(watch_for([&] { return temporary_of(served, file::kSnapshotTempPrefix, kLaptop); }))
      << "the laptop never wrote its new store";
  {
    Frozen frozen(laptop.pid());
    ASSERT_TRUE(frozen.stopped()) << "the laptop did not stop";
    // Frozen too late, it would have saved already: a fault of this test's timing, not a pass.
    ASSERT_TRUE(temporary_of(served, file::kSnapshotTempPrefix, kLaptop) &&
                turn_file_of(served, kLaptop, laptop.pid()))
        << "the laptop had renamed its store before it was frozen";
    ASSERT_TRUE(watch_for([&] { return turn_file_older_than(served, kShortStale + 200ms); }));
    const struct {
      HarnessClient* computer;
      std::size_t mount;
      const char* name;
    } others[] = {{&desktop, 1, "desktop 1"}, {&mixer, 2, "mixer 2"}, {&desktop, 1, "desktop 3"}};
    for (const auto& o : others) {
      const auto saved =
          o.computer->call("save_snapshot", snapshot_args(share.mount_point(o.mount), o.name));
      EXPECT_TRUE(saved.ok) << o.name << ": " << saved.error_text();
    }
  }
  const auto woke = laptop.wait(saving);
  EXPECT_TRUE(woke.err) << "the laptop's save answered ok";
  EXPECT_TRUE(
      woke.error_text().starts_with("IO error: Folder \"" + share.mount_point(0).string() + "\""))
      << woke.error_text();
  EXPECT_EQ(stored_snapshots(served),
            (std::set<std::string>{"soundcheck", "desktop 1", "mixer 2", "desktop 3"}));
  EXPECT_EQ(fixture::folder_entries(served),
            std::vector<std::string>{std::string(snapshot::kStoreFileName)});
}

// The laptop exports eight takes over yesterday's and is frozen during its renames (on a share
// an export takes its folder's turn for the renames alone), with takes still to place. Its turn
// goes stale; the desktop exports the same eight takes (ok). The laptop wakes with its turn
// gone: it answers an error and places no more takes, so the desktop's eight stay as they are,
// and its temporary files go.
TEST(ShareLease, AnExportFrozenDuringItsRenamesPlacesNoMoreTakesOnceOthersTookTheTurn) {
  constexpr std::uint64_t kTakes = 8;
  SshfsShare share({.other_owner = true, .delay_ms = 15, .mounts = 2});
  if (!share.ready()) GTEST_SKIP() << share.why_not();
  TempDir tmp;
  fs::create_directory(share.mount_point(0) / "Takes");
  for (const auto& name : take_files(kTakes)) {
    fixture::write_text(share.mount_point(0) / "Takes" / name, "yesterday's " + name);
  }
  auto laptop = computer_with_takes(tmp, kLaptop, kShortTurns, kTakes, 1);
  auto desktop = computer_with_takes(tmp, kDesktop, kShortTurns, kTakes, 2);
  if (HasFatalFailure()) return;
  const fs::path served = share.served() / "Takes";

  const int exporting = laptop->send("export_tracks", export_args(share.mount_point(0) / "Takes"));
  ASSERT_TRUE(watch_for([&] { return turn_file_of(served, kLaptop, laptop->pid()); }))
      << "the laptop never took the folder's turn";
  std::map<std::string, fixture::Bytes> desktops;
  {
    Frozen frozen(laptop->pid());
    ASSERT_TRUE(frozen.stopped()) << "the laptop did not stop";
    ASSERT_TRUE(temporary_of(served, wav::kExportTempPrefix, kLaptop) &&
                turn_file_of(served, kLaptop, laptop->pid()))
        << "the laptop had placed every take before it was frozen";
    ASSERT_TRUE(watch_for([&] { return turn_file_older_than(served, kShortStale + 200ms); }));
    const auto exported =
        desktop->call("export_tracks", export_args(share.mount_point(1) / "Takes"));
    ASSERT_TRUE(exported.ok) << exported.error_text();
    desktops = take_bytes(served, kTakes);
  }
  const auto woke = laptop->wait(exporting);
  EXPECT_TRUE(woke.err) << "the laptop's export answered ok";
  EXPECT_TRUE(woke.error_text().starts_with("IO error: Folder \"" +
                                            (share.mount_point(0) / "Takes").string() + "\""))
      << woke.error_text();
  const auto now = take_bytes(served, kTakes);
  for (const auto& [name, bytes] : desktops) {
    EXPECT_TRUE(now.at(name) == bytes) << name << " is no longer the desktop's";
  }
  EXPECT_EQ(fixture::folder_entries(served), take_files(kTakes));
}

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
  const int saving = desktop->send("save_snapshot", snapshot_args(out, "during the renames"));
  ASSERT_TRUE(temporary_of(served, wav::kExportTempPrefix, kDesktop))
      << "the export had placed every take before the save was sent";
  const auto exported = desktop->wait(exporting);
  const auto saved = desktop->wait(saving);
  const std::string itself = "(process " + std::to_string(desktop->pid()) + ")";
  for (const auto* answer : {&exported, &saved}) {
    EXPECT_EQ(answer->error_text().find(itself), std::string::npos) << answer->error_text();
  }
  EXPECT_TRUE(exported.ok) << exported.error_text();
  EXPECT_TRUE(saved.ok) << saved.error_text();
  EXPECT_EQ(stored_snapshots(served), std::set<std::string>{"during the renames"});
  auto entries = take_files(kTakes);
  entries.insert(entries.begin(), std::string(snapshot::kStoreFileName));
  EXPECT_EQ(fixture::folder_entries(served), entries);
}

// The desktop exports eight takes over yesterday's and holds the folder's turn for its renames
// for seconds, past the ordinary patience of a waiter, as a long rename phase does over a slow
// link (64 takes at 100 ms round trip take some 20 s): here it is frozen there for longer than
// that patience, well within the stale limit, so its turn stays live. The mixer had begun
// exporting the first four takes before, so it got past the look for another computer's turn,
// and was frozen as it wrote them; woken during the desktop's renames, it has all its audio
// written and needs the turn. It waits for the desktop's live turn rather than give up and lose
// its work: both answer ok, the mixer's four takes (renamed last) are kept over the desktop's,
// the desktop's others stay, and nothing else is left.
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
  } local[] = {{desktop.get(), tmp / "desktop-takes"}, {mixer.get(), tmp / "mixer-takes"}};
  for (const auto& l : local) {
    fs::create_directory(l.folder);
    const auto exported = l.computer->call("export_tracks", export_args(l.folder));
    ASSERT_TRUE(exported.ok) << exported.error_text();
  }
  const fs::path served = share.served() / "Takes";
  fs::create_directory(share.mount_point(0) / "Takes");
  for (const auto& name : take_files(kTakes)) {
    fixture::write_text(share.mount_point(0) / "Takes" / name, "yesterday's " + name);
  }

  const int following = mixer->send("export_tracks", export_args(share.mount_point(1) / "Takes"));
  ASSERT_TRUE(watch_for([&] { return temporary_of(served, wav::kExportTempPrefix, kMixer); }))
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
                temporary_of(served, wav::kExportTempPrefix, kDesktop))
        << "the desktop had placed its takes before it was frozen";
    mixer_asleep.reset();
    // The mixer's temporary files go only where it gave up (or, wrongly, renamed them).
    watch_for([&] { return !temporary_of(served, wav::kExportTempPrefix, kMixer); }, kHeld);
  }
  const auto followed = mixer->wait(following);
  const auto exported = desktop->wait(exporting);
  EXPECT_TRUE(exported.ok) << exported.error_text();
  EXPECT_TRUE(followed.ok) << followed.error_text();
  const auto names = take_files(kTakes);
  for (std::size_t k = 0; k < names.size(); ++k) {
    const fs::path& whose = k < kMixerTakes ? local[1].folder : local[0].folder;
    EXPECT_TRUE(fixture::read_file(served / names[k]) == fixture::read_file(whose / names[k]))
        << names[k] << " is not the " << (k < kMixerTakes ? "mixer's" : "desktop's");
  }
  EXPECT_EQ(fixture::folder_entries(served), names);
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
      sent[name] = {c,
                    harnesses[c]->send("save_snapshot", snapshot_args(share.mount_point(c), name))};
    }
  }
  std::set<std::string> saved;
  for (const auto& [name, request] : sent) {
    const auto answer = harnesses[request.first]->wait(request.second);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.error_text();
    saved.insert(name);
  }
  EXPECT_EQ(stored_snapshots(share.served()), saved);
}

INSTANTIATE_TEST_SUITE_P(ShareLeaseLinks, ShareLeaseSaves,
                         ::testing::Values(Link{"RoundTrip10ms", 5, 10},
                                           Link{"RoundTrip30ms", 15, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarnel
