// reveal_in_finder through quarnel-invoke: the target it shows and the texts of its refusals.
// A stand-in xdg-open on PATH records what it was asked to open.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/json/writer.h"
#include "support/harness_client.h"
#include "support/session_gen.h"

namespace quarnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture::TempDir;
using testing::HarnessClient;

// Builds the command's argument object with the single key "path"; json::quoted turns the path
// into a JSON string, so quotes or backslashes in it survive.
std::string path_args(const std::string& path) { return "{\"path\":" + json::quoted(path) + "}"; }

// Each test gets a fresh TempDir holding bin/xdg-open, a shell script that writes its arguments
// one per line and then END into the file "opened"; opened() reads that record back.
class RevealCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(tmp_ / "bin");
    std::ofstream script(tmp_ / "bin" / "xdg-open");
    // The closing END line lets opened() tell a finished record from one still being written, and
    // the ">" redirect replaces any earlier record.
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" END > '" << (tmp_ / "opened").string() << "'\n";
    // Closing flushes the script to disk before its permissions change and before any process can
    // run it.
    script.close();
    // owner_all gives the owner read, write and execute; without execute permission the script
    // could not be run.
    fs::permissions(tmp_ / "bin" / "xdg-open", fs::perms::owner_all);
  }
  // PATH holds only `bin`, so a search for xdg-open finds the script there or, for an empty
  // folder, nothing.
  std::map<std::string, std::string> env(const fs::path& bin) const {
    return {{"PATH", bin.string()}, {"DBUS_SESSION_BUS_ADDRESS", ""}};
  }
  // Polls up to 500 times at 10 ms, about five seconds, and returns the record without its
  // "END\n", so "/x\nEND\n" gives "/x\n"; "(nothing opened)" makes a failed comparison show that
  // no launch was recorded.
  std::string opened() {
    for (int k = 0; k < 500; ++k) {
      // A missing file leaves the stream failed, the read yields "", and the loop waits again.
      std::ifstream in(tmp_ / "opened");
      std::string text((std::istreambuf_iterator<char>(in)), {});
      if (text.ends_with("END\n")) return text.substr(0, text.size() - 4);
      std::this_thread::sleep_for(10ms);
    }
    return "(nothing opened)";
  }
  TempDir tmp_;
};

// Revealing a file opens the folder that holds it, and the call answers JSON null.
TEST_F(RevealCommand, ShowsTheFolderOrTheFolderHoldingTheFile) {
  fixture::write_file(tmp_ / "Kick.wav", std::vector<std::uint8_t>{1});
  HarnessClient h(env(tmp_ / "bin"));
  auto a = h.call("reveal_in_finder", path_args((tmp_ / "Kick.wav").string()));
  ASSERT_TRUE(a.ok) << a.error_text();
  EXPECT_EQ(a.ok->dump(), "null");
  EXPECT_EQ(opened(), tmp_.path().string() + "\n");
  // Removing the record stops the next opened() from returning the first launch's text at once.
  fs::remove(tmp_ / "opened");
  // A path with "." and ".." is resolved before it is shown.
  fs::create_directory(tmp_ / "out");
  // out/./../out resolves back to out, which is a folder, so the folder itself is opened rather
  // than its parent.
  a = h.call("reveal_in_finder", path_args((tmp_ / "out" / "." / ".." / "out").string()));
  ASSERT_TRUE(a.ok) << a.error_text();
  EXPECT_EQ(opened(), (tmp_ / "out").string() + "\n");
}

TEST_F(RevealCommand, RefusalsAndAFileManagerThatCannotStart) {
  fs::create_directory(tmp_ / "empty-bin");
  // empty-bin puts no xdg-open on PATH, so a request that passes every check still fails at
  // launch.
  HarnessClient h(env(tmp_ / "empty-bin"));
  const std::string missing = (tmp_ / "missing").string();
  EXPECT_EQ(h.call("reveal_in_finder", path_args(missing)).error_text(),
            "Validation error: Cannot resolve path '" + missing +
                "': No such file or directory (os error 2)");
  // A folder under /usr gets the "not a file" text, while /usr/bin/env, a file, gets the
  // system-directory refusal.
  EXPECT_EQ(h.call("reveal_in_finder", path_args("/usr/bin")).error_text(),
            "Validation error: Path is not a file: /usr/bin");
  EXPECT_EQ(h.call("reveal_in_finder", path_args("/usr/bin/env")).error_text(),
            "Validation error: Access to system directory /usr is forbidden");
  // A missing key is reported by the command layer, without the "Validation error" prefix.
  EXPECT_EQ(h.call("reveal_in_finder", "{}").error_text(),
            "command reveal_in_finder missing required key path");
  // An existing folder outside system directories passes validation; the failure comes only when
  // no launcher is found.
  EXPECT_EQ(h.call("reveal_in_finder", path_args(tmp_.path().string())).error_text(),
            "IO error: No file manager was found to open the folder");
}

}  // namespace
}  // namespace quarnel
