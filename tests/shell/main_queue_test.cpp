// The main-thread queue: order, batching of progress messages, posting from other threads.
#ifdef QUARNEL_HAS_SHELL

#include "shell/main_queue.h"

#include <fmt/format.h>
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
