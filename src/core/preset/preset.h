// Track presets: the name, mode and enabled flag of every channel of a recording, kept in a
// small JSON file the user chooses, so the settings can be applied to another recording.
//
// The file is one pretty-printed object {"name": ..., "tracks": [...]} with each track
// {"index", "name", "mode", "enabled"} in that order, two spaces per level, raw UTF-8, and no
// line break after the final brace. Reading is strict: every key is required, a repeated key
// is refused, other keys are skipped, and a record may also be an array of its values in key
// order. Every reading message ends in " at line L column C".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/record.h"
#include "core/json/writer.h"
#include "core/session/session.h"

namespace quarnel::preset {

/// One track of a preset: the same four values as a session track.
struct PresetTrack {
  std::uint64_t index = 0;  ///< the global 0-based channel the track starts at
  std::string name;
  session::TrackMode mode = session::TrackMode::Mono;
  bool enabled = true;
  bool operator==(const PresetTrack&) const = default;
};

/// A preset; lives only for the length of one command.
struct Preset {
  std::string name;
  std::vector<PresetTrack> tracks;
  bool operator==(const Preset&) const = default;

  /// Replaces the file at `path` by the preset through file::replace_file, so a failed write
  /// leaves the previous file whole and no temporary file behind; a symbolic link at `path`
  /// stays and its target, judged by the path guard with the rule "json", is replaced,
  /// keeping its permissions. Errors: the path guard's Validation errors for a link; Io
  /// (following links, creating, writing, flushing or renaming).
  Result<void> save_to_file(const std::filesystem::path& path) const;
  /// Reads and parses a preset file. Errors: Io for a failed read or text that is not UTF-8
  /// ("stream did not contain valid UTF-8"); Validation "Invalid preset file: {}" with the
  /// reader's message and position.
  static Result<Preset> load_from_file(const std::filesystem::path& path);
};

/// The file text of a preset (pretty JSON, no final line break).
std::string to_file_text(const Preset& preset);
/// Parses preset file text by the reading rules; the error is the reader's message.
json::ReadResult<Preset> parse_preset(std::string_view text);

/// {"index", "name", "mode", "enabled"}, compact or pretty after the writer.
void write_json(json::Writer& w, const PresetTrack& track);
/// Reads a track (object or array form); messages name "struct PresetTrack".
json::ReadResult<PresetTrack> read_preset_track(const json::Value& v);

}  // namespace quarnel::preset
