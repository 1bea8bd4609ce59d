#include "core/export/export_jobs.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "core/path_guard.h"
#include "core/wav/reader.h"

namespace quarnel::exporter {

namespace {

// ---- names ----------------------------------------------------------------------------------

// Replaces "/", "\" and control characters (C0, DEL and the C1 range U+0080..U+009F, which
// UTF-8 writes as C2 80..C2 9F) by "_", one per character.
void append_safe(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') {
      out += '_';
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += '_';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

// ---- conversion threads ---------------------------------------------------------------------

// A fixed set of threads that run the items of one batch at a time. start() hands out a batch
// and returns; wait() returns when every item has run, rethrowing the first exception an item
// threw (an abnormal end, which the caller lets propagate).
class ConversionPool {
 public:
  explicit ConversionPool(unsigned threads) {
    for (unsigned k = 0; k < threads; ++k) threads_.emplace_back([this] { run(); });
  }
  ~ConversionPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    start_cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  ConversionPool(const ConversionPool&) = delete;
  ConversionPool& operator=(const ConversionPool&) = delete;

  void start(std::size_t count, std::function<void(std::size_t)> item) {
    {
      std::lock_guard lock(mutex_);
      item_ = std::move(item);
      count_ = count;
      next_.store(0);
      running_ = threads_.size();
      ++generation_;
    }
    start_cv_.notify_all();
  }

  void wait() {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [&] { return running_ == 0; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void run() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      start_cv_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      lock.unlock();
      for (std::size_t i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1)) {
        try {
          item_(i);
        } catch (...) {
          std::lock_guard failure_lock(failure_mutex_);
          if (!failure_) failure_ = std::current_exception();
        }
      }
      lock.lock();
      if (--running_ == 0) done_cv_.notify_one();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable start_cv_;
  std::condition_variable done_cv_;
  std::function<void(std::size_t)> item_;  // guarded by mutex_ while written; read by workers
  std::size_t count_ = 0;                  // after the start they were woken for
  std::atomic<std::size_t> next_{0};
  std::size_t running_ = 0;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  std::mutex failure_mutex_;
  std::exception_ptr failure_;
};

unsigned conversion_threads(unsigned asked, std::size_t writers) {
  unsigned n = asked;
  if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  return static_cast<unsigned>(std::clamp<std::size_t>(writers, 1, n));
}

// ---- the export body ------------------------------------------------------------------------

enum class Source { Sd1, Sd2, Both };

struct ActiveWriter {
  wav::ChannelWriter writer;
  std::size_t job_index = 0;
  Source source = Source::Sd1;
  std::vector<bool> on_sd2;  ///< per channel, for Source::Both
};

// One block of both cards: frames read from each, and which buffer pair holds them.
struct Block {
  std::uint64_t a = 0;  ///< frames read from the first card
  std::uint64_t b = 0;  ///< frames read from the second card (0 without one)
  int slot = 0;
};

class BlockReader {
 public:
  BlockReader(wav::MultiFileReader sd1, std::optional<wav::MultiFileReader> sd2,
              std::size_t block_bytes)
      : sd1_(std::move(sd1)), sd2_(std::move(sd2)) {
    for (auto& slot : buffers_) {
      for (auto& buffer : slot) buffer.assign(block_bytes, 0);
    }
  }

  bool has_sd2() const { return sd2_.has_value(); }
  std::span<const std::uint8_t> buffer(int slot, int card) const { return buffers_[slot][card]; }

  Result<Block> read(int slot, std::uint64_t n) {
    Block block;
    block.slot = slot;
    block.a = QTRY(sd1_.read_frames(buffers_[slot][0], n));
    if (sd2_) block.b = QTRY(sd2_->read_frames(buffers_[slot][1], n));
    return block;
  }

 private:
  wav::MultiFileReader sd1_;
  std::optional<wav::MultiFileReader> sd2_;
  std::vector<std::uint8_t> buffers_[2][2];  // [slot][card]: one block is read ahead
};

Result<void> write_block(ActiveWriter& w, const BlockReader& reader, const Block& block) {
  switch (w.source) {
    case Source::Sd1:
      if (block.a == 0) return {};
      return w.writer.write_from_interleaved(reader.buffer(block.slot, 0), block.a);
    case Source::Sd2:
      if (block.b == 0) return {};
      return w.writer.write_from_interleaved(reader.buffer(block.slot, 1), block.b);
    case Source::Both: {
      const std::uint64_t frames = std::max(block.a, block.b);
      if (frames == 0) return {};
      wav::ChannelSource sources[2];
      for (std::size_t j = 0; j < w.on_sd2.size(); ++j) {
        sources[j] = w.on_sd2[j] ? wav::ChannelSource{reader.buffer(block.slot, 1), block.b}
                                 : wav::ChannelSource{reader.buffer(block.slot, 0), block.a};
      }
      return w.writer.write_from_blocks(std::span(sources, w.on_sd2.size()), frames);
    }
  }
  return {};
}

void send(ProgressChannel& channel, const ExportProgress& p) {
  std::string json;
  json::Writer w(json);
  write_json(w, p);
  channel.send(std::move(json));
}

}  // namespace

std::vector<ExportJob> build_jobs(const std::vector<session::TrackConfig>& tracks,
                                  std::size_t total_channels) {
  std::vector<ExportJob> jobs;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const session::TrackConfig& t = tracks[i];
    if (!t.enabled) continue;
    if (t.index >= total_channels) continue;  // not a channel of this session
    if (t.mode == session::TrackMode::Mono) {
      jobs.push_back({t.name, {static_cast<std::size_t>(t.index)}});
    } else if (t.mode == session::TrackMode::StereoLeft) {
      const std::uint64_t right = i + 1 < tracks.size() ? tracks[i + 1].index : t.index + 1;
      ExportJob job{t.name, {static_cast<std::size_t>(t.index)}};
      if (right < total_channels) job.channels.push_back(static_cast<std::size_t>(right));
      jobs.push_back(std::move(job));
      ++i;  // the partner is consumed whatever its mode or flag
    }
  }
  return jobs;
}

std::string output_file_name(std::string_view name, const std::optional<std::string>& suffix) {
  std::string out;
  out.reserve(name.size() + (suffix ? suffix->size() + 1 : 0) + 4);
  append_safe(out, name);
  if (suffix && !suffix->empty()) {
    out += '_';
    append_safe(out, *suffix);
  }
  out += ".wav";
  return out;
}

void write_json(json::Writer& w, const ExportProgress& p) {
  w.begin_object();
  w.key("current_track").string(p.current_track);
  w.key("track_number").uint(p.track_number);
  w.key("total_tracks").uint(p.total_tracks);
  w.key("frames_written").uint(p.frames_written);
  w.key("total_frames").uint(p.total_frames);
  w.key("percent").f32(p.percent);
  w.key("bytes_written").uint(p.bytes_written);
  w.key("total_bytes").uint(p.total_bytes);
  w.end_object();
}

void write_json(json::Writer& w, const ExportResult& r) {
  w.begin_object();
  w.key("files").begin_array();
  for (const auto& f : r.files) w.string(f);
  w.end_array();
  w.key("total_files").uint(r.files.size());
  w.end_object();
}

Result<ExportResult> run_export_jobs(ExportInput in, ProgressChannel& progress,
                                     const ExportTuning& tuning) {
  const std::size_t per_file = in.header.channels;
  const bool two_cards = !in.sd2_files.empty();
  const std::vector<ExportJob> jobs = build_jobs(in.tracks, per_file * (two_cards ? 2 : 1));

  // Range and the figures of every message.
  const std::uint64_t start = in.start_frame.value_or(0);
  const std::uint64_t end =
      in.end_frame.value_or(std::max(in.sd1_total_frames, in.sd2_total_frames));
  const std::uint64_t count = end > start ? end - start : 0;
  std::uint64_t job_channels = 0;
  for (const auto& j : jobs) job_channels += j.channels.size();
  const std::uint64_t source_bytes = in.header.bits_per_sample / 8;
  const std::uint64_t total_bytes = count * source_bytes * job_channels;

  // Both cards are opened and positioned, and later read, whether or not a job uses them.
  auto sd1 = QTRY(wav::MultiFileReader::open(std::move(in.sd1_files)));
  if (start > 0) {
    if (auto r = sd1.seek_to_frame(start); !r) {
      return fail(AppError::export_error(
          fmt::format("SD1 seek to frame {} failed: {}", start, r.error().display())));
    }
  }
  std::optional<wav::MultiFileReader> sd2;
  if (two_cards) {
    sd2 = QTRY(wav::MultiFileReader::open(std::move(in.sd2_files)));
    if (start > 0) {
      if (auto r = sd2->seek_to_frame(start); !r) {
        return fail(AppError::export_error(
            fmt::format("SD2 seek to frame {} failed: {}", start, r.error().display())));
      }
    }
  }

  // Two jobs writing one file would lose one of them: refuse before any file is made.
  std::vector<std::string> file_names;
  {
    std::set<std::string> seen;
    for (const auto& job : jobs) {
      file_names.push_back(output_file_name(job.name, in.file_suffix));
      if (!seen.insert(file_names.back()).second) {
        return fail(AppError::export_error(
            fmt::format("Duplicate output file name: {}", file_names.back())));
      }
    }
  }

  // Writers, in job order. Each channel reads the card it lies on, with card-local indices.
  std::vector<ActiveWriter> writers;
  writers.reserve(jobs.size());
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    std::vector<std::size_t> local;
    std::vector<bool> on_sd2;
    for (std::size_t c : jobs[k].channels) {
      on_sd2.push_back(c >= per_file);
      local.push_back(c >= per_file ? c - per_file : c);
    }
    const auto second = static_cast<std::size_t>(std::count(on_sd2.begin(), on_sd2.end(), true));
    const Source source = second == 0               ? Source::Sd1
                          : second == on_sd2.size() ? Source::Sd2
                                                    : Source::Both;
    auto writer =
        QTRY(wav::ChannelWriter::create(in.output_dir / file_names[k], in.header, std::move(local),
                                        in.format, count, tuning.writer));
    writers.push_back(ActiveWriter{std::move(writer), k, source, std::move(on_sd2)});
  }

  // The block loop: block k is converted by the pool while block k + 1 is read.
  BlockReader reader(std::move(sd1), std::move(sd2),
                     static_cast<std::size_t>(in.header.block_align) * kBlockFrames);
  ExportProgress message{.current_track = "",
                         .track_number = 0,
                         .total_tracks = jobs.size(),
                         .frames_written = 0,
                         .total_frames = count,
                         .percent = 0,
                         .bytes_written = 0,
                         .total_bytes = total_bytes};
  if (start < end) {
    std::optional<ConversionPool> pool;
    if (!writers.empty()) pool.emplace(conversion_threads(tuning.threads, writers.size()));
    std::vector<std::optional<AppError>> errors(writers.size());
    std::uint64_t processed = 0;
    float last_percent = -1.0f;
    Block block = QTRY(reader.read(0, std::min(kBlockFrames, count)));
    for (;;) {
      const std::uint64_t frames = reader.has_sd2() ? std::max(block.a, block.b) : block.a;
      if (frames == 0) break;  // both cards have ended
      if (pool) {
        pool->start(writers.size(), [&](std::size_t i) {
          if (auto r = write_block(writers[i], reader, block); !r) errors[i] = std::move(r).error();
        });
      }
      const std::uint64_t after = processed + frames;
      std::optional<Result<Block>> next;
      if (after < count) next = reader.read(1 - block.slot, std::min(kBlockFrames, count - after));
      if (pool) pool->wait();
      for (auto& e : errors) {
        if (e) return fail(std::move(*e));  // the first failing writer in job order
      }
      processed = after;
      const float percent = static_cast<float>(processed) / static_cast<float>(count) * 100.0f;
      if (std::fabs(percent - last_percent) >= 1.0f) {
        message.frames_written = processed;
        message.percent = percent;
        message.bytes_written = job_channels * source_bytes * processed;
        send(progress, message);
        last_percent = percent;
      }
      if (!next) break;
      if (!*next) return fail(std::move(*next).error());
      block = **next;
    }
  }

  // Complete every file under its temporary name, then put them all in place.
  ExportResult result;
  std::vector<wav::FinishedFile> finished;
  finished.reserve(writers.size());
  for (auto& w : writers) {
    finished.push_back(QTRY(std::move(w.writer).finalize()));
    result.files.push_back(file_names[w.job_index]);
  }
  for (auto& f : finished) QTRY_VOID(f.commit());

  send(progress, ExportProgress{.current_track = "Complete",
                                .track_number = jobs.size(),
                                .total_tracks = jobs.size(),
                                .frames_written = count,
                                .total_frames = count,
                                .percent = 100.0f,
                                .bytes_written = total_bytes,
                                .total_bytes = total_bytes});
  return result;
}

Result<std::vector<std::string>> existing_output_names(std::string_view output_dir,
                                                       const std::vector<std::string>& names,
                                                       const std::optional<std::string>& suffix) {
  const std::filesystem::path dir = QTRY(path_guard::ensure_writable_dir(output_dir));
  std::vector<std::string> found;
  for (const auto& name : names) {
    const std::filesystem::path p = dir / output_file_name(name, suffix);
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) found.push_back(name);
  }
  return found;
}

}  // namespace quarnel::exporter
