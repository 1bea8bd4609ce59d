#include "core/snapshot/snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "support/fakes.h"
#include "support/read_only_folder.h"
#include "support/test_helpers.h"

namespace quarnel::snapshot {
namespace {

using fixture::IsAppError;
using fixture::IsOk;
using Kind = AppError::Kind;
using session::TrackMode;
namespace fs = std::filesystem;

Snapshot snap(std::string name, std::uint64_t start = 0, std::uint64_t end = 480000) {
  return Snapshot{std::move(name),
                  "2024-05-01T12:00:00.000Z",
                  start,
                  end,
                  2,
                  {{0, "Kick", TrackMode::Mono, true}, {1, "OH", TrackMode::StereoLeft, false}}};
}

std::vector<std::string> names(const std::vector<Snapshot>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.name);
  return out;
}

// ---- the file format -----------------------------------------------------------------------

TEST(SnapshotFormat, ByteForByte) {
  SnapshotFile file{1,
                    {Snapshot{"Take \"1\"",
                              "2024-05-01T12:00:00Z",
                              10,
                              5,
                              3,
                              {{4, "보컬", TrackMode::StereoRight, true}}},
                     Snapshot{"", "", 0, 0, 0, {}}}};
  EXPECT_EQ(to_file_text(file),
            "{\n"
            "  \"version\": 1,\n"
            "  \"snapshots\": [\n"
            "    {\n"
            "      \"name\": \"Take \\\"1\\\"\",\n"
            "      \"created_at\": \"2024-05-01T12:00:00Z\",\n"
            "      \"start_frame\": 10,\n"
            "      \"end_frame\": 5,\n"
            "      \"ref_channel\": 3,\n"
            "      \"tracks\": [\n"
            "        {\n"
            "          \"index\": 4,\n"
            "          \"name\": \"보컬\",\n"
            "          \"mode\": \"StereoRight\",\n"
            "          \"enabled\": true\n"
            "        }\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"\",\n"
            "      \"created_at\": \"\",\n"
            "      \"start_frame\": 0,\n"
            "      \"end_frame\": 0,\n"
            "      \"ref_channel\": 0,\n"
            "      \"tracks\": []\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(to_file_text(SnapshotFile{}), "{\n  \"version\": 1,\n  \"snapshots\": []\n}");
  auto back = parse_store(to_file_text(file));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, file);
}

// ---- reading rules -------------------------------------------------------------------------

struct ReadCase {
  const char* label;
  std::string text;
  const char* message;
};

class StoreReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(StoreReading, AnswersTheReadersMessage) {
  auto r = parse_store(GetParam().text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), GetParam().message);
}

const std::string kTrack = R"({"index":0,"name":"a","mode":"Mono","enabled":true})";

INSTANTIATE_TEST_SUITE_P(
    Snapshot, StoreReading,
    ::testing::Values(
        ReadCase{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        ReadCase{"ByteOrderMark", "\xEF\xBB\xBF{\"version\":1,\"snapshots\":[]}",
                 "expected value at line 1 column 1"},
        ReadCase{"Trailing", "{\"version\":1,\"snapshots\":[]}}",
                 "trailing characters at line 1 column 29"},
        ReadCase{"MissingVersion", R"({"snapshots":[]})",
                 "missing field `version` at line 1 column 16"},
        ReadCase{"MissingBothNamesVersion", R"({})", "missing field `version` at line 1 column 2"},
        ReadCase{"SnapshotMissingFields",
                 R"({"version":1,"snapshots":[{"name":"a","tracks":[],"end_frame":1}]})",
                 "missing field `created_at` at line 1 column 64"},
        ReadCase{"TrackMissingFields",
                 R"({"version":1,"snapshots":[["a","t",0,0,0,[{"enabled":true,"mode":"Mono"}]]]})",
                 "missing field `index` at line 1 column 72"},
        ReadCase{"DuplicateSnapshotKey", R"({"version":1,"snapshots":[{"name":"a","name":"b"}]})",
                 "duplicate field `name` at line 1 column 44"},
        ReadCase{"VersionTooLarge", R"({"version":4294967296,"snapshots":[]})",
                 "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        ReadCase{"NegativeFrame", R"({"version":1,"snapshots":[["a","t",-5,0,0,[]]]})",
                 "invalid value: integer `-5`, expected u64 at line 1 column 37"},
        ReadCase{"FrameBeyond64Bits",
                 R"({"version":1,"snapshots":[["a","t",0,36893488147419103232,0,[]]]})",
                 "invalid value: floating point `36893488147419103232.0`, expected u64 at line 1 "
                 "column 57"},
        ReadCase{"VersionBeyond64Bits", R"({"version":18446744073709551616,"snapshots":[]})",
                 "invalid value: floating point `18446744073709551616.0`, expected u32 at line 1 "
                 "column 31"},
        ReadCase{"CreatedAtNotString", R"({"version":1,"snapshots":[["a",17,0,0,0,[]]]})",
                 "invalid type: integer `17`, expected a string at line 1 column 33"},
        ReadCase{
            "FileNotAnObject", "[]",
            "invalid length 0, expected struct SnapshotFile with 2 elements at line 1 column 2"},
        ReadCase{"SnapshotNotAnObject", R"({"version":1,"snapshots":[null]})",
                 "invalid type: null, expected struct Snapshot at line 1 column 30"},
        ReadCase{"SnapshotArrayTooShort", R"([1,[["a","t",0,0,0]]])",
                 "invalid length 5, expected struct Snapshot with 6 elements at line 1 column 19"},
        ReadCase{"SnapshotArrayTooLong", R"([1,[["a","t",0,0,0,[],"x"]]])",
                 "trailing characters at line 1 column 25"},
        ReadCase{
            "TrackArrayTooShort", R"([1,[["a","t",0,0,0,[[0,"a"]]]]])",
            "invalid length 2, expected struct SnapshotTrack with 4 elements at line 1 column 27"},
        ReadCase{"TrackNotAnObject", R"([1,[["a","t",0,0,0,["x"]]]])",
                 "invalid type: string \"x\", expected struct SnapshotTrack at line 1 column 23"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SnapshotReading, ArrayFormsAndExtraKeys) {
  auto r = parse_store(
      R"({"note":{"x":[1,2]},"snapshots":[["a","t",5,1,9,[[3,"b",{"StereoLeft":null},false]]],)"
      R"({"extra":true,"name":"c","created_at":"","start_frame":0,"end_frame":0,)"
      R"("ref_channel":0,"tracks":[)" +
      kTrack + R"(]}],"version":1})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->snapshots, (std::vector<Snapshot>{
                              Snapshot{"a", "t", 5, 1, 9, {{3, "b", TrackMode::StereoLeft, false}}},
                              Snapshot{"c", "", 0, 0, 0, {{0, "a", TrackMode::Mono, true}}}}));
}

// ---- the store -----------------------------------------------------------------------------

class Store : public fixture::TempDirTest {
 protected:
  fs::path store() const { return store_path(dir()); }
};

TEST_F(Store, NoStoreListsEmptyAndCreatesNothing) {
  EXPECT_EQ(load_all(dir())->size(), 0u);
  EXPECT_EQ(load_all(dir("no/such/folder"))->size(), 0u);
  EXPECT_TRUE(fs::is_empty(dir()));
}

TEST_F(Store, FirstSaveCreatesStoreWithoutTemporary) {
  ASSERT_THAT(save(dir(), snap("A"), false), IsOk());
  EXPECT_EQ(fixture::read_text(store()), to_file_text(SnapshotFile{1, {snap("A")}}));
  EXPECT_EQ(fixture::folder_entries(dir()), std::vector<std::string>{".quarnel-snapshots.json"});
  auto list = load_all(dir());
  ASSERT_THAT(list, IsOk());
  EXPECT_EQ(*list, std::vector<Snapshot>{snap("A")});
}

TEST_F(Store, SaveIntoMissingFolderFailsAndCreatesNothing) {
  EXPECT_THAT(save(dir("missing"), snap("A"), true),
              IsAppError(Kind::Io, "IO error: No such file or directory (os error 2)"));
  EXPECT_FALSE(fs::exists(dir("missing")));
}

TEST_F(Store, SaveAppendsReplacesInPlaceOrRefuses) {
  for (const char* n : {"A", "B", "a", "A "}) ASSERT_THAT(save(dir(), snap(n), false), IsOk());
  EXPECT_EQ(names(*load_all(dir())), (std::vector<std::string>{"A", "B", "a", "A "}));

  const std::string before = fixture::read_text(store());
  EXPECT_THAT(save(dir(), snap("B", 7, 8), false),
              IsAppError(Kind::Validation, "Validation error: Snapshot 'B' already exists"));
  EXPECT_EQ(fixture::read_text(store()), before);

  ASSERT_THAT(save(dir(), snap("B", 7, 8), true), IsOk());
  auto list = *load_all(dir());
  EXPECT_EQ(names(list), (std::vector<std::string>{"A", "B", "a", "A "}));
  EXPECT_EQ(list[1], snap("B", 7, 8));
  ASSERT_THAT(save(dir(), snap("C"), true), IsOk());  // overwrite with no match appends
  EXPECT_EQ(names(*load_all(dir())), (std::vector<std::string>{"A", "B", "a", "A ", "C"}));
}

TEST_F(Store, ValuesComeBackAsSent) {
  Snapshot odd{"x", "yesterday-ish \xF0\x9F\x8E\xB5", 900, 100, 12345, {}};
  ASSERT_THAT(save(dir(), odd, false), IsOk());
  EXPECT_EQ(load_all(dir())->front(), odd);
}

TEST_F(Store, DeleteRemovesEveryEntryOfTheName) {
  fixture::write_text(store(),
                      to_file_text(SnapshotFile{1, {snap("A"), snap("B"), snap("A"), snap("C")}}));
  ASSERT_THAT(remove(dir(), "A"), IsOk());
  EXPECT_EQ(names(*load_all(dir())), (std::vector<std::string>{"B", "C"}));

  const std::string before = fixture::read_text(store());
  EXPECT_THAT(remove(dir(), "a"),
              IsAppError(Kind::Validation, "Validation error: Snapshot 'a' not found"));
  EXPECT_EQ(fixture::read_text(store()), before);

  ASSERT_THAT(remove(dir(), "B"), IsOk());
  ASSERT_THAT(remove(dir(), "C"), IsOk());
  EXPECT_EQ(fixture::read_text(store()), "{\n  \"version\": 1,\n  \"snapshots\": []\n}");
}

TEST_F(Store, RenameRules) {
  fixture::write_text(store(), to_file_text(SnapshotFile{1, {snap("A"), snap("B"), snap("C")}}));
  const std::string before = fixture::read_text(store());
  struct Case {
    const char* from;
    const char* to;
    const char* message;
  };
  for (const Case& c : {Case{"A", "B", "Validation error: Snapshot 'B' already exists"},
                        Case{"Z", "B", "Validation error: Snapshot 'B' already exists"},
                        Case{"A", "A", "Validation error: Snapshot 'A' already exists"},
                        Case{"Z", "Y", "Validation error: Snapshot 'Z' not found"}}) {
    EXPECT_THAT(rename(dir(), c.from, c.to), IsAppError(Kind::Validation, c.message))
        << c.from << " -> " << c.to;
  }
  EXPECT_EQ(fixture::read_text(store()), before);

  ASSERT_THAT(rename(dir(), "B", "b"), IsOk());
  auto list = *load_all(dir());
  EXPECT_EQ(names(list), (std::vector<std::string>{"A", "b", "C"}));
  Snapshot expected = snap("B");
  expected.name = "b";
  EXPECT_EQ(list[1], expected);
}

TEST_F(Store, ExtraKeysAreDroppedByTheNextChange) {
  fixture::write_text(
      store(), R"({"version":1,"owner":"me","snapshots":[{"name":"A","created_at":"t",)"
               R"("start_frame":0,"end_frame":1,"ref_channel":0,"color":"red","tracks":[]}]})");
  EXPECT_EQ(names(*load_all(dir())), std::vector<std::string>{"A"});
  ASSERT_THAT(save(dir(), snap("B"), false), IsOk());
  EXPECT_EQ(fixture::read_text(store()),
            to_file_text(SnapshotFile{1, {Snapshot{"A", "t", 0, 1, 0, {}}, snap("B")}}));
}

// A store that cannot be used blocks every operation with the same error and is never
// overwritten.
struct BrokenCase {
  const char* label;
  std::string content;  ///< empty: the store path is a folder
  Kind kind;
  const char* message;
};

class BrokenStore : public fixture::TempDirTest,
                    public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenStore, BlocksEveryOperation) {
  const fs::path path = store_path(dir());
  if (GetParam().content.empty())
    fs::create_directory(path);
  else
    fixture::write_text(path, GetParam().content);
  const std::function<Result<void>()> ops[] = {
      [&]() -> Result<void> {
        QTRY_VOID(load_all(dir()));
        return {};
      },
      [&] { return save(dir(), snap("A"), true); },
      [&] { return remove(dir(), "A"); },
      [&] { return rename(dir(), "A", "B"); },
  };
  for (const auto& op : ops) {
    EXPECT_THAT(op(), IsAppError(GetParam().kind, GetParam().message));
  }
  if (!GetParam().content.empty()) {
    EXPECT_EQ(fixture::read_text(path), GetParam().content);
  }
  EXPECT_EQ(fixture::folder_entries(dir()), std::vector<std::string>{".quarnel-snapshots.json"});
}

INSTANTIATE_TEST_SUITE_P(
    Snapshot, BrokenStore,
    ::testing::Values(
        BrokenCase{
            "Version2",
            "{\"version\":2,\"snapshots\":[{\"name\":\"A\",\"created_at\":\"\",\"start_frame\":0,"
            "\"end_frame\":0,\"ref_channel\":0,\"tracks\":[]}]}",
            Kind::Validation, "Validation error: Unsupported snapshot file version: 2"},
        BrokenCase{"MissingVersion", "{\"snapshots\":[]}", Kind::Validation,
                   "Validation error: Invalid snapshot file: missing field `version` at line 1 "
                   "column 16"},
        BrokenCase{"ByteOrderMark", "\xEF\xBB\xBF{\"version\":1,\"snapshots\":[]}",
                   Kind::Validation,
                   "Validation error: Invalid snapshot file: expected value at line 1 column 1"},
        BrokenCase{"NotUtf8", "{\"version\":1,\"snapshots\":[],\"x\":\"\xC0\xAF\"}", Kind::Io,
                   "IO error: stream did not contain valid UTF-8"},
        BrokenCase{"Folder", "", Kind::Io, "IO error: Is a directory (os error 21)"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Store, FailedRewriteLeavesTheStoreAsItWasAndNoTemporary) {
  std::vector<Snapshot> many;
  for (int k = 0; k < 40; ++k) many.push_back(snap("S" + std::to_string(k)));
  fixture::write_text(store(), to_file_text(SnapshotFile{1, many}));
  const std::string before = fixture::read_text(store());
  {
    // The rewrite is longer than the old store, so it fails part-way as on a full disk.
    fixture::FileSizeLimit limit(before.size());
    EXPECT_THAT(save(dir(), snap("B"), false),
                IsAppError(Kind::Io, "IO error: File too large (os error 27)"));
  }
  EXPECT_EQ(fixture::read_text(store()), before);
  EXPECT_EQ(fixture::folder_entries(dir()), std::vector<std::string>{".quarnel-snapshots.json"});
}

// Links planted where a fixed temporary name would have been are neither followed nor
// replaced: the store is written beside them and their targets stay as they were.
TEST_F(Store, PlantedLinksAreLeftAlone) {
  const fs::path outside = dir("outside.txt");
  fixture::write_text(outside, "keep");
  for (const char* name : {".quarnel-snapshots.json.tmp", ".quarnel-snapshots.json.tmp.tmp"}) {
    fs::create_symlink(outside, dir(name));
  }
  ASSERT_THAT(save(dir(), snap("A"), false), IsOk());
  EXPECT_EQ(fixture::read_text(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(store()));
  EXPECT_EQ(names(*load_all(dir())), std::vector<std::string>{"A"});
  EXPECT_TRUE(fs::is_symlink(dir(".quarnel-snapshots.json.tmp")));
}

// The folder check that the commands make first.
TEST_F(Store, FolderCheckRefusesEmptyRelativeAndMissingFolders) {
  const fs::path file = dir("file");
  fixture::write_text(file, "x");
  for (const fs::path& folder : {fs::path(), fs::path("relative"), dir("missing"), file}) {
    EXPECT_THAT(check_folder(folder),
                IsAppError(Kind::Validation,
                           "Validation error: Snapshot folder is not an existing folder given by "
                           "its full path: \"" +
                               folder.string() + "\""));
  }
  EXPECT_THAT(check_folder(dir()), IsOk());
}

TEST_F(Store, ReadOnlyFolderLeavesTheStoreAndNoTemporary) {
  fixture::write_text(store(), to_file_text(SnapshotFile{1, {snap("A"), snap("B")}}));
  const std::string before = fixture::read_text(store());
  {
    fixture::ReadOnlyFolder ro(dir());
    EXPECT_EQ(names(*load_all(dir())), (std::vector<std::string>{"A", "B"}));
    for (auto r : {save(dir(), snap("C"), false), remove(dir(), "A"), rename(dir(), "A", "Z")}) {
      EXPECT_THAT(r, IsAppError(Kind::Io, "IO error: Permission denied (os error 13)"));
    }
  }
  EXPECT_EQ(fixture::read_text(store()), before);
  EXPECT_EQ(fixture::folder_entries(dir()), std::vector<std::string>{".quarnel-snapshots.json"});
}

// A store whose status cannot be read right now is not an empty store: listing shows none,
// but a change answers the failure and writes nothing, or the next save would leave only
// itself in the store.
TEST_F(Store, ChangesAnswerAStoreThatCannotBeSeenAndWriteNothing) {
  fs::create_directory(dir("vault"));
  fixture::write_text(dir("vault") / kStoreFileName,
                      to_file_text(SnapshotFile{1, {snap("A"), snap("B")}}));
  const std::string kept = fixture::read_text(dir("vault") / kStoreFileName);
  struct Case {
    fs::path link_to;
    const char* message;
  };
  for (const Case& c :
       {Case{dir("vault") / kStoreFileName, "IO error: Permission denied (os error 13)"},
        Case{store(), "IO error: Too many levels of symbolic links (os error 40)"}}) {
    fs::create_symlink(c.link_to, store());
    fs::permissions(dir("vault"), fs::perms::owner_write);  // not searchable
    {
      fixture::WithoutPermissionOverride as_user;
      EXPECT_EQ(load_all(dir())->size(), 0u) << c.message;
      for (auto r : {save(dir(), snap("C"), true), remove(dir(), "A"), rename(dir(), "A", "Z")}) {
        EXPECT_THAT(r, IsAppError(Kind::Io, c.message));
      }
    }
    fs::permissions(dir("vault"), fs::perms::owner_all);
    EXPECT_EQ(fs::read_symlink(store()), c.link_to);
    EXPECT_EQ(fixture::folder_entries(dir()),
              (std::vector<std::string>{".quarnel-snapshots.json", "vault"}));
    fs::remove(store());
  }
  EXPECT_EQ(fixture::read_text(dir("vault") / kStoreFileName), kept);
}

// Another program that keeps the folder's lock makes a change give up with an error naming
// the folder, instead of waiting for it for good.
TEST_F(Store, FolderLockedByAnotherProgramGivesUp) {
  fixture::write_text(store(), to_file_text(SnapshotFile{1, {snap("A")}}));
  const std::string before = fixture::read_text(store());
  const int other = ::open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  EXPECT_THAT(save(dir(), snap("B"), false),
              IsAppError(Kind::Io, "IO error: Folder \"" + dir().string() +
                                       "\" is locked by another program"));
  ::close(other);
  EXPECT_EQ(fixture::read_text(store()), before);
  EXPECT_THAT(save(dir(), snap("B"), false), IsOk());
}

// Changes take turns on the folder where the store lands: one made through a link to another
// folder's store and one made in that folder while the first is being renamed into place keep
// both snapshots, and neither answers "File exists".
TEST_F(Store, ChangesThroughALinkAndInItsTargetFolderKeepEverySnapshot) {
  fs::create_directories(dir("A"));
  fs::create_directories(dir("B"));
  fixture::write_text(store_path(dir("B")), to_file_text(SnapshotFile{1, {snap("Old")}}));
  fs::create_symlink("../B/.quarnel-snapshots.json", store_path(dir("A")));
  std::optional<std::future<Result<void>>> in_b;
  {
    fixture::RecordedDiskCalls calls;
    calls.before_rename = [&](int, const char*) {
      if (in_b) return;
      in_b.emplace(
          std::async(std::launch::async, [&] { return save(dir("B"), snap("B"), false); }));
      // Time for it to get in between, where nothing keeps it out.
      in_b->wait_for(std::chrono::milliseconds(200));
    };
    EXPECT_THAT(save(dir("A"), snap("A"), false), IsOk());
    ASSERT_TRUE(in_b.has_value());
    EXPECT_THAT(in_b->get(), IsOk());
  }
  EXPECT_EQ(QUARNEL_ASSERT_OK(load_all(dir("B"))),
            (std::vector<Snapshot>{snap("Old"), snap("A"), snap("B")}));
  EXPECT_TRUE(fs::is_symlink(store_path(dir("A"))));
}

// The turn taken on the folder where the store lands holds across the whole change: a save
// in that folder started while a change through a link to it has read the store and is making
// its new file waits, and both snapshots are kept.
TEST_F(Store, ASaveBetweenAnotherChangesReadAndWriteWaitsForIt) {
  fs::create_directories(dir("A"));
  fs::create_directories(dir("B"));
  fixture::write_text(store_path(dir("B")), to_file_text(SnapshotFile{1, {snap("Old")}}));
  fs::create_symlink("../B/.quarnel-snapshots.json", store_path(dir("A")));
  std::atomic<bool> started{false};
  std::optional<std::future<Result<void>>> in_b;
  {
    fixture::RecordedDiskCalls calls;
    calls.flock = [&](int fd, int op) {
      struct stat st;
      // The new store's own lock: the store has been read.
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !started.exchange(true)) {
        in_b.emplace(
            std::async(std::launch::async, [&] { return save(dir("B"), snap("B"), false); }));
        in_b->wait_for(std::chrono::milliseconds(200));
      }
      return ::flock(fd, op);
    };
    EXPECT_THAT(save(dir("A"), snap("A"), false), IsOk());
    ASSERT_TRUE(in_b.has_value());
    EXPECT_THAT(in_b->get(), IsOk());
  }
  EXPECT_EQ(QUARNEL_ASSERT_OK(load_all(dir("B"))),
            (std::vector<Snapshot>{snap("Old"), snap("A"), snap("B")}));
}

// Two computers saving into one folder of a network share, where each computer's flock is its
// own: a save of the second computer started while the first has read the store and is making
// its new file waits for the first's turn, which both see, and both snapshots are kept.
TEST_F(Store, ASaveFromAnotherComputerBetweenReadAndWriteIsKept) {
  fixture::write_text(store(), to_file_text(SnapshotFile{1, {snap("Old")}}));
  // Each computer's flock is its own: it keeps nobody else out.
  const auto own_flock = [](fixture::RecordedDiskCalls& calls) {
    calls.flock = [](int, int) { return 0; };
  };
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    file::set_computer_tag("0badc0de");
    fixture::RecordedDiskCalls calls;
    own_flock(calls);
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(2);
    ::_exit(save(dir(), snap("Theirs"), false) ? 0 : 1);
  }
  ::close(go[0]);
  std::atomic<bool> started{false};
  int other_status = -1;
  {
    fixture::RecordedDiskCalls calls;
    own_flock(calls);
    calls.flock = [&](int fd, int) {
      struct stat st;
      // The new store's own lock: the store has been read.
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !started.exchange(true)) {
        EXPECT_EQ(::write(go[1], "g", 1), 1);
        // Time for it to get in between, where only the turn both computers see keeps it out.
        for (int i = 0; i < 40 && ::waitpid(other, &other_status, WNOHANG) == 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      return 0;
    };
    EXPECT_THAT(save(dir(), snap("Mine"), false), IsOk());
  }
  ::close(go[1]);
  if (other_status == -1) {
    ASSERT_EQ(::waitpid(other, &other_status, 0), other);
  }
  EXPECT_TRUE(WIFEXITED(other_status) && WEXITSTATUS(other_status) == 0);
  auto all = QUARNEL_ASSERT_OK(load_all(dir()));
  std::vector<std::string> names;
  for (const auto& s : all) names.push_back(s.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Mine", "Old", "Theirs"}));
  EXPECT_FALSE(fs::exists(dir(std::string(file::kTurnFileName))));
}

// The store's links changed while its turn was awaited: the walk under the turn lands in
// another folder, whose turn is then taken before the store there is read and changed; links
// that keep changing end the save with an error saying so, and nothing is written.
TEST_F(Store, AStoreThatMovedWhileItsTurnWasAwaitedIsChangedUnderItsNewFoldersTurn) {
  for (const char* folder : {"A", "B", "C"}) fs::create_directories(dir(folder));
  fixture::write_text(store_path(dir("B")), to_file_text(SnapshotFile{1, {snap("InB")}}));
  fixture::write_text(store_path(dir("C")), to_file_text(SnapshotFile{1, {snap("InC")}}));
  const fs::path link = store_path(dir("A"));
  auto point_to = [&](const char* folder) {
    fs::remove(link);
    fs::create_symlink(std::string("../") + folder + "/.quarnel-snapshots.json", link);
  };
  point_to("B");
  const file::Folder c = QUARNEL_ASSERT_OK(file::Folder::open(dir("C")));
  std::optional<bool> c_was_free;
  {
    fixture::RecordedDiskCalls calls;
    calls.flock = [&, moved = false](int fd, int op) mutable {
      struct stat st;
      if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && !moved) {
        moved = true;  // the first turn taken, B's: the store moves to C meanwhile
        point_to("C");
      } else if (S_ISREG(st.st_mode) && !c_was_free) {
        // The new store is being made: the store read was C's, under C's turn.
        c_was_free =
            std::async(std::launch::async, [&] {
              return file::FolderLock::acquire(c, std::chrono::milliseconds(10)).has_value();
            }).get();
      }
      return ::flock(fd, op);
    };
    EXPECT_THAT(save(dir("A"), snap("New"), false), IsOk());
  }
  ASSERT_TRUE(c_was_free.has_value());
  EXPECT_FALSE(*c_was_free) << "the store moved to C was changed without C's turn";
  EXPECT_EQ(QUARNEL_ASSERT_OK(load_all(dir("C"))),
            (std::vector<Snapshot>{snap("InC"), snap("New")}));
  EXPECT_EQ(QUARNEL_ASSERT_OK(load_all(dir("B"))), std::vector<Snapshot>{snap("InB")});

  // Links that change at every turn: the save ends, saying so, and writes nothing.
  point_to("B");
  {
    fixture::RecordedDiskCalls calls;
    calls.flock = [&, turns = 0](int fd, int op) mutable {
      struct stat st;
      if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && ++turns < 100) {
        point_to(turns % 2 ? "C" : "B");
      }
      return ::flock(fd, op);
    };
    EXPECT_THAT(save(dir("A"), snap("Never"), false),
                IsAppError(Kind::Io, "IO error: " + link.string() +
                                         " kept leading to another folder while it was saved (a "
                                         "link on the way was changed 4 times): nothing was "
                                         "written"));
  }
  EXPECT_EQ(QUARNEL_ASSERT_OK(load_all(dir("C"))),
            (std::vector<Snapshot>{snap("InC"), snap("New")}));
  EXPECT_EQ(QUARNEL_ASSERT_OK(load_all(dir("B"))), std::vector<Snapshot>{snap("InB")});
}

// A file system without locks (flock answers ENOLCK or EOPNOTSUPP) keeps the turns of this
// process only: saves still work there.
TEST_F(Store, SavesWorkWhereTheFileSystemHasNoLocks) {
  for (const int err : {ENOLCK, EOPNOTSUPP}) {
    SCOPED_TRACE(err);
    fixture::RecordedDiskCalls calls;
    calls.flock = [err](int, int) {
      errno = err;
      return -1;
    };
    EXPECT_THAT(save(dir(), snap(std::to_string(err)), false), IsOk());
  }
  EXPECT_EQ(QUARNEL_ASSERT_OK(load_all(dir())).size(), 2u);
}

// Another user of a group's folder who holds the store's turn and, meanwhile, puts a link to
// the user's private store in place of the shared one, gets nothing: the change looks again
// once it has its turn, refuses the link, and neither store changes.
TEST_F(Store, AStoreSwappedForALinkWhileTheTurnIsAwaitedIsNotReadThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's link needs the superuser to make it";
  const fs::path shared = dir("shared"), vault = dir("vault");
  fs::create_directories(shared);
  fs::create_directories(vault);
  ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
  ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
  fixture::write_text(store_path(shared), to_file_text(SnapshotFile{1, {snap("Shared")}}));
  fixture::write_text(store_path(vault), to_file_text(SnapshotFile{1, {snap("Private")}}));
  const std::string secret = fixture::read_text(store_path(vault));
  bool swapped = false;
  Result<void> saved;
  {
    fixture::RecordedDiskCalls calls;
    calls.flock = [&](int fd, int op) {
      if (!std::exchange(swapped, true)) {
        fs::remove(store_path(shared));
        fs::create_symlink(store_path(vault), store_path(shared));
        EXPECT_EQ(::lchown(store_path(shared).c_str(), 4242, -1), 0);
      }
      return ::flock(fd, op);
    };
    saved = save(shared, snap("B"), false);
  }
  ASSERT_TRUE(swapped);
  EXPECT_THAT(saved, IsAppError(Kind::Validation,
                                "Validation error: Link " + store_path(shared).string() +
                                    " is in a folder others may change and is not followed: "
                                    "choose the folder or file it leads to (" +
                                    store_path(vault).string() + ")"));
  EXPECT_TRUE(fs::is_symlink(store_path(shared)));
  EXPECT_EQ(fixture::read_text(store_path(vault)), secret);
  EXPECT_EQ(fixture::folder_entries(shared), std::vector<std::string>{".quarnel-snapshots.json"});
}

// The store is read after every load: whatever stands in its place (a pipe, a device, a file
// larger than any store) answers a clear error at once, without reading it, and a store put
// back afterwards is read again.
TEST_F(Store, OnlyARegularFileOfBoundedSizeIsRead) {
  for (const auto& c : fixture::unreadable_in_place()) {
    SCOPED_TRACE(c.label);
    c.place(store());
    EXPECT_EQ(load_all(dir()).error().display(), "IO error: " + c.error);
    fs::remove(store());
    fixture::write_text(store(), to_file_text(SnapshotFile{1, {snap("A")}}));
    EXPECT_EQ(QUARNEL_ASSERT_OK(load_all(dir())).size(), 1u);
    fs::remove(store());
  }
}

// The system's calls end a path at a zero byte; a folder text holding one must not make the
// store act on the file whose name is the text before it.
TEST_F(Store, FolderWithZeroByteTouchesNoOtherFile) {
  fixture::write_text(dir("victim"), "precious");
  const std::string folder = dir("victim").string() + std::string(1, '\0') + "x";
  EXPECT_EQ(load_all(folder)->size(), 0u);
  EXPECT_THAT(save(folder, snap("A"), false),
              IsAppError(Kind::Io, "IO error: file name contained an unexpected NUL byte"));
  EXPECT_EQ(fixture::read_text(dir("victim")), "precious");
}

}  // namespace
}  // namespace quarnel::snapshot
