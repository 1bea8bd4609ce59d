// quarnel-invoke: the back-end's dispatcher over JSON lines, without a window.
//
// Reads requests {"id": ..., "cmd": "...", "args": {...}} from standard input, one per line,
// and writes {"id": ..., "progress": <message>}, {"id": ..., "ok": <answer>} or
// {"id": ..., "err": <error value>}, one per line, flushed. As in the window, commands are
// dispatched on the command lanes (core/commands/command_table.h): the playback commands on a
// thread of their own, every other on the command thread, each in arrival order; synchronous
// ones run there one after another, asynchronous ones start there and run on the task runtime.
// An "onProgress" argument of any value stands for a fresh progress channel. Exits at the end of
// its input once every pending command has answered. A development and test tool, not a product
// feature. QUARNEL_INVOKE_COMPUTER="<8 hex digits> <host name>" makes it stand for another
// computer on a network share (its temporary names and turn files carry that computer);
// QUARNEL_INVOKE_TURN_TIMES="<renewal ms> <stale ms>" shortens how often its turn files are
// renewed and when another computer's count as stopped (share tests that freeze a holder).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "core/commands/app_state.h"
#include "core/commands/command_table.h"
#include "core/file/file.h"
#include "core/file/internal.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/platform.h"
#include "shell/desktop/reveal.h"

namespace {

using namespace quarnel;

std::mutex g_out_mutex;

void emit(const std::string& id_json, std::string_view key, std::string_view value_json) {
  std::string line =
      "{\"id\":" + id_json + ",\"" + std::string(key) + "\":" + std::string(value_json) + "}\n";
  std::lock_guard lock(g_out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

class Pending {
 public:
  void add() {
    std::lock_guard l(m_);
    ++n_;
  }
  void done() {
    std::lock_guard l(m_);
    --n_;
    cv_.notify_all();
  }
  void wait_all() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return n_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

class LineResponder final : public commands::Responder {
 public:
  LineResponder(std::string id, Pending& pending) : id_(std::move(id)), pending_(pending) {}
  void resolve(std::string json) override { finish("ok", json); }
  void reject(std::string json_error) override { finish("err", json_error); }

 private:
  void finish(std::string_view key, const std::string& value) {
    if (answered_.exchange(true)) return;
    emit(id_, key, value);
    pending_.done();
  }
  std::string id_;
  Pending& pending_;
  std::atomic<bool> answered_{false};
};

class LineChannel final : public ProgressChannel {
 public:
  explicit LineChannel(std::string id) : id_(std::move(id)) {}
  void send(std::string json) override { emit(id_, "progress", json); }

 private:
  std::string id_;
};

class HarnessPlatform final : public Platform {
 public:
  TaskRuntime& runtime() override { return runtime_; }
  std::expected<std::filesystem::path, std::string> cache_dir() override {
    return default_cache_dir("com.quarnel.app");
  }
  std::expected<std::shared_ptr<ProgressChannel>, std::string> open_channel(
      const json::Value& arg) override {
    const json::Value* token = arg.find("__harness_channel");
    if (!token || !token->is_uint())
      return std::unexpected(std::string("invalid progress channel"));
    std::lock_guard l(m_);
    auto it = channels_.find(token->as_uint());
    if (it == channels_.end()) return std::unexpected(std::string("unknown progress channel"));
    return std::shared_ptr<ProgressChannel>(std::make_shared<LineChannel>(it->second));
  }
  std::expected<void, std::string> reveal_path(const std::filesystem::path& path) override {
    return shell::reveal_with_desktop(path);
  }

  /// Registers a channel that reports under `id_json`; returns its token.
  std::uint64_t register_channel(std::string id_json) {
    std::lock_guard l(m_);
    channels_[++next_] = std::move(id_json);
    return next_;
  }

 private:
  ThreadRuntime runtime_{4};
  std::mutex m_;
  std::map<std::uint64_t, std::string> channels_;
  std::uint64_t next_ = 0;
};

}  // namespace

int main() {
  if (const char* computer = std::getenv("QUARNEL_INVOKE_COMPUTER")) {
    const std::string text = computer;
    const auto space = text.find(' ');
    file::set_computer_tag(text.substr(0, space),
                           space == std::string::npos ? std::string() : text.substr(space + 1));
  }
  if (const char* times = std::getenv("QUARNEL_INVOKE_TURN_TIMES")) {
    // "<renewal ms> <stale ms>": share tests freeze a holder past a short stale limit.
    long long renewal = 0, stale = 0;
    if (std::sscanf(times, "%lld %lld", &renewal, &stale) == 2 && renewal > 0 && stale > 0) {
      file::detail::set_turn_file_renewal(std::chrono::milliseconds(renewal));
      file::detail::set_turn_file_stale(std::chrono::milliseconds(stale));
    }
  }
  commands::AppState state;
  const commands::CommandTable table = commands::make_command_table();
  Pending pending;
  {
    HarnessPlatform platform;
    commands::CommandLanes lanes(table, state, platform);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto request = json::parse(line);
      if (!request || !request->is_object()) {
        std::string err;
        json::append_string(err, "invalid request: " + (request ? std::string("not an object")
                                                                : request.error().display()));
        emit("null", "err", err);
        continue;
      }
      const json::Value* id = request->find("id");
      std::string id_json = id ? id->dump() : "null";
      const json::Value* cmd = request->find("cmd");
      if (!cmd || !cmd->is_string()) {
        std::string err;
        json::append_string(err, "invalid request: missing \"cmd\"");
        emit(id_json, "err", err);
        continue;
      }
      json::Value args = json::Value(json::Object{});
      if (const json::Value* a = request->find("args"); a && a->is_object()) args = *a;
      for (auto& m : args.as_object()) {
        if (m.key == "onProgress") {
          json::Object token;
          token.push_back(
              {"__harness_channel", json::Value(platform.register_channel(id_json)), {}});
          m.value = json::Value(std::move(token));
        }
      }
      pending.add();
      auto responder = std::make_shared<LineResponder>(id_json, pending);
      lanes.dispatch(cmd->as_string(), std::move(args), std::move(responder));
    }
    pending.wait_all();
  }
  std::fflush(stdout);
  // The audio thread (if any) lives until the process ends; leave without unwinding it.
  std::_Exit(0);
}
