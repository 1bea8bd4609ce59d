// Revealing a path: which program is started with which arguments, when the file manager on
// the session bus is asked and when the folder is opened instead, the answer when neither can
// be reached or what was started failed, and that every started program is reaped. Stand-in
// programs on PATH record their arguments; a private bus of the test's stands for the desktop's
// session bus.
#include "shell/desktop/reveal.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/process.h"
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
    // A process that ends while it is read is gone (reading its file then fails).
    std::string text;
    try {
      std::ifstream stat(e.path() / "stat");
      text.assign(std::istreambuf_iterator<char>(stat), {});
    } catch (const std::ios_base::failure&) {
      continue;
    }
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

constexpr const char* kFileManager = "org.freedesktop.FileManager1";

// The session bus the revealer finds.
enum class Bus {
  None,                  // no session bus address
  Unreachable,           // an address nobody listens on
  NoFileManager,         // a private bus: nothing owns the file manager's name, none can start
  FileManagerRunning,    // a private bus on which the test owns the name
  FileManagerStartable,  // a private bus that could start a file manager
};

class Reveal : public quarnel::fixture::TempDirTest {
 protected:
  void SetUp() override {
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_bus_ = bus;
    daemon_ = find_program("dbus-daemon");
    fs::create_directory(dir("bin"));
    ::setenv("PATH", dir("bin").c_str(), 1);
  }
  void TearDown() override {
    stop_bus();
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

  fs::path find_program(const std::string& name) const {
    for (std::size_t begin = 0; begin < saved_path_.size();) {
      const std::size_t end = std::min(saved_path_.find(':', begin), saved_path_.size());
      const fs::path candidate = fs::path(saved_path_.substr(begin, end - begin)) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      begin = end + 1;
    }
    return {};
  }

  // Sets the session bus; a private one is started afresh (after any earlier one is stopped).
  void session_bus(Bus bus) {
    stop_bus();
    if (bus == Bus::None) {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      return;
    }
    if (bus == Bus::Unreachable) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
      return;
    }
    ASSERT_FALSE(daemon_.empty());
    const fs::path services = dir("bus-services");
    fs::remove_all(services);
    fs::create_directory(services);
    if (bus == Bus::FileManagerStartable) {
      std::ofstream(services / (std::string(kFileManager) + ".service"))
          << "[D-BUS Service]\nName=" << kFileManager << "\nExec=/bin/false\n";
    }
    std::ofstream(dir("bus.conf"))
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
           "<auth>EXTERNAL</auth><servicedir>"
        << services.string()
        << "</servicedir><policy context=\"default\"><allow send_destination=\"*\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    int out = -1;
    std::tie(daemon_pid_, out) =
        quarnel::fixture::spawn_with_pipe({daemon_.string(), "--nofork", "--print-address",
                                           "--config-file=" + dir("bus.conf").string()},
                                          quarnel::fixture::Stderr::Discard);
    std::string address;
    for (char c; ::read(out, &c, 1) == 1 && c != '\n';) address += c;
    ::close(out);
    ASSERT_FALSE(address.empty()) << "the private bus did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    if (bus == Bus::FileManagerRunning) {
      GError* error = nullptr;
      owner_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      ASSERT_NE(owner_, nullptr) << error->message;
      GVariant* reply = g_dbus_connection_call_sync(
          owner_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", kFileManager, 0u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      ASSERT_NE(reply, nullptr) << error->message;
      g_variant_unref(reply);
    }
  }

  void stop_bus() {
    if (owner_) {
      g_dbus_connection_close_sync(owner_, nullptr, nullptr);
      g_object_unref(owner_);
      owner_ = nullptr;
    }
    if (daemon_pid_ > 0) {
      ::kill(daemon_pid_, SIGTERM);
      while (::waitpid(daemon_pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      daemon_pid_ = -1;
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
  fs::path daemon_;
  pid_t daemon_pid_ = -1;
  GDBusConnection* owner_ = nullptr;
};

// The cases on a private session bus.
class RevealOnABus : public Reveal {
 protected:
  void SetUp() override {
    Reveal::SetUp();
    if (daemon_.empty()) GTEST_SKIP() << "dbus-daemon is not installed: no private session bus";
  }
};

TEST_F(RevealOnABus, AFileManagerOnTheBusIsAskedToShowTheItem) {
  ASSERT_NO_FATAL_FAILURE(session_bus(Bus::FileManagerRunning));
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

// One the bus can start counts as well as one running.
TEST_F(RevealOnABus, WithoutGdbusDbusSendCarriesTheCall) {
  ASSERT_NO_FATAL_FAILURE(session_bus(Bus::FileManagerStartable));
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

TEST_F(RevealOnABus, AFailedBusCallFallsBackToOpeningTheFolderHoldingTheFile) {
  ASSERT_NO_FATAL_FAILURE(session_bus(Bus::FileManagerStartable));
  fake("gdbus", 1);
  fake("xdg-open");
  quarnel::fixture::write_file(dir("Snare.wav"), std::vector<std::uint8_t>{1});
  ASSERT_TRUE(quarnel::shell::reveal_with_desktop(dir("Snare.wav")));
  EXPECT_EQ(arguments_of("xdg-open"), std::vector<std::string>{dir().string()});
}

// Almost every desktop has a session bus; one without a file manager on it is no file manager,
// however well gdbus would start.
TEST_F(RevealOnABus, ABusWithoutAFileManagerOpensTheFolderOrSaysNoneWasFound) {
  fake("gdbus");
  fake("dbus-send");
  fs::create_directory(dir("out"));
  ASSERT_NO_FATAL_FAILURE(session_bus(Bus::NoFileManager));
  auto r = quarnel::shell::reveal_with_desktop(dir("out"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No file manager was found to open the folder");

  fake("xdg-open");
  ASSERT_NO_FATAL_FAILURE(session_bus(Bus::NoFileManager));
  ASSERT_TRUE(quarnel::shell::reveal_with_desktop(dir("out")));
  EXPECT_EQ(arguments_of("xdg-open"), std::vector<std::string>{dir("out").string()});
  EXPECT_FALSE(fs::exists(log("gdbus")));
  EXPECT_FALSE(fs::exists(log("dbus-send")));
}

TEST_F(Reveal, WithoutASessionBusTheFolderIsOpened) {
  fake("gdbus");
  fake("xdg-open");
  fs::create_directory(dir("out"));
  for (Bus bus : {Bus::None, Bus::Unreachable}) {
    SCOPED_TRACE(bus == Bus::None ? "no bus" : "unreachable bus");
    fs::remove(log("xdg-open"));
    session_bus(bus);
    ASSERT_TRUE(quarnel::shell::reveal_with_desktop(dir("out")));
    EXPECT_EQ(arguments_of("xdg-open"), std::vector<std::string>{dir("out").string()});
    EXPECT_FALSE(fs::exists(log("gdbus")));
  }
}

// xdg-open without a way to open folders ("no method available") exits with status 3; a
// failure within the patience is no file manager, on the bus's way too. An opener still
// running then counts as opened, and the answer does not wait for it.
TEST_F(RevealOnABus, WhatWasStartedFailingSaysNoFileManagerWasFound) {
  fs::create_directory(dir("out"));
  fake("xdg-open", 3);
  session_bus(Bus::None);
  auto r = quarnel::shell::reveal_with_desktop(dir("out"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No file manager was found to open the folder");
  EXPECT_EQ(arguments_of("xdg-open"), std::vector<std::string>{dir("out").string()});

  fake("gdbus", 1);
  ASSERT_NO_FATAL_FAILURE(session_bus(Bus::FileManagerStartable));
  r = quarnel::shell::reveal_with_desktop(dir("out"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No file manager was found to open the folder");

  session_bus(Bus::None);
  quarnel::fixture::write_text(dir("bin") / "xdg-open", "#!/bin/sh\nexec /bin/sleep 2\n");
  EXPECT_TRUE(quarnel::shell::reveal_with_desktop(dir("out"), 300ms));
  EXPECT_FALSE(child_processes().empty()) << "the answer waited for the opener to end";
}

TEST_F(Reveal, NoProgramToStartSaysNoFileManagerWasFound) {
  fake("gdbus");
  for (Bus bus : {Bus::None, Bus::Unreachable}) {
    session_bus(bus);
    auto r = quarnel::shell::reveal_with_desktop(dir());
    ASSERT_FALSE(r) << "bus " << static_cast<int>(bus);
    EXPECT_EQ(r.error(), "No file manager was found to open the folder");
  }
  EXPECT_FALSE(fs::exists(log("gdbus")));
  // One that is there but cannot be started is the system's error.
  fake("xdg-open");
  fs::permissions(dir("bin") / "xdg-open", fs::perms::owner_read | fs::perms::owner_write);
  auto r = quarnel::shell::reveal_with_desktop(dir());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
}

}  // namespace
