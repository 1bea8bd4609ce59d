/*
 * Starts other programs for the tests and collects what they write. spawn_with_pipe builds the
 * child's environment from this process's own plus the requested changes, then ties the child's
 * standard output to a pipe. run_process reads that pipe to its end and then reaps the child.
 * as_unprivileged_user forks, lowers the child's ids and passes the text its function returns back
 * through a pipe. clock_off_env assembles the libfaketime variables and proves they work by
 * running date through run_process.
 */
#include "support/process.h"

#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <tuple>

extern char** environ;

namespace quarnel::fixture {

namespace {

// This process's environment with `changes` made, as "NAME=value" texts.
std::vector<std::string> environment_with(const EnvChanges& changes) {
  // Changes replace variables of the same name and are not merged with them. For example, the
  // changes {("TZ","UTC"), ("LANG",nullopt)} remove every inherited TZ and LANG entry and then
  // append only "TZ=UTC".
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // An entry without '=' gets npos from find, so its whole text is taken as the name.
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::none_of(changes.begin(), changes.end(),
                     [&](const auto& c) { return c.first == name; }))
      out.emplace_back(entry);
  }
  // A nullopt value only suppresses the inherited entry, which is how a variable is left out.
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

}  // namespace

std::pair<pid_t, int> spawn_with_pipe(const std::vector<std::string>& argv, Stderr err,
                                      const EnvChanges& env) {
  int out[2];
  // O_CLOEXEC keeps the write end from leaking into the child under its own number. Only the dup2
  // copies reach the child, because dup2 clears close-on-exec on the copy.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With standard input on /dev/null, a child that reads input sees end of file at once instead of
  // waiting on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (err == Stderr::Merge) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  if (err == Stderr::Discard)
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_texts = environment_with(env);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, which is why rc goes to
  // strerror.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent's write end is closed before this check, so the reader sees end of file once every
  // copy held by the child is closed.
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  return {pid, out[0]};
}

ProcessResult run_process(const std::vector<std::string>& argv, Stderr err, const EnvChanges& env) {
  ProcessResult result;
  pid_t pid = -1;
  int fd = -1;
  try {
    // A start failure is reported through the result, with exit_code still -1 and the exception
    // text as the output.
    std::tie(pid, fd) = spawn_with_pipe(argv, err, env);
  } catch (const std::runtime_error& e) {
    result.output = e.what();
    return result;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried. Any other error, or end of file, ends the
    // capture.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  int status = 0;
  // The pipe is drained before waiting, because a child writing more than the pipe holds would
  // otherwise block forever.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status and is reported as -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::optional<std::string> as_unprivileged_user(const std::function<std::string()>& body) {
  // Only the superuser can switch ids, so for anyone else nothing runs and nothing is returned.
  if (::geteuid() != 0) return std::nullopt;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Groups are dropped before the uid, because once the uid is unprivileged setgroups and
    // setresgid would be refused. The exit codes 125 and 126 separate a failed switch from a
    // failed write; either makes the parent return nothing.
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) != 0 ||
        ::setresuid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) != 0) {
      ::_exit(125);
    }
    const std::string answer = body();
    for (std::size_t done = 0; done < answer.size();) {
      const ssize_t n = ::write(pipe_fds[1], answer.data() + done, answer.size() - done);
      if (n <= 0) ::_exit(126);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buf[4096];
  // Reading stops at end of file, which comes when the child exits and its write end closes.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal or any nonzero exit yields nullopt, even if some text was already read.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

std::expected<std::map<std::string, std::string>, std::string> clock_off_env(
    std::chrono::seconds offset) {
  // The library for programs with threads (quarnel-invoke runs several), wherever the
  // machine's multiarch folder is.
  glob_t found{};
  std::string library;
  // The first match of the glob is used. When nothing matches, library stays empty.
  if (::glob("/usr/lib/*/faketime/libfaketimeMT.so.1", 0, nullptr, &found) == 0) {
    library = found.gl_pathv[0];
  }
  ::globfree(&found);
  if (library.empty()) return std::unexpected("no libfaketime (Debian package libfaketime)");
  const long long seconds = offset.count();
  std::map<std::string, std::string> env = {
      {"LD_PRELOAD", library},
      // Relative to the true clock, in seconds, the clock going on from there.
      {"FAKETIME", (seconds < 0 ? "" : "+") + std::to_string(seconds)},
      // File times stay as the file system gives them, the steady clock true.
      {"NO_FAKE_STAT", "1"},
      {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}};
  // A child run so must see its clock moved.
  const ProcessResult told =
      run_process({"date", "+%s"}, Stderr::Discard, EnvChanges(env.begin(), env.end()));
  // The child prints seconds since the epoch, and the difference from this process's clock should
  // equal the offset within 10 seconds. For example, with an offset of 86400 the child prints
  // about now+86400, so off ≈ 86400 and the check passes.
  const long long off =
      std::atoll(told.output.c_str()) - static_cast<long long>(std::time(nullptr));
  if (told.exit_code != 0 || std::llabs(off - seconds) > 10) {
    return std::unexpected("libfaketime (" + library + ") does not move a child's clock here");
  }
  return env;
}

}  // namespace quarnel::fixture
