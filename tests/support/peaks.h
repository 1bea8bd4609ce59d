// Reference computations for the peak tests, made from a generated session's known sample
// values rather than from file bytes, and a few shared helpers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "core/session/session.h"
#include "support/session_gen.h"

namespace quarnel::peak_cache::testing {

/// The float a stored integer sample stands for.
inline float ref_value(std::uint16_t bits, std::int64_t v) {
  switch (bits) {
    case 16:
      return static_cast<float>(v) / 32767.0f;
    case 24:
      return static_cast<float>(v) / 8388607.0f;
    case 32:
      return static_cast<float>(static_cast<std::int32_t>(v)) * 0x1p-31f;
    default:
      return 0.0f;
  }
}

/// Minimum and maximum (both from 0.0) of a global channel over card frames
/// [first, first + n), n ≥ 0, as one pair.
inline std::pair<float, float> ref_extremes(const fixture::BuiltSession& s, std::uint32_t channel,
                                            std::uint64_t first, std::uint64_t n) {
  float mn = 0.0f, mx = 0.0f;
  for (std::uint64_t f = first; f < first + n; ++f) {
    const float v = ref_value(s.format.bits_per_sample, s.sample(channel, f));
    mn = std::min(mn, v);
    mx = std::max(mx, v);
  }
  return {mn, mx};
}

/// Points of `per_point` frames from `first`, `points` of them, each cut at `end`.
inline std::vector<float> ref_points(const fixture::BuiltSession& s, std::uint32_t channel,
                                     std::uint64_t first, std::uint64_t per_point,
                                     std::uint64_t points, std::uint64_t end) {
  std::vector<float> out;
  for (std::uint64_t k = 0; k < points; ++k) {
    const std::uint64_t a = first + k * per_point;
    if (a >= end) break;
    auto [mn, mx] = ref_extremes(s, channel, a, std::min(per_point, end - a));
    out.push_back(mn);
    out.push_back(mx);
  }
  return out;
}

/// Largest magnitude of a global channel over card frames [first, first + n).
inline float ref_magnitude(const fixture::BuiltSession& s, std::uint32_t channel,
                           std::uint64_t first, std::uint64_t n) {
  float m = 0.0f;
  for (std::uint64_t f = first; f < first + n; ++f)
    m = std::max(m, std::fabs(ref_value(s.format.bits_per_sample, s.sample(channel, f))));
  return m;
}

}  // namespace quarnel::peak_cache::testing
