// The chunk channel and the streaming source, without any output device.
#include "core/audio/streaming.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace quarnel::audio {
namespace {

using namespace std::chrono_literals;

/// Everything the source yields until it ends.
std::vector<float> drain(StreamingSource& source) {
  // Loops until next reports the end, which a source with no sender and nothing queued does after
  // waiting at most kChunkWaitLimit.
  std::vector<float> out;
  while (auto v = source.next()) out.push_back(*v);
  return out;
}

// The channel holds four chunks: a fifth send blocks until the receiver takes one, and a blocked
// send returns false once the receiver is destroyed.
TEST(ChunkChannel, SendWaitsWhileFourChunksAreQueuedAndFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = chunk_channel();
  for (float i = 0; i < 4; ++i) ASSERT_TRUE(sender.send({i}));

  // The first send stores 1 or 0; the second stores 3 or 2, so only a refused second send gives 2.
  std::atomic<int> fifth{-1};  // -1: still waiting, else the send's result
  std::thread feeder([&, s = std::move(sender)]() mutable {
    fifth = s.send({4.0f}) ? 1 : 0;
    // The channel is full again: this send waits until the receiver is released below.
    fifth = s.send({5.0f}) ? 3 : 2;
  });
  std::this_thread::sleep_for(50ms);
  // After 50 ms with four chunks queued, the fifth send must still be blocked.
  EXPECT_EQ(fifth, -1) << "a fifth chunk was accepted into a channel of four";

  Chunk chunk;
  ASSERT_EQ(receiver.recv_for(1s, chunk), ChunkReceiver::Status::Received);
  EXPECT_EQ(chunk, Chunk{0.0f});
  while (fifth == -1) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fifth, 1);

  // Gives the feeder time to block on its second send, so the reset below releases a waiting
  // sender.
  std::this_thread::sleep_for(20ms);  // the feeder now waits on the full channel again
  receiver.reset();
  feeder.join();
  EXPECT_EQ(fifth, 2) << "a send waiting on a full channel must fail when the receiver goes";
}

TEST(StreamingSource, PlaysChunksInOrderThenEndsWhenTheSenderIsGoneAndTheQueueIsDrained) {
  auto [sender, receiver] = chunk_channel();
  ASSERT_TRUE(sender.send({0.1f, 0.2f, 0.3f, 0.4f}));
  ASSERT_TRUE(sender.send({0.5f, 0.6f}));
  ASSERT_TRUE(sender.send({0.7f, 0.8f}));
  { auto gone = std::move(sender); }

  // The sender was destroyed in the block above, so once the eight samples are drained, next ends
  // at once instead of waiting for more.
  StreamingSource source(std::move(receiver), 2, 44100);
  EXPECT_EQ(source.channels(), 2);
  EXPECT_EQ(source.sample_rate(), 44100u);
  // Samples come out across chunk boundaries in send order, with no gap between chunks.
  EXPECT_EQ(drain(source), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}));
  EXPECT_EQ(source.next(), std::nullopt);
}

TEST(StreamingSource, AChunkArrivingWithinTheWaitLimitIsPlayed) {
  auto [sender, receiver] = chunk_channel();
  std::thread feeder([s = std::move(sender)]() mutable {
    // This 10 ms delay is expected to stay inside kChunkWaitLimit, so next waits and plays the
    // chunk.
    std::this_thread::sleep_for(10ms);
    s.send({0.5f});
  });
  StreamingSource source(std::move(receiver), 1, 48000);
  EXPECT_EQ(source.next(), std::optional<float>(0.5f));
  feeder.join();
}

TEST(StreamingSource, LateFirstChunkEndsTheSourceForGoodAndReleasesTheReceiver) {
  auto [sender, receiver] = chunk_channel();
  StreamingSource source(std::move(receiver), 1, 48000);
  // late_chunk_endings is a running count, so the test checks that it grew by one, not its
  // absolute value.
  const auto late_before = late_chunk_endings();

  const auto start = std::chrono::steady_clock::now();
  // With no chunk ever sent, next blocks for the full wait limit before ending.
  EXPECT_EQ(source.next(), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kChunkWaitLimit);
  EXPECT_EQ(late_chunk_endings(), late_before + 1);

  EXPECT_FALSE(sender.send({0.5f})) << "the feeder must learn that nobody listens any more";
  EXPECT_EQ(source.next(), std::nullopt);
}

TEST(StreamingSource, ALateChunkAfterTheFirstEndsTheSourceAsWell) {
  auto [sender, receiver] = chunk_channel();
  ASSERT_TRUE(sender.send({0.1f, 0.2f}));
  StreamingSource source(std::move(receiver), 1, 48000);
  EXPECT_EQ(source.next(), std::optional<float>(0.1f));
  EXPECT_EQ(source.next(), std::optional<float>(0.2f));
  // The queue is empty and the sender still exists, so this call waits out the limit; a late chunk
  // after the first also ends the source.
  EXPECT_EQ(source.next(), std::nullopt);
  EXPECT_FALSE(sender.send({0.3f}));
  EXPECT_EQ(source.next(), std::nullopt);
}

TEST(StreamingSource, AnEmptyChunkEndsTheSourceEvenWithChunksQueuedBehindIt) {
  auto [sender, receiver] = chunk_channel();
  ASSERT_TRUE(sender.send({0.1f}));
  // An empty chunk marks the end: the chunk queued behind it is never played, and the receiver is
  // released so the next send fails.
  ASSERT_TRUE(sender.send({}));
  ASSERT_TRUE(sender.send({0.2f}));
  StreamingSource source(std::move(receiver), 1, 48000);
  EXPECT_EQ(drain(source), std::vector<float>{0.1f});
  EXPECT_FALSE(sender.send({0.3f}));
}

TEST(StreamingSource, ReleasingTheSourceFreesAFeederWaitingOnAFullChannel) {
  auto [sender, receiver] = chunk_channel();
  auto source = std::make_unique<StreamingSource>(std::move(receiver), 1, 48000);
  std::atomic<bool> refused{false};
  std::thread feeder([&, s = std::move(sender)]() mutable {
    // Sends until refused; after four queued chunks the call blocks, since nothing reads from the
    // source.
    while (s.send({0.5f})) {
    }
    refused = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(refused);
  // Destroying the source destroys its receiver, which turns the blocked send into a refusal and
  // ends the loop.
  source.reset();
  feeder.join();
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace quarnel::audio
