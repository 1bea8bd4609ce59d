// The waveform commands driven through quarnel-invoke, as the page calls them: progress
// messages, answer shapes, messages, and cache files found again by a later process.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json/writer.h"
#include "support/harness_client.h"
#include "support/session_gen.h"

namespace quarnel {
namespace {

namespace fs = std::filesystem;
using fixture::SessionBuilder;
using fixture::TempDir;
using fixture::WavFormat;
using testing::HarnessAnswer;
using testing::HarnessClient;

// Keys in the order as_object yields them, so a comparison also checks the order of the answer's
// fields.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object()) out.push_back(m.key);
  return out;
}

// Values are narrowed to float so they can be compared exactly with ref_points16, which works in
// float.
std::vector<float> floats(const json::Value& array) {
  std::vector<float> out;
  for (const auto& v : array.as_array()) out.push_back(static_cast<float>(v.as_number()));
  return out;
}

/// Minimum and maximum (from 0.0) of 16-bit channel values over points of `per_point`
/// frames from `first`, computed from the generator's known signal.
std::vector<float> ref_points16(const fixture::BuiltSession& s, std::uint32_t ch,
                                std::uint64_t first, std::uint64_t per_point, std::uint64_t points,
                                std::uint64_t end) {
  // The loop stops once a point's first frame reaches end, so fewer than `points` pairs can come
  // back, and the last point may span fewer frames.
  std::vector<float> out;
  for (std::uint64_t k = 0; k < points && first + k * per_point < end; ++k) {
    // Starting at 0.0 means a point whose samples are all positive still reports a minimum of 0.
    float mn = 0.0f, mx = 0.0f;
    for (std::uint64_t f = first + k * per_point; f < std::min(end, first + (k + 1) * per_point);
         ++f) {
      // Dividing by 32767 scales a 16-bit value into roughly -1..1.
      const float v = static_cast<float>(s.sample(ch, f)) / 32767.0f;
      mn = std::min(mn, v);
      mx = std::max(mx, v);
    }
    out.push_back(mn);
    out.push_back(mx);
  }
  return out;
}

std::string progress_text(const HarnessAnswer& a, std::size_t i) { return a.progress.at(i).dump(); }

TEST(PeakCommands, PreparationReportsProgressAndALaterProcessFindsTheCacheFile) {
  TempDir tmp;
  // Four 16-bit channels over files of 60000 and 40000 frames, 100000 frames in all, matching
  // total_frames in the progress messages.
  const auto s = SessionBuilder(tmp.path())
                     .format(WavFormat::pcm(4, 48000, 16))
                     .sd1_files({60000, 40000})
                     .write();
  std::vector<float> overview;
  {
    HarnessClient h(testing::quiet_harness_env(tmp.path()));
    load(h, s);
    auto first = h.call("ensure_peak_cache_for_channel", R"({"channelIndex":2,"onProgress":{}})");
    ASSERT_TRUE(first.ok) << first.error_text();
    EXPECT_EQ(first.ok->dump(), "null");
    ASSERT_GE(first.progress.size(), 3u);
    EXPECT_EQ(
        progress_text(first, 0),
        R"({"channel_index":2,"stage":"loading","frames_done":0,"total_frames":100000,"percent":0.0,"cache_hit":false})");
    EXPECT_EQ(
        progress_text(first, first.progress.size() - 2),
        R"({"channel_index":2,"stage":"computing","frames_done":100000,"total_frames":100000,"percent":100.0,"cache_hit":false})");
    EXPECT_EQ(
        first.progress.back().dump(),
        R"({"channel_index":2,"stage":"done","frames_done":100000,"total_frames":100000,"percent":100.0,"cache_hit":false})");

    // A repeat request in the same process answers with a single "done" message, cache_hit true
    // and zero frame counts.
    auto again = h.call("ensure_peak_cache_for_channel", R"({"channelIndex":2,"onProgress":{}})");
    ASSERT_EQ(again.progress.size(), 1u);
    EXPECT_EQ(
        progress_text(again, 0),
        R"({"channel_index":2,"stage":"done","frames_done":0,"total_frames":0,"percent":100.0,"cache_hit":true})");

    auto w = h.call("generate_waveform", R"({"channelIndex":2,"numPoints":20000})");
    ASSERT_TRUE(w.ok) << w.error_text();
    // 20000 points come back as 40000 floats, a minimum and a maximum for each point.
    overview = floats(*w.ok->find("peaks"));
    EXPECT_EQ(overview.size(), 40000u);
  }

  // One session folder holding the channel's file.
  std::vector<fs::path> folders(fs::directory_iterator(tmp / "cache/com.quarnel.app/peaks"), {});
  ASSERT_EQ(folders.size(), 1u);
  // One session folder with a 16-character name, holding a file for channel 2 with its index
  // padded to three digits.
  EXPECT_EQ(folders[0].filename().string().size(), 16u);
  EXPECT_TRUE(fs::is_regular_file(folders[0] / "ch002.qnch"));

  // A new harness process has to find the file on disk, so it reports "loading" and then "done"
  // with cache_hit true and no "computing" stage.
  HarnessClient later(testing::quiet_harness_env(tmp.path()));
  load(later, s);
  auto loaded =
      later.call("ensure_peak_cache_for_channel", R"({"channelIndex":2,"onProgress":{}})");
  ASSERT_TRUE(loaded.ok) << loaded.error_text();
  ASSERT_EQ(loaded.progress.size(), 2u);
  EXPECT_EQ(
      progress_text(loaded, 0),
      R"({"channel_index":2,"stage":"loading","frames_done":0,"total_frames":100000,"percent":0.0,"cache_hit":false})");
  EXPECT_EQ(
      progress_text(loaded, 1),
      R"({"channel_index":2,"stage":"done","frames_done":100000,"total_frames":100000,"percent":100.0,"cache_hit":true})");
  auto w = later.call("generate_waveform", R"({"channelIndex":2,"numPoints":20000})");
  ASSERT_TRUE(w.ok) << w.error_text();
  // Peaks read from the cache file match, value for value, those computed the first time.
  EXPECT_EQ(floats(*w.ok->find("peaks")), overview);
}

TEST(PeakCommands, WaveformAnswersInTheirShapes) {
  TempDir tmp;
  const auto s =
      SessionBuilder(tmp.path()).format(WavFormat::pcm(2, 48000, 16)).sd1_files({1050}).write();
  HarnessClient h(testing::quiet_harness_env(tmp.path()));
  load(h, s);

  auto w = h.call("generate_waveform", R"({"channelIndex":1,"numPoints":50})");
  ASSERT_TRUE(w.ok) << w.error_text();
  EXPECT_EQ(keys_of(*w.ok),
            (std::vector<std::string>{"peaks", "total_frames", "sample_rate", "duration_seconds"}));
  // The expected peaks are 100 min/max pairs of 10 frames each, covering frames 0..1000 of the
  // 1050.
  EXPECT_EQ(floats(*w.ok->find("peaks")), ref_points16(s, 1, 0, 10, 100, 1000));
  EXPECT_EQ(w.ok->find("total_frames")->as_uint(), 1050u);
  EXPECT_EQ(w.ok->find("sample_rate")->as_uint(), 48000u);
  // 1050 frames at 48000 Hz give 0.021875 seconds.
  EXPECT_EQ(w.ok->find("duration_seconds")->as_number(), 0.021875);

  auto r = h.call("generate_waveform_range",
                  R"({"channelIndex":0,"startFrame":50,"endFrame":1050,"numPoints":300})");
  ASSERT_TRUE(r.ok) << r.error_text();
  EXPECT_EQ(keys_of(*r.ok), (std::vector<std::string>{"peaks", "start_frame", "end_frame",
                                                      "frames_per_point", "sample_rate"}));
  // 1000 frames at 4 frames per point fill 250 points, fewer than the 300 requested.
  EXPECT_EQ(floats(*r.ok->find("peaks")), ref_points16(s, 0, 50, 4, 250, 1050));
  EXPECT_EQ(r.ok->find("start_frame")->as_uint(), 50u);
  EXPECT_EQ(r.ok->find("end_frame")->as_uint(), 1050u);
  EXPECT_EQ(r.ok->find("frames_per_point")->as_uint(), 4u);

  auto all = h.call("generate_all_waveforms", R"({"numPoints":200})");
  ASSERT_TRUE(all.ok) << all.error_text();
  EXPECT_EQ(keys_of(*all.ok), (std::vector<std::string>{"peaks", "num_points", "total_frames"}));
  EXPECT_EQ(all.ok->find("peaks")->as_array().size(), 2u);
  // One array of peaks per channel, each with 200 entries for numPoints 200.
  EXPECT_EQ(all.ok->find("peaks")->as_array()[0].as_array().size(), 200u);
  EXPECT_EQ(all.ok->find("num_points")->as_uint(), 200u);
  EXPECT_EQ(all.ok->find("total_frames")->as_uint(), 1050u);
}

TEST(PeakCommands, SignalEdgeAnswersAFrameOrNull) {
  TempDir tmp;
  const auto s = SessionBuilder(tmp.path())
                     .format(WavFormat::pcm(1, 48000, 16))
                     .sd1_files({20000})
                     .samples([](std::uint32_t, std::uint64_t f) -> std::int64_t {
                       // Silence except frames 5000..8999, which hold 20000, so the signal has one
                       // rise and one fall.
                       return f >= 5000 && f < 9000 ? 20000 : 0;
                     })
                     .write();
  HarnessClient h(testing::quiet_harness_env(tmp.path()));
  load(h, s);
  const std::string forward = R"({"channelIndex":0,"fromFrame":100})";
  // Before the channel's peaks are prepared, the command answers null rather than an error.
  EXPECT_EQ(h.call("find_signal_edge", forward).ok->dump(), "null");  // not prepared yet
  ASSERT_TRUE(h.call("ensure_peak_cache_for_channel", R"({"channelIndex":0,"onProgress":{}})").ok);
  // Forward from 100 answers 4992, eight frames before the first non-zero frame; the onset search
  // below answers exactly 5000.
  EXPECT_EQ(h.call("find_signal_edge", forward).ok->dump(), "4992");
  EXPECT_EQ(
      h.call(
           "find_signal_edge",
           R"({"channelIndex":0,"fromFrame":15000,"direction":"backward","threshold":0.01,"searchWindowFrames":0})")
          .ok->dump(),
      "9008");
  EXPECT_EQ(h.call("find_signal_edge",
                   R"({"channelIndex":0,"fromFrame":100,"direction":"onset","threshold":null})")
                .ok->dump(),
            "5000");
  // The signal ends at 9000, so a 1000-frame window starting at 9500 finds no edge and answers
  // null.
  EXPECT_EQ(
      h.call("find_signal_edge", R"({"channelIndex":0,"fromFrame":9500,"searchWindowFrames":1000})")
          .ok->dump(),
      "null");
}

TEST(PeakCommands, RefusalsAndErrors) {
  TempDir tmp;
  const auto s =
      SessionBuilder(tmp.path()).format(WavFormat::pcm(2, 48000, 16)).sd1_files({1000}).write();
  HarnessClient h(testing::quiet_harness_env(tmp.path()));
  struct Case {
    const char* cmd;
    const char* args;
    const char* error;
  };
  const std::vector<Case> before_load = {
      {"ensure_peak_cache_for_channel", R"({"channelIndex":0,"onProgress":{}})",
       "Validation error: No session loaded"},
      {"generate_waveform", R"({"channelIndex":0,"numPoints":100})",
       "Validation error: No session loaded"},
      {"generate_all_waveforms", R"({"numPoints":100})", "Validation error: No session loaded"},
      {"find_signal_edge", R"({"channelIndex":0,"fromFrame":0})",
       "Validation error: No session loaded"},
  };
  // The command name is shown on failure, since all four cases expect the same text.
  for (const Case& c : before_load) EXPECT_EQ(h.call(c.cmd, c.args).error_text(), c.error) << c.cmd;

  load(h, s);
  // Channel indices must lie below the session's two channels, the range needs start before end,
  // and a misnamed key is reported as the required key that is missing.
  const std::vector<Case> after_load = {
      {"ensure_peak_cache_for_channel", R"({"channelIndex":2,"onProgress":{}})",
       "Validation error: Channel index 2 out of range"},
      {"generate_waveform", R"({"channelIndex":9,"numPoints":100})",
       "Validation error: Channel index 9 out of range"},
      {"generate_waveform_range",
       R"({"channelIndex":0,"startFrame":500,"endFrame":400,"numPoints":100})",
       "Validation error: Invalid range [500, 400) for total_frames 1000"},
      {"generate_waveform_range", R"({"channelIndex":0,"startFrame":0,"numPoints":100})",
       "command generate_waveform_range missing required key endFrame"},
      {"generate_waveform", R"({"channel":0,"numPoints":100})",
       "command generate_waveform missing required key channelIndex"},
      {"ensure_peak_cache_for_channel", R"({"channelIndex":0})",
       "command ensure_peak_cache_for_channel missing required key onProgress"},
  };
  // The arguments are shown on failure, since commands repeat across cases.
  for (const Case& c : after_load) EXPECT_EQ(h.call(c.cmd, c.args).error_text(), c.error) << c.args;
}

}  // namespace
}  // namespace quarnel
