// Expected preview audio computed from a generated session's sample function, independently
// of the readers under test.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/session/session.h"
#include "support/session_gen.h"

namespace quarnel::preview::testing {

/// The float a preview must play for the stored integer `v` of `bits` bits.
inline float to_float(std::int64_t v, std::uint16_t bits) {
  switch (bits) {
    case 16:
      return static_cast<float>(v) / 32767.0f;
    case 24:
      return static_cast<float>(v) / 8388607.0f;
    case 32:
      return static_cast<float>(v) * 0x1p-31f;
    default:
      throw std::invalid_argument("no float form for this depth");
  }
}

/// Interleaved samples of the global `channels`, each read on its own card, for card frames
/// [first, first + n); a channel whose card has ended is silent.
inline std::vector<float> expected_samples(const fixture::BuiltSession& s,
                                           const std::vector<std::uint32_t>& channels,
                                           std::uint64_t first, std::uint64_t n) {
  std::vector<float> out;
  for (std::uint64_t f = first; f < first + n; ++f) {
    for (std::uint32_t c : channels) {
      const auto card = c < s.format.channels ? fixture::Card::Sd1 : fixture::Card::Sd2;
      out.push_back(f < s.total_frames(card) ? to_float(s.sample(c, f), s.format.bits_per_sample)
                                             : 0.0f);
    }
  }
  return out;
}

}  // namespace quarnel::preview::testing
