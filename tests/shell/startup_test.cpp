// Start-up of the application executable when it cannot open its window.
#ifdef QUARNEL_HAS_SHELL

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// The process environment, which run_app copies as the base of the child's.
extern char** environ;

namespace {

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the application with `display` as DISPLAY ("" for none) and no Wayland display.
Outcome run_app(const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Both display variables are dropped so the host's display never reaches the child. DISPLAY is
    // added back only when display is non-empty.
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=")) continue;
    env.push_back(entry);
  }
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  std::vector<char*> envp;
  // envp points into the strings of env, so env must outlive posix_spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout and stderr go into the pipes, and the child closes the read ends.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  const char* argv[] = {QUARNEL_APP_PATH, nullptr};
  pid_t pid;
  int rc =
      posix_spawn(&pid, QUARNEL_APP_PATH, &actions, nullptr, const_cast<char**>(argv), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write ends so that drain sees end of file once the child exits.
  close(out[1]);
  close(err[1]);
  Outcome o;
  // When the spawn fails, exit_code stays -1 and both texts stay empty.
  if (rc != 0) return o;
  auto drain = [](int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, n);
    close(fd);
    return text;
  };
  o.err = drain(err[0]);
  o.out = drain(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal also reports -1.
  o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

TEST(Startup, WithoutADisplayEndsWithOneFatalLineAndCode1) {
  Outcome o = run_app("");
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "Fatal: failed to start Quarnel: cannot open display (DISPLAY is not set)\n");
  EXPECT_EQ(o.out, "");
}

TEST(Startup, WithAnUnreachableDisplayNamesIt) {
  // The display name the app could not open must appear in the message just as it was given.
  Outcome o = run_app(":7391");
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "Fatal: failed to start Quarnel: cannot open display :7391\n");
}

}  // namespace

#endif  // QUARNEL_HAS_SHELL
