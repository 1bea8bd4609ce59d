/*
 * Builds the progress messages of a channel's pyramid preparation, serialises them to compact JSON
 * for the page, and runs the background job that computes a pyramid, streams "computing" messages
 * through the job's progress channel and then saves the cache file. The job's shared_ptr keeps the
 * progress channel alive for the whole computation, so the raw pointer that the callback uses
 * stays valid.
 */
#include "core/peak_cache/prepare.h"

#include <fmt/format.h>

#include <cstdio>

namespace quarnel::peak_cache {

// Reports zero frames done yet 100 percent and cache_hit true, because nothing is loaded or
// computed.
PeakCacheProgress PeakCacheProgress::in_memory(std::uint32_t channel) {
  return {channel, "done", 0, 0, 100.0f, true};
}

PeakCacheProgress PeakCacheProgress::loading(std::uint32_t channel, std::uint64_t card_frames) {
  return {channel, "loading", 0, card_frames, 0.0f, false};
}

PeakCacheProgress PeakCacheProgress::computing(std::uint32_t channel, std::uint64_t done,
                                               std::uint64_t card_frames) {
  // Example: 50 of 200 frames gives 25.0; a zero-frame card gives 0 instead of dividing by zero.
  const float percent =
      card_frames == 0 ? 0.0f : static_cast<float>(done) / static_cast<float>(card_frames) * 100.0f;
  return {channel, "computing", done, card_frames, percent, false};
}

PeakCacheProgress PeakCacheProgress::done(std::uint32_t channel, std::uint64_t card_frames,
                                          bool cache_hit) {
  return {channel, "done", card_frames, card_frames, 100.0f, cache_hit};
}

void write_json(json::Writer& w, const PeakCacheProgress& p) {
  w.begin_object();
  w.key("channel_index").uint(p.channel_index);
  w.key("stage").string(p.stage);
  w.key("frames_done").uint(p.frames_done);
  w.key("total_frames").uint(p.total_frames);
  w.key("percent").f32(p.percent);
  w.key("cache_hit").boolean(p.cache_hit);
  w.end_object();
}

void send_progress(ProgressChannel& channel, const PeakCacheProgress& p) {
  std::string text;
  json::Writer w(text);
  write_json(w, p);
  channel.send(std::move(text));
}

Result<ChannelPyramid> compute_and_save_pyramid(ComputeJob job) {
  const std::uint32_t channel = job.channel_index;
  const std::uint64_t frames = job.card_frames;
  ProgressChannel* progress = job.progress.get();
  // A reader error returns here, before any save is attempted; job.files is moved out, but header
  // stays in job for the pyramid built below.
  auto levels = QTRY(compute_pyramid_single_channel(
      std::move(job.files), job.header, job.local_channel, frames, [&](std::uint64_t done) {
        if (progress) send_progress(*progress, PeakCacheProgress::computing(channel, done, frames));
      }));

  ChannelPyramid pyramid{std::move(levels), job.session_hash, frames, channel,
                         job.header.sample_rate};
  if (auto saved = pyramid.save(job.cache_path); !saved) {
    const std::string line = fmt::format("peak cache save failed ({}): {}\n",
                                         job.cache_path.string(), saved.error().debug());
    std::fputs(line.c_str(), stderr);
  }
  return pyramid;
}

}  // namespace quarnel::peak_cache
