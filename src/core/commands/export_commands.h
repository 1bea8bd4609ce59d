// The export commands: export_tracks (asynchronous, with progress), check_duplicate_names and
// reveal_in_finder (asynchronous).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/commands/app_state.h"
#include "core/export/export_jobs.h"
#include "core/platform.h"

namespace quarnel::commands {

struct ExportTracksArgs {
  std::string output_dir;
  std::optional<std::uint64_t> start_frame;
  std::optional<std::uint64_t> end_frame;
  std::optional<std::string> file_suffix;
  std::optional<std::string> output_format;  ///< a name of OutputFormat; otherwise 24-bit
};

/// The export command's work on a task-runtime worker: checks the folder, copies what it
/// needs from the session (holding the session lock only for the copy) and runs the export
/// body on the pool for blocking work, waiting for it.
/// Errors: the path guard's; Validation "Output path is not valid UTF-8", "Lock error: {}",
/// "No session loaded", "Export thread failed: {}" (the body ended abnormally); the body's.
Result<exporter::ExportResult> export_tracks(AppState& state, TaskRuntime& runtime,
                                             const ExportTracksArgs& args,
                                             std::shared_ptr<ProgressChannel> progress,
                                             const exporter::ExportTuning& tuning = {});

/// Shows a folder or file in the file manager, waiting a little for the program started to
/// end (on a task-runtime worker: reveal_in_finder is asynchronous).
/// Errors: the file check's Validation text when `path` is neither an acceptable folder nor
/// an acceptable file; Io when no file manager can be started or what was started failed.
Result<void> reveal_in_finder(Platform& platform, const std::string& path);

}  // namespace quarnel::commands
