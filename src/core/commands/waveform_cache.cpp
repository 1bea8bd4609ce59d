/*
 * Writes the all-channel overview as one object: "peaks" holds one float array per channel, then
 * "num_points" and "total_frames".
 */
#include "core/commands/waveform_cache.h"

namespace quarnel::commands {

void write_json(json::Writer& w, const AllWaveformsData& d) {
  w.begin_object().key("peaks").begin_array();
  for (const auto& channel : d.peaks) w.f32_array(channel.data(), channel.size());
  w.end_array();
  w.key("num_points").uint(d.num_points);
  w.key("total_frames").uint(d.total_frames);
  w.end_object();
}

}  // namespace quarnel::commands
