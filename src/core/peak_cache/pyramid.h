// Peak pyramids: minimum and maximum pairs of one channel at several resolutions.
//
// A pyramid is built once (computed from a card's audio or loaded from its cache file) and
// never changed afterwards; readers share it under the waveform-cache lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/wav/header.h"

namespace quarnel::peak_cache {

struct PyramidLevel {
  std::vector<float> peaks;  ///< interleaved min, max pairs
  std::uint32_t samples_per_peak = 0;
  bool operator==(const PyramidLevel&) const = default;

  std::size_t pair_count() const { return peaks.size() / 2; }
};

/// What slice_range answers: 2 × points values and the frame span they cover.
struct PeakSlice {
  std::vector<float> peaks;  ///< minimum then maximum of each point
  std::uint64_t start = 0;   ///< first frame covered (aligned to the level's entries)
  std::uint64_t end = 0;     ///< frame after the last one covered
};

struct ChannelPyramid {
  std::vector<PyramidLevel> levels;  ///< finest first
  std::uint64_t session_hash = 0;
  std::uint64_t total_frames = 0;
  std::uint32_t channel_index = 0;
  std::uint32_t sample_rate = 0;
  bool operator==(const ChannelPyramid&) const = default;

  /// Resamples frames [start, end) to `points` (min, max) pairs, `points` limited to
  /// 1 ... kMaxSlicePoints, from the coarsest level whose entries are not longer than one
  /// point. Never fails: impossible requests give zeros. Cost: the points plus the entries of
  /// the chosen level inside the range.
  PeakSlice slice_range(std::uint64_t start, std::uint64_t end, std::uint64_t points) const;

  /// Writes the cache file at `path` through a temporary file in the same folder that is then
  /// renamed into place, so an interrupted save never replaces a good file. Creates missing
  /// folders. Error: Io.
  Result<void> save(const std::filesystem::path& path) const;

  /// Reads the cache file at `path`. Answers the pyramid (hit), nothing (miss: no file, another
  /// format, version, session or channel, or a file cut short or holding unusable levels), or
  /// an Io error when the file exists but cannot be opened or read.
  static Result<std::optional<ChannelPyramid>> load(const std::filesystem::path& path,
                                                    std::uint64_t session_hash,
                                                    std::uint32_t channel_index);
};

inline constexpr std::size_t kPyramidLevels = 8;
inline constexpr std::uint32_t kFinestSamplesPerPeak = 16;
inline constexpr std::uint32_t kLevelFactor = 4;
inline constexpr std::uint64_t kMaxSlicePoints = 5'000'000;

/// Called with the frames analysed so far. Runs on the computing thread.
using FramesProgress = std::function<void(std::uint64_t frames_done)>;

/// Computes the 8 standard levels (16, 64, ..., 262144 frames per pair) of local channel
/// `local_channel` by reading the card once, front to back. Reports progress about 200 times
/// and finally once with `total_frames`. A zero `total_frames` or an empty file list gives 8
/// empty levels without opening anything. Errors: the reader's (open, read), unchanged.
Result<std::vector<PyramidLevel>> compute_pyramid_single_channel(
    std::vector<std::filesystem::path> files, const wav::WavHeader& header,
    std::uint64_t local_channel, std::uint64_t total_frames, const FramesProgress& progress);

/// Builds levels 1 ... 7 of a pyramid from its level 0 (used by the computation; exposed so
/// tests can build pyramids from chosen level-0 values).
std::vector<PyramidLevel> build_levels(std::vector<float> level0);

}  // namespace quarnel::peak_cache
