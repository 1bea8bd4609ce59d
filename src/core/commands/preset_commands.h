// The preset and CSV name commands. All run synchronously on the main thread.
#pragma once

#include <string>
#include <vector>

#include "core/commands/app_state.h"
#include "core/commands/session_commands.h"
#include "core/error.h"

namespace quarnel::commands {

/// Writes the session's track list, all of it in list order, as a preset named `name`
/// (unchanged, possibly empty) to `path` after the path guard (extension json). Copies the
/// list under the session lock and writes the file after releasing it. Errors: the guard's
/// Validation error; Validation "Lock error: {}"; Validation "No session loaded"; Io from writing.
/// A failed write leaves any previous file at `path` whole.
Result<void> save_preset(AppState& state, const std::string& name, const std::string& path);

/// Reads a preset file (path guard, extension json) and answers its tracks in file order,
/// unchanged; the preset's name is dropped. Takes no lock and needs no session.
Result<std::vector<TrackConfigUpdate>> load_preset(const std::string& path);

/// Reads track names from a CSV file (path guard, extension csv). Needs no session.
Result<std::vector<std::string>> import_csv_names(const std::string& path);

}  // namespace quarnel::commands
