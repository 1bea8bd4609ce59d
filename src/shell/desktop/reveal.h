// Desktop integration without GUI code, shared by the window shell and the headless harness.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quarnel::shell {

/// Shows a path in the file manager: the freedesktop FileManager1.ShowItems call on the
/// session bus when there is one, else `xdg-open` on the folder. Started with an argument
/// vector (never through a shell); does not wait. Fails with "No file manager was found to
/// open the folder" when none of those programs exists, else with the system's error.
std::expected<void, std::string> reveal_with_desktop(const std::filesystem::path& path);

}  // namespace quarnel::shell
