#include "core/audio/source.h"

namespace quarnel::audio {

Result<void> Source::try_seek(Seconds) {
  return fail(AppError::audio("seeking is not supported by this source"));
}

SamplesBuffer::SamplesBuffer(std::uint16_t channels, std::uint32_t sample_rate,
                             std::vector<float> samples)
    : samples_(std::move(samples)), channels_(channels), sample_rate_(sample_rate) {}

std::optional<float> SamplesBuffer::next() {
  if (position_ >= samples_.size()) return std::nullopt;
  return samples_[position_++];
}

Source::SizeHint SamplesBuffer::size_hint() const {
  const std::size_t left = samples_.size() - position_;
  return {left, left};
}

std::optional<Source::Seconds> SamplesBuffer::total_duration() const {
  if (channels_ == 0 || sample_rate_ == 0) return std::nullopt;
  return Seconds(static_cast<double>(samples_.size() / channels_) / sample_rate_);
}

}  // namespace quarnel::audio
