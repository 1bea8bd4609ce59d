#include "core/export/block_pipeline.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "core/export/export_jobs.h"

namespace quarnel::exporter {

namespace {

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
      if (!await_slot(k)) break;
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
      available_.notify_all();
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
    available_.fetch_or(kEnd);
    available_.notify_all();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

  bool stopped() const { return stop_after_.load() != kNever; }
  static std::uint64_t blocks(std::uint64_t value) { return value & ~kEnd; }
  std::uint64_t min_done() const {
    if (shares_.empty()) return blocks(available_.load());
    std::uint64_t low = kNever;
    for (std::size_t w = 0; w < shares_.size(); ++w) {
      low = std::min(low, blocks(done_[w].value.load()));
    }
    return low;
  }

  // Waiting. Each waiter sleeps on the one atomic whose next change can end its wait, and
  // whoever changes that atomic notifies it afterwards: the conversion threads wait on
  // available_ (the reader publishes blocks there and marks the end of the input), the reader
  // waits on the counter of the slowest conversion thread (which moves it after each block and
  // marks it when the thread ends, whatever the reason). All operations on the shared atomics
  // are sequentially consistent, and wait() returns as soon as the value differs from the one
  // the waiter saw. wait() polls briefly before it sleeps; a longer spin of our own measured no
  // faster.

  // Waits until slot k % kSlots is free, every conversion thread past block k - kSlots; false
  // if the pipeline has stopped first.
  bool await_slot(std::uint64_t k) {
    for (;;) {
      if (stopped()) return false;
      if (shares_.empty()) return true;
      std::size_t slowest = 0;
      std::uint64_t seen = done_[0].value.load();
      for (std::size_t w = 1; w < shares_.size(); ++w) {
        const std::uint64_t value = done_[w].value.load();
        if (blocks(value) < blocks(seen)) {
          slowest = w;
          seen = value;
        }
      }
      if (blocks(seen) + kSlots > k) return true;
      // A thread ends before the input does only once the pipeline has stopped, which the
      // next check sees; it never moves its counter again, so nothing is to be waited for.
      if (seen & kEnd) continue;
      // The slowest thread has blocks to take (every block before k is in its slot): it
      // either finishes one or ends, and moves its counter either way.
      done_[slowest].value.wait(seen);
    }
  }

  // Waits until block k is in its slot or no further block will come; returns available_.
  std::uint64_t await_block(std::uint64_t k) {
    for (;;) {
      const std::uint64_t seen = available_.load();
      if (k < blocks(seen) || (seen & kEnd)) return seen;
      available_.wait(seen);
    }
  }

  // Ends the pipeline at block `k` (a writer failed there) or at once (an exception).
  void stop_at(std::uint64_t k) {
    std::uint64_t current = stop_after_.load();
    while (k < current && !stop_after_.compare_exchange_weak(current, k)) {
    }
    // Nothing to wake: the thread that stops ends right after and marks its counter, which
    // wakes the reader if it waits for that thread; a reader waiting for another thread is
    // woken when that one finishes its block or ends; conversion threads past block k end
    // at the next block or at the end of the input.
  }

  // A conversion thread: takes blocks in order for its share of the writers.
  void convert(std::size_t w) {
    std::uint64_t k = 0;
    for (;; ++k) {
      const std::uint64_t available = await_block(k);
      if (k > stop_after_.load() || k >= blocks(available)) break;
      if (!take_block(w, k)) break;
      done_[w].value.store(k + 1);
      done_[w].value.notify_one();
    }
    done_[w].value.store(k | kEnd);
    done_[w].value.notify_one();
  }

  // Block k to the writers of share w; false if one of them failed or an exception ended it.
  bool take_block(std::size_t w, std::uint64_t k) {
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
            if (!failure_ || k < failure_->block || (k == failure_->block && job < failure_->job)) {
              failure_.emplace(Failure{k, job, std::move(r).error()});
            }
          }
          stop_at(k);
          active = pos;
        }
      }
      return active == shares_[w].size();
    } catch (...) {
      {
        std::lock_guard lock(failure_mutex_);
        if (!abnormal_) abnormal_ = std::current_exception();
      }
      stop_at(0);
      return false;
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
  // The top bit of available_: no further block will come; of a conversion thread's counter:
  // the thread has ended. The other bits count blocks.
  static constexpr std::uint64_t kEnd = std::uint64_t{1} << 63;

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

  std::atomic<std::uint64_t> available_{0};  ///< blocks [0, available_) are in their slots; kEnd
  std::unique_ptr<Counter[]> done_;  ///< per conversion thread: blocks it has finished; kEnd
  std::atomic<std::uint64_t> stop_after_{kNever};  ///< the lowest block at which a writer failed
  std::mutex failure_mutex_;
  std::optional<Failure> failure_;  ///< guarded by failure_mutex_ until the threads end
  std::exception_ptr abnormal_;     ///< the same
};

}  // namespace

Result<void> run_block_pipeline(wav::MultiFileReader sd1, std::optional<wav::MultiFileReader> sd2,
                                std::size_t frame_bytes, std::vector<ActiveWriter>& writers,
                                unsigned threads, std::uint64_t count,
                                const std::function<void(std::uint64_t)>& report) {
  BlockPipeline pipeline(std::move(sd1), std::move(sd2), frame_bytes, writers, threads);
  return pipeline.run(count, report);
}

}  // namespace quarnel::exporter
