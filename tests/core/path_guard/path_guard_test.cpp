#include "core/path_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "support/fakes.h"
#include "support/process.h"
#include "support/session_gen.h"
#include "support/test_helpers.h"

namespace quarnel::path_guard {
namespace {

namespace fs = std::filesystem;
using fixture::IsAppError;
using fixture::IsOk;
using Kind = AppError::Kind;

std::string refused(std::string_view text) { return "Validation error: " + std::string(text); }

// ---- sanity_check ------------------------------------------------------------------------

struct TextCase {
  const char* name;
  std::string text;
  const char* message;  ///< nullptr: passes
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

const TextCase kTexts[] = {
    {"Empty", "", "Empty path"},
    {"Spaces", "   ", "Empty path"},
    {"OnlyLineBreaks", "\n\r\n", "Empty path"},
    {"IdeographicSpace", "\xE3\x80\x80", "Empty path"},
    {"NextLineAlone", "\xC2\x85", "Empty path"},
    {"NullByte", std::string("/tmp/a\0b", 8), "Path contains null byte"},
    {"NullByteAlone", std::string("\0", 1), "Path contains null byte"},
    {"TrailingLineFeed", "/tmp/x\n", "Path contains control character"},
    {"Escape", "/tmp/\x1B[0m", "Path contains control character"},
    {"Delete", "/tmp/\x7F", "Path contains control character"},
    {"C1Control", "/tmp/\xC2\x9F", "Path contains control character"},
    {"Tab", "/tmp/a\tb", nullptr},
    {"SurroundingSpaces", "  /tmp/x  ", nullptr},
    {"LatinAfterC1", "/tmp/\xC2\xA0\xC3\xA9", nullptr},
    {"InvalidUtf8", "/tmp/\x9F\xFF", nullptr},
};

class SanityTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(SanityTest, ChecksText) {
  const TextCase& c = GetParam();
  if (c.message) {
    EXPECT_THAT(sanity_check(c.text), IsAppError(Kind::Validation, refused(c.message)));
  } else {
    EXPECT_THAT(sanity_check(c.text), IsOk());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SanityTest, ::testing::ValuesIn(kTexts),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- check_not_forbidden -------------------------------------------------------------------

struct RootCase {
  const char* path;
  const char* root;  ///< nullptr: passes
};

void PrintTo(const RootCase& c, std::ostream* os) { *os << c.path; }

const RootCase kRoots[] = {
    {"/System", "/System"},
    {"/System/Library/CoreServices", "/System"},
    {"/Systemic", nullptr},
    {"/SystemX/a", nullptr},
    {"/usr", "/usr"},
    {"/usr/local", "/usr"},
    {"/usr\\evil", "/usr"},
    {"/usr2", nullptr},
    {"/USR", nullptr},
    {"/bin", "/bin"},
    {"/sbin/launchd", "/sbin"},
    {"/private/etc", "/private/etc"},
    {"/private/etc/hosts", "/private/etc"},
    {"/private/var/db/x", "/private/var/db"},
    {"/private/var/dbx", nullptr},
    {"/private/tmp", nullptr},
    {"/Library/Apple", "/Library/Apple"},
    {"/Library/Apple/System", "/Library/Apple"},
    {"/Library/Application Support", nullptr},
    {"/Users/me/usr", nullptr},
    {"usr/local", nullptr},
#ifdef __linux__
    {"/etc", "/etc"},
    {"/etc/passwd", "/etc"},
    {"/etcetera", nullptr},
#endif
};

class ForbiddenTest : public ::testing::TestWithParam<RootCase> {};

TEST_P(ForbiddenTest, ComparesRootsExactly) {
  const RootCase& c = GetParam();
  if (c.root) {
    EXPECT_THAT(check_not_forbidden(c.path),
                IsAppError(Kind::Validation, refused(std::string("Access to system directory ") +
                                                     c.root + " is forbidden")));
  } else {
    EXPECT_THAT(check_not_forbidden(c.path), IsOk());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ForbiddenTest, ::testing::ValuesIn(kRoots));

// ---- the resolving checks ------------------------------------------------------------------

class GuardTest : public fixture::TempDirTest {
 protected:
  void SetUp() override {
    real_ = fs::canonical(dir());
    fs::create_directories(real_ / "folder");
    fixture::write_file(real_ / "names.CSV", fixture::Bytes{});
    fixture::write_file(real_ / "names.tsv", fixture::Bytes{});
    fixture::write_file(real_ / "names", fixture::Bytes{});
    fixture::write_file(real_ / ".csv", fixture::Bytes{});
    fs::create_directory_symlink(real_ / "folder", real_ / "link");
    fs::create_directory_symlink("/usr/share", real_ / "system-link");
  }
  std::string at(std::string_view name) const { return (real_ / name).string(); }
  fs::path real_;
};

TEST_F(GuardTest, FolderIsResolvedThroughLinksAndDots) {
  EXPECT_EQ(QUARNEL_ASSERT_OK(ensure_readable_dir(at("link"))), real_ / "folder");
  EXPECT_EQ(QUARNEL_ASSERT_OK(ensure_writable_dir(at("folder/../link/."))), real_ / "folder");
  EXPECT_EQ(QUARNEL_ASSERT_OK(ensure_readable_dir(dir().string() + "/folder/")), real_ / "folder");
}

TEST_F(GuardTest, FolderChecksRefuseWithTheirMessages) {
  EXPECT_THAT(ensure_readable_dir(at("absent")),
              IsAppError(Kind::Validation, refused("Cannot resolve path '" + at("absent") +
                                                   "': No such file or directory (os error 2)")));
  EXPECT_THAT(ensure_readable_dir(at("names")),
              IsAppError(Kind::Validation, refused("Path is not a directory: " + at("names"))));
  EXPECT_THAT(
      ensure_writable_dir(at("names")),
      IsAppError(Kind::Validation, refused("Output path is not a directory: " + at("names"))));
  EXPECT_THAT(ensure_readable_dir(" "), IsAppError(Kind::Validation, refused("Empty path")));
}

TEST_F(GuardTest, KindIsCheckedBeforeSystemRoot) {
  EXPECT_THAT(ensure_readable_dir("/usr/bin/env"),
              IsAppError(Kind::Validation, refused("Path is not a directory: /usr/bin/env")));
  EXPECT_THAT(
      ensure_readable_dir("/usr/bin"),
      IsAppError(Kind::Validation, refused("Access to system directory /usr is forbidden")));
  // A link elsewhere is judged by its target.
  EXPECT_THAT(
      ensure_writable_dir(at("system-link")),
      IsAppError(Kind::Validation, refused("Access to system directory /usr is forbidden")));
}

TEST_F(GuardTest, ReadableFileExtensionRule) {
  EXPECT_EQ(QUARNEL_ASSERT_OK(ensure_readable_file(at("names.CSV"), {"csv"})), real_ / "names.CSV");
  EXPECT_EQ(QUARNEL_ASSERT_OK(ensure_readable_file(at("names"), {})), real_ / "names");
  for (const char* name : {"names.tsv", "names", ".csv"}) {
    EXPECT_THAT(ensure_readable_file(at(name), {"csv"}),
                IsAppError(Kind::Validation, refused("File extension not allowed for " + at(name))))
        << name;
  }
  EXPECT_THAT(ensure_readable_file(at("folder"), {"csv"}),
              IsAppError(Kind::Validation, refused("Path is not a file: " + at("folder"))));
  EXPECT_THAT(ensure_readable_file(at("nope.csv"), {"csv"}),
              IsAppError(Kind::Validation, refused("Cannot resolve path '" + at("nope.csv") +
                                                   "': No such file or directory (os error 2)")));
#ifdef __linux__
  EXPECT_THAT(
      ensure_readable_file("/etc/hostname", {}),
      IsAppError(Kind::Validation, refused("Access to system directory /etc is forbidden")));
#endif
}

TEST_F(GuardTest, WritableFilePathJoinsResolvedFolderAndNameAsGiven) {
  EXPECT_EQ(QUARNEL_ASSERT_OK(ensure_writable_file_path(at("link/New Preset.JSON"), {"json"})),
            real_ / "folder" / "New Preset.JSON");
  EXPECT_EQ(QUARNEL_ASSERT_OK(ensure_writable_file_path(at("folder/x"), {})),
            real_ / "folder" / "x");
  // Trailing separators and "." are not names: the last name is "folder".
  EXPECT_EQ(QUARNEL_ASSERT_OK(ensure_writable_file_path(at("folder/./"), {})), real_ / "folder");
}

struct WritableCase {
  const char* name;
  std::string text;  ///< "@" stands for the temporary folder
  const char* message;
};

void PrintTo(const WritableCase& c, std::ostream* os) { *os << c.name; }

const WritableCase kWritable[] = {
    {"BareName", "preset.json", "Path has no parent directory"},
    {"Root", "/", "Path has no parent directory"},
    {"CurrentFolder", ".", "Path has no parent directory"},
    {"NameWithTrailingSlash", "preset/", "Path has no parent directory"},
    {"MissingFolder", "@/absent/p.json",
     "Cannot resolve parent directory '@/absent': No such file or directory (os error 2)"},
    {"ParentIsFile", "@/names/p.json", "Parent is not a directory: @/names"},
    {"SystemParent", "/usr/p.json", "Access to system directory /usr is forbidden"},
    {"EndsInDotDot", "@/folder/..", "Path has no file name"},
    {"InvalidUtf8Name", "@/folder/\xFF.json", "File name is not valid UTF-8"},
    {"Backslash", "@/folder/a\\b.json", "File name must not contain path separators"},
    {"WrongExtension", "@/folder/p.txt", "File extension not allowed for @/folder/p.txt"},
    {"NoExtension", "@/folder/json", "File extension not allowed for @/folder/json"},
    {"DotName", "@/folder/.json", "File extension not allowed for @/folder/.json"},
    {"ControlCharacter", "@/folder/p\x01.json", "Path contains control character"},
};

class WritableTest : public GuardTest, public ::testing::WithParamInterface<WritableCase> {
 protected:
  std::string expand(std::string text) const {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@'))
      text.replace(at, 1, real_.string());
    return text;
  }
};

TEST_P(WritableTest, IsRefused) {
  EXPECT_THAT(ensure_writable_file_path(expand(GetParam().text), {"json"}),
              IsAppError(Kind::Validation, refused(expand(GetParam().message))));
}

INSTANTIATE_TEST_SUITE_P(Cases, WritableTest, ::testing::ValuesIn(kWritable),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- where a write lands ------------------------------------------------------------------

// A write to a path that names a link is judged where it leads: the guard's rules hold for the
// target, a dangling link is not followed, and neither is a link that another user could have
// placed or moved: one owned by neither this user nor the superuser in the user's own sticky
// shared folder, or any in a group's folder or another user's. A user's own link works, in an
// ordinary folder and in the user's own sticky one.
TEST_F(GuardTest, AWriteThroughALinkIsJudgedWhereItLeads) {
  fs::create_directories(real_ / "a/b");
  fixture::write_text(real_ / "a/b/file.json", "{}");
  fixture::write_text(real_ / "bashrc", "# mine");
  fs::create_symlink("b/file.json", real_ / "a/rel.json");
  fs::create_symlink(real_ / "a/rel.json", real_ / "chain.json");
  fs::create_symlink(real_ / "bashrc", real_ / "rc.json");
  fs::create_symlink("/usr/bin/env", real_ / "system.json");
  fs::create_symlink("not-yet.json", real_ / "dangling.json");
  fs::create_symlink("absent/x.json", real_ / "no-folder.json");
  fs::create_symlink("loop.json", real_ / "loop.json");
  // A shared folder of the user's: sticky, everybody may write.
  const fs::path shared = real_ / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  for (const char* name : {"theirs.json", "mine.json"})
    fs::create_symlink(real_ / "a/b/file.json", shared / name);
  // Links used as folders on the way: another user's, the user's own, and the user's own link
  // that leads into the shared folder.
  for (const char* name : {"theirs", "mine"})
    fs::create_directory_symlink(real_ / "a/b", shared / name);
  fs::create_directory_symlink(shared, real_ / "via");
  // A group's folder of this user's (the band's share): the group may write it, and as it is
  // not sticky, may move any link into it.
  const fs::path band = real_ / "band";
  fs::create_directory(band);
  ASSERT_EQ(::chmod(band.c_str(), 02775), 0);
  for (const char* name : {"theirs", "mine", "roots"})
    fs::create_directory_symlink(real_ / "a/b", band / name);
  // Another user's folder that only its owner may write: the owner may put any link there.
  const fs::path home = real_ / "home";
  fs::create_directory(home);
  fs::create_directory_symlink(real_ / "a/b", home / "theirs");
  const uid_t other = 4242;
  const bool can_chown = ::chown(home.c_str(), other, static_cast<gid_t>(-1)) == 0 &&
                         ::lchown((home / "theirs").c_str(), other, -1) == 0 &&
                         ::lchown((shared / "theirs.json").c_str(), other, -1) == 0 &&
                         ::lchown((shared / "theirs").c_str(), other, -1) == 0 &&
                         ::lchown((band / "theirs").c_str(), other, -1) == 0 &&
                         ::lchown((band / "mine").c_str(), ::geteuid(), -1) == 0 &&
                         ::lchown((band / "roots").c_str(), 0, -1) == 0;

  struct Case {
    const char* path;
    bool json_only;
    std::string lands_on;  ///< empty: refused with `message`
    std::string message;
    bool needs_chown = false;
  };
  const std::string file = (real_ / "a/b/file.json").string();
  const std::string theirs_folder =
      refused("Link " + at("shared/theirs") +
              " belongs to another user of a shared folder and is not "
              "followed");
  const auto moved = [&](std::string_view link) {
    return refused("Link " + at(link) +
                   " is in a folder others may change and is not followed: choose the folder or "
                   "file it leads to (" +
                   at("a/b") + ")");
  };
  const Case cases[] = {
      {"a/b/file.json", true, at("a/b/file.json"), ""},
      {"new.json", true, at("new.json"), ""},
      {"a/rel.json", true, file, ""},
      {"chain.json", true, file, ""},
      {"rc.json", false, at("bashrc"), ""},
      {"rc.json", true, "", refused("File extension not allowed for " + at("bashrc"))},
      {"system.json", false, "", refused("Access to system directory /usr is forbidden")},
      {"dangling.json", true, "",
       refused("Link " + at("dangling.json") + " leads to " + at("not-yet.json") +
               ", which does not exist")},
      {"no-folder.json", true, "",
       refused("Link " + at("no-folder.json") + " leads to " + at("absent/x.json") +
               ", which does not exist")},
      {"loop.json", true, "", "IO error: Too many levels of symbolic links (os error 40)"},
      {"shared/mine.json", true, file, ""},
      {"shared/theirs.json", true, "",
       refused("Link " + at("shared/theirs.json") +
               " belongs to another user of a shared folder and is not followed"),
       true},
      {"shared/mine/file.json", true, file, ""},
      {"via/mine/new.json", true, at("a/b/new.json"), ""},
      {"via/absent/new.json", true, "", "IO error: No such file or directory (os error 2)"},
      {"shared/theirs/file.json", true, "", theirs_folder, true},
      {"via/theirs/new.json", true, "", theirs_folder, true},
      {"band/theirs/file.json", true, "", moved("band/theirs"), true},
      {"band/mine/file.json", true, "", moved("band/mine"), true},
      {"band/roots/file.json", true, "", moved("band/roots"), true},
      {"home/theirs/file.json", true, "", moved("home/theirs"), true},
  };
  static constexpr std::string_view kJson[] = {"json"};
  if (!can_chown) std::cout << "skipped: other users' links need the superuser to make them\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.needs_chown && !can_chown) continue;
    const auto judged =
        ensure_write_target(real_ / c.path, c.json_only ? Extensions(kJson) : Extensions());
    if (c.lands_on.empty()) {
      ASSERT_FALSE(judged.has_value());
      EXPECT_EQ(judged.error().display(), c.message);
    } else {
      ASSERT_THAT(judged, IsOk());
      EXPECT_EQ(judged->path(), fs::path(c.lands_on));
    }
  }

  // The save dialog's check applies the same judgement and still answers the path as given.
  EXPECT_THAT(
      ensure_writable_file_path(at("rc.json"), {"json"}),
      IsAppError(Kind::Validation, refused("File extension not allowed for " + at("bashrc"))));
  EXPECT_EQ(QUARNEL_ASSERT_OK(ensure_writable_file_path(at("a/rel.json"), {"json"})),
            real_ / "a/rel.json");
  if (can_chown) {
    for (const std::string& path : {at("shared/theirs/new.json"), at("via/theirs/new.json")}) {
      EXPECT_THAT(ensure_writable_file_path(path, {"json"}),
                  IsAppError(Kind::Validation, theirs_folder));
    }
    EXPECT_THAT(ensure_writable_dir(at("via/theirs")), IsAppError(Kind::Validation, theirs_folder));
  }
  EXPECT_EQ(QUARNEL_ASSERT_OK(ensure_writable_dir(at("via/mine"))), real_ / "a/b");
  EXPECT_EQ(fixture::read_text(real_ / "bashrc"), "# mine");
}

// A link is judged from one handle on it: a link of another user's exchanged for the user's own
// between the walk's look at the name and its reading of the link is judged as what it is, and
// the write never lands where the other user's link leads.
TEST_F(GuardTest, ALinkExchangedAfterTheLookIsJudgedAsWhatItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's link needs the superuser to make it";
  const fs::path shared = real_ / "shared";
  fs::create_directories(real_ / "gig");
  fs::create_directories(real_ / "private");
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::create_directory_symlink(real_ / "gig", shared / "out");
  fs::create_directory_symlink(real_ / "private", shared / ".b");
  ASSERT_EQ(::lchown((shared / ".b").c_str(), 4242, -1), 0);
  bool exchanged = false;
  Result<file::Folder> opened = fail(AppError::validation("not walked"));
  {
    fixture::RecordedDiskCalls calls;
    calls.after_look = [&](int dir, const char* name) {
      if (std::string_view(name) != "out" || std::exchange(exchanged, true)) return;
      ASSERT_EQ(::renameat2(dir, "out", dir, ".b", RENAME_EXCHANGE), 0);
    };
    opened = open_write_folder(shared / "out" / "");
  }
  ASSERT_TRUE(exchanged);
  EXPECT_THAT(opened, IsAppError(Kind::Validation,
                                 refused("Link " + at("shared/out") +
                                         " belongs to another user of a shared folder and "
                                         "is not followed")));
}

// A name the walk saw as a folder (or a link) that is something else when it is opened, and
// stays so when looked at again, or keeps changing beyond a few looks again, was replaced under
// the walk: the error names it and says so. A file named as a folder was never one and keeps
// the system's answer.
TEST_F(GuardTest, ANameReplacedWhileTheWalkOpensItIsNamed) {
  enum class Is { Folder, Link, File };
  enum class Call { Target, Folder };
  struct Case {
    const char* label;
    Is out;               ///< what "out" is before the walk
    const char* swapped;  ///< what "out" is exchanged with after a look: "file", "link", "folder"
    bool every_look;      ///< after every look at "out", or after the first only
    Call call;            ///< ensure_write_target(out/take.json) or open_write_folder(out)
    const char* message;  ///< after "IO error: {out} ", or the whole display text
  };
  const Case cases[] = {
      {"FolderForFileOnTheWay", Is::Folder, "file", false, Call::Target,
       "was replaced while it was opened: it is no longer a folder"},
      {"FolderForFileAtTheEnd", Is::Folder, "file", false, Call::Folder,
       "was replaced while it was opened: it is no longer a folder"},
      // Exchanged after each look: a folder's last open finds a link, and the link's a folder.
      {"FolderAndLinkOnTheWay", Is::Folder, "link", true, Call::Target,
       "was replaced while it was opened: it is no longer a link"},
      {"LinkAndFolderAtTheEnd", Is::Link, "folder", true, Call::Folder,
       "was replaced while it was opened: it is no longer a folder"},
      {"LinkForFileOnTheWay", Is::Link, "file", false, Call::Target,
       "was replaced while it was opened: it is no longer a link"},
      {"FileOnTheWay", Is::File, nullptr, false, Call::Target,
       "IO error: Not a directory (os error 20)"},
      {"FileAtTheEnd", Is::File, nullptr, false, Call::Folder,
       "IO error: Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path base = real_ / c.label, out = base / "out", take = base / "take";
    fs::create_directories(take);
    if (c.out == Is::Folder) fs::create_directory(out);
    if (c.out == Is::Link) fs::create_directory_symlink(take, out);
    if (c.out == Is::File) fixture::write_text(out, "not a folder");
    const std::string_view swapped = c.swapped ? c.swapped : "";
    if (swapped == "file") fixture::write_text(base / "other", "a file");
    if (swapped == "link") fs::create_directory_symlink(take, base / "other");
    if (swapped == "folder") fs::create_directory(base / "other");
    std::string answer;
    int exchanges = 0;
    {
      fixture::RecordedDiskCalls calls;
      calls.after_look = [&](int dir, const char* name) {
        if (!c.swapped || std::string_view(name) != "out" || (exchanges > 0 && !c.every_look))
          return;
        ++exchanges;
        ASSERT_EQ(::renameat2(dir, "out", dir, "other", RENAME_EXCHANGE), 0);
      };
      if (c.call == Call::Target) {
        auto judged = ensure_write_target(out / "take.json");
        answer = judged ? judged->path().string() : judged.error().display();
      } else {
        auto opened = open_write_folder(out);
        answer = opened ? opened->path().string() : opened.error().display();
      }
    }
    EXPECT_EQ(exchanges > 0, c.swapped != nullptr);
    EXPECT_EQ(answer, c.swapped ? "IO error: " + out.string() + " " + c.message : c.message);
  }
}

// An ordinary user's links and the superuser's (the system's) are followed only in a sticky
// folder of the user's own or of the superuser's, where entries keep to their owners; another
// user's never are. In a sticky folder of another ordinary user, who may rename anyone's
// entries there, and in a folder that is not sticky, where anyone who may write it may have
// moved any link, none is.
TEST_F(GuardTest, AnOrdinaryUserFollowsLinksOnlyWhereEntriesKeepToTheirOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to an ordinary user needs the superuser";
  fs::permissions(real_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (fs::path p = real_.parent_path(); p != p.root_path(); p = p.parent_path()) {
    if (::access(p.c_str(), X_OK) != 0) GTEST_SKIP() << "the test folder is not reachable";
  }
  const uid_t me = fixture::kUnprivilegedUid, other = 4242;
  const fs::path gig = real_ / "gig";
  fs::create_directory(gig);
  ASSERT_EQ(::chmod(gig.c_str(), 0777), 0);
  // The folders, everybody may write them, and whose they are; in each a link to `gig` of the
  // user's, of the superuser's and of the other user's (the owner of "theirs-sticky").
  const struct {
    const char* name;
    mode_t mode;
    uid_t owner;
  } folders[] = {{"mine-sticky", 01777, me},
                 {"tmp", 01777, 0},
                 {"theirs-sticky", 01777, other},
                 {"band", 0777, 0}};
  const struct {
    const char* name;
    uid_t owner;
  } links[] = {{"mine", me}, {"roots", 0}, {"theirs", other}};
  for (const auto& f : folders) {
    fs::create_directory(real_ / f.name);
    ASSERT_EQ(::chmod((real_ / f.name).c_str(), f.mode), 0);
    ASSERT_EQ(::chown((real_ / f.name).c_str(), f.owner, -1), 0);
    for (const auto& l : links) {
      fs::create_directory_symlink(gig, real_ / f.name / l.name);
      ASSERT_EQ(::lchown((real_ / f.name / l.name).c_str(), l.owner, -1), 0);
    }
  }
  const auto answer = fixture::as_unprivileged_user([&] {
    std::string out;
    for (const auto& f : folders) {
      for (const auto& l : links) {
        auto opened = open_write_folder(real_ / f.name / l.name);
        out += std::string(f.name) + "/" + l.name + ": " +
               (opened ? opened->path().string() : opened.error().display()) + "\n";
      }
    }
    return out;
  });
  ASSERT_TRUE(answer.has_value());
  const auto followed = [&](std::string_view link) {
    return std::string(link) + ": " + gig.string() + "\n";
  };
  const auto theirs = [&](std::string_view link) {
    return std::string(link) + ": " +
           refused("Link " + at(link) +
                   " belongs to another user of a shared folder and is not followed") +
           "\n";
  };
  const auto moved = [&](std::string_view link) {
    return std::string(link) + ": " +
           refused("Link " + at(link) +
                   " is in a folder others may change and is not followed: choose the folder or "
                   "file it leads to (" +
                   gig.string() + ")") +
           "\n";
  };
  EXPECT_EQ(*answer, followed("mine-sticky/mine") + followed("mine-sticky/roots") +
                         theirs("mine-sticky/theirs") + followed("tmp/mine") +
                         followed("tmp/roots") + theirs("tmp/theirs") +
                         moved("theirs-sticky/mine") + moved("theirs-sticky/roots") +
                         moved("theirs-sticky/theirs") + moved("band/mine") + moved("band/roots") +
                         moved("band/theirs"));
}

}  // namespace
}  // namespace quarnel::path_guard
