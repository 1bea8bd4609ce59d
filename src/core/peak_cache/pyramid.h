// Peak pyramids: minimum and maximum pairs of one channel at several resolutions.
#pragma once

#include <cstdint>
#include <vector>

namespace quarnel::peak_cache {

struct PyramidLevel {
  std::vector<float> peaks;  ///< interleaved min, max pairs
  std::uint32_t samples_per_peak = 0;
  bool operator==(const PyramidLevel&) const = default;
};

struct ChannelPyramid {
  std::vector<PyramidLevel> levels;  ///< finest first
  std::uint64_t session_hash = 0;
  std::uint64_t total_frames = 0;
  std::uint32_t channel_index = 0;
  std::uint32_t sample_rate = 0;
  bool operator==(const ChannelPyramid&) const = default;
};

}  // namespace quarnel::peak_cache
