// The back-end's only shared state. Lock order: session, audio_player, waveform_cache; only
// load_session holds more than one at a time.
#pragma once

#include <optional>
#include <string>

#include "core/audio/player.h"
#include "core/commands/waveform_cache.h"
#include "core/error.h"
#include "core/session/session.h"
#include "core/sync.h"

namespace quarnel::commands {

struct AppState {
  PoisonLock<std::optional<session::Session>> session;
  PoisonLock<std::optional<audio::AudioPlayer>> audio_player;
  PoisonLock<WaveformCache> waveform_cache;
};

/// "Lock error: {}" as a Validation error (session, waveform_cache).
inline AppError lock_error(const std::string& text) {
  return AppError::validation("Lock error: " + text);
}
/// "Lock error: {}" as an Audio error (audio_player).
inline AppError audio_lock_error(const std::string& text) {
  return AppError::audio("Lock error: " + text);
}

}  // namespace quarnel::commands
