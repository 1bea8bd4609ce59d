// Desktop integration without GUI code, shared by the window shell and the headless harness.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quarnel::shell {

/// Shows a path in the file manager: the freedesktop FileManager1.ShowItems call when a
/// program on the session bus owns that name or the bus can start one, else `xdg-open` on the
/// folder. Started with an argument vector (never through a shell); waits only for the bus
/// daemon's answers, not for the programs. Fails with "No file manager was found to open the
/// folder" when there is neither such a file manager nor xdg-open, else with the system's
/// error; a program that fails once started is not noticed.
std::expected<void, std::string> reveal_with_desktop(const std::filesystem::path& path);

}  // namespace quarnel::shell
