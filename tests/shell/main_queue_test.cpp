// The main-thread queue: order, batching of progress messages, posting from other threads.
#ifdef QUARNEL_HAS_SHELL

#include "shell/main_queue.h"

#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quarnel::shell {
namespace {

// Pumps the default main context for a fixed time rather than until empty, sleeping half a
// millisecond when nothing was ready; each test relies on all posted work finishing within that
// time.
void run_pending(std::chrono::milliseconds time = std::chrono::milliseconds(50)) {
  auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(500);
  }
}

// Consecutive progress messages for the same page join one batch, a JSON list of [id, payload]
// pairs; a task or a message for another page closes it, so posting order holds across both kinds.
TEST(MainQueue, HandlesEverythingInPostingOrderWithProgressInBatches) {
  MainQueue queue;
  std::vector<std::string> seen;
  queue.set_batch_sink([&](std::uint64_t page, std::string batch) {
    seen.push_back(fmt::format("page {} batch {}", page, batch));
  });
  queue.post_progress(4, 1, R"({"n":0})");
  queue.post_progress(4, 2, R"({"n":1})");
  queue.post([&] { seen.push_back("answer"); });
  queue.post_progress(4, 1, "null");
  // A batch holds the messages of one page load.
  queue.post_progress(5, 1, "2");
  queue.post_progress(4, 1, "3");
  EXPECT_FALSE(queue.idle());
  run_pending();
  EXPECT_TRUE(queue.idle());
  EXPECT_EQ(seen, (std::vector<std::string>{R"(page 4 batch [[1,{"n":0}],[2,{"n":1}]])", "answer",
                                            "page 4 batch [[1,null]]", "page 5 batch [[1,2]]",
                                            "page 4 batch [[1,3]]"}));
}

// The worker is joined before pumping, so all 2000 messages wait together and reach the sink as
// one batch, ahead of the answer posted after them.
TEST(MainQueue, ABurstFromAWorkerArrivesInOrderInFewCalls) {
  MainQueue queue;
  std::vector<std::string> batches;
  queue.set_batch_sink(
      [&](std::uint64_t, std::string batch) { batches.push_back(std::move(batch)); });
  bool answered = false;
  std::thread worker([&] {
    for (int i = 0; i < 2000; ++i) queue.post_progress(1, 7, std::to_string(i));
    queue.post([&] { answered = true; });
  });
  worker.join();
  run_pending();
  EXPECT_TRUE(answered);
  ASSERT_EQ(batches.size(), 1u);
  std::string expected = "[";
  for (int i = 0; i < 2000; ++i) expected += (i ? ",[7," : "[7,") + std::to_string(i) + "]";
  EXPECT_EQ(batches[0], expected + "]");
}

// Each task sleeps twice the queue's slice; once a slice is spent the queue yields to the main
// loop, so the idle source runs between task 1 and task 2. The progress message, posted after the
// tasks, still arrives last, although the sink was set only after posting it.
TEST(MainQueue, ALongRunOfTasksLetsOtherWorkInBetween) {
  MainQueue queue;
  std::vector<std::string> seen;
  for (int i = 1; i <= 3; ++i) {
    queue.post([&seen, i] {
      g_usleep(2 * std::chrono::microseconds(MainQueue::kSlice).count());
      seen.push_back(fmt::format("task {}", i));
    });
  }
  queue.post_progress(1, 1, "0");
  queue.set_batch_sink([&](std::uint64_t, std::string) { seen.push_back("progress"); });
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        static_cast<std::vector<std::string>*>(data)->push_back("other work");
        return G_SOURCE_REMOVE;
      },
      &seen, nullptr);
  run_pending();
  // The queue keeps its order; the other work comes after the first slice, not after all.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"task 1", "other work", "task 2", "task 3", "progress"}));
}

// The thread that built the queue counts as main; any other thread does not.
TEST(MainQueue, KnowsItsThread) {
  MainQueue queue;
  EXPECT_TRUE(queue.on_main_thread());
  bool elsewhere = true;
  std::thread([&] { elsewhere = queue.on_main_thread(); }).join();
  EXPECT_FALSE(elsewhere);
}

// A task that throws is dropped and the queue goes on with the next one.
TEST(MainQueue, ATaskThatThrowsDoesNotStopTheOthers) {
  MainQueue queue;
  int ran = 0;
  queue.post([] { throw std::runtime_error("boom"); });
  queue.post([&] { ++ran; });
  run_pending();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace quarnel::shell

#endif  // QUARNEL_HAS_SHELL
