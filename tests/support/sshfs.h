// A network share for tests and benchmarks: a folder served by an SSH server of the test's own
// (started on 127.0.0.1 on a free port, with keys made for it) and mounted with sshfs, the way
// a band mounts its NAS. Options give the cases such shares bring:
//   - other_owner: the server side is a NAS account ("quarnel-nas", made when absent) rather
//     than the local user, so files made through the mount show that account's numeric
//     owner, as on most NAS mounts;
//   - delay_ms: a relay (bench_delay_relay) between sshfs and the server holds every byte that
//     long in each direction, so each request and its answer take 2 x delay_ms longer: 5
//     stands for a NAS 10 ms away;
//   - mount_options: sshfs options added to the defaults ("workaround=rename", "sshfs_sync");
//   - mounts: the same folder mounted that many times, each mount standing for one computer.
// Needs root, /dev/fuse, sshfs and sshd (Debian: sshfs, openssh-server); where any of them is
// missing or the mount is refused nothing is mounted and why_not() says what failed, for the
// test to skip:
//
//   fixture::SshfsShare share({.other_owner = true});
//   if (!share.ready()) GTEST_SKIP() << share.why_not();
//   ... share.mount_point() ... share.served() ...
//
// The destructor unmounts (lazily when the mount is still busy), then stops sshfs, the relay
// and the server, and removes the keys and the served folder. No GoogleTest dependency: the
// share benchmark uses it too.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support/session_gen.h"

namespace quarnel::fixture {

struct ShareOptions {
  bool other_owner = false;
  double delay_ms = 0;  ///< held in each direction by the relay; 0: no relay
  std::vector<std::string> mount_options{};
  int mounts = 1;
};

class SshfsShare {
 public:
  /// The account that stands for a NAS user with an owner id of its own.
  static constexpr const char* kNasUser = "quarnel-nas";

  explicit SshfsShare(ShareOptions options = {});
  ~SshfsShare();
  SshfsShare(const SshfsShare&) = delete;
  SshfsShare& operator=(const SshfsShare&) = delete;

  bool ready() const { return ready_; }
  /// One line on what kept the share from being mounted ("" when it is).
  const std::string& why_not() const { return why_not_; }
  /// The served folder as the server sees it (the NAS's own disk), not through sshfs.
  const fs::path& served() const { return served_; }
  /// Where mount `k` (0 .. mounts - 1) shows the served folder.
  const fs::path& mount_point(std::size_t k = 0) const { return mount_points_.at(k); }
  /// The numeric owner of files made on the share (the NAS account's, or root's).
  uid_t owner() const { return owner_; }

 private:
  bool fail(std::string why);
  bool run_step(const std::vector<std::string>& argv);
  bool make_nas_user();
  bool start_server();
  bool start_relay(double delay_ms);
  bool mount(const fs::path& at, const std::vector<std::string>& extra);

  TempDir scratch_{"quarnel-share"};
  fs::path served_;
  std::vector<fs::path> mount_points_;
  std::string user_ = "root";
  uid_t owner_ = 0;
  int server_port_ = 0;
  int connect_port_ = 0;  ///< the relay's, or the server's when there is none
  pid_t server_ = -1;
  pid_t relay_ = -1;
  int relay_out_ = -1;
  struct Mounted {
    fs::path at;
    pid_t sshfs;
    int output;
  };
  std::vector<Mounted> mounted_;
  bool ready_ = false;
  std::string why_not_;
};

}  // namespace quarnel::fixture
