// Expected preview audio computed from a generated session's sample function, independently
// of the readers under test.
#pragma once

#include <cstdint>
#include <vector>

#include "core/session/session.h"
#include "support/session_gen.h"

namespace quarnel::preview::testing {

/// Interleaved samples of the global `channels`, each read on its own card, for card frames
/// [first, first + n); a channel whose card has ended is silent.
inline std::vector<float> expected_samples(const fixture::BuiltSession& s,
                                           const std::vector<std::uint32_t>& channels,
                                           std::uint64_t first, std::uint64_t n) {
  std::vector<float> out;
  for (std::uint64_t f = first; f < first + n; ++f) {
    for (std::uint32_t c : channels) {
      const auto card = c < s.format.channels ? fixture::Card::Sd1 : fixture::Card::Sd2;
      out.push_back(f < s.total_frames(card)
                        ? fixture::sample_float(s.sample(c, f), s.format.bits_per_sample)
                        : 0.0f);
    }
  }
  return out;
}

}  // namespace quarnel::preview::testing
