// Ten-second clips: read and decoded whole, on the calling thread, before they are played.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "core/preview/track.h"

namespace quarnel::preview {

/// A clip lasts this many seconds at the session's rate, less where the card ends earlier.
inline constexpr std::uint64_t kClipSeconds = 10;

/// The most frames a clip holds: ten seconds at the highest rate a session may have, whatever
/// a header claims.
inline constexpr std::uint64_t kMaxClipFrames = kClipSeconds * 768'000;

/// The frame at `percent` of `card_frames`: card_frames × (percent / 100) in double
/// precision, truncated toward zero; a negative product gives 0 and a product beyond the
/// unsigned 64-bit range its largest value.
std::uint64_t frame_at_percent(std::uint64_t card_frames, double percent);

/// Bytes of card frames read per step of a clip (at least one frame).
inline constexpr std::uint64_t kClipBlockBytes = 1 << 20;

/// Reads the clip of `track` that starts at `start_frame` (seeking only above 0), in steps of
/// about kClipBlockBytes through one reused buffer, and decodes it: interleaved floats of
/// track.channel_count() channels, for the frames actually read (none past the card's end). A bit
/// depth other than 16, 24 or 32 gives an empty clip. Errors: the card's open and read errors
/// unchanged; Validation "Preview seek failed at frame {}: {}" (start frame, the seek error's
/// display text).
Result<std::vector<float>> read_clip(const PickedTrack& track, std::uint64_t start_frame);

}  // namespace quarnel::preview
