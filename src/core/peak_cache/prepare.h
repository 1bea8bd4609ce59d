// Preparing a channel's pyramid in the background: the progress message the page receives,
// and the computing job that reads the card, builds the pyramid and writes its cache file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/writer.h"
#include "core/peak_cache/pyramid.h"
#include "core/platform.h"
#include "core/wav/header.h"

namespace quarnel::peak_cache {

/// One progress message of a channel's preparation.
struct PeakCacheProgress {
  std::uint32_t channel_index = 0;
  std::string_view stage;  ///< "loading", "computing" or "done"
  std::uint64_t frames_done = 0;
  std::uint64_t total_frames = 0;
  float percent = 0.0f;
  bool cache_hit = false;

  /// The only message when the pyramid is already in memory.
  static PeakCacheProgress in_memory(std::uint32_t channel);
  /// Sent before the cache file is looked up.
  static PeakCacheProgress loading(std::uint32_t channel, std::uint64_t card_frames);
  /// Sent while computing; percent = done / total × 100 in single precision (0 for 0 frames).
  static PeakCacheProgress computing(std::uint32_t channel, std::uint64_t done,
                                     std::uint64_t card_frames);
  /// Sent when the pyramid was loaded (`cache_hit`) or computed.
  static PeakCacheProgress done(std::uint32_t channel, std::uint64_t card_frames, bool cache_hit);
};
/// {"channel_index":..,"stage":..,"frames_done":..,"total_frames":..,"percent":..,"cache_hit":..}
void write_json(json::Writer& w, const PeakCacheProgress& p);
/// Sends one message; the channel's fate never matters to the sender.
void send_progress(ProgressChannel& channel, const PeakCacheProgress& p);

/// Everything the computing job needs, owned by it (it runs on the blocking pool).
struct ComputeJob {
  std::vector<std::filesystem::path> files;  ///< the channel's card
  wav::WavHeader header;                     ///< the session's reference header
  std::uint64_t local_channel = 0;
  std::uint64_t card_frames = 0;
  std::uint32_t channel_index = 0;  ///< global index, cut to 32 bits
  std::uint64_t session_hash = 0;
  std::filesystem::path cache_path;
  std::shared_ptr<ProgressChannel> progress;
};

/// Computes the pyramid with "computing" messages, then saves it to the cache file. A failed
/// save is only reported, as one line on standard error
/// ("peak cache save failed (<path>): <error's debug form>"); the pyramid is still answered.
/// Errors: the reader's.
Result<ChannelPyramid> compute_and_save_pyramid(ComputeJob job);

}  // namespace quarnel::peak_cache
