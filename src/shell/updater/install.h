// Replacing the application's executable with a verified update.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace quarnel::shell::updater {

/// The running program's executable, resolved through /proc/self/exe. Resolve it before any
/// update is installed: afterwards the link names the replaced file ("... (deleted)").
std::expected<std::filesystem::path, std::string> current_executable();

/// Atomically replaces the regular file `target` (symbolic links resolved) with `contents`:
/// writes a temporary file in the same folder, gives it the target's permission bits (and
/// owner, where allowed), flushes it to disk and renames it over the target. On failure the
/// target is untouched and the temporary file is removed.
/// Failure: "cannot install the update over <path>: <reason>".
std::expected<void, std::string> replace_executable(const std::filesystem::path& target,
                                                    std::span<const std::uint8_t> contents);

}  // namespace quarnel::shell::updater
