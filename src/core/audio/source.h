// What the output layer pulls samples from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quarnel::audio {

/// A stream of interleaved 32-bit float samples.
///
/// Contract for implementations: channels() and sample_rate() are above 0 and do not change
/// during the source's life; next() is called by one thread at a time (a sink's output thread
/// once the source is appended) and may wait, but only for a bounded time, since the sink cannot
/// be released while it waits. A source that has answered "no value" is over.
class Source {
 public:
  virtual ~Source() = default;

  /// The next sample, or nothing at the end.
  virtual std::optional<float> next() = 0;
  virtual std::uint16_t channels() const = 0;
  virtual std::uint32_t sample_rate() const = 0;
};

/// A source over a buffer of whole interleaved frames, played once from the start.
class SamplesBuffer final : public Source {
 public:
  /// Takes ownership of `samples` without copying. `channels` and `sample_rate` must be above 0.
  SamplesBuffer(std::uint16_t channels, std::uint32_t sample_rate, std::vector<float> samples);

  std::optional<float> next() override;
  std::uint16_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return sample_rate_; }

 private:
  std::vector<float> samples_;
  std::size_t position_ = 0;
  std::uint16_t channels_;
  std::uint32_t sample_rate_;
};

}  // namespace quarnel::audio
