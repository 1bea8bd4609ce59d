// The main-thread queue: order, batching of progress messages, posting from other threads.
#ifdef QUARNEL_HAS_SHELL

#include "shell/main_queue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quarnel::shell {
namespace {

void run_pending(std::chrono::milliseconds time = std::chrono::milliseconds(50)) {
  auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(500);
  }
}

TEST(MainQueue, HandlesEverythingInPostingOrderWithProgressInBatches) {
  MainQueue queue;
  std::vector<std::string> seen;
  queue.set_batch_sink([&](std::string batch) { seen.push_back("batch " + batch); });
  queue.post_progress(1, R"({"n":0})");
  queue.post_progress(2, R"({"n":1})");
  queue.post([&] { seen.push_back("answer"); });
  queue.post_progress(1, "null");
  EXPECT_FALSE(queue.idle());
  run_pending();
  EXPECT_TRUE(queue.idle());
  EXPECT_EQ(seen, (std::vector<std::string>{R"(batch [[1,{"n":0}],[2,{"n":1}]])", "answer",
                                            "batch [[1,null]]"}));
}

TEST(MainQueue, ABurstFromAWorkerArrivesInOrderInFewCalls) {
  MainQueue queue;
  std::vector<std::string> batches;
  queue.set_batch_sink([&](std::string batch) { batches.push_back(std::move(batch)); });
  bool answered = false;
  std::thread worker([&] {
    for (int i = 0; i < 2000; ++i) queue.post_progress(7, std::to_string(i));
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

TEST(MainQueue, KnowsItsThread) {
  MainQueue queue;
  EXPECT_TRUE(queue.on_main_thread());
  bool elsewhere = true;
  std::thread([&] { elsewhere = queue.on_main_thread(); }).join();
  EXPECT_FALSE(elsewhere);
}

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
