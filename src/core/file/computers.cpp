// Whose an entry is, and which computer a process runs on.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>

#include "core/file/file.h"
#include "core/file/internal.h"

namespace quarnel::file {

bool detail::process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

namespace {

// The owner that this process's new files get, per file system (a network share may show the
// server account's, not the process's user).
struct Owners {
  std::mutex mutex;
  std::map<dev_t, uid_t> by_device;
};

Owners& owners() {
  static Owners* all = new Owners;  // never destroyed: files may be made while the process ends
  return *all;
}

// The tag of this computer: a hash of its machine id (of its host name where it has none).
std::string read_computer_tag() {
  std::string id;
  for (const char* source : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    Fd fd = open_fd(source, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    char text[128];
    const ssize_t n = fd.is_open() ? ::read(fd.get(), text, sizeof text) : -1;
    if (n > 0) {
      id.assign(text, static_cast<std::size_t>(n));
      break;
    }
  }
  if (id.empty()) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) id = host;
  }
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : id) hash = (hash ^ c) * 16777619u;
  return fmt::format("{:08x}", hash);
}

std::string& computer_tag_storage() {
  static std::string tag = read_computer_tag();
  return tag;
}

// The host name, as one word (a turn file's text is read word by word).
std::string read_computer_name() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "unknown";
  std::string name = host;
  for (char& c : name) {
    if (static_cast<unsigned char>(c) <= ' ') c = '_';
  }
  return name;
}

std::string& computer_name_storage() {
  static std::string name = read_computer_name();
  return name;
}
}  // namespace

std::optional<uid_t> detail::learnt_owner(dev_t dev) {
  Owners& all = owners();
  std::lock_guard lock(all.mutex);
  const auto it = all.by_device.find(dev);
  if (it == all.by_device.end()) return std::nullopt;
  return it->second;
}

void detail::forget_owners() {
  Owners& all = owners();
  std::lock_guard lock(all.mutex);
  all.by_device.clear();
}

std::string_view computer_tag() { return computer_tag_storage(); }

std::string_view computer_name() { return computer_name_storage(); }

void set_computer_tag(std::string tag, std::string name) {
  computer_tag_storage() = std::move(tag);
  if (!name.empty()) computer_name_storage() = std::move(name);
}

bool is_own(const struct stat& st) {
  if (st.st_uid == ::geteuid()) return true;
  const auto learnt = detail::learnt_owner(st.st_dev);
  return learnt && *learnt == st.st_uid;
}

void note_own_file(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  Owners& all = owners();
  std::lock_guard lock(all.mutex);
  all.by_device[st.st_dev] = st.st_uid;
}

}  // namespace quarnel::file
