// The commands that install and read the session.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/commands/app_state.h"
#include "core/json/record.h"

namespace quarnel::commands {

/// One track's settings as the page sends them.
struct TrackConfigUpdate {
  std::uint64_t index = 0;
  std::string name;
  session::TrackMode mode = session::TrackMode::Mono;
  bool enabled = true;
  bool operator==(const TrackConfigUpdate&) const = default;
};
/// Reads the object form (all four keys required, repeats refused, others ignored) or the
/// array form of exactly four values; messages name "struct TrackConfigUpdate".
json::ReadResult<TrackConfigUpdate> read_track_config_update(const json::Value& v);
/// {"index":..,"name":..,"mode":..,"enabled":..}
void write_json(json::Writer& w, const TrackConfigUpdate& t);

/// Checks the folders, loads the session, and installs it with a new player (first time)
/// and an empty waveform cache. Two card folders that are one folder (however spelled or
/// linked) are refused, Validation "SD1 and SD2 are the same folder: {}" (the resolved folder),
/// and so is a copy of the first card given as the second (Session::load's "SD1 and SD2 are
/// both SD Card 1: {}"); nothing changes.
Result<session::SessionInfo> load_session(AppState& state, const std::string& sd1_path,
                                          const std::optional<std::string>& sd2_path);
Result<std::optional<session::SessionInfo>> get_session_info(AppState& state);
Result<void> update_track_config(AppState& state, const std::vector<TrackConfigUpdate>& tracks);

}  // namespace quarnel::commands
