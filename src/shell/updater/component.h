// The updater as the window shell's platform component "updater": the page's
// "plugin:updater|check", "download", "install" and "download_and_install" (see updater.h for
// their arguments, answers, events and failure texts).
#pragma once

#include <memory>
#include <optional>

#include "shell/component.h"
#include "shell/updater/updater.h"

namespace quarnel::shell::updater {

/// Reads its settings from the configuration at init(): "endpoints" and "pubkey" of the
/// updater section, the product version as the running version, this program's executable as
/// the file to replace. With "active" false every command is refused.
std::unique_ptr<Component> make_updater_component();

/// The same with settings of the caller's (tests); the configuration's are then ignored.
std::unique_ptr<Component> make_updater_component(Settings settings);

}  // namespace quarnel::shell::updater
