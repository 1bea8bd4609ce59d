// Desktop integration without GUI code, shared by the window shell and the headless harness.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace quarnel::shell {

/// How long reveal_with_desktop waits for the program it started to end.
inline constexpr std::chrono::milliseconds kRevealPatience{2000};

/// Shows a path in the file manager: the freedesktop FileManager1.ShowItems call when a
/// program on the session bus owns that name or the bus can start one, else `xdg-open` on the
/// folder. Started with an argument vector (never through a shell). Blocks: asks the bus daemon
/// (up to 2 s for each of two questions on a bus that does not answer), then waits up to
/// `patience` for the program started to end; one still running then counts as shown. Fails
/// with "No file manager was found to open the folder" when there is neither such a file
/// manager nor xdg-open, or when what was started failed within `patience` (xdg-open without a
/// way to open folders exits with status 3); with the system's error when a program cannot be
/// started. Not on the main thread: the window would stand still meanwhile.
std::expected<void, std::string> reveal_with_desktop(
    const std::filesystem::path& path, std::chrono::milliseconds patience = kRevealPatience);

}  // namespace quarnel::shell
