// Running other programs from the tests: a child with standard input from /dev/null whose
// standard output (and, when asked, standard error) the test reads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarnel::fixture {

/// What becomes of a child's standard error: the test's own, nowhere, or the captured output.
enum class Stderr { Inherit, Discard, Merge };

/// Changes to the environment a child gets besides this process's: a variable set to a value,
/// or (nullopt) left out.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ProcessResult {
  int exit_code = -1;  ///< -1 when the program could not start or did not exit normally
  std::string output;  ///< standard output (with standard error when merged)
};

/// Starts `argv` (searched in PATH, no shell) with standard output, and standard error when
/// `err` is Merge, into a pipe; answers {pid, the pipe's read end}. Throws when it cannot start.
std::pair<pid_t, int> spawn_with_pipe(const std::vector<std::string>& argv, Stderr err,
                                      const EnvChanges& env = {});

/// Runs `argv` to its end. A program that cannot start gives exit code -1 and the reason as
/// its output.
ProcessResult run_process(const std::vector<std::string>& argv, Stderr err = Stderr::Merge,
                          const EnvChanges& env = {});

/// The user id that as_unprivileged_user switches to ("nobody" on Debian).
inline constexpr uid_t kUnprivilegedUid = 65534;

/// Runs `body` in a child process of this one that has switched to an ordinary user
/// (kUnprivilegedUid, with no supplementary groups) and answers the text `body` answered;
/// nothing when this process may not switch users (it is not the superuser) or the child did
/// not end normally. Only what is reachable for that user (mode bits for "others") can be
/// used by `body`.
std::optional<std::string> as_unprivileged_user(const std::function<std::string()>& body);

/// The environment that sets a child's clock `offset` off this computer's, as on a computer
/// whose clock is set wrong, through libfaketime (LD_PRELOAD): the times the file systems give
/// files and the steady clock stay true. Where libfaketime (Debian package libfaketime) is
/// missing, or a child run with it does not see its clock moved, one line saying so instead.
std::expected<std::map<std::string, std::string>, std::string> clock_off_env(
    std::chrono::seconds offset);

}  // namespace quarnel::fixture
