// The waveform commands: preparing a channel's pyramid, whole-card and range waveforms, the
// all-channel overview and the signal-edge search. Each function here is the body of its
// command, callable in-process; register_peak_commands binds them to the command table.
//
// Locks: each takes the session lock and the waveform-cache lock one at a time, never both.
// File work happens with no lock held, except the onset refinement of find_signal_edge, which
// reads up to five seconds of audio under the waveform-cache lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/commands/app_state.h"
#include "core/error.h"
#include "core/json/writer.h"
#include "core/platform.h"

namespace quarnel::commands {

/// The waveform of a whole card of one channel.
struct WaveformData {
  std::vector<float> peaks;  ///< minimum then maximum of each point
  std::uint64_t total_frames = 0;
  std::uint32_t sample_rate = 0;
  double duration_seconds = 0;
};
void write_json(json::Writer& w, const WaveformData& d);

/// The waveform of a frame range of one channel.
struct WaveformRangeData {
  std::vector<float> peaks;
  std::uint64_t start_frame = 0;
  std::uint64_t end_frame = 0;
  std::uint64_t frames_per_point = 0;
  std::uint32_t sample_rate = 0;
};
void write_json(json::Writer& w, const WaveformRangeData& d);

/// Point counts of the waveform commands are limited to this range.
inline constexpr std::uint64_t kMinWaveformPoints = 100;
inline constexpr std::uint64_t kMaxWaveformPoints = 5'000'000;
/// Probe counts of the all-channel overview are limited to this range.
inline constexpr std::uint64_t kMinOverviewProbes = 20;
inline constexpr std::uint64_t kMaxOverviewProbes = 500;

/// Makes sure channel `channel`'s pyramid is in memory: from memory, else from its cache file,
/// else computed (and its cache file written), reporting each stage on `progress`. Runs on a
/// task-runtime worker; loading and computing run on the blocking pool, with no lock held.
/// A pyramid made for a session that a load_session has replaced meanwhile is not stored.
/// Errors: Validation "Lock error: {}", "No session loaded", "Channel index {} out of range",
/// "app_cache_dir: {}", "Cache load task: {}", "Compute task: {}"; Io from an unreadable
/// cache file; the reader's errors from the computation.
Result<void> ensure_peak_cache_for_channel(AppState& state, Platform& platform,
                                           std::uint64_t channel,
                                           const std::shared_ptr<ProgressChannel>& progress);

/// The whole card of `channel` at `points` points (limited to 100 ... 5,000,000): from the
/// pyramid when prepared, else read from audio. Errors: lock, session, routing, reader.
Result<WaveformData> generate_waveform(AppState& state, std::uint64_t channel,
                                       std::uint64_t points);

/// Frames [start, end) of `channel` (end limited to the card) at up to `points` points: from
/// the pyramid when its finest level has an entry per point, else read from audio.
/// Errors: as generate_waveform, plus Validation "Invalid range [{}, {}) for total_frames {}"
/// and "Waveform seek failed at frame {}: {}".
Result<WaveformRangeData> generate_waveform_range(AppState& state, std::uint64_t channel,
                                                  std::uint64_t start, std::uint64_t end,
                                                  std::uint64_t points);

/// Every channel's loudness at `probes` probes per card (limited to 20 ... 500), computed once
/// per session and answered as stored afterwards. Errors: lock, session, reader.
Result<AllWaveformsData> generate_all_waveforms(AppState& state, std::uint64_t probes);

/// The frame where `channel`'s signal starts or ends near `from_frame` ("forward" or absent,
/// "onset", anything else backward), or nothing when the channel is not prepared or nothing is
/// loud enough. Errors: lock, session, routing; reader errors of the onset refinement.
Result<std::optional<std::uint64_t>> find_signal_edge(AppState& state, std::uint64_t channel,
                                                      std::uint64_t from_frame,
                                                      const std::optional<std::string>& direction,
                                                      std::optional<float> threshold,
                                                      std::optional<std::uint64_t> window_frames);

}  // namespace quarnel::commands
