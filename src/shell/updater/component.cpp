/*
 * Wraps Updater as the "updater" component. init builds the Updater either from settings given at
 * construction or from the host configuration's updater section. handle passes the commands
 * Updater recognises to Updater::dispatch on the platform runtime, and each Reply becomes a
 * resolve or a reject. init must run before handle, which dereferences host_.
 */
#include "shell/updater/component.h"

#include <utility>

namespace quarnel::shell::updater {
namespace {

class UpdaterComponent final : public Component {
 public:
  explicit UpdaterComponent(std::optional<Settings> settings) : given_(std::move(settings)) {}

  std::string_view name() const override { return "updater"; }

  std::expected<void, std::string> init(ComponentHost& host) override {
    host_ = &host;
    // With given settings, active_ keeps its default of true, and the configuration is not read.
    if (given_) {
      updater_ = std::make_unique<Updater>(std::move(*given_));
      return {};
    }
    const AppConfig& config = host.config();
    active_ = config.updater.active;
    Settings settings;
    settings.endpoints = config.updater.endpoints;
    settings.pubkey = config.updater.pubkey;
    settings.current_version = config.version;
    updater_ = std::make_unique<Updater>(std::move(settings));
    return {};
  }

  bool handle(std::string_view command, const json::Value& args,
              std::shared_ptr<commands::Responder> responder) override {
    if (!Updater::handles(command)) return false;
    // The refusal still counts as handled, so the page gets an answer.
    if (!active_ || !updater_) {
      responder->reject(commands::refusal_reply("the updater is not active").error());
      return true;
    }
    // The commands wait on the network and the disk: never on the main thread.
    Platform& platform = host_->platform();
    updater_->dispatch(
        platform.runtime(), std::string(command), args,
        [&platform](const json::Value& arg) { return platform.open_channel(arg); },
        [responder](commands::Reply reply) {
          if (reply)
            responder->resolve(std::move(*reply));
          else
            responder->reject(std::move(reply.error()));
        });
    return true;
  }

 private:
  std::optional<Settings> given_;
  ComponentHost* host_ = nullptr;
  bool active_ = true;
  std::unique_ptr<Updater> updater_;  ///< lives as long as the process (see Updater::dispatch)
};

}  // namespace

std::unique_ptr<Component> make_updater_component() {
  return std::make_unique<UpdaterComponent>(std::nullopt);
}

std::unique_ptr<Component> make_updater_component(Settings settings) {
  return std::make_unique<UpdaterComponent>(std::move(settings));
}

}  // namespace quarnel::shell::updater
