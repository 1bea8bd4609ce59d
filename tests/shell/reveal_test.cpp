// Revealing a path: which program is started with which arguments, the fallback to the
// folder, and that every started program is reaped. Stand-in programs on PATH record their
// arguments.
#include "shell/desktop/reveal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/session_gen.h"
#include "support/test_helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Processes whose parent is this process, running or not yet reaped.
std::vector<int> child_processes() {
  std::vector<int> out;
  const int self = ::getpid();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) out.push_back(std::stoi(name));
  }
  return out;
}

class Reveal : public quarnel::fixture::TempDirTest {
 protected:
  void SetUp() override {
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_bus_ = bus;
    fs::create_directory(dir("bin"));
    ::setenv("PATH", dir("bin").c_str(), 1);
  }
  void TearDown() override {
    // Every started program must be gone, reaped by the revealer, before the next test.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!child_processes().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(child_processes().empty()) << "a started program was left unreaped";
    ::setenv("PATH", saved_path_.c_str(), 1);
    if (saved_bus_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

  void session_bus(bool present) {
    if (present) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

  // A stand-in program that records its arguments, one per line, then "END", and exits.
  void fake(const std::string& program, int exit_code = 0) {
    const fs::path script = dir("bin") / program;
    std::ofstream out(script);
    out << "#!/bin/sh\nprintf '%s\\n' \"$@\" END > '" << log(program).string() << "'\nexit "
        << exit_code << "\n";
    out.close();
    fs::permissions(script, fs::perms::owner_all);
  }
  fs::path log(const std::string& program) const { return dir(program + ".log"); }

  // The recorded arguments of `program`, waiting for it to have run.
  std::vector<std::string> arguments_of(const std::string& program) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(log(program));
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (!lines.empty() && lines.back() == "END") {
        lines.pop_back();
        return lines;
      }
      std::this_thread::sleep_for(10ms);
    }
    return {"(not started)"};
  }

  std::string saved_path_;
  std::optional<std::string> saved_bus_;
};

TEST_F(Reveal, WithASessionBusTheFileManagerIsAskedToShowTheItem) {
  session_bus(true);
  fake("gdbus");
  fake("dbus-send");
  fake("xdg-open");
  fs::create_directory(dir("it's here"));
  ASSERT_TRUE(quarnel::shell::reveal_with_desktop(dir("it's here")));
  const std::string uri = "file://" + dir().string() + "/it%27s%20here";
  EXPECT_EQ(arguments_of("gdbus"),
            (std::vector<std::string>{
                "call", "--session", "--timeout", "10", "--dest", "org.freedesktop.FileManager1",
                "--object-path", "/org/freedesktop/FileManager1", "--method",
                "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", "''"}));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(log("dbus-send")));
  EXPECT_FALSE(fs::exists(log("xdg-open")));
}

TEST_F(Reveal, WithoutGdbusDbusSendCarriesTheCall) {
  session_bus(true);
  fake("dbus-send");
  quarnel::fixture::write_file(dir("Kick.wav"), std::vector<std::uint8_t>{1});
  ASSERT_TRUE(quarnel::shell::reveal_with_desktop(dir("Kick.wav")));
  EXPECT_EQ(arguments_of("dbus-send"),
            (std::vector<std::string>{
                "--session", "--print-reply", "--reply-timeout=10000",
                "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                "org.freedesktop.FileManager1.ShowItems",
                "array:string:file://" + dir().string() + "/Kick.wav", "string:"}));
}

TEST_F(Reveal, AFailedBusCallFallsBackToOpeningTheFolderHoldingTheFile) {
  session_bus(true);
  fake("gdbus", 1);
  fake("xdg-open");
  quarnel::fixture::write_file(dir("Snare.wav"), std::vector<std::uint8_t>{1});
  ASSERT_TRUE(quarnel::shell::reveal_with_desktop(dir("Snare.wav")));
  EXPECT_EQ(arguments_of("xdg-open"), std::vector<std::string>{dir().string()});
}

TEST_F(Reveal, WithoutASessionBusTheFolderIsOpened) {
  session_bus(false);
  fake("gdbus");
  fake("xdg-open");
  fs::create_directory(dir("out"));
  ASSERT_TRUE(quarnel::shell::reveal_with_desktop(dir("out")));
  EXPECT_EQ(arguments_of("xdg-open"), std::vector<std::string>{dir("out").string()});
  EXPECT_FALSE(fs::exists(log("gdbus")));
}

TEST_F(Reveal, NoProgramToStartSaysNoFileManagerWasFound) {
  for (bool bus : {true, false}) {
    session_bus(bus);
    auto r = quarnel::shell::reveal_with_desktop(dir());
    ASSERT_FALSE(r) << "bus " << bus;
    EXPECT_EQ(r.error(), "No file manager was found to open the folder") << "bus " << bus;
  }
  // One that is there but cannot be started is the system's error.
  fake("xdg-open");
  fs::permissions(dir("bin") / "xdg-open", fs::perms::owner_read | fs::perms::owner_write);
  auto r = quarnel::shell::reveal_with_desktop(dir());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
}

}  // namespace
