// The updater as the shell's platform component: settings from the configuration, answers on
// a worker thread through the responder.
#if __has_include("shell/component.h")

#include "shell/updater/component.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell/updater/http.h"
#include "updater_support.h"

namespace quarnel::shell::updater {
namespace {

// A host that returns the configuration it was given, has no window, and runs main-thread work at
// once on the calling thread, so the component can be set up and answer without any main loop
// running.
class TestHost final : public ComponentHost {
 public:
  explicit TestHost(AppConfig config) : config_(std::move(config)) {}
  const AppConfig& config() const override { return config_; }
  Platform& platform() override { return platform_; }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void* main_window() override { return nullptr; }

 private:
  AppConfig config_;
  fixture::TestPlatform platform_{std::unexpected(std::string("none"))};
};

/// Waits for the one answer and notes the thread it came from.
class WaitingResponder final : public commands::Responder {
 public:
  void resolve(std::string json) override { finish("answer " + json); }
  void reject(std::string json) override { finish("error " + json); }
  // Blocks until finish has run; the predicate also covers an answer that arrived before wait was
  // called, and spurious wake-ups.
  std::string wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return answered_; });
    return text_;
  }
  std::thread::id thread() const { return thread_; }

 private:
  // Text and thread are stored under the mutex before the wake-up, so wait and thread() see both
  // once answered_ is true; a second answer would replace the first.
  void finish(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    thread_ = std::this_thread::get_id();
    answered_ = true;
    done_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable done_;
  bool answered_ = false;
  std::string text_;
  std::thread::id thread_;
};

// Only the active flag and the single endpoint vary between tests; the version is fixed and the
// endpoint list always holds exactly one address.
AppConfig config_with(bool active, std::string endpoint) {
  AppConfig c;
  c.version = "1.1.1";
  c.updater.active = active;
  c.updater.endpoints = {std::move(endpoint)};
  c.updater.pubkey = "";
  return c;
}

TEST(UpdaterComponent, AnswersFromAWorkerWithTheConfiguredEndpoint) {
  // Nothing listens on this port, so the HTTPS address fails when connecting while the HTTP one is
  // refused for its scheme; both come back as rejections whose text is a JSON string.
  int port = updater_testing::unused_port();
  // The configuration is for release builds: only HTTPS addresses are accepted.
  for (auto [endpoint, expected] :
       {std::pair{
            fmt::format("https://127.0.0.1:{}/latest.json", port),
            fmt::format("error \"connection to 127.0.0.1:{} failed: Connection refused\"", port)},
        std::pair{fmt::format("http://127.0.0.1:{}/latest.json", port),
                  fmt::format("error \"refusing the insecure address http://127.0.0.1:{}/"
                              "latest.json: updates are fetched over HTTPS only\"",
                              port)}}) {
    // A fresh host and component for each address, so the second case does not reuse any state
    // left by the first.
    TestHost host(config_with(true, endpoint));
    auto component = make_updater_component();
    EXPECT_EQ(component->name(), "updater");
    ASSERT_TRUE(component->init(host));
    auto responder = std::make_shared<WaitingResponder>();
    // true only says the command was taken; the answer arrives later through the responder, hence
    // the wait below.
    ASSERT_TRUE(component->handle("check", json::Value(json::Object{}), responder));
    EXPECT_EQ(responder->wait(), expected);
    // The answer must come from a thread other than the test's, which shows the check does not run
    // on the caller's thread.
    EXPECT_NE(responder->thread(), std::this_thread::get_id());
  }
}

TEST(UpdaterComponent, InactiveRefusesAndUnknownCommandsAreNotTaken) {
  TestHost host(config_with(false, "https://127.0.0.1:1/latest.json"));
  auto component = make_updater_component();
  ASSERT_TRUE(component->init(host));
  auto responder = std::make_shared<WaitingResponder>();
  // Even when inactive the component takes this command and answers it with a rejection; restart
  // below is not one of its commands, so handle returns false and that responder is never
  // answered.
  ASSERT_TRUE(component->handle("download_and_install", json::Value(json::Object{}), responder));
  EXPECT_EQ(responder->wait(), "error \"the updater is not active\"");
  EXPECT_FALSE(component->handle("restart", json::Value(json::Object{}),
                                 std::make_shared<WaitingResponder>()));
}

// A key that does not parse would only show when a user tries to install an update.
TEST(UpdaterComponent, ShippedSettingsAreUsable) {
  // The check is skipped, not failed, in a tree without this file.
  const auto settings = std::filesystem::path(QUARNEL_SOURCE_DIR) / "config" / "quarnel.json";
  if (!std::filesystem::exists(settings)) GTEST_SKIP() << "no configuration in this tree";
  auto text = fixture::read_text(settings);
  auto doc = json::parse(text);
  ASSERT_TRUE(doc) << doc.error().display();
  const json::Value* plugins = doc->find("plugins");
  ASSERT_NE(plugins, nullptr);
  const json::Value* section = plugins->find("updater");
  ASSERT_NE(section, nullptr);
  // The key and each endpoint are read straight from the plugins.updater section of the shipped
  // file, so what is checked is what ships.
  auto key = minisign::parse_public_key_setting(section->find("pubkey")->as_string());
  EXPECT_TRUE(key) << key.error();
  for (const auto& endpoint : section->find("endpoints")->as_array()) {
    EXPECT_TRUE(check_url_allowed(endpoint.as_string(), false)) << endpoint.as_string();
    EXPECT_TRUE(endpoint.as_string().ends_with("/latest.json")) << endpoint.as_string();
  }
}

}  // namespace
}  // namespace quarnel::shell::updater

#endif
