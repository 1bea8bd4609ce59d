#include "core/path_guard.h"

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace quarnel::path_guard
