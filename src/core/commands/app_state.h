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

/// "Lock error: {}" as a Validation error (session, waveform_cache).
inline AppError lock_error(const std::string& text) {
  return AppError::validation("Lock error: " + text);
}

/// The loaded session, locked for as long as this lives (or until release()).
class LoadedSession {
 public:
  using Guard = PoisonLock<std::optional<session::Session>>::Guard;
  explicit LoadedSession(Guard guard) : guard_(std::move(guard)) {}

  session::Session& operator*() const { return **guard_; }
  session::Session* operator->() const { return &**guard_; }
  void release() { guard_.release(); }

 private:
  Guard guard_;
};

struct AppState {
  PoisonLock<std::optional<session::Session>> session;
  PoisonLock<std::optional<audio::AudioPlayer>> audio_player;
  PoisonLock<WaveformCache> waveform_cache;

  /// Takes the session lock for a command that needs a loaded session. Errors: Validation
  /// "Lock error: {}" when the lock is poisoned; Validation "No session loaded".
  Result<LoadedSession> loaded_session() {
    auto guard = session.lock();
    if (!guard) return fail(lock_error(guard.error()));
    if (!(*guard)->has_value()) return fail(AppError::validation("No session loaded"));
    return LoadedSession(std::move(*guard));
  }
};
/// "Lock error: {}" as an Audio error (audio_player).
inline AppError audio_lock_error(const std::string& text) {
  return AppError::audio("Lock error: " + text);
}

}  // namespace quarnel::commands
