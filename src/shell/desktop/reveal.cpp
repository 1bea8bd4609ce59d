// Showing a path in the desktop's file manager.
//
// When a program on the session bus owns org.freedesktop.FileManager1, or the bus can start
// one, the file manager is asked to show the item selected (ShowItems, through gdbus or else
// dbus-send); otherwise, or when that call fails, the folder is opened with xdg-open. Whether
// either can be reached is known before the answer; whether it did its work is known when it
// ends: the caller waits a little for that (its patience) and hears of a failure within it,
// while one still running then counts as opened (a file manager xdg-open started and waits
// for).
// Programs are started with an argument vector, never through a shell, with standard input
// and output on /dev/null (the harness speaks its protocol on standard output) and standard
// error inherited. A detached thread reaps each child, whether or not the caller still waits,
// so none is left behind as a zombie.
#include "shell/desktop/reveal.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/error.h"

extern char** environ;

namespace quarnel::shell {

namespace {

using Argv = std::vector<std::string>;

// "file://" and the path with every byte outside the unreserved set and "/" percent-encoded,
// so the text also passes unchanged through gdbus's and dbus-send's argument syntax.
std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.native()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// A program to start later from another thread: its path found now in PATH, and a copy of
// the environment, so that the other thread never reads the process environment (which
// another thread may be changing).
struct Deferred {
  std::string path;
  Argv argv;
  std::vector<std::string> env;
};

std::optional<Deferred> prepare(const Argv& argv) {
  const char* path_var = std::getenv("PATH");
  const std::string search = path_var ? path_var : "/usr/bin:/bin";
  std::optional<std::string> found;
  for (std::size_t begin = 0; begin <= search.size();) {
    const std::size_t end = std::min(search.find(':', begin), search.size());
    const std::string folder = end > begin ? search.substr(begin, end - begin) : ".";
    const std::string candidate = folder + "/" + argv[0];
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) {
      found = candidate;
      break;
    }
    begin = end + 1;
  }
  if (!found) return std::nullopt;
  Deferred d{*found, argv, {}};
  for (char** e = environ; *e != nullptr; ++e) d.env.emplace_back(*e);
  return d;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Starts a program with stdin and stdout on /dev/null: `argv` searched in PATH with the
// process environment, or a prepared program. Answers the child's id or the errno value.
std::expected<pid_t, int> start(const Argv& argv, Deferred* prepared = nullptr) {
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(rc);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = prepared ? prepared->argv : argv;
  std::vector<char*> cargv = pointers(args);
  pid_t pid = -1;
  int rc = 0;
  if (prepared) {
    std::vector<char*> envp = pointers(prepared->env);
    rc = posix_spawn(&pid, prepared->path.c_str(), &actions, nullptr, cargv.data(), envp.data());
  } else {
    rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// Waits for the child; answers whether it exited with status 0.
bool reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// How the programs started for one reveal ended, as far as known yet.
struct Ending {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<bool> opened;  ///< set once the last program tried has ended

  void settle(bool value) {
    std::lock_guard lock(mutex);
    opened = value;
    changed.notify_all();
  }
  /// Whether the programs showed the path: their answer, or true for one still running after
  /// `patience`.
  bool wait(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, patience, [&] { return opened.has_value(); });
    return opened.value_or(true);
  }
};

// Reaps `pid` on a thread of its own; if it failed and a fallback is given, starts the
// fallback and reaps that too; settles `ending` with whether the last one ended well.
void reap_detached(pid_t pid, std::optional<Deferred> fallback, std::shared_ptr<Ending> ending) {
  auto waiter = [pid, ending](std::optional<Deferred> then) {
    bool opened = reap(pid);
    if (!opened && then) {
      auto second = start({}, &*then);
      opened = second && reap(*second);
    }
    ending->settle(opened);
  };
  try {
    std::thread(waiter, std::move(fallback)).detach();
  } catch (const std::system_error&) {
    // No thread to spare: reap here rather than leave a zombie (and never start the fallback).
    ending->settle(reap(pid));
  }
}

bool has_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

constexpr const char* kFileManager = "org.freedesktop.FileManager1";

// A method of the bus daemon itself, which answers at once; nullptr when the call failed.
GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* args, const char* reply) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(reply),
                                     G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
}

// Whether the session bus has a file manager: a program owns its name, or the bus can start
// one. A bus that cannot be reached has none. Uses a connection of its own, closed before
// answering, so nothing of it outlives the call (nor depends on a main loop).
bool file_manager_on_bus() {
  if (!has_session_bus()) return false;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return false;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (!bus) return false;
  bool found = false;
  if (GVariant* owned = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", kFileManager), "(b)")) {
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
    found = has_owner;
  }
  if (!found) {
    if (GVariant* names = ask_bus(bus, "ListActivatableNames", nullptr, "(as)")) {
      GVariantIter* it = nullptr;
      g_variant_get(names, "(as)", &it);
      for (const gchar* name = nullptr; !found && g_variant_iter_next(it, "&s", &name);)
        found = g_strcmp0(name, kFileManager) == 0;
      g_variant_iter_free(it);
      g_variant_unref(names);
    }
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return found;
}

}  // namespace

std::expected<void, std::string> reveal_with_desktop(const std::filesystem::path& path,
                                                     std::chrono::milliseconds patience) {
  std::error_code ec;
  const std::filesystem::path folder =
      std::filesystem::is_directory(path, ec) ? path : path.parent_path();
  const Argv open_folder = {"xdg-open", folder.string()};
  // xdg-open's "no method available" (its status 3) and every other failure read alike: the
  // folder could not be shown by anything on this desktop.
  const std::string none_found = "No file manager was found to open the folder";
  auto ending = std::make_shared<Ending>();

  if (file_manager_on_bus()) {
    const std::string items = file_uri(path);
    const Argv calls[] = {
        {"gdbus", "call", "--session", "--timeout", "10", "--dest", kFileManager, "--object-path",
         "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
         "['" + items + "']", "''"},
        {"dbus-send", "--session", "--print-reply", "--reply-timeout=10000",
         "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
         "org.freedesktop.FileManager1.ShowItems", "array:string:" + items, "string:"},
    };
    for (const Argv& call : calls) {
      auto pid = start(call);
      if (pid) {
        reap_detached(*pid, prepare(open_folder), ending);
        if (!ending->wait(patience)) return std::unexpected(none_found);
        return {};
      }
      if (pid.error() != ENOENT) break;  // present but not startable: try the folder
    }
  }
  auto pid = start(open_folder);
  if (!pid && pid.error() == ENOENT) {
    // Neither a file manager on the bus nor xdg-open: the system's "No such file or
    // directory" would read as if the folder were missing.
    return std::unexpected(none_found);
  }
  if (!pid) return std::unexpected(IoError::from_errno(pid.error()).display());
  reap_detached(*pid, std::nullopt, ending);
  if (!ending->wait(patience)) return std::unexpected(none_found);
  return {};
}

}  // namespace quarnel::shell
