#include "support/sshfs.h"

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <tuple>

#include "support/process.h"

namespace quarnel::fixture {

namespace {

using namespace std::chrono_literals;

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr auto kStartLimit = 10s;

std::string first_line(const std::string& text) {
  const std::size_t start = text.find_first_not_of("\r\n");
  if (start == std::string::npos) return "";
  const std::size_t end = text.find_first_of("\r\n", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool program_in_path(const std::string& name) {
  return run_process({"sh", "-c", "command -v " + name}, Stderr::Discard).exit_code == 0;
}

// A port nobody listens on now. Another program could take it before the server binds it;
// the server then fails to start, which the fixture reports.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Waits up to `limit` for `pid` to end; kills it when it does not.
void reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (exited(pid)) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  reap(pid, 5000ms);
}

// Everything the pipe holds until its writer closes it (the writer has ended).
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, char separator) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

}  // namespace

bool SshfsShare::fail(std::string why) {
  if (why_not_.empty()) why_not_ = "sshfs share not available: " + std::move(why);
  return false;
}

bool SshfsShare::run_step(const std::vector<std::string>& argv) {
  const ProcessResult r = run_process(argv, Stderr::Merge);
  return r.exit_code == 0 || fail(argv[0] + " failed (" + first_line(r.output) + ")");
}

SshfsShare::SshfsShare(ShareOptions options) {
  if (::geteuid() != 0) {
    fail("needs root (to mount, and to serve as a NAS account)");
    return;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    fail("no /dev/fuse");
    return;
  }
  if (!program_in_path("sshfs")) {
    fail("no sshfs (Debian package sshfs)");
    return;
  }
  if (::access(kSshd, X_OK) != 0 || !program_in_path("ssh-keygen")) {
    fail("no sshd (Debian package openssh-server)");
    return;
  }
#ifdef QUARNEL_DELAY_RELAY_PATH
  const std::string relay = QUARNEL_DELAY_RELAY_PATH;
#else
  const std::string relay;
#endif
  if (options.delay_ms > 0 && ::access(relay.c_str(), X_OK) != 0) {
    fail("no delay relay at \"" + relay + "\"");
    return;
  }
  // The server's session runs as the NAS account, which must reach the served folder and the
  // list of keys inside the scratch folder.
  fs::permissions(scratch_.path(), fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
  served_ = scratch_ / "served";
  fs::create_directory(served_);
  if (options.other_owner) {
    if (!make_nas_user()) return;
    user_ = kNasUser;
    const passwd* pw = ::getpwnam(kNasUser);
    owner_ = pw->pw_uid;
    if (::chown(served_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      fail("cannot give the served folder to " + user_ + ": " + std::strerror(errno));
      return;
    }
  }
  for (const char* key : {"host_key", "client_key"}) {
    if (!run_step({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "quarnel-test", "-f",
                   (scratch_ / key).string()})) {
      return;
    }
  }
  fs::copy_file(scratch_ / "client_key.pub", scratch_ / "authorized_keys");
  if (!start_server()) return;
  connect_port_ = server_port_;
  if (options.delay_ms > 0 && !start_relay(options.delay_ms)) return;
  for (int k = 0; k < options.mounts; ++k) {
    const fs::path at = scratch_ / ("mount" + std::to_string(k));
    fs::create_directory(at);
    if (!mount(at, options.mount_options)) return;
    mount_points_.push_back(at);
  }
  ready_ = true;
}

bool SshfsShare::make_nas_user() {
  // Test programs running side by side may both find the account missing: useradd then
  // fails for one of them (the account exists, or the user list is locked a moment).
  std::string output;
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::getpwnam(kNasUser) != nullptr) return true;
    // A password field of "*": no password login, yet not a locked account, which sshd would
    // refuse even a key. Home "/" so the server's session has a folder to start in.
    const ProcessResult r =
        run_process({"useradd", "--system", "--no-create-home", "--home-dir", "/", "--shell",
                     "/usr/sbin/nologin", "--password", "*", kNasUser});
    output = r.output;
    std::this_thread::sleep_for(100ms);
  }
  return fail(std::string("cannot make the account ") + kNasUser + " (" + first_line(output) + ")");
}

bool SshfsShare::start_server() {
  // sshd's unprivileged half starts in this folder; the package's service makes it at boot.
  std::error_code ec;
  fs::create_directories("/run/sshd", ec);
  server_port_ = free_port();
  const fs::path config = scratch_ / "sshd_config";
  write_text(config,
             "ListenAddress 127.0.0.1\n"
             "Port " +
                 std::to_string(server_port_) + "\n" + "HostKey " +
                 (scratch_ / "host_key").string() + "\n" + "AuthorizedKeysFile " +
                 (scratch_ / "authorized_keys").string() + "\n" +
                 "PidFile none\n"
                 "UsePAM no\n"
                 "StrictModes no\n"
                 "PermitRootLogin prohibit-password\n"
                 "PasswordAuthentication no\n"
                 "KbdInteractiveAuthentication no\n"
                 "UseDNS no\n"
                 "PrintMotd no\n"
                 "Subsystem sftp internal-sftp\n");
  const fs::path log = scratch_ / "sshd.log";
  int out = -1;
  std::tie(server_, out) =
      spawn_with_pipe({kSshd, "-D", "-f", config.string(), "-E", log.string()}, Stderr::Merge);
  ::close(out);  // with -E it writes nothing there
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  while (!accepts_connections(server_port_)) {
    if (exited(server_) || std::chrono::steady_clock::now() > until) {
      if (!exited(server_)) stop(server_);
      server_ = -1;
      std::string why = fs::exists(log) ? first_line(read_text(log)) : "";
      return fail("sshd did not start (" + why + ")");
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool SshfsShare::start_relay(double delay_ms) {
#ifdef QUARNEL_DELAY_RELAY_PATH
  std::tie(relay_, relay_out_) =
      spawn_with_pipe({QUARNEL_DELAY_RELAY_PATH, "--to", std::to_string(server_port_), "--delay-ms",
                       std::to_string(delay_ms)},
                      Stderr::Inherit);
  // Its first line is the port it listens on; nothing at all when it could not start.
  std::string line;
  char c = 0;
  while (::read(relay_out_, &c, 1) == 1 && c != '\n') line += c;
  connect_port_ = std::atoi(line.c_str());
  return connect_port_ > 0 || fail("the delay relay did not start");
#else
  (void)delay_ms;
  return fail("built without the delay relay");
#endif
}

bool SshfsShare::mount(const fs::path& at, const std::vector<std::string>& extra) {
  std::vector<std::string> options = {"StrictHostKeyChecking=no",
                                      "UserKnownHostsFile=/dev/null",
                                      "LogLevel=ERROR",
                                      "BatchMode=yes",
                                      "IdentityFile=" + (scratch_ / "client_key").string(),
                                      "port=" + std::to_string(connect_port_)};
  options.insert(options.end(), extra.begin(), extra.end());
  // In the foreground (-f): the process is this fixture's to wait for, and its messages come
  // here rather than going with a daemon.
  auto [pid, output] = spawn_with_pipe({"sshfs", "-f", "-o", join(options, ','),
                                        user_ + "@127.0.0.1:" + served_.string(), at.string()},
                                       Stderr::Merge);
  struct stat parent {};
  ::stat(at.parent_path().c_str(), &parent);
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    if (exited(pid)) {
      const std::string why = first_line(drain(output));
      ::close(output);
      return fail("sshfs refused the mount (" + why + ")");
    }
    struct stat now {};
    if (::stat(at.c_str(), &now) == 0 && now.st_dev != parent.st_dev) break;
    if (std::chrono::steady_clock::now() > until) {
      stop(pid);
      ::close(output);
      return fail("sshfs did not mount within 10 s");
    }
    std::this_thread::sleep_for(10ms);
  }
  mounted_.push_back({at, pid, output});
  return true;
}

SshfsShare::~SshfsShare() {
  for (const Mounted& m : mounted_) {
    // A lazy unmount as the last resort, so the scratch folder's removal never reaches into
    // the share (the served folder) twice or through a mount still in use.
    const std::string fusermount = program_in_path("fusermount3") ? "fusermount3" : "fusermount";
    if (run_process({fusermount, "-u", m.at.string()}).exit_code != 0) {
      run_process({fusermount, "-u", "-z", m.at.string()});
    }
    reap(m.sshfs, 5000ms);
    ::close(m.output);
  }
  if (relay_ > 0) {
    stop(relay_);
    ::close(relay_out_);
  }
  if (server_ > 0) {
    // The sessions end with their connections; stopped first, they would linger unreaped.
    const std::string children =
        "/proc/" + std::to_string(server_) + "/task/" + std::to_string(server_) + "/children";
    auto has_children = [&] {
      try {
        return !read_text(children).empty();
      } catch (const std::exception&) {
        return false;
      }
    };
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until && has_children()) {
      std::this_thread::sleep_for(10ms);
    }
    stop(server_);
  }
}

}  // namespace quarnel::fixture
