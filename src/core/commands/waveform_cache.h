// The session's in-memory waveform state: prepared pyramids and the all-channel overview.
// Lives from one successful load_session to the next; always accessed under its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/json/writer.h"
#include "core/peak_cache/pyramid.h"

namespace quarnel::commands {

struct AllWaveformsData {
  std::vector<std::vector<float>> peaks;  ///< one list of magnitudes per global channel
  std::uint64_t num_points = 0;
  std::uint64_t total_frames = 0;
};
void write_json(json::Writer& w, const AllWaveformsData& d);

/// A fresh number for each cache made, so work that started before a session load can tell
/// that the cache it would fill has been replaced meanwhile.
inline std::uint64_t next_waveform_cache_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

struct WaveformCache {
  std::optional<AllWaveformsData> all_waveforms;
  /// Shared, so a search can keep using a pyramid after the lock is released: no lock is
  /// held while audio files are read.
  std::map<std::uint32_t, std::shared_ptr<const peak_cache::ChannelPyramid>> pyramids;
  std::uint64_t generation = next_waveform_cache_generation();
};

}  // namespace quarnel::commands
