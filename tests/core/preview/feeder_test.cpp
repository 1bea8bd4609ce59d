// The streaming feeder on its own thread, feeding a chunk channel that the test drains.
#include "core/preview/feeder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/preview_audio.h"
#include "support/test_helpers.h"

namespace quarnel::preview {
namespace {

using namespace std::chrono_literals;
using fixture::Card;
using fixture::load_session;
using fixture::SessionBuilder;
using fixture::WavFormat;
using testing::expected_samples;

// Serves both as the timeout for each receive in drain and as the whole polling window of
// wait_for_feeders_to_end, so a stuck feeder fails a test instead of hanging the run.
constexpr auto kPatience = 20s;  // only ever reached when something is broken

// Polls running_feeders() once a millisecond until it reports zero; false means a feeder thread
// outlived the deadline, and callers turn that into a test failure.
bool wait_for_feeders_to_end() {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (running_feeders() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

/// Every chunk until the feeder hangs up.
std::vector<audio::Chunk> drain(audio::ChunkReceiver& receiver) {
  std::vector<audio::Chunk> chunks;
  for (;;) {
    audio::Chunk chunk;
    const auto status = receiver.recv_for(kPatience, chunk);
    // Disconnected is the normal end: the feeder has released its sender, either after its last
    // block or after reporting a failure.
    if (status == audio::ChunkReceiver::Status::Disconnected) return chunks;
    // A timeout records a failure but still returns the chunks gathered so far, so the test's own
    // checks show how far the stream got.
    if (status == audio::ChunkReceiver::Status::TimedOut) {
      ADD_FAILURE() << "the feeder neither sent nor ended";
      return chunks;
    }
    chunks.push_back(std::move(chunk));
  }
}

// Concatenates the chunks in order, so sample comparisons ignore where the feeder cut its blocks.
std::vector<float> joined(const std::vector<audio::Chunk>& chunks) {
  std::vector<float> out;
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

class Feeder : public fixture::TempDirTest {
 protected:
  // Waiting here stops a feeder thread started by one test from still running, and still being
  // counted by running_feeders(), when the next test begins.
  void TearDown() override { EXPECT_TRUE(wait_for_feeders_to_end()); }

  /// Starts a feeder for `channel` from `start` and returns the receiving end.
  audio::ChunkReceiver start(const fixture::BuiltSession& built, std::uint64_t channel, bool stereo,
                             std::uint64_t start) {
    auto track = pick_track(load_session(built), channel, stereo);
    // Errors from pick_track or start_streaming_feeder are thrown with their display text, so the
    // test stops with the reason instead of streaming nothing.
    if (!track) throw std::runtime_error(track.error().display());
    auto [sender, receiver] = audio::chunk_channel();
    // The sender moves into the feeder; from here only the returned receiver keeps the test's side
    // of the channel alive.
    auto started = start_streaming_feeder(FeederJob{std::move(*track), start}, std::move(sender));
    if (!started) throw std::runtime_error(started.error().display());
    return std::move(receiver);
  }

  /// Runs `body` and returns what was written to standard error meanwhile, once every feeder
  /// has ended.
  template <class F>
  std::string stderr_of(F&& body) {
    ::testing::internal::CaptureStderr();
    body();
    // The feeder reports from its own thread, so stderr is read only after every feeder has ended,
    // which keeps a late message inside the capture.
    EXPECT_TRUE(wait_for_feeders_to_end());
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(Feeder, StreamsTheTrackInBlocksOf4096FramesToTheCardsEnd) {
  const auto s = SessionBuilder(dir())
                     .format(WavFormat::pcm(3, 48000, 24))
                     .sd1_files({5000, 4000})
                     .sd2_files({100})
                     .write();
  // Three channels per card make global channels 1 and 2 both first-card channels. From frame 100,
  // the first card's 5000 + 4000 = 9000 frames leave 8900, cut as 4096, 4096 and 708 frames. With
  // two interleaved samples per frame, the last chunk holds 1416 samples, and the second card's
  // 100 frames do not shorten the stream.
  auto receiver = start(s, 1, true, 100);
  const auto chunks = drain(receiver);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 2 * 4096u);
  EXPECT_EQ(chunks[1].size(), 2 * 4096u);
  EXPECT_EQ(chunks[2].size(), 2 * (8900u - 2 * 4096u));
  EXPECT_EQ(joined(chunks), expected_samples(s, {1, 2}, 100, 8900));

  // A second feeder on the same session: mono channel 0 from frame 0 yields all 9000 frames.
  auto from_start = start(s, 0, false, 0);
  EXPECT_EQ(joined(drain(from_start)), expected_samples(s, {0}, 0, 9000));
}

TEST_F(Feeder, AStartWithinOneBlockOfTheEndSendsOneShortChunk) {
  const auto s =
      SessionBuilder(dir()).format(WavFormat::pcm(2, 48000, 16)).sd1_files({5000}).write();
  // Two channels per card make channel 1 the first card's second channel; 5000 − 4990 leaves 10
  // frames, under one 4096-frame block, so they arrive as a single chunk of 10 mono samples.
  auto receiver = start(s, 1, false, 4990);
  const auto chunks = drain(receiver);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], expected_samples(s, {1}, 4990, 10));
}

TEST_F(Feeder, APairAcrossTheCardsStreamsTheSecondCardsFirstChannelUntilItEnds) {
  const auto s = SessionBuilder(dir())
                     .format(WavFormat::pcm(2, 48000, 32))
                     .sd1_files({9000})
                     .sd2_files({3000, 2000})
                     .write();
  // With two channels per card, channel 1 is the first card's last and channel 2 the second card's
  // first. The expected 8000 frames are 9000 − 1000 on the first card, although the second card
  // holds only 3000 + 2000 = 5000.
  auto receiver = start(s, 1, true, 1000);
  EXPECT_EQ(joined(drain(receiver)), expected_samples(s, {1, 2}, 1000, 8000));
}

TEST_F(Feeder, OtherBitDepthsSendAnEmptyFirstChunk) {
  const auto s =
      SessionBuilder(dir()).format(WavFormat::pcm(2, 48000, 8)).sd1_files({9000}).write();
  auto receiver = start(s, 0, false, 0);
  // Seeded with one sample so that an empty result proves the feeder overwrote it.
  audio::Chunk chunk{1.0f};
  ASSERT_EQ(receiver.recv_for(kPatience, chunk), audio::ChunkReceiver::Status::Received);
  EXPECT_TRUE(chunk.empty());
}

TEST_F(Feeder, EndsAtItsNextSendOnceTheReceiverIsReleased) {
  // Far more blocks than the channel holds: the feeder waits on the full channel.
  const auto s =
      SessionBuilder(dir()).format(WavFormat::pcm(1, 48000, 16)).sd1_files({4096 * 40}).write();
  auto receiver = start(s, 0, false, 0);
  audio::Chunk chunk;
  ASSERT_EQ(receiver.recv_for(kPatience, chunk), audio::ChunkReceiver::Status::Received);
  // Gives the feeder time to fill the channel and block; a count of one then shows it has not
  // ended on its own.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(running_feeders(), 1u);
  // Releasing the receiving end makes the feeder's next send fail, and that failure is what ends
  // it.
  receiver.reset();
  EXPECT_TRUE(wait_for_feeders_to_end());
}

TEST_F(Feeder, FailuresAreOneLineOnStandardErrorAndNoChunk) {
  const auto s = SessionBuilder(dir())
                     .format(WavFormat::pcm(2, 48000, 16))
                     .sd1_files({5000})
                     .sd2_files({3000})
                     .write();
  const auto session = load_session(s);

  std::vector<audio::Chunk> chunks;
  std::string err = stderr_of([&] {
    // Frame 5000 equals the first card's length, so the seek fails before any chunk is sent, and
    // the message is a single newline-terminated line.
    auto receiver = start(s, 0, false, 5000);
    chunks = drain(receiver);
  });
  EXPECT_TRUE(chunks.empty());
  EXPECT_EQ(err,
            "Streaming feeder: seek to frame 5000 failed: IO error: Frame 5000 is beyond total "
            "frames 5000\n");

  // The second card disappears after loading.
  auto track = pick_track(session, 2, false);
  ASSERT_TRUE(track);
  // The track was picked from a session loaded before the removal, so the missing file only shows
  // when the feeder opens the files.
  std::filesystem::remove(s.sd2_files.front());
  // The expected text comes from opening the same file list directly, so the test does not depend
  // on the reader's wording.
  const auto open_error = wav::MultiFileReader::open(s.sd2_files).error().display();
  err = stderr_of([&] {
    auto [sender, receiver] = audio::chunk_channel();
    // Starting still succeeds: the open failure is reported from the feeder thread on stderr, not
    // returned as a start error.
    ASSERT_TRUE(start_streaming_feeder(FeederJob{*track, 0}, std::move(sender)));
    chunks = drain(receiver);
  });
  EXPECT_TRUE(chunks.empty());
  EXPECT_EQ(err, "Streaming feeder: open failed: " + open_error + "\n");
}

}  // namespace
}  // namespace quarnel::preview
