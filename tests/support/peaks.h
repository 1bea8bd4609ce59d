// Reference computations for the peak tests, made from a generated session's known sample
// values rather than from file bytes, and a few shared helpers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/session/session.h"
#include "support/session_gen.h"

namespace quarnel::peak_cache::testing {

/// Minimum and maximum (both from 0.0) of a global channel over card frames
/// [first, first + n), n ≥ 0, as one pair.
inline std::pair<float, float> ref_extremes(const fixture::BuiltSession& s, std::uint32_t channel,
                                            std::uint64_t first, std::uint64_t n) {
  float mn = 0.0f, mx = 0.0f;
  for (std::uint64_t f = first; f < first + n; ++f) {
    const float v = fixture::sample_float(s.sample(channel, f), s.format.bits_per_sample);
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
    m = std::max(m,
                 std::fabs(fixture::sample_float(s.sample(channel, f), s.format.bits_per_sample)));
  return m;
}

}  // namespace quarnel::peak_cache::testing
