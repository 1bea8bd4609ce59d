// The preview commands: ten-second clips, streamed playback and stop. All synchronous; each
// takes the session lock and the player lock one after the other, never both, and does its
// file work with neither held. Success means only that the request reached the audio thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/commands/app_state.h"
#include "core/error.h"
#include "core/preview/feeder.h"

namespace quarnel::commands {

/// Plays a clip of `channel` (with the channel after it when `mode` is "StereoLeft") from
/// `position_percent` of its card's length. Errors: Validation "Lock error: {}",
/// "No session loaded", "Channel index {} out of range",
/// "Preview seek failed at frame {}: {}"; the reader's errors unchanged; Audio
/// "Lock error: {}" and the player's errors. Without a player it succeeds silently.
Result<void> preview_track(AppState& state, std::uint64_t channel, double position_percent,
                           const std::optional<std::string>& mode);

/// Plays a one-channel clip of `channel` from `start_frame` of its card. Errors as above.
Result<void> preview_at_frame(AppState& state, std::uint64_t channel, std::uint64_t start_frame);

/// Stops the current preview, clip or streamed. Without a player it succeeds. Errors: Audio
/// "Lock error: {}" and the player's errors.
Result<void> stop_preview(AppState& state);

/// Streams `channel` (with the channel after it when `mode` is "StereoLeft") from
/// `start_frame` through a feeder thread started by `start_feeder`. File failures show only on
/// standard error and as a preview that ends at once. Errors: those of preview_track before
/// the file work; the feeder's start error (the current preview goes on); Audio
/// "Lock error: {}" and the player's errors.
Result<void> preview_at_frame_streaming(
    AppState& state, std::uint64_t channel, std::uint64_t start_frame,
    const std::optional<std::string>& mode,
    preview::FeederStarter start_feeder = preview::start_streaming_feeder);

}  // namespace quarnel::commands
