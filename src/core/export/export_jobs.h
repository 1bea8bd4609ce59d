// Track export: turns the session's enabled tracks into output files, one per mono track or
// stereo pair, over one frame range and in one output format.
//
// run_export_jobs is the blocking body of the export command. It reads each card once, in
// blocks of kBlockFrames frames, hands every block to all writers of that card (converting
// different writers on several threads), reports progress about once per whole percent, and
// only when every file is complete renames the files into place, one after another, and then
// flushes the folder once. Before any audio is read or any file touched, every planned name is
// tried on the output folder's own file system, in a private folder of the export's own: a
// final name appears in the output folder only by renaming a finished file into place, and
// only over the file that stood there when the export began. A failure leaves existing files
// as they were and removes the export's temporary files; only a rename that fails after others
// have succeeded (the checks beforehand make that rare: a file placed under a final name
// meanwhile) leaves the files renamed before it in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/writer.h"
#include "core/platform.h"
#include "core/session/session.h"
#include "core/wav/header.h"
#include "core/wav/writer.h"

namespace quarnel::exporter {

/// Frames moved per block: each card's block is read once and given to every writer.
inline constexpr std::uint64_t kBlockFrames = 4096;

/// One output file: a mono track (one channel) or a stereo pair (left, right).
struct ExportJob {
  std::string name;                   ///< the track's name: the stem of the file name
  std::vector<std::size_t> channels;  ///< global channel indices
  bool operator==(const ExportJob&) const = default;
};

/// The jobs of a track list, in track order: every enabled Mono track; every enabled
/// StereoLeft track with the next track's channel (which it consumes, whatever that track's
/// mode or flag). A StereoLeft track without a channel after it within `total_channels`
/// becomes a one-channel job. Disabled and unconsumed StereoRight tracks give nothing.
std::vector<ExportJob> build_jobs(const std::vector<session::TrackConfig>& tracks,
                                  std::size_t total_channels);

/// The output file name of a track: "{name}_{suffix}.wav" with a non-empty suffix, else
/// "{name}.wav". Every "/", "\" and control character of name and suffix becomes "_", so a
/// name cannot leave the output folder or make an unusable file name.
std::string output_file_name(std::string_view name, const std::optional<std::string>& suffix);

/// A progress message of an export.
struct ExportProgress {
  std::string current_track;  ///< "" while writing, "Complete" at the end
  std::uint64_t track_number = 0;
  std::uint64_t total_tracks = 0;
  std::uint64_t frames_written = 0;
  std::uint64_t total_frames = 0;
  float percent = 0;
  std::uint64_t bytes_written = 0;  ///< source bytes of the exported channels so far
  std::uint64_t total_bytes = 0;
  bool operator==(const ExportProgress&) const = default;
};
/// Compact JSON with the keys in declared order.
void write_json(json::Writer& w, const ExportProgress& p);

/// The answer of an export: the written file names (not paths), in job order.
struct ExportResult {
  std::vector<std::string> files;
};
/// {"files":[...],"total_files":n}
void write_json(json::Writer& w, const ExportResult& r);

/// Everything the body needs, copied out of the session so that it works on its own data.
struct ExportInput {
  std::optional<std::uint64_t> start_frame;  ///< default 0
  std::optional<std::uint64_t> end_frame;    ///< default: the longer card's frame total
  std::filesystem::path output_dir;          ///< resolved, valid UTF-8
  std::vector<session::TrackConfig> tracks;
  std::vector<std::filesystem::path> sd1_files;
  std::vector<std::filesystem::path> sd2_files;  ///< empty for a one-card session
  wav::WavHeader header;                         ///< the session's reference header
  std::uint64_t sd1_total_frames = 0;
  std::uint64_t sd2_total_frames = 0;
  std::optional<std::string> file_suffix;
  wav::OutputFormat format;
};

/// Knobs that change speed or test reach, never the output.
struct ExportTuning {
  unsigned threads = 0;  ///< conversion threads; 0: half the processors, at most 4
  wav::WriterOptions writer;
};

/// Writes every job's file. Runs on the calling thread (a worker of the pool for blocking
/// work) plus its own conversion threads, which end before it returns. Sends ExportProgress
/// messages on `progress` from the calling thread; none after a failure.
/// Errors, in the order they are checked: Export "Track on channel {} has no name" (a job
/// whose track name is empty; its first channel, counted from 1) or "Track on channel {} has a
/// name of only white space" (the name holds nothing that shows: `utf8::is_blank_text`); the
/// first card's reader
/// (unchanged); Export "SD1 seek to frame {} failed: {}"; the same for the second card with
/// "SD2"; Export "Duplicate output file name: {}" (two jobs would write the same file, letter
/// case not counted: Unicode's simple case folding); Export "Output file {} would be read as
/// part of the recording in {}" (a name of digits only written into a card's own folder); the names
/// tried on the output folder, in job order: Export "The output folder cannot hold a file named
/// {} (track "{}"): {}" (file name, track name, system error: the file system refuses the
/// name), Export "Failed to create output file {} (track "{}"): {}" (path, track name, then
/// the system error or the path guard's text: the folder refuses a new file, a link the path
/// guard refuses, another user's file in a sticky folder), and "Duplicate output file name: {}"
/// again for two names the file system files as one; Io naming another computer that holds
/// the turn of a folder whose renames will need it (where a take is replaced, or on a network
/// share), asked before any audio is read; the writers' errors (unchanged); read errors
/// (unchanged); a rename's error (unchanged; it names a file another program placed or
/// replaced under the name meanwhile). Before writing, removes the temporary files that exports no
/// longer running left in the output folder; every written file is on the disk before this answers.
/// A folder that cannot be flushed after the last rename is one line on the standard error: the
/// files are saved.
Result<ExportResult> run_export_jobs(ExportInput input, ProgressChannel& progress,
                                     const ExportTuning& tuning = {});

/// Runs `work(0)` .. `work(n - 1)`, up to `threads` at a time (the calling thread among them),
/// and returns once all have ended. An exception thrown by one is thrown again here, once all
/// have ended (the first one caught, when several throw).
void side_by_side(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& work);

/// For each name, in order, whether its output file (formed as output_file_name does)
/// already exists in `output_dir` as any kind of entry (symbolic links followed); answers
/// the names whose file exists. Error: the path guard's refusal of `output_dir`.
Result<std::vector<std::string>> existing_output_names(std::string_view output_dir,
                                                       const std::vector<std::string>& names,
                                                       const std::optional<std::string>& suffix);

}  // namespace quarnel::exporter
