#include "core/peak_cache/analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "core/wav/reader.h"
#include "core/wav/sample.h"

namespace quarnel::peak_cache {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxReadFrames = 8192;
// Large reads go from the system straight into our buffer, past the reader's own buffer.
constexpr std::uint64_t kPreferredReadBytes = std::uint64_t{1} << 21;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

/// Frames per read for a frame size: at least 8192, more when frames are small.
std::uint64_t frames_per_read(std::uint64_t align) {
  if (align == 0) return kMaxReadFrames;
  return std::max(kMaxReadFrames, kPreferredReadBytes / align);
}

/// A reused read buffer of whole frames.
struct FrameBuffer {
  FrameBuffer(std::uint64_t align, std::uint64_t frames)
      : bytes(std::max<std::uint64_t>(align * frames, 1)),
        data(std::make_unique_for_overwrite<std::uint8_t[]>(bytes)) {}
  std::span<std::uint8_t> span() { return {data.get(), bytes}; }
  std::size_t bytes;
  std::unique_ptr<std::uint8_t[]> data;
};

/// The decoder's bit depth for a channel, or 0 (silence) when its sample would lie outside
/// the frame.
std::uint16_t usable_bits(const ChannelSource& s) {
  return wav::sample_fits(s.local_channel, s.bits_per_sample / 8, s.block_align) ? s.bits_per_sample
                                                                                 : 0;
}

/// Reads up to `limit` frames from the reader's position and folds the channel's samples into
/// points of `per_point` frames (minimum and maximum, both from 0.0). A point left incomplete
/// when the frames or the card run out is appended too. Answers the frames read.
Result<std::uint64_t> fold_points(wav::MultiFileReader& reader, const ChannelSource& source,
                                  std::uint64_t per_point, std::uint64_t limit,
                                  std::vector<float>& out) {
  const std::uint64_t align = source.block_align;
  const std::uint16_t bits = usable_bits(source);
  const std::size_t offset = bits == 0 ? 0 : source.local_channel * (bits / 8);
  const std::uint64_t chunk = std::min(frames_per_read(align), std::max<std::uint64_t>(limit, 1));
  FrameBuffer buffer(align, chunk);

  float mn = 0.0f;
  float mx = 0.0f;
  std::uint64_t in_point = 0;
  std::uint64_t done = 0;
  while (done < limit) {
    const std::uint64_t want = std::min(chunk, limit - done);
    const std::uint64_t got = QTRY(reader.read_frames(buffer.span(), want));
    if (got == 0) break;
    const std::uint8_t* p = buffer.data.get() + offset;
    wav::with_decoder(bits, [&]<class D>() {
      std::uint64_t left = got;
      while (left != 0) {
        const std::uint64_t take = std::min(left, per_point - in_point);
        for (std::uint64_t i = 0; i < take; ++i, p += align) {
          const float s = D::at(p);
          mx = std::max(s, mx);
          mn = std::min(s, mn);
        }
        left -= take;
        in_point += take;
        if (in_point == per_point) {
          out.push_back(mn);
          out.push_back(mx);
          mn = mx = 0.0f;
          in_point = 0;
        }
      }
    });
    done += got;
  }
  if (in_point != 0) {
    out.push_back(mn);
    out.push_back(mx);
  }
  return done;
}

std::uint64_t saturating_u64(double x) {
  if (!(x > 0.0)) return 0;  // negative and NaN
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

std::int64_t saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

}  // namespace

Result<std::vector<float>> overview_from_audio(const ChannelSource& source,
                                               std::uint64_t card_frames, std::uint64_t points) {
  auto reader = QTRY(wav::MultiFileReader::open(source.files));
  std::vector<float> out;
  out.reserve(2 * points);
  if (card_frames >= points && points != 0) {
    const std::uint64_t per_point = card_frames / points;
    QTRY(fold_points(reader, source, per_point, per_point * points, out));
  }
  out.resize(2 * points, 0.0f);
  return out;
}

Result<RangePeaks> range_from_audio(const ChannelSource& source, std::uint64_t start,
                                    std::uint64_t end, std::uint64_t points) {
  auto reader = QTRY(wav::MultiFileReader::open(source.files));
  const std::uint64_t length = end - start;
  const std::uint64_t per_point =
      std::max<std::uint64_t>(ceil_div(length, std::max<std::uint64_t>(points, 1)), 1);
  if (start > 0) {
    auto sought = reader.seek_to_frame(start);
    if (!sought) {
      return fail(AppError::validation(
          fmt::format("Waveform seek failed at frame {}: {}", start, sought.error().display())));
    }
  }
  RangePeaks r;
  r.peaks.reserve(2 * ceil_div(length, per_point));
  const std::uint64_t read = QTRY(fold_points(reader, source, per_point, length, r.peaks));
  r.start_frame = start;
  r.end_frame = start + read;
  r.frames_per_point = per_point;
  return r;
}

namespace {

/// What one run of consecutive probes gathered before it ended.
struct ProbeRun {
  std::vector<float> peaks;       ///< `channels` magnitudes per probe, probe after probe
  std::uint64_t probes = 0;       ///< probes gathered
  bool stopped = false;           ///< a probe position could not be reached: probing ends here
  std::optional<AppError> error;  ///< a read failed after the gathered probes
};

struct ProbeShape {
  std::uint16_t channels;
  std::uint16_t usable;  ///< channels whose sample lies inside the frame; the rest stay silent
  std::uint16_t block_align;
  std::uint16_t bytes_per_sample;
  std::uint16_t bits_per_sample;
  std::uint64_t total_frames;
  std::uint64_t probes;
};

/// Probes j = first ... last - 1 of `shape` with `reader`, stopping at the first failure.
ProbeRun probe_range(wav::MultiFileReader& reader, const ProbeShape& shape, std::uint64_t first,
                     std::uint64_t last) {
  ProbeRun run;
  run.peaks.reserve((last - first) * shape.channels);
  FrameBuffer buffer(shape.block_align, kProbeFrames);
  std::vector<float> peak(shape.channels);
  for (std::uint64_t j = first; j < last; ++j) {
    const auto at = static_cast<std::uint64_t>(static_cast<unsigned __int128>(shape.total_frames) *
                                               j / shape.probes);
    if (!reader.seek_to_frame(at)) {
      run.stopped = true;
      break;
    }
    auto got = reader.read_frames(buffer.span(), kProbeFrames);
    if (!got) {
      run.error = std::move(got).error();
      break;
    }
    std::fill(peak.begin(), peak.end(), 0.0f);
    if (*got != 0) {
      wav::with_decoder(shape.bits_per_sample, [&]<class D>() {
        // A local pointer: the compiler need not assume the sample bytes alias the peaks.
        float* __restrict out = peak.data();
        const std::uint8_t* frame = buffer.data.get();
        for (std::uint64_t f = 0; f < *got; ++f, frame += shape.block_align) {
          const std::uint8_t* p = frame;
          for (std::uint16_t k = 0; k < shape.usable; ++k, p += shape.bytes_per_sample)
            out[k] = std::max(std::fabs(D::at(p)), out[k]);
        }
      });
    }
    run.peaks.insert(run.peaks.end(), peak.begin(), peak.end());
    ++run.probes;
  }
  return run;
}

/// Threads probing one card at most. The overview probes both cards at once, so that two
/// cards together keep about as many threads busy as a common machine has cores.
constexpr std::uint64_t kMaxProbeThreads = 4;

}  // namespace

Result<std::vector<std::vector<float>>> sparse_peaks_for_file_set(
    std::vector<fs::path> files, std::uint16_t channels, std::uint16_t block_align,
    std::uint16_t bytes_per_sample, std::uint16_t bits_per_sample, std::uint64_t total_frames,
    std::uint64_t probes, unsigned cards_at_once) {
  auto reader = QTRY(wav::MultiFileReader::open(files));
  std::vector<std::vector<float>> lists(channels);
  if (total_frames == 0 || probes == 0) return lists;
  for (auto& list : lists) list.reserve(probes);

  ProbeShape shape{channels,     0,     block_align, bytes_per_sample, bits_per_sample,
                   total_frames, probes};
  while (shape.usable < channels && wav::sample_fits(shape.usable, bytes_per_sample, block_align))
    ++shape.usable;

  // The probes are independent: runs of them are read at once, each with a reader of its own,
  // and joined in probe order, so the lists, and which failure ends them, are as if read one
  // after another.
  const unsigned share = std::thread::hardware_concurrency() / 2 / std::max(cards_at_once, 1u);
  const std::uint64_t runs =
      std::min<std::uint64_t>({probes, kMaxProbeThreads, std::max(share, 1u)});
  auto run_of = [&](std::uint64_t r) {
    return std::pair(probes * r / runs, probes * (r + 1) / runs);
  };
  std::vector<std::future<ProbeRun>> others;
  for (std::uint64_t r = 1; r < runs; ++r) {
    auto [first, last] = run_of(r);
    auto job = [&files, &shape, first, last]() -> ProbeRun {
      auto own = wav::MultiFileReader::open(files);
      if (!own) {
        ProbeRun failed;
        failed.error = std::move(own).error();
        return failed;
      }
      return probe_range(*own, shape, first, last);
    };
    try {
      others.push_back(std::async(std::launch::async, std::move(job)));
    } catch (const std::system_error&) {
      // No thread to be had: this run is read here, in turn.
      std::promise<ProbeRun> here;
      here.set_value(job());
      others.push_back(here.get_future());
    }
  }
  std::vector<ProbeRun> done;
  done.push_back(probe_range(reader, shape, run_of(0).first, run_of(0).second));
  for (auto& f : others) done.push_back(f.get());

  for (ProbeRun& run : done) {
    for (std::uint64_t j = 0; j < run.probes; ++j)
      for (std::uint16_t k = 0; k < channels; ++k) lists[k].push_back(run.peaks[j * channels + k]);
    if (run.error) return fail(std::move(*run.error));
    if (run.stopped) break;
  }
  return lists;
}

Result<std::optional<std::uint64_t>> backward_sample_onset(const ChannelSource& source,
                                                           float threshold, std::uint64_t start,
                                                           std::uint64_t count, std::uint64_t gap) {
  using Found = std::optional<std::uint64_t>;
  if (count == 0) return Found();
  auto reader = QTRY(wav::MultiFileReader::open(source.files));
  if (start > 0) QTRY_VOID(reader.seek_to_frame(start));

  const std::uint64_t align = source.block_align;
  const std::uint16_t bits = usable_bits(source);
  const std::size_t offset = bits == 0 ? 0 : source.local_channel * (bits / 8);
  FrameBuffer buffer(align, std::min(count, kMaxReadFrames));
  std::vector<float> magnitude;
  magnitude.reserve(std::min(count, kMaxOnsetFrames));
  while (magnitude.size() < count) {
    const std::uint64_t want = std::min(kMaxReadFrames, count - magnitude.size());
    const std::uint64_t got = QTRY(reader.read_frames(buffer.span(), want));
    if (got == 0) break;
    wav::with_decoder(bits, [&]<class D>() {
      const std::uint8_t* p = buffer.data.get() + offset;
      for (std::uint64_t i = 0; i < got; ++i, p += align) magnitude.push_back(std::fabs(D::at(p)));
    });
  }
  if (magnitude.empty()) return Found();

  std::uint64_t quiet = 0;
  Found candidate;
  for (std::size_t i = magnitude.size(); i-- > 0;) {
    if (magnitude[i] >= threshold) {
      candidate = i;
      quiet = 0;
    } else if (++quiet >= gap && candidate) {
      break;
    }
  }
  if (candidate) return Found(start + *candidate);
  return Found();
}

Result<std::optional<std::uint64_t>> find_signal_edge_in(const ChannelPyramid& pyramid,
                                                         const ChannelSource& source,
                                                         std::uint64_t card_frames,
                                                         std::uint32_t sample_rate,
                                                         const EdgeQuery& query) {
  using Found = std::optional<std::uint64_t>;
  if (pyramid.levels.empty() || card_frames == 0) return Found();
  const PyramidLevel& level = pyramid.levels.front();
  const auto pairs = static_cast<std::int64_t>(level.pair_count());
  if (pairs == 0) return Found();

  const float threshold = std::clamp(query.threshold, 0.0f, 1.0f);
  const double spp = level.samples_per_peak;
  const std::uint64_t from = query.from_frame;
  const std::uint64_t window = query.window_frames;
  const std::int64_t i0 = saturating_i64(std::trunc(static_cast<double>(from) / spp));
  const float* peaks = level.peaks.data();
  // Loudness of an entry; a NaN side (only in a damaged file) yields to the other.
  auto amp = [&](std::int64_t i) {
    return std::fmax(std::fabs(peaks[2 * i]), std::fabs(peaks[2 * i + 1]));
  };
  // The entry index where frame `f` falls, limited to the entries that exist.
  auto entry_limit = [&](std::uint64_t f) {
    return std::min(
        std::max<std::int64_t>(saturating_i64(std::trunc(static_cast<double>(f) / spp)), 0), pairs);
  };
  auto frame_of = [&](std::int64_t i) {
    return std::min(saturating_u64(static_cast<double>(i) * spp), card_frames);
  };

  switch (query.direction) {
    case EdgeDirection::Forward: {
      const std::uint64_t e =
          window != 0 ? std::min(saturating_add(from, window), card_frames) : card_frames;
      const std::int64_t stop = entry_limit(e);
      for (std::int64_t i = std::max<std::int64_t>(i0, 0); i < stop; ++i) {
        if (amp(i) >= threshold) return Found(frame_of(i));
      }
      return Found();
    }
    case EdgeDirection::Backward: {
      // Without a window the lower frame is -1, so the walk reaches entry 0.
      const double s = window != 0 ? static_cast<double>(from > window ? from - window : 0) : -1.0;
      const std::int64_t s_entry = saturating_i64(std::trunc(s / spp));
      const std::int64_t top = std::max<std::int64_t>(std::min(i0, pairs - 1), 0);
      if (s_entry > top) return Found();
      const std::int64_t bottom = std::max<std::int64_t>(s_entry, 0);
      for (std::int64_t i = top; i >= bottom; --i) {
        if (amp(i) >= threshold) return Found(frame_of(i + 1));
      }
      return Found();
    }
    case EdgeDirection::Onset: {
      const std::uint64_t e =
          std::min(saturating_add(from, window != 0 ? window : card_frames), card_frames);
      std::int64_t j = std::min(std::max<std::int64_t>(i0, 0), pairs - 1);
      if (amp(j) < threshold) {
        const std::int64_t stop = entry_limit(e);
        std::int64_t found = -1;
        for (std::int64_t i = j + 1; i < stop; ++i) {
          if (amp(i) >= threshold) {
            found = i;
            break;
          }
        }
        if (found < 0) return Found();
        j = found;
      }
      const std::uint64_t end =
          std::min(saturating_u64(static_cast<double>(j + 1) * spp), card_frames);
      const std::uint64_t count = std::min({std::uint64_t{5} * sample_rate, kMaxOnsetFrames, end});
      const std::uint64_t start = end - count;
      const float sample_threshold = std::max(threshold * 0.1f, 0.0001f);
      const Found onset = QTRY(backward_sample_onset(source, sample_threshold, start, count,
                                                     std::uint64_t{2} * sample_rate));
      if (onset) return Found(std::min(*onset, card_frames));
      return Found(end);
    }
  }
  return Found();
}

}  // namespace quarnel::peak_cache
