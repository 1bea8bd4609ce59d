// In-process fixtures for the waveform commands: an AppState holding a loaded session; the
// platform fakes come from support/fakes.h.
#pragma once

#include "core/commands/app_state.h"
#include "peaks_support.h"
#include "support/fakes.h"

namespace quarnel::peak_cache::testing {

using fixture::poison;
using fixture::RecordingChannel;
using fixture::TestPlatform;
using fixture::TestRuntime;

/// Puts a session into the state the way a successful load does (without the player).
inline void install_session(commands::AppState& state, session::Session s) {
  auto session = state.session.lock();
  **session = std::move(s);
  auto cache = state.waveform_cache.lock();
  **cache = commands::WaveformCache{};
}

}  // namespace quarnel::peak_cache::testing
