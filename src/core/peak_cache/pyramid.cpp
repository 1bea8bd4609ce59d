#include "core/peak_cache/pyramid.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/wav/reader.h"
#include "core/wav/sample.h"

namespace quarnel::peak_cache {

namespace {

constexpr std::uint64_t kChunkFrames = 8192;
// Reads from the card are made at least this large: the reader hands requests of this size
// straight to the system, without copying them through its own buffer.
constexpr std::uint64_t kMinReadBytes = std::uint64_t{1} << 21;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// Running minimum and maximum of the current block of 16 frames.
struct BlockState {
  float mn = 0.0f;
  float mx = 0.0f;
  unsigned count = 0;
};

// Folds `frames` frames into level 0. `p` points at the channel's sample of the first frame.
template <class D>
void fold_frames(const std::uint8_t* p, std::size_t frames, std::size_t stride, BlockState& st,
                 std::vector<float>& out) {
  std::size_t i = 0;
  // Finish a block that the previous chunk left open.
  while (st.count != 0 && i < frames) {
    const float s = D::at(p);
    p += stride;
    st.mx = std::max(s, st.mx);
    st.mn = std::min(s, st.mn);
    ++i;
    if (++st.count == kFinestSamplesPerPeak) {
      out.push_back(st.mn);
      out.push_back(st.mx);
      st = BlockState{};
    }
  }
  // Whole blocks.
  for (; i + kFinestSamplesPerPeak <= frames; i += kFinestSamplesPerPeak) {
    float mn = 0.0f;
    float mx = 0.0f;
    for (unsigned k = 0; k < kFinestSamplesPerPeak; ++k) {
      const float s = D::at(p);
      p += stride;
      mx = std::max(s, mx);
      mn = std::min(s, mn);
    }
    out.push_back(mn);
    out.push_back(mx);
  }
  // The start of the next block.
  for (; i < frames; ++i) {
    const float s = D::at(p);
    p += stride;
    st.mx = std::max(s, st.mx);
    st.mn = std::min(s, st.mn);
    ++st.count;
  }
}

// Smallest minimum and largest maximum of each group of `factor` pairs (the last group may be
// shorter), both starting at 0.0. fmin/fmax skip a NaN, which only a damaged stored level holds.
std::vector<float> reduce_level(const std::vector<float>& below, std::size_t factor) {
  const std::size_t pairs = below.size() / 2;
  std::vector<float> out;
  out.reserve(2 * ceil_div(pairs, factor));
  for (std::size_t j = 0; j < pairs; j += factor) {
    float mn = 0.0f;
    float mx = 0.0f;
    const std::size_t stop = std::min(pairs, j + factor);
    for (std::size_t k = j; k < stop; ++k) {
      mn = std::fmin(below[2 * k], mn);
      mx = std::fmax(below[2 * k + 1], mx);
    }
    out.push_back(mn);
    out.push_back(mx);
  }
  return out;
}

// floor(k × u / n) for k = 0, 1, 2, ... without overflow or a division per step.
class SteppedQuotient {
 public:
  SteppedQuotient(std::uint64_t u, std::uint64_t n) : n_(n), whole_(u / n), rest_(u % n) {}
  std::uint64_t value() const { return q_; }
  void next() {
    q_ += whole_;
    r_ += rest_;
    if (r_ >= n_) {
      r_ -= n_;
      ++q_;
    }
  }

 private:
  std::uint64_t n_, whole_, rest_;
  std::uint64_t q_ = 0, r_ = 0;
};

}  // namespace

std::vector<PyramidLevel> build_levels(std::vector<float> level0) {
  std::vector<PyramidLevel> levels;
  levels.reserve(kPyramidLevels);
  levels.push_back(PyramidLevel{std::move(level0), kFinestSamplesPerPeak});
  for (std::size_t k = 1; k < kPyramidLevels; ++k) {
    const PyramidLevel& below = levels.back();
    const std::uint32_t spp = below.samples_per_peak * kLevelFactor;
    const std::size_t factor = spp / below.samples_per_peak;
    std::vector<float> peaks;
    if (!below.peaks.empty()) peaks = reduce_level(below.peaks, factor);
    levels.push_back(PyramidLevel{std::move(peaks), spp});
  }
  return levels;
}

Result<std::vector<PyramidLevel>> compute_pyramid_single_channel(
    std::vector<std::filesystem::path> files, const wav::WavHeader& header,
    std::uint64_t local_channel, std::uint64_t total_frames, const FramesProgress& progress) {
  if (total_frames == 0 || files.empty()) return build_levels({});

  auto reader = QTRY(wav::MultiFileReader::open(std::move(files)));

  std::vector<float> level0;
  level0.reserve(2 * ceil_div(total_frames, kFinestSamplesPerPeak));
  const std::uint64_t interval = std::max<std::uint64_t>(total_frames / 200, 1);

  // Frames are read several chunks at a time so the reader can pass them straight through;
  // progress is still counted chunk by chunk, as if each chunk had been read on its own.
  const std::size_t align = header.block_align;
  const std::uint64_t chunk_bytes = std::max<std::uint64_t>(align * kChunkFrames, 1);
  const std::uint64_t read_frames = kChunkFrames * ceil_div(kMinReadBytes, chunk_bytes);
  const std::size_t buffer_bytes = std::max<std::size_t>(align * read_frames, 1);
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_bytes);

  const unsigned bytes_per_sample = header.bits_per_sample / 8;
  const std::uint16_t bits =
      wav::sample_fits(local_channel, bytes_per_sample, align) ? header.bits_per_sample : 0;
  const std::size_t offset = bits == 0 ? 0 : local_channel * bytes_per_sample;

  BlockState block;
  std::uint64_t frames_done = 0;
  std::uint64_t last_reported = 0;
  for (;;) {
    const std::uint64_t got =
        QTRY(reader.read_frames(std::span(buffer.get(), buffer_bytes), read_frames));
    if (got == 0) break;
    for (std::uint64_t at = 0; at < got; at += kChunkFrames) {
      const std::uint64_t n = std::min(kChunkFrames, got - at);
      const std::uint8_t* p = buffer.get() + at * align + offset;
      wav::with_decoder(bits, [&]<class D>() { fold_frames<D>(p, n, align, block, level0); });
      frames_done += n;
      if (frames_done - last_reported >= interval) {
        if (progress) progress(frames_done);
        last_reported = frames_done;
      }
    }
  }
  if (block.count != 0) {
    level0.push_back(block.mn);
    level0.push_back(block.mx);
  }
  if (progress) progress(total_frames);
  return build_levels(std::move(level0));
}

PeakSlice ChannelPyramid::slice_range(std::uint64_t start, std::uint64_t end,
                                      std::uint64_t points) const {
  end = std::min(end, total_frames);
  const std::uint64_t n = points == 0 ? 1 : std::min(points, kMaxSlicePoints);
  PeakSlice out{std::vector<float>(2 * n, 0.0f), start, end};
  if (start >= end || levels.empty()) return out;

  const double fpp = std::max(static_cast<double>(end - start) / static_cast<double>(n), 1.0);
  std::size_t chosen = 0;
  if (fpp >= static_cast<double>(levels[0].samples_per_peak)) {
    for (std::size_t k = 1; k < levels.size(); ++k) {
      if (static_cast<double>(levels[k].samples_per_peak) > fpp) break;
      chosen = k;
    }
  }
  const PyramidLevel& level = levels[chosen];
  const std::uint64_t p = level.pair_count();
  const std::uint64_t h = level.samples_per_peak;
  if (p == 0 || h == 0) return out;

  const std::uint64_t first = std::min(start / h, p - 1);
  const std::uint64_t last = std::min(ceil_div(end, h), p);
  if (last <= first) return out;
  const std::uint64_t u = last - first;
  const float* src = level.peaks.data();
  float* dst = out.peaks.data();

  SteppedQuotient q(u, n);
  if (u < n) {
    // Fewer entries than points: each point repeats the entry it falls into.
    for (std::uint64_t v = 0; v < n; ++v, q.next()) {
      const std::uint64_t idx = std::min(first + q.value(), p - 1);
      dst[2 * v] = src[2 * idx];
      dst[2 * v + 1] = src[2 * idx + 1];
    }
  } else {
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::uint64_t a = first + q.value();
      q.next();
      const std::uint64_t b = std::min(std::max(first + q.value(), a + 1), p);
      float mn = 0.0f;
      float mx = 0.0f;
      for (std::uint64_t i = a; i < b; ++i) {
        mn = std::fmin(src[2 * i], mn);
        mx = std::fmax(src[2 * i + 1], mx);
      }
      dst[2 * k] = mn;
      dst[2 * k + 1] = mx;
    }
  }
  out.start = h * first;
  out.end = h * last;
  return out;
}

}  // namespace quarnel::peak_cache
