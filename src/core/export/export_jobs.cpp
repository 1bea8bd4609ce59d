#include "core/export/export_jobs.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/file/file.h"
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

// The code point at `i` of UTF-8 text (advancing `i`); a byte that does not start a valid
// sequence is taken as itself.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  const std::size_t len = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xE  ? 3
                          : (c >> 3) == 0x1E ? 4
                                             : 1;
  if (len == 1 || i + len > text.size()) return b(i++);
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return b(i++);
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

// Lower case for the letters whose capitals file systems that ignore case treat as the same
// name (FAT, exFAT, NTFS, APFS, HFS+): Basic Latin, Latin-1, Latin Extended-A, Greek and
// Cyrillic capitals; every other code point stands for itself.
char32_t fold_case(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    // Pairs of capital and small letter, the capital first; the run U+0139..U+0148 and
    // U+0179..U+017E pair the other way round.
    const bool odd_first = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if (odd_first) return (c & 1) ? c + 1 : c;
    return (c & 1) ? c : c + 1;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// The key under which a file system that ignores case files a name.
std::u32string case_key(std::string_view name) {
  std::u32string key;
  for (std::size_t i = 0; i < name.size();) key += fold_case(next_code_point(name, i));
  return key;
}

// Whether `a` and `b` name the same folder.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Whether the session loader takes a file of this name for part of a recording: digits, then
// ".wav" in any case.
bool looks_recorded(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) return false;
  const std::string_view stem = file_name.substr(0, dot);
  return std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         case_key(file_name.substr(dot)) == U".wav";
}

// ---- the block pipeline ---------------------------------------------------------------------

enum class Source { Sd1, Sd2, Both };

struct ActiveWriter {
  wav::ChannelWriter writer;
  std::size_t job_index = 0;
  Source source = Source::Sd1;
  std::vector<bool> on_sd2;  ///< per channel, for Source::Both
};

// Blocks read ahead of the writers: enough that reading and converting overlap and that a
// thread rarely waits for another, few enough to keep memory small (8 x 512 KiB per card for
// 32 channels of 32 bits).
constexpr std::size_t kSlots = 8;
// Frames converted for all writers of a thread before moving on: 32 KiB of a 32-channel
// 32-bit block, which stays in the first-level cache meanwhile.
constexpr std::uint64_t kTileFrames = 256;

// Conversion threads: half the processors, at most 4. Writing into the page cache does not
// scale much further, and more threads mostly add waiting (measured on 8 processors: 4
// threads beat 8 by a third, and by more when other programs keep the processors busy).
unsigned conversion_threads(unsigned asked, std::size_t writers) {
  unsigned n = asked;
  if (n == 0) n = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
  return static_cast<unsigned>(std::clamp<std::size_t>(writers, 1, n));
}

// The block loop, spread over threads without changing what it does.
//
// The calling thread reads the blocks of both cards, in order, into a ring of slots, and sends
// the progress messages. Conversion threads each own a fixed share of the writers and run
// through the blocks in order as they arrive, each at its own pace; a slot is refilled only
// when every conversion thread is past it. So each card is still read once, in blocks of
// kBlockFrames, every writer still receives every block in order, and the messages and the
// error are exactly those of a loop that read a block and wrote it to every writer in job order
// before reading the next:
//  - a block's message is sent only once every writer has taken the block;
//  - the error answered is the first one that loop would have met: a writer's failure at the
//    lowest block (the lowest job among failures at that block) before a read failure, which
//    can only come at a later block; nothing is sent for the failing block or after it.
class BlockPipeline {
 public:
  BlockPipeline(wav::MultiFileReader sd1, std::optional<wav::MultiFileReader> sd2,
                std::size_t frame_bytes, std::vector<ActiveWriter>& writers, unsigned threads)
      : sd1_(std::move(sd1)), sd2_(std::move(sd2)), writers_(writers), frame_bytes_(frame_bytes) {
    // One allocation for every slot of both cards, not zero-filled: a slot's bytes are read
    // only after a block has been read into them.
    const std::size_t block_bytes = frame_bytes * kBlockFrames;
    const std::size_t cards = sd2_ ? 2 : 1;
    ring_ = std::make_unique_for_overwrite<std::uint8_t[]>(block_bytes * kSlots * cards);
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
      for (std::size_t card = 0; card < cards; ++card) {
        buffers_[slot][card] = {ring_.get() + (slot * cards + card) * block_bytes, block_bytes};
      }
    }
    if (writers.empty()) return;
    // Consecutive writers share a thread: their channels lie side by side in a frame, so a
    // thread touches only its part of each frame. Shares are balanced by channel count.
    const std::size_t threads_used = conversion_threads(threads, writers.size());
    std::size_t total = 0;
    for (const auto& w : writers) total += w.writer.channels().size();
    shares_.resize(threads_used);
    std::size_t load = 0;
    for (std::size_t i = 0; i < writers.size(); ++i) {
      const std::size_t t = std::min(threads_used - 1, load * threads_used / total);
      shares_[t].push_back(i);
      load += writers[i].writer.channels().size();
    }
    std::erase_if(shares_, [](const auto& share) { return share.empty(); });
    done_ = std::make_unique<Counter[]>(shares_.size());
  }

  /// Runs the loop over `count` frames; `report(processed)` is called, on this thread, with
  /// the frames processed after each block whose message is due to be considered.
  Result<void> run(std::uint64_t count, const std::function<void(std::uint64_t)>& report) {
    // The conversion threads end before this function does, however it ends.
    std::vector<std::thread> threads;
    struct Joiner {
      BlockPipeline& pipeline;
      std::vector<std::thread>& threads;
      ~Joiner() { pipeline.finish(threads); }
    } joiner{*this, threads};
    threads.reserve(shares_.size());
    for (std::size_t w = 0; w < shares_.size(); ++w) {
      threads.emplace_back([this, w] { convert(w); });
    }

    std::optional<AppError> read_error;
    std::uint64_t processed = 0;
    std::uint64_t reported = 0;  // blocks whose messages have been handled
    auto report_up_to = [&](std::uint64_t complete) {
      for (; reported < complete; ++reported) report(after_[reported % kSlots]);
    };
    for (std::uint64_t k = 0; processed < count; ++k) {
      // Wait for slot k % kSlots to be free: every thread past block k - kSlots.
      await([&] { return stopped() || min_done() + kSlots > k; }, reader_sleeping_, reader_cv_);
      if (stopped()) break;
      report_up_to(min_done());
      const std::size_t slot = k % kSlots;
      const std::uint64_t n = std::min(kBlockFrames, count - processed);
      auto a = sd1_.read_frames(buffers_[slot][0], n);
      if (!a) {
        read_error = std::move(a).error();
        break;
      }
      std::uint64_t b = 0;
      if (sd2_) {
        auto r = sd2_->read_frames(buffers_[slot][1], n);
        if (!r) {
          read_error = std::move(r).error();
          break;
        }
        b = *r;
      }
      const std::uint64_t frames = sd2_ ? std::max(*a, b) : *a;
      if (frames == 0) break;  // both cards have ended
      processed += frames;
      meta_[slot] = {*a, b};
      after_[slot] = processed;
      available_.store(k + 1);
      wake(workers_sleeping_, workers_cv_, true);
    }
    finish(threads);

    if (abnormal_) std::rethrow_exception(abnormal_);
    // Every block before the first failing one has been taken by every writer.
    report_up_to(failure_ ? failure_->block : min_done());
    if (failure_) return fail(std::move(failure_->error));
    if (read_error) return fail(std::move(*read_error));
    return {};
  }

 private:
  struct Failure {
    std::uint64_t block;
    std::size_t job;
    AppError error;
  };
  // A block counter of one conversion thread, on a cache line of its own.
  struct alignas(64) Counter {
    std::atomic<std::uint64_t> value{0};
  };

  void finish(std::vector<std::thread>& threads) {
    input_done_.store(true);
    { std::lock_guard lock(mutex_); }
    workers_cv_.notify_all();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

  bool stopped() const { return stop_after_.load() != kNever; }
  std::uint64_t min_done() const {
    if (shares_.empty()) return available_.load();
    std::uint64_t low = kNever;
    for (std::size_t w = 0; w < shares_.size(); ++w) low = std::min(low, done_[w].value.load());
    return low;
  }

  // Waits until `ready()`: first briefly on the processor, since the other side is usually
  // about to deliver, then asleep. A thread going to sleep counts itself in `sleepers`, and
  // whoever changes what `ready` reads calls wake() afterwards. All operations on the shared
  // atomics are sequentially consistent: either the waker sees the sleeper counted, or the
  // sleeper sees the change before it sleeps.
  template <class Ready>
  void await(Ready ready, std::atomic<int>& sleepers, std::condition_variable& cv) {
    for (int spin = 0; spin < kSpins; ++spin) {
      if (ready()) return;
      cpu_relax();
    }
    std::unique_lock lock(mutex_);
    sleepers.fetch_add(1);
    cv.wait(lock, ready);
    sleepers.fetch_sub(1);
  }
  void wake(std::atomic<int>& sleepers, std::condition_variable& cv, bool all) {
    if (sleepers.load() == 0) return;
    {
      std::lock_guard lock(mutex_);  // a sleeper is either waiting already or not yet checking
    }
    if (all) {
      cv.notify_all();
    } else {
      cv.notify_one();
    }
  }
  static void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }

  // Ends the pipeline at block `k` (a writer failed there) or at once (an exception).
  void stop_at(std::uint64_t k) {
    std::uint64_t current = stop_after_.load();
    while (k < current && !stop_after_.compare_exchange_weak(current, k)) {
    }
    wake(reader_sleeping_, reader_cv_, false);
    wake(workers_sleeping_, workers_cv_, true);
  }

  // A conversion thread: takes blocks in order for its share of the writers.
  void convert(std::size_t w) {
    for (std::uint64_t k = 0;; ++k) {
      await([&] { return k < available_.load() || input_done_.load() || k > stop_after_.load(); },
            workers_sleeping_, workers_cv_);
      if (k > stop_after_.load() || k >= available_.load()) return;
      const std::size_t slot = k % kSlots;
      try {
        // Tile by tile, so a tile of source frames is fetched into the cache once for all
        // writers of this thread. After a writer fails, the writers before it (the share is
        // in job order) still take the rest of the block: one of them may fail further on,
        // and the loop this stands for would have met that failure first.
        const std::uint64_t frames = std::max(meta_[slot].first, meta_[slot].second);
        std::size_t active = shares_[w].size();  // writers of the share still taking the block
        for (std::uint64_t first = 0; first < frames && active > 0; first += kTileFrames) {
          const std::uint64_t n = std::min(kTileFrames, frames - first);
          for (std::size_t pos = 0; pos < active; ++pos) {
            const std::size_t i = shares_[w][pos];
            auto r = write_tile(writers_[i], slot, first, n);
            if (r) continue;
            {
              std::lock_guard lock(failure_mutex_);
              const std::size_t job = writers_[i].job_index;
              if (!failure_ || k < failure_->block ||
                  (k == failure_->block && job < failure_->job)) {
                failure_.emplace(Failure{k, job, std::move(r).error()});
              }
            }
            stop_at(k);
            active = pos;
          }
        }
        if (active < shares_[w].size()) return;
      } catch (...) {
        {
          std::lock_guard lock(failure_mutex_);
          if (!abnormal_) abnormal_ = std::current_exception();
        }
        stop_at(0);
        return;
      }
      done_[w].value.store(k + 1);
      wake(reader_sleeping_, reader_cv_, false);
    }
  }

  // Frames [first, first + n) of the block in `slot` to one writer. Over a whole block, a
  // writer of one card takes the frames read from that card; a pair across the cards takes
  // the frames of the longer read, each half silent past its own card's frames.
  Result<void> write_tile(ActiveWriter& w, std::size_t slot, std::uint64_t first, std::uint64_t n) {
    const auto [a, b] = meta_[slot];
    auto part = [&](int card) {
      return std::span<const std::uint8_t>(buffers_[slot][card]).subspan(first * frame_bytes_);
    };
    auto held = [&](std::uint64_t read) { return read > first ? std::min(n, read - first) : 0; };
    switch (w.source) {
      case Source::Sd1:
        if (held(a) == 0) return {};
        return w.writer.write_from_interleaved(part(0), held(a));
      case Source::Sd2:
        if (held(b) == 0) return {};
        return w.writer.write_from_interleaved(part(1), held(b));
      case Source::Both: {
        const std::uint64_t frames = held(std::max(a, b));
        if (frames == 0) return {};
        wav::ChannelSource sources[2];
        for (std::size_t j = 0; j < w.on_sd2.size(); ++j) {
          sources[j] = w.on_sd2[j] ? wav::ChannelSource{part(1), held(b)}
                                   : wav::ChannelSource{part(0), held(a)};
        }
        return w.writer.write_from_blocks(std::span(sources, w.on_sd2.size()), frames);
      }
    }
    return {};
  }

  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  // Polls before sleeping: about 20 microseconds, the time a block takes.
  static constexpr int kSpins = 500;

  wav::MultiFileReader sd1_;
  std::optional<wav::MultiFileReader> sd2_;
  std::vector<ActiveWriter>& writers_;
  std::size_t frame_bytes_;                       ///< bytes of one source frame
  std::vector<std::vector<std::size_t>> shares_;  ///< writer indices per conversion thread
  // Slot contents are written by the reading thread before it publishes the block through
  // available_, and read by conversion threads after they have seen it there.
  std::unique_ptr<std::uint8_t[]> ring_;
  std::span<std::uint8_t> buffers_[kSlots][2];            ///< [slot][card], inside ring_
  std::pair<std::uint64_t, std::uint64_t> meta_[kSlots];  ///< frames read from each card
  std::uint64_t after_[kSlots] = {};                      ///< frames processed after the block

  std::atomic<std::uint64_t> available_{0};  ///< blocks [0, available_) are in their slots
  std::atomic<bool> input_done_{false};      ///< no further block will come
  std::unique_ptr<Counter[]> done_;          ///< per conversion thread: blocks it has finished
  std::atomic<std::uint64_t> stop_after_{kNever};  ///< the lowest block at which a writer failed
  std::mutex mutex_;                               ///< only for sleeping and waking
  std::condition_variable reader_cv_;
  std::condition_variable workers_cv_;
  std::atomic<int> reader_sleeping_{0};
  std::atomic<int> workers_sleeping_{0};
  std::mutex failure_mutex_;
  std::optional<Failure> failure_;  ///< guarded by failure_mutex_ until the threads end
  std::exception_ptr abnormal_;     ///< the same
};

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
  auto sd1 = QTRY(wav::MultiFileReader::open(in.sd1_files));
  if (start > 0) {
    if (auto r = sd1.seek_to_frame(start); !r) {
      return fail(AppError::export_error(
          fmt::format("SD1 seek to frame {} failed: {}", start, r.error().display())));
    }
  }
  std::optional<wav::MultiFileReader> sd2;
  if (two_cards) {
    sd2 = QTRY(wav::MultiFileReader::open(in.sd2_files));
    if (start > 0) {
      if (auto r = sd2->seek_to_frame(start); !r) {
        return fail(AppError::export_error(
            fmt::format("SD2 seek to frame {} failed: {}", start, r.error().display())));
      }
    }
  }

  const std::uint64_t sd1_frames = sd1.total_frames();
  const std::uint64_t sd2_frames = sd2 ? sd2->total_frames() : 0;

  // Two jobs writing one file would lose one of them: refuse before any file is made. Names
  // that differ only in letter case are one file on the volumes exports usually go to.
  std::vector<std::string> file_names;
  {
    std::set<std::u32string> seen;
    for (const auto& job : jobs) {
      file_names.push_back(output_file_name(job.name, in.file_suffix));
      if (!seen.insert(case_key(file_names.back())).second) {
        return fail(AppError::export_error(
            fmt::format("Duplicate output file name: {}", file_names.back())));
      }
    }
  }
  // Into a card's own folder, a file named like a recorded one would join (or replace) the
  // recording, which then no longer loads.
  for (const auto* files : {&in.sd1_files, &in.sd2_files}) {
    if (files->empty() || !same_folder(files->front().parent_path(), in.output_dir)) continue;
    for (const auto& name : file_names) {
      if (looks_recorded(name)) {
        return fail(AppError::export_error(
            fmt::format("Output file {} would be read as part of the recording in {}", name,
                        session::path_text(in.output_dir))));
      }
    }
  }
  // Temporary files of exports that ended without finishing (the program was killed) would
  // otherwise stay forever; those of exports still running are left alone.
  file::remove_stale_temporaries(in.output_dir, wav::kExportTempPrefix);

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
    // The frames this file will hold: the range, cut where the cards it reads end. This decides
    // whether the file needs the RF64 form, so an end beyond the recording does not force it.
    auto left = [&](std::uint64_t total) { return total > start ? total - start : 0; };
    const std::uint64_t card_frames = source == Source::Sd1 ? left(sd1_frames)
                                      : source == Source::Sd2
                                          ? left(sd2_frames)
                                          : left(std::max(sd1_frames, sd2_frames));
    auto writer =
        QTRY(wav::ChannelWriter::create(in.output_dir / file_names[k], in.header, std::move(local),
                                        in.format, std::min(count, card_frames), tuning.writer));
    writers.push_back(ActiveWriter{std::move(writer), k, source, std::move(on_sd2)});
  }

  // The block loop.
  ExportProgress message{.current_track = "",
                         .track_number = 0,
                         .total_tracks = jobs.size(),
                         .frames_written = 0,
                         .total_frames = count,
                         .percent = 0,
                         .bytes_written = 0,
                         .total_bytes = total_bytes};
  if (start < end) {
    BlockPipeline pipeline(std::move(sd1), std::move(sd2), in.header.block_align, writers,
                           tuning.threads);
    float last_percent = -1.0f;
    QTRY_VOID(pipeline.run(count, [&](std::uint64_t processed) {
      const float percent = static_cast<float>(processed) / static_cast<float>(count) * 100.0f;
      if (std::fabs(percent - last_percent) >= 1.0f) {
        message.frames_written = processed;
        message.percent = percent;
        message.bytes_written = job_channels * source_bytes * processed;
        send(progress, message);
        last_percent = percent;
      }
    }));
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
