/*
 * Runs quarnel-invoke as a child process on two pipes and speaks JSON lines with it. send() writes
 * one numbered request. wait() reads answer lines, filing progress messages and final "ok" or
 * "err" answers by id, so answers to other requests stay buffered for their own wait(). finish()
 * closes the child's input, drains its output and reaps it. The free helpers build request
 * arguments and run common requests, failing the test when one is refused.
 */
#include "support/harness_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "core/json/writer.h"

extern char** environ;

#ifndef QUARNEL_INVOKE_PATH
#define QUARNEL_INVOKE_PATH "quarnel-invoke"
#endif

namespace quarnel::testing {

HarnessClient::HarnessClient(std::map<std::string, std::string> env) {
  // Close-on-exec, so a harness started later does not inherit this one's pipe ends and keep
  // its input open after finish() closed it (the child's own ends are duplicated without the
  // flag).
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // The child keeps only its dup2'd ends, so once the parent closes to_child_ the child's input
  // reaches end of file.
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);

  // The parent's environment, then `env` on top, so a name in both takes the value from `env`.
  // Entries without "=" are dropped.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp points into env_strings, which must outlive posix_spawn.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string path = QUARNEL_INVOKE_PATH;
  char* argv[] = {path.data(), nullptr};
  int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy of the write end closed, read() on from_child_ returns 0 once the child
  // exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
  // A write to an exited harness then fails with EPIPE and send() throws, instead of the signal
  // ending the whole test process.
  signal(SIGPIPE, SIG_IGN);
}

HarnessClient::~HarnessClient() {
  if (pid_ > 0) finish();
}

int HarnessClient::send(const std::string& cmd, const std::string& args_json) {
  int id = next_id_++;
  // One request per line: raw line breaks can only be white space in valid JSON.
  std::string args = args_json;
  for (char& c : args)
    if (c == '\n' || c == '\r') c = ' ';
  // `cmd` is placed between quotes as it is, so it must need no JSON escaping.
  std::string line =
      "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}\n";
  std::size_t off = 0;
  // write() may take only part of the line, so loop until every byte is written.
  while (off < line.size()) {
    ssize_t n = write(to_child_, line.data() + off, line.size() - off);
    if (n <= 0) throw std::runtime_error("harness input closed");
    off += static_cast<std::size_t>(n);
  }
  return id;
}

// Complete lines already buffered come first. Returns false on end of file or a read error, and
// any unterminated tail stays in buffer_.
bool HarnessClient::read_line(std::string& line) {
  while (true) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    char chunk[65536];
    ssize_t n = read(from_child_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

HarnessAnswer HarnessClient::wait(int id) {
  // Lines without an unsigned "id" are skipped. A line with "ok" or "err" marks its id done.
  while (!done_[id]) {
    std::string line;
    if (!read_line(line))
      throw std::runtime_error("harness ended before answering request " + std::to_string(id));
    auto v = json::parse(line);
    if (!v) throw std::runtime_error("harness wrote a bad line: " + line);
    const json::Value* idv = v->find("id");
    if (!idv || !idv->is_uint()) continue;
    int got = static_cast<int>(idv->as_uint());
    HarnessAnswer& a = answers_[got];
    if (const json::Value* p = v->find("progress")) {
      a.progress.push_back(*p);
    } else if (const json::Value* ok = v->find("ok")) {
      a.ok = *ok;
      done_[got] = true;
    } else if (const json::Value* err = v->find("err")) {
      a.err = *err;
      done_[got] = true;
    }
  }
  HarnessAnswer out = std::move(answers_[id]);
  answers_.erase(id);
  return out;
}

HarnessAnswer HarnessClient::call(const std::string& cmd, const std::string& args_json) {
  return wait(send(cmd, args_json));
}

int HarnessClient::finish() {
  if (pid_ <= 0) return -1;
  if (to_child_ >= 0) close(to_child_);
  to_child_ = -1;
  std::string rest;
  // Read to end of file so the child never blocks on a full pipe while waitpid waits for it.
  while (read_line(rest)) {
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  close(from_child_);
  from_child_ = -1;
  // A child ended by a signal also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::map<std::string, std::string> quiet_harness_env(const std::filesystem::path& root) {
  return {{"SDL_AUDIODRIVER", "dummy"}, {"XDG_CACHE_HOME", (root / "cache").string()}};
}

std::string save_snapshot_args(const std::filesystem::path& folder, const std::string& name,
                               std::uint64_t start) {
  return "{\"sessionFolder\":" + json::quoted(folder.string()) + R"(,"snapshot":{"name":)" +
         json::quoted(name) + R"(,"created_at":"2024-05-01T12:00:00.000Z","start_frame":)" +
         std::to_string(start) +
         R"(,"end_frame":480000,"ref_channel":3,"tracks":[{"index":0,"name":"Kick",)"
         R"("mode":"Mono","enabled":true}]},"overwrite":false})";
}

std::set<std::string> listed_snapshots(const std::filesystem::path& folder) {
  HarnessClient reader;
  const auto listed =
      reader.call("list_snapshots", "{\"sessionFolder\":" + json::quoted(folder.string()) + "}");
  EXPECT_TRUE(listed.ok) << listed.error_text();
  std::set<std::string> names;
  if (listed.ok) {
    for (const auto& s : listed.ok->as_array()) names.insert(s.find("name")->as_string());
  }
  return names;
}

void load(HarnessClient& h, const fixture::BuiltSession& s) {
  std::string args = "{\"sd1Path\":" + json::quoted(s.sd1.string());
  if (s.sd2) args += ",\"sd2Path\":" + json::quoted(s.sd2->string());
  auto loaded = h.call("load_session", args + "}");
  // ASSERT_TRUE returns only from this helper. The caller goes on unless it checks for a fatal
  // failure.
  ASSERT_TRUE(loaded.ok) << loaded.error_text();
}

void configure(HarnessClient& h, const std::vector<Track>& tracks) {
  std::string list = "[";
  for (const auto& t : tracks) {
    // A comma goes before every entry except the first, since "[" alone has size 1.
    if (list.size() > 1) list += ",";
    list += "{\"index\":" + std::to_string(t.index) + ",\"name\":" + json::quoted(t.name) +
            ",\"mode\":\"" + t.mode + "\",\"enabled\":" + (t.enabled ? "true" : "false") + "}";
  }
  auto r = h.call("update_track_config", "{\"tracks\":" + list + "]}");
  ASSERT_TRUE(r.ok) << r.error_text();
}

std::vector<HarnessAnswer> run_harness(
    const std::vector<std::pair<std::string, std::string>>& requests,
    std::map<std::string, std::string> env) {
  HarnessClient client(std::move(env));
  std::vector<HarnessAnswer> out;
  // Each request is answered before the next is sent. The client's destructor runs finish() on
  // return.
  for (const auto& [cmd, args] : requests) out.push_back(client.call(cmd, args));
  return out;
}

}  // namespace quarnel::testing
