/*
 * Moves work onto the thread running the GLib default main context. post and post_progress append
 * to items_ under mutex_, and schedule_locked keeps at most one idle callback pending. drain runs
 * on the main thread, takes the whole queue at once and handles it in posting order. Neighbouring
 * progress messages for the same page are joined into one JSON array and passed to the batch sink
 * before the next closure runs or the page changes. A turn stops once kSlice has passed, and the
 * items not yet handled are put back at the front for a new turn.
 */
#include "shell/main_queue.h"

#include <glib.h>

#include <cstdio>
#include <iterator>

#include "core/json/writer.h"

namespace quarnel::shell {

MainQueue::MainQueue() : main_thread_(std::this_thread::get_id()) {}

MainQueue::~MainQueue() {
  std::lock_guard lock(mutex_);
  if (scheduled_ && source_id_ != 0) g_source_remove(source_id_);
}

void MainQueue::set_batch_sink(BatchSink sink) { sink_ = std::move(sink); }

bool MainQueue::idle() const {
  std::lock_guard lock(mutex_);
  return items_.empty();
}

void MainQueue::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  items_.emplace_back(std::move(fn));
  schedule_locked();
}

void MainQueue::post_progress(std::uint64_t page, std::uint64_t channel, std::string json) {
  std::lock_guard lock(mutex_);
  items_.emplace_back(Progress{page, channel, std::move(json)});
  schedule_locked();
}

void MainQueue::schedule_locked() {
  // scheduled_ keeps a burst of posts to one pending callback.
  if (scheduled_) return;
  scheduled_ = true;
  // g_idle_add_full is safe from any thread and wakes the main context.
  source_id_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain_cb, this, nullptr);
}

int MainQueue::drain_cb(void* self) {
  static_cast<MainQueue*>(self)->drain();
  return G_SOURCE_REMOVE;
}

void MainQueue::drain() {
  std::deque<Item> items;
  {
    std::lock_guard lock(mutex_);
    // Swapping under the lock lets other threads keep posting while the items run without it.
    // Because scheduled_ is now false, anything posted meanwhile schedules a fresh turn.
    items.swap(items_);
    scheduled_ = false;
    source_id_ = 0;
  }
  std::string batch;
  std::uint64_t page = 0;
  auto flush = [&] {
    if (batch.empty()) return;
    batch += ']';
    if (sink_) sink_(page, std::move(batch));
    batch.clear();
  };
  const auto start = std::chrono::steady_clock::now();
  for (auto it = items.begin(); it != items.end(); ++it) {
    auto& item = *it;
    if (auto* p = std::get_if<Progress>(&item)) {
      if (p->page != page) flush();
      page = p->page;
      // Example: channels 3 and 5 of page 7, with bodies {"a":1} and 2, build [[3,{"a":1}],[5,2]]
      // once flush adds the closing bracket.
      batch += batch.empty() ? "[[" : ",[";
      batch += std::to_string(p->channel);
      batch += ',';
      batch += p->json;
      batch += ']';
      continue;
    }
    flush();
    try {
      std::get<std::function<void()>>(item)();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "main-thread task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "main-thread task failed\n");
    }
    // The time is only checked after a closure, so a run made only of progress messages is never
    // split.
    if (std::next(it) != items.end() && std::chrono::steady_clock::now() - start >= kSlice) {
      // The rest goes first on the next turn, ahead of anything posted meanwhile.
      std::lock_guard lock(mutex_);
      items_.insert(items_.begin(), std::make_move_iterator(std::next(it)),
                    std::make_move_iterator(items.end()));
      schedule_locked();
      break;
    }
  }
  flush();
}

}  // namespace quarnel::shell
