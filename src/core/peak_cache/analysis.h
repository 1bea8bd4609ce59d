// Waveform answers read straight from a card's audio, the all-channel probe overview, and the
// signal-edge and onset searches. Everything here opens the card's files itself and closes
// them before returning; nothing touches shared state, so callers decide which lock (if any)
// they hold.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/peak_cache/pyramid.h"

namespace quarnel::peak_cache {

/// One channel of one card, as routing and the reference header describe it.
struct ChannelSource {
  std::vector<std::filesystem::path> files;
  std::uint64_t local_channel = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
};

/// A whole card at `points` points read from audio: V = card_frames / points frames per point
/// from frame 0 (the last card_frames − points × V frames are not shown); exactly 2 × points
/// values, zeros where the card ends early or holds fewer frames than points.
/// Errors: the reader's.
Result<std::vector<float>> overview_from_audio(const ChannelSource& source,
                                               std::uint64_t card_frames, std::uint64_t points);

struct RangePeaks {
  std::vector<float> peaks;  ///< minimum then maximum of each point, at most 2 × points values
  std::uint64_t start_frame = 0;
  std::uint64_t end_frame = 0;  ///< start_frame plus the frames actually read
  std::uint64_t frames_per_point = 0;
};

/// Frames [start, end) at ceil((end − start) / points) frames per point, read from audio.
/// Requires start < end. Errors: the reader's; Validation
/// "Waveform seek failed at frame {}: {}" when the start cannot be reached.
Result<RangePeaks> range_from_audio(const ChannelSource& source, std::uint64_t start,
                                    std::uint64_t end, std::uint64_t points);

inline constexpr std::uint64_t kProbeFrames = 16384;

/// Probes a card at `probes` evenly spaced frames (T × j / probes) and answers, per channel,
/// the largest sample magnitude of up to kProbeFrames frames from each. A probe position that
/// cannot be reached ends probing early (the lists are then shorter); a probe that reads no
/// frame gives 0.0. Errors: the reader's (open, read).
/// Probing takes up to half the machine's cores, shared among the `cards_at_once` cards probed
/// at the same time, so that the window keeps the other half.
Result<std::vector<std::vector<float>>> sparse_peaks_for_file_set(
    std::vector<std::filesystem::path> files, std::uint16_t channels, std::uint16_t block_align,
    std::uint16_t bytes_per_sample, std::uint16_t bits_per_sample, std::uint64_t total_frames,
    std::uint64_t probes, unsigned cards_at_once = 1);

/// Within frames [start, start + count) of a channel, the first frame of the loud stretch that
/// holds the last sample at or above `threshold` (as magnitude), bridging quiet runs shorter
/// than `gap` frames. Nothing when no sample qualifies or count is 0 (then no file is opened).
/// Errors: the reader's (open, seek, read).
Result<std::optional<std::uint64_t>> backward_sample_onset(const ChannelSource& source,
                                                           float threshold, std::uint64_t start,
                                                           std::uint64_t count, std::uint64_t gap);

enum class EdgeDirection { Forward, Backward, Onset };

struct EdgeQuery {
  std::uint64_t from_frame = 0;
  EdgeDirection direction = EdgeDirection::Forward;
  float threshold = 0.01f;          ///< limited to 0 ... 1 here
  std::uint64_t window_frames = 0;  ///< 0: no window
};

/// The most frames the onset refinement reads: five seconds at the highest rate a session may
/// have, whatever a header claims.
inline constexpr std::uint64_t kMaxOnsetFrames = 5 * 768'000;

/// Where the signal becomes loud after `from_frame` (Forward: the start of the first loud
/// finest-level entry), stops being loud before it (Backward: the end of the last loud entry),
/// or starts to within a sample (Onset: the loud entry found forward, refined over up to five
/// seconds of audio before its end, at most kMaxOnsetFrames). Frames are limited to `card_frames`.
/// Nothing when the pyramid has no finest entries, the card is empty or no entry is loud enough.
/// Errors: only the onset refinement's reader errors.
Result<std::optional<std::uint64_t>> find_signal_edge_in(const ChannelPyramid& pyramid,
                                                         const ChannelSource& source,
                                                         std::uint64_t card_frames,
                                                         std::uint32_t sample_rate,
                                                         const EdgeQuery& query);

}  // namespace quarnel::peak_cache
