#include "core/commands/command_table.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/commands/app_state.h"
#include "core/json/value.h"
#include "support/fakes.h"

namespace quarnel::commands {
namespace {

class Capture final : public Responder {
 public:
  void resolve(std::string json) override { set("ok", std::move(json)); }
  void reject(std::string json) override { set("err", std::move(json)); }
  std::pair<std::string, std::string> wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return done_; });
    return {kind_, value_};
  }
  int calls = 0;

 private:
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
  for (const char* name : {"Get_session_info", "get_session_info ", "nope"}) {
    EXPECT_EQ(run(name, "{}").first, "unhandled") << name;
  }
  EXPECT_EQ(run("get_session_info", "{}"), (std::pair<std::string, std::string>{"ok", "null"}));
}

TEST_F(Fixture, ArgumentRefusalsNameKeyAndCommand) {
  table.add_sync("cmd", [](Context& ctx) -> Reply {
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
  table.add_async("slow", [main_id](Context& ctx) -> Reply {
    auto n = QARG(ctx.args.integer("n"));
    if (std::this_thread::get_id() == main_id) return std::string("\"on main thread\"");
    return std::to_string(n * 2);
  });
  EXPECT_EQ(run("slow", R"({"n":21})"), (std::pair<std::string, std::string>{"ok", "42"}));
  EXPECT_EQ(run("slow", "{}").first, "err");
}

TEST_F(Fixture, AbnormalEndAnswersAndPoisonsHeldLock) {
  table.add_sync("crash", [](Context& ctx) -> Reply {
    auto guard = ctx.state.session.lock();
    throw std::runtime_error("bug");
  });
  table.add_sync("get_session_info", [](Context& ctx) -> Reply {
    auto guard = ctx.state.session.lock();
    if (!guard) return error_reply(lock_error(guard.error()));
    return std::string("null");
  });
  auto crashed = run("crash", "{}");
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
  auto failed = rt.run_blocking([] { throw std::runtime_error("disk on fire"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("panicked with message \"disk on fire\""), std::string::npos)
      << failed.error();
}

TEST(CommandTable, HoldsExactlyTheProgramsCommands) {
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

}  // namespace
}  // namespace quarnel::commands
