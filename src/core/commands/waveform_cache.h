// The session's in-memory waveform state: prepared pyramids and the all-channel overview.
// Lives from one successful load_session to the next; always accessed under its lock.
#pragma once

#include <cstdint>
#include <map>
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

struct WaveformCache {
  std::optional<AllWaveformsData> all_waveforms;
  std::map<std::uint32_t, peak_cache::ChannelPyramid> pyramids;
};

}  // namespace quarnel::commands
