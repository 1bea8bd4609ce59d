// Drives tools/quarnel-invoke as a child process for black-box tests: sends JSON-line
// requests and collects the answer lines.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "support/session_gen.h"

namespace quarnel::testing {

/// One answered request: its progress messages in order, then "ok" or "err".
struct HarnessAnswer {
  std::vector<json::Value> progress;
  std::optional<json::Value> ok;   ///< the answer, when the command succeeded
  std::optional<json::Value> err;  ///< the error value (a string), when it failed
  /// The error text, or "" when the command succeeded.
  std::string error_text() const { return err && err->is_string() ? err->as_string() : ""; }
};

class HarnessClient {
 public:
  /// Starts the harness with extra environment variables (e.g. XDG_CACHE_HOME, SDL_AUDIODRIVER).
  explicit HarnessClient(std::map<std::string, std::string> env = {});
  ~HarnessClient();
  HarnessClient(const HarnessClient&) = delete;
  HarnessClient& operator=(const HarnessClient&) = delete;

  /// Sends one request and waits for its final answer. `args_json` is a JSON object text.
  HarnessAnswer call(const std::string& cmd, const std::string& args_json = "{}");
  /// Sends a request without waiting; returns its id.
  int send(const std::string& cmd, const std::string& args_json = "{}");
  /// Waits for the final answer of request `id`.
  HarnessAnswer wait(int id);
  /// Closes the harness's input and waits for it to exit; returns its exit status.
  int finish();
  /// The harness's process id (a test stops and resumes it, as a computer that sleeps).
  pid_t pid() const { return pid_; }

 private:
  bool read_line(std::string& line);
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int next_id_ = 1;
  std::string buffer_;
  std::map<int, HarnessAnswer> answers_;
  std::map<int, bool> done_;
};

/// Environment for a harness that plays nowhere and caches under `root`/cache, so a test
/// touches neither the sound device nor the user's cache folder.
std::map<std::string, std::string> quiet_harness_env(const std::filesystem::path& root);

/// Loads a generated session (its first card, and its second when written) with load_session;
/// a refused load fails the test.
void load(HarnessClient& h, const fixture::BuiltSession& s);

/// One channel's row in update_track_config.
struct Track {
  std::uint64_t index;
  std::string name;
  std::string mode = "Mono";
  bool enabled = true;
};
/// Sends the tracks with update_track_config; a refusal fails the test.
void configure(HarnessClient& h, const std::vector<Track>& tracks);

/// The arguments of save_snapshot for a one-track snapshot `name` from frame `start`, saved in
/// `folder` without overwriting one of that name.
std::string save_snapshot_args(const std::filesystem::path& folder, const std::string& name,
                               std::uint64_t start = 0);
/// The snapshot names list_snapshots answers for `folder`, asked by a fresh harness (for a
/// network share's served folder: the store as the server holds it, past every mount's
/// caches); a refusal fails the test.
std::set<std::string> listed_snapshots(const std::filesystem::path& folder);

/// One-shot: runs a list of requests (cmd, args) through a fresh harness and returns the
/// answers in order.
std::vector<HarnessAnswer> run_harness(
    const std::vector<std::pair<std::string, std::string>>& requests,
    std::map<std::string, std::string> env = {});

}  // namespace quarnel::testing
