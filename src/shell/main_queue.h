// The one way onto the main (GTK) thread: an ordered queue of closures and progress messages,
// drained by one pending main-loop callback at a time.
//
// Progress messages for one page load that follow each other in the queue are handed to the
// page in one batch, so a burst of messages costs one call into the page. Everything posted is
// handled in posting order, so a progress message sent before a command's answer reaches the page
// first. One turn of the main loop handles items until the queue is empty or kSlice has passed;
// the rest waits for the next turn, so that a long run of items (the parts of a large answer)
// lets the window handle its input in between.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

namespace quarnel::shell {

class MainQueue {
 public:
  /// The time one turn of the main loop spends on the queue before it lets other work run
  /// (exceeded by the length of one item).
  static constexpr std::chrono::milliseconds kSlice{4};

  /// Receives one batch on the main thread: the page load its messages are for, and the JSON
  /// text [[channel, message], ...].
  using BatchSink = std::function<void(std::uint64_t page, std::string batch)>;

  /// Must be constructed on the thread that runs the GLib default main context.
  MainQueue();
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  /// Where progress batches go (main thread; set before the first message). Messages that
  /// arrive while no sink is set are dropped.
  void set_batch_sink(BatchSink sink);

  /// Runs `fn` on the main thread. Any thread; never blocks on the main thread's work.
  void post(std::function<void()> fn);
  /// Queues one progress message (`json`: a compact JSON value) for channel `channel` of page
  /// load `page`.
  void post_progress(std::uint64_t page, std::uint64_t channel, std::string json);

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  /// True when nothing is waiting to be handled (main thread: then a direct answer cannot
  /// overtake anything posted before it).
  bool idle() const;

 private:
  struct Progress {
    std::uint64_t page;
    std::uint64_t channel;
    std::string json;
  };
  using Item = std::variant<std::function<void()>, Progress>;

  static int drain_cb(void* self);
  void drain();
  void schedule_locked();

  std::thread::id main_thread_;
  mutable std::mutex mutex_;
  std::deque<Item> items_;
  bool scheduled_ = false;
  unsigned source_id_ = 0;
  BatchSink sink_;
};

}  // namespace quarnel::shell
