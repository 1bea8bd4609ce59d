// A recording session: one folder per card with a gap-free sequence of numbered WAV files,
// the reference format, the frame totals, the tracks, the recording date and what the
// session log says. Also the small value types that travel to the page and into files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/record.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/wav/header.h"

namespace quarnel::session {

enum class RecordingMode { SingleSd, DualSdCard1, DualSdCard2 };
std::string_view to_string(RecordingMode m);

struct TagMarker {
  std::uint64_t sample_position = 0;
  double time_seconds = 0;
  bool operator==(const TagMarker&) const = default;
};

struct SeLogInfo {
  std::vector<TagMarker> tags;
  std::uint32_t sample_rate = 0;
  std::uint32_t file_count = 0;
  RecordingMode recording_mode = RecordingMode::SingleSd;
};

/// Reads "SE_LOG.BIN" in `folder`. Never fails: missing, unreadable or short logs give nothing.
std::optional<SeLogInfo> parse_se_log(const std::filesystem::path& folder);

enum class TrackMode { Mono, StereoLeft, StereoRight };
std::string_view to_string(TrackMode m);
/// Reads a TrackMode from a parsed JSON value: the name as a string ("Mono", "StereoLeft",
/// "StereoRight"), or an object with exactly that one key and a null value. Errors carry the
/// JSON reader's message (unknown variant lists the three names).
std::expected<TrackMode, std::string> read_track_mode(const json::Value& v);

struct TrackConfig {
  std::uint64_t index = 0;
  std::string name;
  TrackMode mode = TrackMode::Mono;
  bool enabled = true;
  bool operator==(const TrackConfig&) const = default;
};
/// {"index":..,"name":..,"mode":..,"enabled":..}
void write_json(json::Writer& w, const TrackConfig& t);

/// The one JSON form of a track's settings, shared by TrackConfig, the page's track updates
/// and the tracks of presets and snapshots (all have index, name, mode and enabled).
template <class Track>
void write_track_json(json::Writer& w, const Track& t) {
  w.begin_object();
  w.key("index").uint(t.index);
  w.key("name").string(t.name);
  w.key("mode").string(to_string(t.mode));
  w.key("enabled").boolean(t.enabled);
  w.end_object();
}

/// Reads a track's settings from a file's record (object or array form) with the file-order
/// rules of json::read_fields; messages name `expecting` ("struct PresetTrack").
template <class Track>
json::ReadResult<Track> read_track_fields(const json::Value& v, std::string_view expecting) {
  static constexpr std::string_view kFields[] = {"index", "name", "mode", "enabled"};
  Track t;
  auto ok = json::read_fields(v, kFields, expecting,
                              [&](std::size_t k, const json::Value& f) -> json::ReadResult<void> {
                                switch (k) {
                                  case 0:
                                    return json::store_field(t.index, json::read_u64(f, "u64"));
                                  case 1:
                                    return json::store_field(t.name, json::read_string(f));
                                  case 2:
                                    return json::store_field(t.mode, read_track_mode(f));
                                  default:
                                    return json::store_field(t.enabled, json::read_bool(f));
                                }
                              });
  if (!ok) return std::unexpected(std::move(ok).error());
  return t;
}
void write_json(json::Writer& w, const TagMarker& t);

struct SessionInfo {
  std::string sd1_folder;
  std::optional<std::string> sd2_folder;
  std::uint64_t sd1_file_count = 0;
  std::uint64_t sd2_file_count = 0;
  std::uint16_t total_channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint64_t total_frames = 0;
  double duration_seconds = 0;
  std::vector<TrackConfig> tracks;
  std::string recording_date;
  std::vector<TagMarker> tags;
  RecordingMode recording_mode = RecordingMode::SingleSd;
  bool file_count_mismatch = false;
};
/// The keys in the order the page expects, compact.
void write_json(json::Writer& w, const SessionInfo& info);

/// The folder's WAV files ("<digits>.wav" in any case), sorted by name bytes. Error: Io.
Result<std::vector<std::filesystem::path>> scan_wav_files(const std::filesystem::path& folder);
/// Checks that the j-th file (from 1) is numbered j. Error: Validation
/// "Invalid file name: {}" or "Missing file in sequence: expected {:08}.WAV but next file is
/// {:08}.WAV".
Result<void> validate_file_sequence(const std::vector<std::filesystem::path>& files);

/// The highest sample rate a session may have, and the most channels per card.
inline constexpr std::uint32_t kMaxSampleRate = 768'000;
inline constexpr std::uint16_t kMaxChannelsPerCard = 32'767;

struct Session {
  std::filesystem::path sd1_path;
  std::vector<std::filesystem::path> sd1_files;
  std::optional<std::filesystem::path> sd2_path;
  std::vector<std::filesystem::path> sd2_files;
  wav::WavHeader header;
  std::uint64_t sd1_total_frames = 0;
  std::uint64_t sd2_total_frames = 0;
  std::uint16_t total_channels = 0;
  std::vector<TrackConfig> tracks;
  std::string recording_date;  ///< "YYYYMMDD"
  std::vector<TagMarker> tags;
  RecordingMode recording_mode = RecordingMode::SingleSd;
  bool file_count_mismatch = false;

  /// Loads one or two card folders (callers pass resolved paths). Reads directory listings,
  /// headers, the session logs and one modification time; never audio. The mode, markers and
  /// file count come from the first card's log; the second card's log is read only to refuse a
  /// second copy of the first card.
  /// Errors, the first failure deciding: Io (folder cannot be listed); Validation "No WAV files
  /// found in {}", "No WAV files found in SD2 folder: {}", the sequence errors; header errors;
  /// WavFormat "File {} has incompatible format", "SD2 file {} has incompatible format with
  /// SD1", and "[SD2 file|File] {} has unsupported format: floating-point samples" or
  /// "...: block alignment {} is smaller than {} channels of {} bytes", "...: {} bits per
  /// sample" (0 or above 32), "...: sample rate {} Hz is above 768000 Hz" and "...: {}
  /// channels, more than 32767" for files the sample readers cannot decode or the session
  /// cannot count; last, Validation "SD1 and SD2 are both SD Card 1: {}" (the second folder)
  /// when both cards' logs say they are the first card of a two-card recording.
  static Result<Session> load(const std::filesystem::path& sd1,
                              const std::optional<std::filesystem::path>& sd2);
  SessionInfo info() const;
};

/// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace quarnel::session
