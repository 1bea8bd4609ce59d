// Peak pyramids: computing one channel against `cat` over the same card, loading a cached
// pyramid against computing it, and the waveform commands' answer times from a pyramid in
// memory.
//
// Usage: bench_peaks [--dir FOLDER] [--mib N] [--files N] [--channel N] [--reps N]
//
// Writes (or reuses) a 32-channel 24-bit 48 kHz card of about N MiB (default 2048) in FOLDER
// (default /tmp/quarnel-bench-peaks-card), warms the page cache, then:
//  1. alternates `cat FILES > /dev/null` and computing channel N's pyramid; prints both
//     speeds and the ratio compute / cat (best and median);
//  2. saves the pyramid as a cache file and times loading it, and times the whole preparation
//     command on a cache hit and on a miss; prints the ratios compute / load;
//  3. builds a 3-hour pyramid in memory and times generate_waveform at 500,000 points and
//     generate_waveform_range at 64,000 points through the command table (JSON included).

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/commands/app_state.h"
#include "core/commands/command_table.h"
#include "core/commands/peak_commands.h"
#include "core/peak_cache/cache_file.h"
#include "core/peak_cache/pyramid.h"
#include "support/session_gen.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quarnel;

struct Options {
  fs::path dir = "/tmp/quarnel-bench-peaks-card";
  std::uint64_t mib = 2048;
  // The 32-channel card's total size in MiB is split evenly over this many files.
  unsigned files = 8;
  // Must stay below 32, the card's channel count; parse refuses anything else.
  std::uint64_t channel = 17;
  unsigned reps = 5;
};

[[noreturn]] void usage() {
  std::fprintf(
      stderr, "usage: bench_peaks [--dir FOLDER] [--mib N] [--files N] [--channel N] [--reps N]\n");
  std::exit(2);
}

// Every flag takes a value, so a flag in last place, or an unknown flag, ends in usage(). A value
// that is not a number reads as 0. That is refused for files, mib and reps, but for channel it
// selects channel 0.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    if (a == "--dir")
      o.dir = v;
    else if (a == "--mib")
      o.mib = std::strtoull(v, nullptr, 10);
    else if (a == "--files")
      o.files = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    else if (a == "--channel")
      o.channel = std::strtoull(v, nullptr, 10);
    else if (a == "--reps")
      o.reps = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    else
      usage();
  }
  if (o.files == 0 || o.mib == 0 || o.reps == 0 || o.channel >= 32) usage();
  return o;
}

// Prints the message and exits with status 1. Used for any failed step, so a run never times a
// broken result.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Unwraps a Result, or exits through die with the error's display text. For Result<void> the if
// constexpr skips the return, so the same helper also checks calls that only succeed or fail.
template <class T>
T ok(Result<T> r) {
  if (!r) die(r.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

using bench::best;
using bench::median;
using bench::run_cat;

// Writes the card unless a matching one is already there. Returns the session folder.
fs::path ensure_card(const Options& o) {
  const auto format = fixture::WavFormat::pcm(32, 48000, 24);
  // Integer division rounds down. The defaults give 2048 MiB / 8 = 268,435,456 bytes a file; at 96
  // bytes a frame (32 channels of 3 bytes) that is 2,796,202 frames, so the card comes out a
  // little under N MiB.
  const std::uint64_t frames_per_file = o.mib * 1024 * 1024 / o.files / format.frame_bytes();
  const fs::path folder = o.dir / "SD1" / "5C7D56C5";
  // The card is reused only if each expected file has exactly its header plus frame bytes. A
  // different --mib or --files changes those sizes and forces a rewrite.
  bool present = true;
  for (unsigned i = 0; i < o.files; ++i) {
    std::error_code ec;
    const auto size = fs::file_size(folder / fixture::wav_name(i + 1), ec);
    present = present && !ec && size == 44 + frames_per_file * format.frame_bytes();
  }
  // An extra file past the expected count means a card written with more files. That card would
  // load with a different length, so it is rewritten too.
  if (present && !fs::exists(folder / fixture::wav_name(o.files + 1))) return folder;

  std::printf("writing %u files of %llu frames to %s ...\n", o.files,
              static_cast<unsigned long long>(frames_per_file), folder.c_str());
  std::fflush(stdout);
  // Removes the whole folder, including the cache subfolder that bench_card later fills.
  fs::remove_all(o.dir);
  fixture::SessionBuilder(o.dir)
      .format(format)
      .sd1_files(std::vector<std::uint64_t>(o.files, frames_per_file))
      .samples([](std::uint32_t ch, std::uint64_t frame) {
        // Each sample is masked to 24 bits and shifted down by 0x800000, so values span the signed
        // 24-bit range from -8,388,608 to 8,388,607, and each channel differs.
        return static_cast<std::int64_t>(((frame * 2654435761u) ^ (ch * 40503u)) & 0xFFFFFF) -
               0x800000;
      })
      .write();
  return folder;
}

// Platform for running commands outside the app. It supplies the given cache folder and a
// two-thread runtime, refuses every progress channel, and treats reveal_path as a no-op success.
class BenchPlatform final : public Platform {
 public:
  explicit BenchPlatform(fs::path cache) : cache_(std::move(cache)) {}
  TaskRuntime& runtime() override { return runtime_; }
  std::expected<fs::path, std::string> cache_dir() override { return cache_; }
  std::expected<std::shared_ptr<ProgressChannel>, std::string> open_channel(
      const json::Value&) override {
    return std::unexpected(std::string("no channels"));
  }
  std::expected<void, std::string> reveal_path(const fs::path&) override { return {}; }

 private:
  fs::path cache_;
  ThreadRuntime runtime_{2};
};

// Discards every progress message, so preparation can be timed without a listener.
class NullChannel final : public ProgressChannel {
 public:
  void send(std::string) override {}
};

// Keeps the last resolved JSON, whose size is reported. A rejection exits the program, so a failed
// command never counts as a time.
class KeepResponder final : public commands::Responder {
 public:
  void resolve(std::string json) override { text = std::move(json); }
  void reject(std::string json_error) override { die("command failed: " + json_error); }
  std::string text;
};

// Replaces the session and empties the waveform cache under their locks, so no pyramid from an
// earlier session can answer.
void install(commands::AppState& state, session::Session s) {
  **state.session.lock() = std::move(s);
  **state.waveform_cache.lock() = commands::WaveformCache{};
}

// ---- 1 and 2: computing, loading, preparing -------------------------------------------

void bench_card(const Options& o) {
  const fs::path folder = ensure_card(o);
  session::Session session = ok(session::Session::load(fs::canonical(folder), std::nullopt));
  std::uint64_t bytes = 0;
  for (const auto& f : session.sd1_files) bytes += fs::file_size(f);
  const double gib = 1024.0 * 1024 * 1024;

  auto compute = [&] {
    return ok(peak_cache::compute_pyramid_single_channel(
        session.sd1_files, session.header, o.channel, session.sd1_total_frames, nullptr));
  };
  // This first cat's time is thrown away; it only pulls the card into the page cache.
  run_cat(session.sd1_files);  // warm the page cache
  std::vector<double> cat_s, compute_s;
  std::vector<peak_cache::PyramidLevel> levels;
  // Alternating cat and compute in each round keeps both under the same cache and load conditions.
  for (unsigned r = 0; r < o.reps; ++r) {
    cat_s.push_back(run_cat(session.sd1_files));
    const auto t0 = Clock::now();
    // The last run's levels are kept and become the pyramid saved below.
    levels = compute();
    compute_s.push_back(seconds_since(t0));
  }
  std::printf("card: %zu files, 32 ch, 24-bit, %.2f GiB, %llu frames (%.1f min at 48 kHz)\n",
              session.sd1_files.size(), bytes / gib,
              static_cast<unsigned long long>(session.sd1_total_frames),
              session.sd1_total_frames / 48000.0 / 60);
  std::printf("cat               : best %.3f s (%.2f GiB/s), median %.3f s\n", best(cat_s),
              bytes / gib / best(cat_s), median(cat_s));
  std::printf("compute channel %2llu: best %.3f s (%.2f GiB/s), median %.3f s\n",
              static_cast<unsigned long long>(o.channel), best(compute_s),
              bytes / gib / best(compute_s), median(compute_s));
  // Speed ratio taken as cat time over compute time. 1.0 means computing reads the channel as fast
  // as cat reads the files; 0.5 means it takes twice as long.
  std::printf("ratio compute/cat speed: best %.3f, median %.3f\n", best(cat_s) / best(compute_s),
              median(cat_s) / median(compute_s));

  // Loading the cache file against computing.
  const fs::path cache = o.dir / "cache";
  // The hash goes both into the cache path and into the pyramid, and load is given it to match
  // against.
  const std::uint64_t hash = peak_cache::compute_session_hash(session);
  peak_cache::ChannelPyramid pyramid{std::move(levels), hash, session.sd1_total_frames,
                                     static_cast<std::uint32_t>(o.channel),
                                     session.header.sample_rate};
  BenchPlatform platform(cache);
  const fs::path file =
      ok(peak_cache::channel_cache_path(platform, hash, static_cast<std::uint32_t>(o.channel)));
  // Earlier cache files are cleared so the save is timed as a fresh write.
  fs::remove_all(cache);
  auto t0 = Clock::now();
  ok(pyramid.save(file));
  const double save_s = seconds_since(t0);
  std::vector<double> load_s;
  // Runs one extra time, because the first load only warms the page cache and is not kept.
  for (unsigned r = 0; r < o.reps + 1; ++r) {
    t0 = Clock::now();
    auto loaded = ok(peak_cache::ChannelPyramid::load(file, hash, pyramid.channel_index));
    const double s = seconds_since(t0);
    // The load must return a pyramid equal to the one saved. An empty answer or any difference
    // ends the program.
    if (!loaded || *loaded != pyramid) die("cache file did not load back");
    if (r > 0) load_s.push_back(s);  // the first run warms the page cache
  }
  std::printf("cache file: %.1f MiB, saved in %.3f s\n", fs::file_size(file) / 1048576.0, save_s);
  std::printf("load cache file   : best %.4f s, median %.4f s\n", best(load_s), median(load_s));
  std::printf("ratio compute/load time: best %.1f, median %.1f\n", best(compute_s) / best(load_s),
              median(compute_s) / median(load_s));

  // The whole preparation command: a hit (cache file present) and a miss (computing and
  // saving), each in a fresh state.
  auto prepare = [&] {
    commands::AppState state;
    install(state, session);
    auto progress = std::make_shared<NullChannel>();
    const auto t = Clock::now();
    ok(commands::ensure_peak_cache_for_channel(state, platform, o.channel, progress));
    return seconds_since(t);
  };
  std::vector<double> hit_s, miss_s;
  // The first hit relies on the file saved above. After the file is removed, the miss computes and
  // saves it again, which the next round's hit needs.
  for (unsigned r = 0; r < o.reps; ++r) {
    hit_s.push_back(prepare());
    fs::remove(file);
    miss_s.push_back(prepare());
  }
  std::printf("prepare, cache hit : best %.4f s, median %.4f s\n", best(hit_s), median(hit_s));
  std::printf("prepare, cache miss: best %.3f s, median %.3f s (compute and save)\n", best(miss_s),
              median(miss_s));
  std::printf("ratio miss/hit time: best %.1f, median %.1f\n", best(miss_s) / best(hit_s),
              median(miss_s) / median(hit_s));
}

// ---- 3: answers from a pyramid in memory ---------------------------------------------

void bench_answers(unsigned reps) {
  // 3 × 3600 × 48,000 = 518,400,000 frames.
  const std::uint64_t frames = 3ull * 3600 * 48000;  // three hours at 48 kHz
  // Two values per 16-frame bucket, rounded up: 32,400,000 buckets, so 64,800,000 floats.
  std::vector<float> level0(2 * ((frames + 15) / 16));
  // A xorshift generator fills each pair with a negative value and a smaller positive one, both
  // below 1 in size. No audio is read.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < level0.size(); i += 2) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const float a = static_cast<float>(x & 0xFFFFFF) / 16777216.0f;
    level0[i] = -a;
    level0[i + 1] = a * 0.9f;
  }
  // The paths point nowhere on purpose: every answer must come from the pyramid installed below,
  // not from the files. block_align 96 matches 32 channels of 3 bytes.
  session::Session s;
  s.sd1_path = "/nonexistent";
  s.sd1_files = {"/nonexistent/00000001.WAV"};
  s.header.channels = 32;
  s.header.sample_rate = 48000;
  s.header.bits_per_sample = 24;
  s.header.block_align = 96;
  s.sd1_total_frames = frames;
  s.total_channels = 32;
  commands::AppState state;
  install(state, s);
  (*state.waveform_cache.lock())->pyramids[0] = std::make_shared<const peak_cache::ChannelPyramid>(
      peak_cache::ChannelPyramid{peak_cache::build_levels(std::move(level0)), 1, frames, 0, 48000});

  const commands::CommandTable table = commands::make_command_table();
  BenchPlatform platform("/nonexistent");
  auto time_command = [&](const char* name, const std::string& args) {
    std::vector<double> times;
    std::size_t size = 0;
    // One run more than reps; the first warms allocations and is not counted. The JSON size comes
    // from the last run.
    for (unsigned r = 0; r < reps + 1; ++r) {
      auto responder = std::make_shared<KeepResponder>();
      const auto t0 = Clock::now();
      table.dispatch(name, *json::parse(args), responder, state, platform);
      const double t = seconds_since(t0);
      if (r > 0) times.push_back(t);
      size = responder->text.size();
    }
    std::printf("%-24s %-58s best %6.2f ms, median %6.2f ms, %.1f MB JSON\n", name, args.c_str(),
                best(times) * 1e3, median(times) * 1e3, size / 1e6);
  };
  std::printf("3-hour pyramid (%llu frames) in memory:\n", static_cast<unsigned long long>(frames));
  time_command("generate_waveform", R"({"channelIndex":0,"numPoints":500000})");
  // One minute is 2,880,000 frames.
  const std::uint64_t minute = 60 * 48000;
  // The spans narrow from the whole three hours down to 48 seconds (minute × 4 / 5 = 2,304,000
  // frames). At 64,000 points that is 8,100 frames a point for the whole span and 36 for the last.
  for (auto [start, length] :
       std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, frames},
                                                            {60 * minute, 60 * minute},
                                                            {90 * minute, 10 * minute},
                                                            {100 * minute, 2 * minute},
                                                            {120 * minute, minute * 4 / 5}}) {
    time_command(
        "generate_waveform_range",
        fmt::format(R"({{"channelIndex":0,"startFrame":{},"endFrame":{},"numPoints":64000}})",
                    start, start + length));
  }
}

}  // namespace

// The card benchmarks run first and the in-memory answers after; both use the same --reps.
int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  bench_card(o);
  bench_answers(o.reps);
  return 0;
}
