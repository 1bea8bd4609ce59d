#include "core/preview/clip.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quarnel::preview {

std::uint64_t frame_at_percent(std::uint64_t card_frames, double percent) {
  const double product = static_cast<double>(card_frames) * (percent / 100.0);
  if (!(product > 0.0)) return 0;  // negative, zero or not a number
  // 2^64 as a double: every smaller double converts exactly after truncation.
  if (product >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(product);
}

Result<std::vector<float>> read_clip(const PickedTrack& track, std::uint64_t start_frame) {
  auto reader = QTRY(TrackReader::open(track));
  if (start_frame > 0) {
    if (auto sought = reader.seek(start_frame); !sought) {
      return fail(AppError::validation(fmt::format("Preview seek failed at frame {}: {}",
                                                   start_frame, sought.error().display())));
    }
  }
  // The buffer holds no more than the card can still deliver, so a header with an absurd
  // sample rate cannot demand a huge allocation.
  const std::uint64_t clip_frames = std::uint64_t{track.sample_rate} * kClipSeconds;
  const std::uint64_t frames = std::min(clip_frames, reader.frames_left());
  std::vector<std::uint8_t> bytes;
  QTRY(reader.read(frames, bytes));
  return pcm_bytes_to_f32(bytes, track.bits_per_sample);
}

}  // namespace quarnel::preview
