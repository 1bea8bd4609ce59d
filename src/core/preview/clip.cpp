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
  // Read block by block into one small reused buffer: the picked channels are a small part of
  // every frame, and a buffer the size of the whole clip (tens of megabytes for 32 channels)
  // costs far more in fresh pages than the reading itself.
  const std::uint64_t clip_frames =
      std::min(std::uint64_t{track.sample_rate} * kClipSeconds, kMaxClipFrames);
  const std::uint64_t frames = std::min(clip_frames, reader.frames_left());
  const std::uint64_t block =
      std::max<std::uint64_t>(1, kClipBlockBytes / std::max<std::uint16_t>(track.block_align, 1));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(frames * track.channel_count() * track.layout().bytes_per_sample);
  for (std::uint64_t done = 0; done < frames;) {
    const std::uint64_t got = QTRY(reader.read(std::min(block, frames - done), bytes));
    if (got == 0) break;  // the files ended before their counted frames
    done += got;
  }
  return pcm_bytes_to_f32(bytes, track.bits_per_sample);
}

}  // namespace quarnel::preview
