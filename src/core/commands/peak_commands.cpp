/*
 * Serves the waveform commands for one recording. Each copies what a channel needs out of the
 * session, then answers from the channel's peak pyramid in the waveform cache when there is one,
 * or reads audio when there is not. ensure_peak_cache_for_channel fills that cache from memory,
 * then the cache file, then a computation on the blocking pool. store_pyramid drops a result whose
 * session was replaced, judging by the cache's generation counter and the session hash. The
 * session lock and the cache lock are taken in separate scopes, and the two single-channel
 * waveforms are split by floats_answer into a text head, raw float values and a text tail.
 */
#include "core/commands/peak_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/commands/command_table.h"
#include "core/peak_cache/analysis.h"
#include "core/peak_cache/cache_file.h"
#include "core/peak_cache/prepare.h"
#include "core/session/channel_route.h"

namespace quarnel::commands {

namespace pc = peak_cache;

namespace {

/// Writes peak values as one JSON array.
void write_peaks(json::Writer& w, const std::vector<float>& peaks) {
  std::string text;
  // Only a starting capacity: 1,000 peaks reserve 11,002 bytes, and the string grows past that if
  // the appended text needs more.
  text.reserve(peaks.size() * 11 + 2);
  append_float_list(text, peaks);
  // Written raw so the list goes in as ready-made JSON text, not as one quoted string value.
  w.raw(text);
}

}  // namespace

// Key order matters: peaks must be the first key, because floats_answer splits the text right
// after the empty peaks list.
void write_json(json::Writer& w, const WaveformData& d) {
  w.begin_object();
  w.key("peaks");
  write_peaks(w, d.peaks);
  w.key("total_frames").uint(d.total_frames);
  w.key("sample_rate").uint(d.sample_rate);
  w.key("duration_seconds").f64(d.duration_seconds);
  w.end_object();
}

// Peaks first here too, for the same split in floats_answer.
void write_json(json::Writer& w, const WaveformRangeData& d) {
  w.begin_object();
  w.key("peaks");
  write_peaks(w, d.peaks);
  w.key("start_frame").uint(d.start_frame);
  w.key("end_frame").uint(d.end_frame);
  w.key("frames_per_point").uint(d.frames_per_point);
  w.key("sample_rate").uint(d.sample_rate);
  w.end_object();
}

namespace {

/// What the waveform commands copy out of the session before releasing its lock.
struct ChannelCopy {
  // Owns the file list moved out of the route, so audio reads can happen after the session lock is
  // gone.
  pc::ChannelSource source;
  std::uint64_t card_frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t key = 0;  ///< the channel's key in WaveformCache.pyramids
};

// The session lock lives only as long as `session`, that is, for this function; routing errors
// such as an out-of-range channel return before anything is copied.
Result<ChannelCopy> copy_channel(AppState& state, std::uint64_t channel) {
  const auto session = QTRY(state.loaded_session());
  const session::Session& s = *session;
  auto route = QTRY(session::resolve_channel(s, channel));
  ChannelCopy c;
  c.source = pc::ChannelSource{std::move(route.files), route.local_channel, s.header.block_align,
                               s.header.bits_per_sample};
  c.card_frames = route.card_frames;
  c.sample_rate = s.header.sample_rate;
  c.key = static_cast<std::uint32_t>(channel);  // routing keeps it below the channel count
  return c;
}

// For example, 50 points become 100 and 10,000,000 become 5,000,000.
std::uint64_t clamp_points(std::uint64_t n) {
  return std::clamp(n, kMinWaveformPoints, kMaxWaveformPoints);
}

/// A sample rate of 0 gives a duration of 0 rather than a non-number.
double duration_of(std::uint64_t frames, std::uint32_t rate) {
  return rate == 0 ? 0.0 : static_cast<double>(frames) / static_cast<double>(rate);
}

/// Stores a prepared pyramid unless the session it was made from has been replaced.
/// `generation` is the cache generation seen before the session was read.
Result<void> store_pyramid(AppState& state, std::uint32_t key, std::uint64_t generation,
                           pc::ChannelPyramid computed) {
  // Made shared before locking, so the cache stores a pointer that readers such as
  // find_signal_edge can keep after they release the lock.
  auto pyramid = std::make_shared<const pc::ChannelPyramid>(std::move(computed));
  {
    auto cache = state.waveform_cache.lock();
    if (!cache) return fail(lock_error(cache.error()));
    // Unchanged generation: no load finished since the session was read, so the pyramid is stored,
    // replacing any entry for the key.
    if ((*cache)->generation == generation) {
      (*cache)->pyramids.insert_or_assign(key, std::move(pyramid));
      return {};
    }
    // Keeps the newer generation so the final insert can tell whether yet another load happened.
    generation = (*cache)->generation;
  }
  // A session load completed meanwhile. The pyramid still fits if the recording now loaded
  // is the same one. A further load between this check and the insert changes the
  // generation again, and then nothing is stored.
  std::optional<session::Session> now_loaded;
  {
    auto session = state.session.lock();
    if (!session) return fail(lock_error(session.error()));
    // Copied so the hash below runs without the session lock.
    now_loaded = **session;
  }
  // No session now, or a different recording: the pyramid is dropped and the call still succeeds.
  if (!now_loaded || pc::compute_session_hash(*now_loaded) != pyramid->session_hash) return {};
  auto cache = state.waveform_cache.lock();
  if (!cache) return fail(lock_error(cache.error()));
  if ((*cache)->generation == generation)
    (*cache)->pyramids.insert_or_assign(key, std::move(pyramid));
  return {};
}

}  // namespace

Result<void> ensure_peak_cache_for_channel(AppState& state, Platform& platform,
                                           std::uint64_t channel,
                                           const std::shared_ptr<ProgressChannel>& progress) {
  // Truncates: channel 2^32 gives index 0, so the range test below stops such a channel from being
  // answered from channel 0's pyramid.
  const auto index = static_cast<std::uint32_t>(channel);
  std::uint64_t generation = 0;
  {
    auto cache = state.waveform_cache.lock();
    if (!cache) return fail(lock_error(cache.error()));
    // An index beyond 32 bits cannot name a prepared channel, whatever its low bits say.
    if (channel <= std::numeric_limits<std::uint32_t>::max() &&
        (*cache)->pyramids.contains(index)) {
      // Already prepared: reports the in-memory stage and returns without touching the session.
      pc::send_progress(*progress, pc::PeakCacheProgress::in_memory(index));
      return {};
    }
    // Read before the session, so store_pyramid can detect a load that completes while this call
    // is working.
    generation = (*cache)->generation;
  }

  // Declared outside the block so the copies outlive the session lock; the whole session is copied
  // for the hash.
  session::ChannelRoute route;
  wav::WavHeader header;
  std::optional<session::Session> copy;
  {
    const auto session = QTRY(state.loaded_session());
    const session::Session& s = *session;
    route = QTRY(session::resolve_channel(s, channel));
    header = s.header;
    copy = s;
  }
  // The hash looks at every file of the session: not under the session lock, which previews
  // take.
  const std::uint64_t hash = pc::compute_session_hash(*copy);

  // A path error ends the call before the loading stage is reported.
  auto path = QTRY(pc::channel_cache_path(platform, hash, index));
  const std::uint64_t frames = route.card_frames;
  pc::send_progress(*progress, pc::PeakCacheProgress::loading(index, frames));

  // Filled by the blocking task through its reference capture, and read only after run_blocking
  // reports success; path, hash and index are copied into the task.
  std::optional<Result<std::optional<pc::ChannelPyramid>>> loaded;
  auto load_joined = platform.runtime().run_blocking(
      [&loaded, path, hash, index] { loaded = pc::load_cached_pyramid(path, hash, index); });
  // A task that could not run or ended abnormally becomes a Validation error carrying
  // run_blocking's text.
  if (!load_joined) return fail(AppError::validation("Cache load task: " + load_joined.error()));
  // Load errors return here; an empty optional means no usable cache file, which leads to
  // computing the pyramid.
  auto found = QTRY(std::move(*loaded));

  pc::ChannelPyramid pyramid;
  if (found) {
    // The last argument is true for a pyramid read from its cache file and false after computing.
    pc::send_progress(*progress, pc::PeakCacheProgress::done(index, frames, true));
    pyramid = std::move(*found);
  } else {
    // The job owns everything it reads, including the progress channel for reports during
    // computation; the route's files are moved because route is not used again.
    pc::ComputeJob job{
        std::move(route.files), header, route.local_channel, frames, index, hash, path, progress};
    std::optional<Result<pc::ChannelPyramid>> computed;
    auto compute_joined =
        platform.runtime().run_blocking([&computed, job = std::move(job)]() mutable {
          computed = pc::compute_and_save_pyramid(std::move(job));
        });
    if (!compute_joined) {
      return fail(AppError::validation("Compute task: " + compute_joined.error()));
    }
    pyramid = QTRY(std::move(*computed));
    pc::send_progress(*progress, pc::PeakCacheProgress::done(index, frames, false));
  }
  // The call succeeds even when store_pyramid drops the pyramid as stale.
  return store_pyramid(state, index, generation, std::move(pyramid));
}

Result<WaveformData> generate_waveform(AppState& state, std::uint64_t channel,
                                       std::uint64_t points) {
  // The session lock is released inside copy_channel, before the cache lock is taken.
  ChannelCopy c = QTRY(copy_channel(state, channel));
  const std::uint64_t n = clamp_points(points);
  WaveformData out;
  out.total_frames = c.card_frames;
  out.sample_rate = c.sample_rate;
  out.duration_seconds = duration_of(c.card_frames, c.sample_rate);
  {
    auto cache = state.waveform_cache.lock();
    if (!cache) return fail(lock_error(cache.error()));
    // c.key is the channel index for any channel that routed, which is the key
    // ensure_peak_cache_for_channel stores under.
    auto it = (*cache)->pyramids.find(c.key);
    if (it != (*cache)->pyramids.end()) {
      // The slice covers the whole card and is read from memory while the cache lock is held.
      out.peaks = it->second->slice_range(0, c.card_frames, n).peaks;
      return out;
    }
  }
  // Unprepared channel: the peaks are read from the audio files after the cache lock has been
  // released.
  out.peaks = QTRY(pc::overview_from_audio(c.source, c.card_frames, n));
  return out;
}

Result<WaveformRangeData> generate_waveform_range(AppState& state, std::uint64_t channel,
                                                  std::uint64_t start, std::uint64_t end,
                                                  std::uint64_t points) {
  ChannelCopy c = QTRY(copy_channel(state, channel));
  // For example, end 2,000,000 on a 1,500,000-frame card stops at 1,500,000; the error message
  // still shows the end that was asked for.
  const std::uint64_t limited_end = std::min(end, c.card_frames);
  if (start >= limited_end) {
    return fail(AppError::validation(
        fmt::format("Invalid range [{}, {}) for total_frames {}", start, end, c.card_frames)));
  }
  const std::uint64_t n = clamp_points(points);
  WaveformRangeData out;
  out.sample_rate = c.sample_rate;
  {
    auto cache = state.waveform_cache.lock();
    if (!cache) return fail(lock_error(cache.error()));
    auto it = (*cache)->pyramids.find(c.key);
    if (it != (*cache)->pyramids.end()) {
      const pc::ChannelPyramid& pyramid = *it->second;
      // The pyramid may cover fewer frames than the card; pm keeps the test within what it holds.
      const std::uint64_t pm = std::min(limited_end, pyramid.total_frames);
      // Only when the finest level still has an entry per point; deeper zooms read audio so
      // they show exact sample extremes.
      if (start < pm && !pyramid.levels.empty() && pyramid.levels.front().samples_per_peak != 0) {
        const std::uint64_t spp = pyramid.levels.front().samples_per_peak;
        const std::uint64_t span = pm - start;
        // Counts the finest-level entries in the span, rounding up: 1,000,000 frames at 256 frames
        // per entry gives 3,907 entries, enough for 2,000 points but not for 5,000.
        if (span / spp + (span % spp != 0) >= n) {
          // The slice is asked for up to limited_end, not pm; its start and end report what it
          // actually covers.
          pc::PeakSlice slice = pyramid.slice_range(start, limited_end, n);
          out.peaks = std::move(slice.peaks);
          out.start_frame = slice.start;
          out.end_frame = slice.end;
          // For example, a 1,000-frame slice at 100 points gives 10; a slice shorter than n gives
          // 0, which is raised to 1.
          out.frames_per_point =
              std::max<std::uint64_t>(std::max<std::uint64_t>(slice.end - slice.start, 1) / n, 1);
          return out;
        }
      }
    }
  }
  // Fallback for an unprepared channel, a finer zoom or a start past the pyramid's frames, read
  // with no lock held.
  pc::RangePeaks r = QTRY(pc::range_from_audio(c.source, start, limited_end, n));
  out.peaks = std::move(r.peaks);
  out.start_frame = r.start_frame;
  out.end_frame = r.end_frame;
  out.frames_per_point = r.frames_per_point;
  return out;
}

Result<AllWaveformsData> generate_all_waveforms(AppState& state, std::uint64_t probes) {
  {
    auto cache = state.waveform_cache.lock();
    if (!cache) return fail(lock_error(cache.error()));
    // A stored overview is returned as it is, whatever probe count this call asks for.
    if ((*cache)->all_waveforms) return *(*cache)->all_waveforms;
  }
  std::vector<std::filesystem::path> sd1_files, sd2_files;
  wav::WavHeader header;
  std::uint64_t sd1_frames = 0, sd2_frames = 0;
  {
    const auto session = QTRY(state.loaded_session());
    const session::Session& s = *session;
    header = s.header;
    sd1_files = s.sd1_files;
    sd2_files = s.sd2_files;
    sd1_frames = s.sd1_total_frames;
    sd2_frames = s.sd2_total_frames;
  }
  // For example, 5 probes become 20 and 1,000 become 500.
  const std::uint64_t p = std::clamp(probes, kMinOverviewProbes, kMaxOverviewProbes);
  // 24-bit audio gives 3 bytes and 16-bit gives 2.
  const auto bytes_per_sample = static_cast<std::uint16_t>(header.bits_per_sample / 8);

  // The two cards are probed at once, sharing the probing threads; the first card's error, if
  // any, is the answer, as if they were probed one after the other.
  const unsigned cards = sd2_files.empty() ? 1 : 2;
  // Captures by reference; the locals it uses outlive both calls, because the second future is
  // waited on before this function returns.
  auto probe = [&](const std::vector<std::filesystem::path>& files, std::uint64_t frames) {
    return pc::sparse_peaks_for_file_set(files, header.channels, header.block_align,
                                         bytes_per_sample, header.bits_per_sample, frames, p,
                                         cards);
  };
  auto probe_second = [&] { return probe(sd2_files, sd2_frames); };
  std::future<Result<std::vector<std::vector<float>>>> second;
  if (!sd2_files.empty()) {
    // std::async throws std::system_error when no thread can be started; the deferred launch then
    // runs the second card inside get(), after the first card.
    try {
      second = std::async(std::launch::async, probe_second);
    } catch (const std::system_error&) {
      second = std::async(std::launch::deferred, probe_second);
    }
  }
  auto first = probe(sd1_files, sd1_frames);
  std::optional<Result<std::vector<std::vector<float>>>> second_lists;
  // Waited on before the first card's result is checked, so an early return never leaves the
  // second probe unfinished.
  if (second.valid()) second_lists = second.get();

  AllWaveformsData out;
  out.peaks = QTRY(std::move(first));
  if (second_lists) {
    auto lists = QTRY(std::move(*second_lists));
    // The second card's channel lists follow the first card's, in order.
    for (auto& list : lists) out.peaks.push_back(std::move(list));
  }
  out.num_points = p;
  // The longer card sets the total.
  out.total_frames = std::max(sd1_frames, sd2_frames);

  // A poisoned lock only costs the stored copy; the answer stands.
  if (auto cache = state.waveform_cache.lock(); cache) (*cache)->all_waveforms = out;
  return out;
}

Result<std::optional<std::uint64_t>> find_signal_edge(AppState& state, std::uint64_t channel,
                                                      std::uint64_t from_frame,
                                                      const std::optional<std::string>& direction,
                                                      std::optional<float> threshold,
                                                      std::optional<std::uint64_t> window_frames) {
  ChannelCopy c = QTRY(copy_channel(state, channel));
  pc::EdgeQuery query;
  query.from_frame = from_frame;
  // Any other text, such as "backward" or an empty string, searches backward.
  if (!direction || *direction == "forward")
    query.direction = pc::EdgeDirection::Forward;
  else if (*direction == "onset")
    query.direction = pc::EdgeDirection::Onset;
  else
    query.direction = pc::EdgeDirection::Backward;
  query.threshold = threshold.value_or(0.01f);
  query.window_frames = window_frames.value_or(0);

  // The lock is released before the search: the onset refinement reads audio.
  std::shared_ptr<const pc::ChannelPyramid> pyramid;
  {
    auto cache = state.waveform_cache.lock();
    if (!cache) return fail(lock_error(cache.error()));
    auto it = (*cache)->pyramids.find(c.key);
    // An unprepared channel is not an error: the answer is no edge.
    if (it == (*cache)->pyramids.end()) return std::optional<std::uint64_t>();
    // The shared pointer keeps this pyramid alive even if a later load replaces the cache entry
    // during the search.
    pyramid = it->second;
  }
  return pc::find_signal_edge_in(*pyramid, c.source, c.card_frames, c.sample_rate, query);
}

namespace {

template <class T>
std::string json_of(const T& value) {
  std::string out;
  json::Writer w(out);
  write_json(w, value);
  return out;
}

/// A waveform answer with its peaks kept as floats: its JSON form, written with no peaks,
/// opens with the peaks' empty list, which the floats take the place of.
template <class T>
FloatsAnswer floats_answer(T value) {
  FloatsAnswer out;
  // Moved out, then cleared, so the JSON is written with an empty list whatever the move left
  // behind.
  out.values = std::move(value.peaks);
  value.peaks.clear();
  const std::string text = json_of(value);
  constexpr std::string_view kHead = "{\"peaks\":[]";
  // Reached only if write_json stops writing peaks as its first key.
  if (!text.starts_with(kHead))
    throw std::logic_error("a waveform answer must open with its peaks");
  // kHead has 11 characters, so head is the first 9, {"peaks": and tail is everything after the
  // empty brackets, such as ,"total_frames":...}; the floats go between them.
  out.head = text.substr(0, kHead.size() - 2);
  out.tail = text.substr(kHead.size());
  return out;
}

}  // namespace

void register_peak_commands(CommandTable& table) {
  // Asynchronous: the preparation may load or compute, reporting progress on the channel named by
  // onProgress.
  table.add_async("ensure_peak_cache_for_channel", [](Context& ctx) -> Reply {
    auto channel = QARG(ctx.args.integer("channelIndex"));
    const json::Value* arg = QARG(ctx.args.value("onProgress"));
    auto progress = ctx.platform.open_channel(*arg);
    // An unusable onProgress value is answered as an invalid argument before any work starts.
    if (!progress) return refusal_reply(ctx.args.invalid("onProgress", progress.error()));
    QCMD(ensure_peak_cache_for_channel(ctx.state, ctx.platform, channel, *progress));
    // Success answers JSON null; the stages travel on the progress channel.
    return std::string("null");
  });
  // Answered through add_sync_floats with floats_answer's head, values and tail.
  table.add_sync_floats("generate_waveform", [](Context& ctx) -> FloatsReply {
    auto channel = QARG(ctx.args.integer("channelIndex"));
    auto points = QARG(ctx.args.integer("numPoints"));
    return floats_answer(QCMD(generate_waveform(ctx.state, channel, points)));
  });
  table.add_sync_floats("generate_waveform_range", [](Context& ctx) -> FloatsReply {
    auto channel = QARG(ctx.args.integer("channelIndex"));
    auto start = QARG(ctx.args.integer("startFrame"));
    auto end = QARG(ctx.args.integer("endFrame"));
    auto points = QARG(ctx.args.integer("numPoints"));
    return floats_answer(QCMD(generate_waveform_range(ctx.state, channel, start, end, points)));
  });
  table.add_sync("generate_all_waveforms", [](Context& ctx) -> Reply {
    auto probes = QARG(ctx.args.integer("numPoints"));
    // The whole overview is written as JSON text, peaks included.
    return json_of(QCMD(generate_all_waveforms(ctx.state, probes)));
  });
  table.add_sync("find_signal_edge", [](Context& ctx) -> Reply {
    auto channel = QARG(ctx.args.integer("channelIndex"));
    auto from = QARG(ctx.args.integer("fromFrame"));
    auto direction = QARG(ctx.args.optional_text("direction"));
    auto threshold = QARG(ctx.args.optional_f32("threshold"));
    auto window = QARG(ctx.args.optional_integer("searchWindowFrames"));
    auto edge = QCMD(find_signal_edge(ctx.state, channel, from, direction, threshold, window));
    // No edge, including the unprepared-channel case, answers JSON null; otherwise the frame
    // number is written.
    if (!edge) return std::string("null");
    std::string out;
    json::Writer(out).uint(*edge);
    return out;
  });
}

}  // namespace quarnel::commands
