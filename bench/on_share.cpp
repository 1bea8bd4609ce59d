// Runs a program (a benchmark) while a share is mounted with sshfs over the loopback, the way
// a band mounts its NAS: the tests' share fixture (an SSH server of its own, optionally a NAS
// account with another owner id and a relay adding round-trip time), mounted for as long as
// the program runs, then unmounted and stopped. Every "{}" in the program's arguments becomes
// the mount point. Answers the program's exit status; 3 when the share cannot be mounted.
//
// Usage: bench_on_share [--rtt-ms N] [--other-owner] [-o SSHFS_OPTION]... -- PROGRAM [ARGS...]
//   --rtt-ms N  the round trip the relay adds (it holds every byte N/2 ms in each direction);
//               0 (the default) connects straight to the server
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/sshfs.h"

extern char** environ;

int main(int argc, char** argv) {
  quarnel::fixture::ShareOptions options;
  int k = 1;
  for (; k < argc && std::string(argv[k]) != "--"; ++k) {
    const std::string a = argv[k];
    if (a == "--other-owner") {
      options.other_owner = true;
    } else if ((a == "--rtt-ms" || a == "-o") && k + 1 < argc) {
      if (a == "-o") {
        options.mount_options.push_back(argv[++k]);
      } else {
        options.delay_ms = std::strtod(argv[++k], nullptr) / 2;
      }
    } else {
      k = argc;
    }
  }
  if (k + 1 >= argc) {
    std::fprintf(stderr,
                 "usage: bench_on_share [--rtt-ms N] [--other-owner] [-o SSHFS_OPTION]... -- "
                 "PROGRAM [ARGS...]\n");
    return 2;
  }

  quarnel::fixture::SshfsShare share(options);
  if (!share.ready()) {
    std::fprintf(stderr, "bench_on_share: %s\n", share.why_not().c_str());
    return 3;
  }
  std::string extra;
  for (const auto& o : options.mount_options) extra += ", -o " + o;
  std::printf("Share mounted at %s (sshfs over 127.0.0.1, %.1f ms added round trip%s%s)\n",
              share.mount_point().c_str(), options.delay_ms * 2,
              options.other_owner ? ", files owned by another account" : "", extra.c_str());
  std::fflush(stdout);

  std::vector<std::string> args;
  for (++k; k < argc; ++k) {
    std::string a = argv[k];
    for (std::size_t at; (at = a.find("{}")) != std::string::npos;) {
      a.replace(at, 2, share.mount_point().string());
    }
    args.push_back(a);
  }
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = -1;
  if (const int rc = posix_spawnp(&pid, cargs[0], nullptr, nullptr, cargs.data(), environ)) {
    std::fprintf(stderr, "bench_on_share: cannot start %s (error %d)\n", cargs[0], rc);
    return 2;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
