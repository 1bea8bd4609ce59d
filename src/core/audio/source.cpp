/*
 * Plays a fixed vector of samples once: next() hands out each stored sample in order, then reports
 * the end on every later call.
 */
#include "core/audio/source.h"

namespace quarnel::audio {

SamplesBuffer::SamplesBuffer(std::uint16_t channels, std::uint32_t sample_rate,
                             std::vector<float> samples)
    : samples_(std::move(samples)), channels_(channels), sample_rate_(sample_rate) {}

std::optional<float> SamplesBuffer::next() {
  if (position_ >= samples_.size()) return std::nullopt;
  return samples_[position_++];
}

}  // namespace quarnel::audio
