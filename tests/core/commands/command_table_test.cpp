/*
 * Tests exercise command dispatch end to end: exact name lookup in a CommandTable, argument
 * reading through QARG with the refusal text it produces, sync and async handlers, and a handler
 * that throws while holding the session lock. They also cover the runtime's run_blocking error
 * text, the full registered command list, and CommandLanes, which sends the four playback commands
 * to a lane of their own. Capture is the Responder every dispatch answers into, and the test
 * blocks on its wait until the answer arrives. Latch holds one command so that the other lane can
 * be shown to keep running.
 */
#include "core/commands/command_table.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/commands/app_state.h"
#include "core/json/value.h"
#include "support/fakes.h"
#include "support/session_gen.h"

namespace quarnel::commands {
namespace {

// Records an answer as "ok" for resolve or "err" for reject, with its JSON, and lets a test block
// until it arrives; calls counts every answer, so a responder answered twice shows up as calls of
// 2.
class Capture final : public Responder {
 public:
  void resolve(std::string json) override { set("ok", std::move(json)); }
  void reject(std::string json) override { set("err", std::move(json)); }
  std::pair<std::string, std::string> wait() {
    std::unique_lock l(m_);
    // The predicate form returns at once when the answer came before wait was called, and it
    // ignores spurious wakeups.
    cv_.wait(l, [&] { return done_; });
    return {kind_, value_};
  }
  bool done() {
    std::lock_guard l(m_);
    return done_;
  }
  int calls = 0;

 private:
  // A second answer overwrites the first, so only calls reveals that a responder was answered more
  // than once.
  void set(std::string kind, std::string value) {
    std::lock_guard l(m_);
    ++calls;
    kind_ = std::move(kind);
    value_ = std::move(value);
    done_ = true;
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string kind_, value_;
};

struct Fixture : ::testing::Test {
  // Returns {"unhandled", ""} without waiting when dispatch reports the name unknown; otherwise it
  // blocks until the handler answers, so a handled command that never answers hangs the test.
  std::pair<std::string, std::string> run(std::string_view name, const char* args) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed.has_value());
    auto cap = std::make_shared<Capture>();
    handled = table.dispatch(name, *parsed, cap, state, platform);
    if (!handled) return {"unhandled", ""};
    return cap->wait();
  }
  CommandTable table;
  AppState state;
  fixture::TestPlatform platform{std::filesystem::path("/tmp")};
  bool handled = false;
};

TEST_F(Fixture, UnknownNamesAreNotHandled) {
  table.add_sync("get_session_info", [](Context&) -> Reply { return std::string("null"); });
  // Lookup is exact: a different letter case or a trailing space is not the registered name.
  for (const char* name : {"Get_session_info", "get_session_info ", "nope"}) {
    EXPECT_EQ(run(name, "{}").first, "unhandled") << name;
  }
  EXPECT_EQ(run("get_session_info", "{}"), (std::pair<std::string, std::string>{"ok", "null"}));
}

TEST_F(Fixture, ArgumentRefusalsNameKeyAndCommand) {
  table.add_sync("cmd", [](Context& ctx) -> Reply {
    // When a read fails, the handler ends with a rejection whose JSON string names the key and the
    // command, in the texts listed in the cases below.
    auto index = QARG(ctx.args.integer("channelIndex"));
    auto pct = QARG(ctx.args.f64("positionPercent"));
    auto mode = QARG(ctx.args.optional_text("mode"));
    return std::to_string(index) + "/" + std::to_string(static_cast<int>(pct)) + "/" +
           mode.value_or("-");
  });
  struct Case {
    const char* args;
    std::pair<std::string, std::string> expected;
  };
  // Unknown keys such as "extra" are ignored, and a null "mode" counts as absent, giving "-". For
  // 12.5, static_cast<int> truncates it, so the reply is "3/12/-".
  const Case cases[] = {
      {R"({"channelIndex":3,"positionPercent":50,"extra":1})", {"ok", "3/50/-"}},
      {R"({"channelIndex":3,"positionPercent":12.5,"mode":null})", {"ok", "3/12/-"}},
      {R"({"channelIndex":3,"positionPercent":1,"mode":"x"})", {"ok", "3/1/x"}},
      {R"({"positionPercent":1})", {"err", "\"command cmd missing required key channelIndex\""}},
      {R"({"channelIndex":3.5,"positionPercent":1})",
       {"err",
        "\"invalid args `channelIndex` for command `cmd`: invalid type: floating point `3.5`, "
        "expected u64\""}},
      {R"({"channelIndex":-1,"positionPercent":1})",
       {"err",
        "\"invalid args `channelIndex` for command `cmd`: invalid value: integer `-1`, expected "
        "u64\""}},
      {R"({"channelIndex":null,"positionPercent":1})",
       {"err",
        "\"invalid args `channelIndex` for command `cmd`: invalid type: null, expected u64\""}},
      {R"({"channelIndex":1,"positionPercent":"1"})",
       {"err",
        "\"invalid args `positionPercent` for command `cmd`: invalid type: string \\\"1\\\", "
        "expected f64\""}},
      {R"({"channelIndex":1,"positionPercent":1,"mode":5})",
       {"err",
        "\"invalid args `mode` for command `cmd`: invalid type: integer `5`, expected a string\""}},
  };
  for (const Case& c : cases) EXPECT_EQ(run("cmd", c.args), c.expected) << c.args;
}

TEST_F(Fixture, AsyncCommandsAnswerFromTheRuntime) {
  auto main_id = std::this_thread::get_id();
  // For n = 21 the reply is "42"; without n the QARG refusal makes it "err".
  table.add_async("slow", [main_id](Context& ctx) -> Reply {
    auto n = QARG(ctx.args.integer("n"));
    // Proves that add_async runs the handler off the dispatching thread: on the main thread the
    // reply would be a quoted string, not 42.
    if (std::this_thread::get_id() == main_id) return std::string("\"on main thread\"");
    return std::to_string(n * 2);
  });
  EXPECT_EQ(run("slow", R"({"n":21})"), (std::pair<std::string, std::string>{"ok", "42"}));
  EXPECT_EQ(run("slow", "{}").first, "err");
}

TEST_F(Fixture, AbnormalEndAnswersAndPoisonsHeldLock) {
  table.add_sync("crash", [](Context& ctx) -> Reply {
    // The guard is still held when the exception leaves the handler, and the test expects this to
    // leave the session lock poisoned.
    auto guard = ctx.state.session.lock();
    throw std::runtime_error("bug");
  });
  table.add_sync("get_session_info", [](Context& ctx) -> Reply {
    auto guard = ctx.state.session.lock();
    // The lock result converts to a false value when poisoned; error_reply(lock_error(...))
    // produces the "Validation error: Lock error: ..." text expected below.
    if (!guard) return error_reply(lock_error(guard.error()));
    return std::string("null");
  });
  auto crashed = run("crash", "{}");
  // Dispatch still answers a handler that threw, with a rejection, so the caller is never left
  // waiting.
  EXPECT_EQ(crashed.first, "err");
  EXPECT_EQ(
      run("get_session_info", "{}"),
      (std::pair<std::string, std::string>{
          "err", "\"Validation error: Lock error: poisoned lock: another task failed inside\""}));
}

TEST(RunBlocking, JobExceptionBecomesJoinErrorText) {
  ThreadRuntime rt(1);
  auto ok = rt.run_blocking([] {});
  EXPECT_TRUE(ok.has_value());
  // A job's exception is caught and returned as error text containing "panicked with message" and
  // the exception's message.
  auto failed = rt.run_blocking([] { throw std::runtime_error("disk on fire"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("panicked with message \"disk on fire\""), std::string::npos)
      << failed.error();
}

TEST(CommandTable, HoldsExactlyTheProgramsCommands) {
  // Compared as an ordered vector, so names() must list the commands in exactly this alphabetical
  // order.
  const std::vector<std::string> expected = {
      "check_duplicate_names", "delete_snapshot",         "ensure_peak_cache_for_channel",
      "export_tracks",         "find_signal_edge",        "generate_all_waveforms",
      "generate_waveform",     "generate_waveform_range", "get_session_info",
      "import_csv_names",      "list_snapshots",          "load_preset",
      "load_session",          "preview_at_frame",        "preview_at_frame_streaming",
      "preview_track",         "rename_snapshot",         "reveal_in_finder",
      "save_preset",           "save_snapshot",           "stop_preview",
      "update_track_config"};
  EXPECT_EQ(make_command_table().names(), expected);
}

TEST(CommandLanes, PlaybackHasALaneOfItsOwn) {
  const CommandTable table = make_command_table();
  for (const char* name :
       {"preview_track", "preview_at_frame", "preview_at_frame_streaming", "stop_preview"}) {
    EXPECT_EQ(lane_of(name), Lane::Playback) << name;
    EXPECT_TRUE(table.contains(name)) << name;
  }
  // Only the four exact playback names map to Playback; a trailing space or an unknown name falls
  // to the Commands lane.
  for (const char* name : {"generate_waveform_range", "load_session", "export_tracks",
                           "ensure_peak_cache_for_channel", "stop_preview ", "nope"})
    EXPECT_EQ(lane_of(name), Lane::Commands) << name;
}

// Holds a command until the test opens it.
class Latch {
 public:
  // Returns immediately if open was already called, because the predicate is checked before
  // waiting.
  void wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return open_; });
  }
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(CommandLanes, PlaybackAnswersBehindABlockedCommandAndEachLaneKeepsItsOrder) {
  CommandTable table;
  Latch latch;
  std::mutex m;
  std::vector<std::string> ran;
  // Both lanes call this concurrently, so the shared order log is guarded by m.
  auto note = [&](std::string what) -> Reply {
    std::lock_guard l(m);
    ran.push_back(what);
    return json::quoted(what);
  };
  table.add_sync("slow", [&](Context&) -> Reply {
    latch.wait();
    return note("slow");
  });
  table.add_sync("echo", [&](Context& ctx) -> Reply { return note(QARG(ctx.args.text("v"))); });
  // These handlers sit in a plain table, yet CommandLanes still routes them by name, so the lane
  // comes from lane_of and not from how a command was added.
  for (const char* name : {"preview_track", "stop_preview", "preview_at_frame_streaming"})
    table.add_sync(name, [&, name](Context& ctx) -> Reply {
      // name is captured by value because the loop variable ends with each iteration while the
      // handler lives on in the table.
      return note(std::string(name) + QARG(ctx.args.text("v")));
    });
  AppState state;
  fixture::TestPlatform platform{std::filesystem::path("/tmp")};

  struct Call {
    const char* name;
    const char* v;
    std::shared_ptr<Capture> answer = std::make_shared<Capture>();
  };
  // "slow" goes first so that the Commands lane is stuck before echo 1, echo 2 and nope, while the
  // playback commands interleave between them.
  std::vector<Call> calls = {{"slow", ""},           {"echo", "1"},
                             {"preview_track", "1"}, {"stop_preview", "1"},
                             {"echo", "2"},          {"preview_at_frame_streaming", "1"},
                             {"stop_preview", "2"},  {"nope", ""}};
  {
    CommandLanes lanes(table, state, platform);
    for (const Call& c : calls) {
      json::Object args;
      args.push_back({"v", json::Value(c.v), {}});
      lanes.dispatch(c.name, json::Value(std::move(args)), c.answer);
    }
    // The playback lane answers while the other lane's first command is still held.
    for (const Call& c : calls) {
      if (lane_of(c.name) != Lane::Playback) continue;
      EXPECT_EQ(c.answer->wait().first, "ok") << c.name;
    }
    {
      std::lock_guard l(m);
      // Only playback entries are logged at this point, which shows that nothing behind "slow" has
      // run yet.
      EXPECT_EQ(ran, (std::vector<std::string>{"preview_track1", "stop_preview1",
                                               "preview_at_frame_streaming1", "stop_preview2"}));
    }
    // This must come before the lanes object is destroyed: its destructor waits for queued
    // commands, and "slow" would never return.
    latch.open();
  }  // waits for every queued command
  // Unlike table.dispatch, the lanes answer an unknown name themselves, with a rejection, after
  // the commands ahead of it on the Commands lane.
  EXPECT_EQ(calls.back().answer->wait(),
            (std::pair<std::string, std::string>{"err", "\"command nope not found\""}));
  // Skips the four playback entries; the remainder follows the Commands lane's dispatch order, and
  // "nope" logs nothing because no handler ran.
  EXPECT_EQ(std::vector<std::string>(ran.begin() + 4, ran.end()),
            (std::vector<std::string>{"slow", "1", "2"}));
  // Each responder gets exactly one answer, including the rejected unknown name.
  for (const Call& c : calls) EXPECT_EQ(c.answer->calls, 1) << c.name;
}

// A session load on the command lane while the playback lane previews: each preview sees one
// whole session, the old or the new, and nothing waits on anything but the other's short
// holds of the locks.
TEST(CommandLanes, PlaybackRunsBesideSessionLoads) {
  // SDL's dummy driver lets the player's output device open without audio hardware.
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  fixture::TempDir tmp;
  const auto two = fixture::SessionBuilder(tmp.path() / "two")
                       .format(fixture::WavFormat::pcm(2, 48000, 16))
                       .sd1_files({48000})
                       .write();
  const auto four = fixture::SessionBuilder(tmp.path() / "four")
                        .format(fixture::WavFormat::pcm(4, 48000, 16))
                        .sd1_files({48000})
                        .write();
  const CommandTable table = make_command_table();
  AppState state;
  fixture::TestPlatform platform{tmp.path() / "cache"};
  // Returns the Capture without waiting, so the loads can queue up on the Commands lane while
  // previews are sent.
  auto call = [](CommandLanes& lanes, const char* name, std::string args) {
    auto answer = std::make_shared<Capture>();
    lanes.dispatch(name, *json::parse(args), answer);
    return answer;
  };
  auto load = [](const fixture::BuiltSession& s) {
    return "{\"sd1Path\":" + json::quoted(s.sd1.string()) + "}";
  };

  std::vector<std::shared_ptr<Capture>> loads, previews;
  {
    CommandLanes lanes(table, state, platform);
    ASSERT_EQ(call(lanes, "load_session", load(two))->wait().first, "ok");
    // The first playback waits for the output device to open.
    ASSERT_EQ(call(lanes, "preview_track", R"({"channelIndex":0,"positionPercent":0})")->wait(),
              (std::pair<std::string, std::string>{"ok", "null"}));
    // Even i loads four, odd i loads two; i = 39 is odd, so the last load is the two-channel
    // session checked at the end.
    for (int i = 0; i < 40; ++i)
      loads.push_back(call(lanes, "load_session", load(i % 2 ? two : four)));
    // Previews of channel 3, which the four-channel session only has, until the loads are done.
    while (!loads.back()->done()) {
      const std::size_t first = previews.size();
      previews.push_back(
          call(lanes, "preview_track", R"({"channelIndex":3,"positionPercent":50})"));
      previews.push_back(call(lanes, "stop_preview", "{}"));
      previews.push_back(
          call(lanes, "preview_at_frame_streaming", R"({"channelIndex":3,"startFrame":100})"));
      previews.push_back(call(lanes, "stop_preview", "{}"));
      // Each batch of four is awaited before the next, so previews run between loads and do not
      // pile up behind them.
      for (std::size_t k = first; k < previews.size(); ++k) previews[k]->wait();
    }
  }
  for (auto& l : loads) EXPECT_EQ(l->wait().first, "ok");
  std::size_t played = 0;
  for (auto& p : previews) {
    const auto [kind, value] = p->wait();
    if (kind == "ok") {
      EXPECT_EQ(value, "null");
      ++played;
    } else {
      // Channel 3 exists only in the four-channel session, so a preview that runs while the
      // two-channel session is loaded is refused.
      EXPECT_EQ(value, "\"Validation error: Channel index 3 out of range\"");
    }
  }
  // Each batch holds two stops out of four calls, and stops are expected always to succeed.
  EXPECT_GE(played, previews.size() / 2);  // every stop, at least
  auto session = state.loaded_session();
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)->total_channels, 2u);  // the last load was the two-channel session
}

}  // namespace
}  // namespace quarnel::commands
