// The preview commands driven through quarnel-invoke, with SDL's disk driver writing what the
// device plays to a file that the test reads while the harness runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json/writer.h"
#include "support/harness_client.h"
#include "support/session_gen.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;
using fixture::SessionBuilder;
using fixture::TempDir;
using fixture::WavFormat;
using testing::HarnessClient;

constexpr auto kPatience = 20s;  // only ever reached when something is broken
constexpr std::uint32_t kRate = 48000;

std::string load_args(const fixture::BuiltSession& s) {
  std::string args = "{\"sd1Path\":" + json::quoted(s.sd1.string());
  if (s.sd2) args += ",\"sd2Path\":" + json::quoted(s.sd2->string());
  return args + "}";
}

/// The stereo device frames a preview of the 16-bit global `channels` of `s` must sound for
/// card frames [first, first + n) (a mono sample sounds on both sides), silent ones left out.
std::vector<float> expected_sound(const fixture::BuiltSession& s,
                                  const std::vector<std::uint32_t>& channels, std::uint64_t first,
                                  std::uint64_t n) {
  std::vector<float> out;
  for (std::uint64_t f = first; f < first + n; ++f) {
    const float l = static_cast<float>(s.sample(channels.front(), f)) / 32767.0f;
    const float r = static_cast<float>(s.sample(channels.back(), f)) / 32767.0f;
    if (l != 0.0f || r != 0.0f) out.insert(out.end(), {l, r});
  }
  return out;
}

/// Follows the file that SDL's disk driver writes (32-bit float stereo frames) and keeps the
/// sounding frames. The driver runs faster than real time; a busy machine may make it play
/// silence while a preview catches up, which inserts silent frames but never changes a
/// sample, so silent frames are left out.
class Capture {
 public:
  explicit Capture(std::string path) : path_(std::move(path)) {}
  ~Capture() {
    if (fd_ >= 0) ::close(fd_);
  }

  /// Reads what was written since the last call.
  void poll() {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY);
    if (fd_ < 0) return;
    char chunk[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return;
      pending_.append(chunk, static_cast<std::size_t>(n));
      std::size_t used = 0;
      for (; used + 8 <= pending_.size(); used += 8) {
        float frame[2];
        std::memcpy(frame, pending_.data() + used, 8);
        if (frame[0] != 0.0f || frame[1] != 0.0f)
          sounding_.insert(sounding_.end(), frame, frame + 2);
      }
      pending_.erase(0, used);
    }
  }

  /// Polls until at least `values` sounding values were played.
  bool wait_for(std::size_t values) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (poll(); sounding_.size() < values; poll()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  /// Polls for `quiet` of wall time and answers the sounding values played meanwhile.
  std::size_t sounding_during(std::chrono::milliseconds quiet) {
    poll();
    const std::size_t before = sounding_.size();
    std::this_thread::sleep_for(quiet);
    poll();
    return sounding_.size() - before;
  }

  const std::vector<float>& sounding() const { return sounding_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string pending_;
  std::vector<float> sounding_;
};

/// Makes the harness's standard error go to a file, for the lines nobody answers with.
class StderrFile {
 public:
  explicit StderrFile(std::string path) : path_(std::move(path)) {}
  /// Starts the harness with its standard error in the file.
  std::unique_ptr<HarnessClient> start(std::map<std::string, std::string> env) {
    const int saved = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (saved < 0 || fd < 0) throw std::runtime_error("cannot redirect standard error");
    ::dup2(fd, 2);
    ::close(fd);
    std::unique_ptr<HarnessClient> client;
    try {
      client = std::make_unique<HarnessClient>(std::move(env));
    } catch (...) {
      ::dup2(saved, 2);
      ::close(saved);
      throw;
    }
    ::dup2(saved, 2);
    ::close(saved);
    return client;
  }
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string path_;
};

class PreviewHarness : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"SDL_AUDIODRIVER", "disk"},
            {"SDL_DISKAUDIOFILE", capture_path()},
            // Faster than real time without flooding the disk with silence while idle.
            {"SDL_DISKAUDIODELAY", "1"},
            {"XDG_CACHE_HOME", (tmp_ / "cache").string()}};
  }
  std::string capture_path() const { return (tmp_ / "capture.raw").string(); }

  TempDir tmp_;
};

TEST_F(PreviewHarness, BeforeAnySessionOnlyStopAnswers) {
  HarnessClient h(env());
  EXPECT_EQ(h.call("stop_preview").ok->dump(), "null");
  const std::string no_session = "Validation error: No session loaded";
  EXPECT_EQ(h.call("preview_track", R"({"channelIndex":0,"positionPercent":10,"mode":null})")
                .error_text(),
            no_session);
  EXPECT_EQ(h.call("preview_at_frame", R"({"channelIndex":0,"startFrame":0})").error_text(),
            no_session);
  EXPECT_EQ(
      h.call("preview_at_frame_streaming", R"({"channelIndex":0,"startFrame":0})").error_text(),
      no_session);
  EXPECT_EQ(h.finish(), 0);
}

TEST_F(PreviewHarness, ClipsAndAStreamPlayTheSessionsSamples) {
  const auto s = SessionBuilder(tmp_ / "session")
                     .format(WavFormat::pcm(2, kRate, 16))
                     .sd1_files({2 * kRate, kRate})
                     .write();
  auto expected = expected_sound(s, {0, 1}, 72000, 72000);  // from half of three seconds
  const auto second = expected_sound(s, {1}, 140000, 4000);
  const auto stream = expected_sound(s, {0}, 100000, 44000);

  HarnessClient h(env());
  ASSERT_TRUE(h.call("load_session", load_args(s)).ok);
  Capture capture(capture_path());
  EXPECT_EQ(
      h.call("preview_track", R"({"channelIndex":0,"positionPercent":50,"mode":"StereoLeft"})")
          .ok->dump(),
      "null");
  ASSERT_TRUE(capture.wait_for(expected.size()));
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(h.call("preview_at_frame", R"({"channelIndex":1,"startFrame":140000})").ok->dump(),
            "null");
  ASSERT_TRUE(capture.wait_for(expected.size()));
  expected.insert(expected.end(), stream.begin(), stream.end());
  EXPECT_EQ(
      h.call("preview_at_frame_streaming", R"({"channelIndex":0,"startFrame":100000,"mode":null})")
          .ok->dump(),
      "null");
  ASSERT_TRUE(capture.wait_for(expected.size()));
  EXPECT_EQ(capture.sounding_during(200ms), 0u) << "something sounded after the last preview";
  EXPECT_EQ(capture.sounding(), expected);
  EXPECT_EQ(h.finish(), 0);
}

TEST_F(PreviewHarness, StopPreviewEndsAStreamPartWay) {
  const auto s = SessionBuilder(tmp_ / "session")
                     .format(WavFormat::pcm(1, kRate, 16))
                     .sd1_files({60 * kRate})
                     .write();
  const auto whole = expected_sound(s, {0}, 0, 60 * kRate);

  HarnessClient h(env());
  ASSERT_TRUE(h.call("load_session", load_args(s)).ok);
  Capture capture(capture_path());
  EXPECT_EQ(h.call("preview_at_frame_streaming", R"({"channelIndex":0,"startFrame":0})").ok->dump(),
            "null");
  ASSERT_TRUE(capture.wait_for(2 * 8192));
  EXPECT_EQ(h.call("stop_preview").ok->dump(), "null");
  capture.sounding_during(300ms);  // what the device had already queued
  EXPECT_EQ(capture.sounding_during(300ms), 0u) << "the stream goes on after stop_preview";
  const auto& played = capture.sounding();
  EXPECT_LT(played.size(), whole.size());
  EXPECT_EQ(std::vector<float>(whole.begin(), whole.begin() + played.size()), played);
  EXPECT_EQ(h.finish(), 0);
}

TEST_F(PreviewHarness, AStreamFromBeyondTheCardIsOnlyALineOnStandardError) {
  const auto s = SessionBuilder(tmp_ / "session")
                     .format(WavFormat::pcm(2, kRate, 16))
                     .sd1_files({kRate})
                     .write();
  StderrFile err((tmp_ / "stderr.txt").string());
  auto h = err.start(env());
  ASSERT_TRUE(h->call("load_session", load_args(s)).ok);
  Capture capture(capture_path());
  EXPECT_EQ(h->call("preview_at_frame_streaming",
                    R"({"channelIndex":1,"startFrame":48000,"mode":"StereoLeft"})")
                .ok->dump(),
            "null");
  EXPECT_EQ(capture.sounding_during(300ms), 0u);
  EXPECT_EQ(h->finish(), 0);
  EXPECT_TRUE(capture.sounding().empty());
  const std::string line =
      "Streaming feeder: seek to frame 48000 failed: IO error: Frame 48000 is beyond total frames "
      "48000";
  const auto lines = err.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << ::testing::PrintToString(lines);
}

TEST_F(PreviewHarness, RefusalsAndErrorsAnswerWithTheirTexts) {
  const auto s = SessionBuilder(tmp_ / "session")
                     .format(WavFormat::pcm(2, kRate, 16))
                     .sd1_files({1000})
                     .sd2_files({500})
                     .write();
  HarnessClient h(env());
  ASSERT_TRUE(h.call("load_session", load_args(s)).ok);
  EXPECT_EQ(h.call("preview_track", R"({"channelIndex":4,"positionPercent":0})").error_text(),
            "Validation error: Channel index 4 out of range");
  EXPECT_EQ(h.call("preview_track", R"({"channelIndex":2,"positionPercent":100})").error_text(),
            "Validation error: Preview seek failed at frame 500: IO error: Frame 500 is beyond "
            "total frames 500")
      << "the second card's own length";
  EXPECT_EQ(h.call("preview_at_frame", R"({"channelIndex":0,"startFrame":1000})").error_text(),
            "Validation error: Preview seek failed at frame 1000: IO error: Frame 1000 is beyond "
            "total frames 1000");
  EXPECT_EQ(h.call("preview_at_frame_streaming", R"({"channelIndex":0})").error_text(),
            "command preview_at_frame_streaming missing required key startFrame");
  // Integers from 0 up and a text or null mode only; the shell refuses before any command runs.
  EXPECT_EQ(h.call("preview_at_frame", R"({"channelIndex":-1,"startFrame":0})")
                .error_text()
                .rfind("invalid args `channelIndex` for command `preview_at_frame`: ", 0),
            0u);
  EXPECT_EQ(h.call("preview_track", R"({"channelIndex":0,"positionPercent":-20,"mode":7})")
                .error_text()
                .rfind("invalid args `mode` for command `preview_track`: ", 0),
            0u);
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
}  // namespace quarnel
