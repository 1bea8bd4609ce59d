// Playback commands behind a slow command, in a real window (Xvfb of its own when DISPLAY is
// unset) with the program's command table: how long Stop and a new preview wait while a
// 64,000-point generate_waveform_range reads a whole unprepared channel from the disk.
//
// Usage: bench_lanes [--dir FOLDER] [--hours N] [--channels N] [--bits N] [--reps N] [--warm]
//
// Writes (or reuses) one card of N hours (default 3) at 48 kHz in FOLDER (default
// /tmp/quarnel-bench-lanes-card; 1 channel of 16 bits by default, one file per hour), loads it
// in the window and starts a streamed preview. Then, each run: the card's files are dropped
// from the page cache (unless --warm), the page sends generate_waveform_range over the whole
// channel (no peak pyramid is prepared) without waiting, and 50 ms later, while that command
// reads the card, times from the page stop_preview, preview_track (a ten-second clip) and
// preview_at_frame_streaming one after the other, then waits for the range. Prints the
// median and the maximum of each over the runs, with the load average.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/commands/command_table.h"
#include "core/json/writer.h"
#include "support/session_gen.h"
#include "window_harness.h"

namespace fs = std::filesystem;
using namespace quarnel;

namespace {

struct Options {
  fs::path dir = "/tmp/quarnel-bench-lanes-card";
  unsigned hours = 3;
  std::uint16_t channels = 1;
  std::uint16_t bits = 16;
  unsigned reps = 7;
  bool warm = false;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_lanes [--dir FOLDER] [--hours N] [--channels N] [--bits N] "
               "[--reps N] [--warm]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--warm") {
      o.warm = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    if (a == "--dir")
      o.dir = v;
    else if (a == "--hours")
      o.hours = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    else if (a == "--channels")
      o.channels = static_cast<std::uint16_t>(std::strtoul(v, nullptr, 10));
    else if (a == "--bits")
      o.bits = static_cast<std::uint16_t>(std::strtoul(v, nullptr, 10));
    else if (a == "--reps")
      o.reps = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    else
      usage();
  }
  if (o.hours == 0 || o.channels == 0 || o.reps == 0 || (o.bits != 16 && o.bits != 24) ||
      std::uint64_t{o.channels} * (o.bits / 8) * 3600 * 48000 >= (std::uint64_t{1} << 32))
    usage();
  return o;
}

constexpr std::uint64_t kFramesPerFile = 3600ull * 48000;

/// The card's session folder: written unless a previous run left the same files there.
fs::path ensure_card(const Options& o) {
  const fs::path root = o.dir / fmt::format("{}h-{}ch-{}bit", o.hours, o.channels, o.bits);
  const fs::path card = root / "SD1" / "5C7D56C5";
  const fixture::WavFormat format = fixture::WavFormat::pcm(o.channels, 48000, o.bits);
  const std::uint64_t size = 44 + kFramesPerFile * format.frame_bytes();
  bool complete = fs::exists(card / "SE_LOG.BIN");
  for (unsigned f = 1; complete && f <= o.hours; ++f) {
    std::error_code ec;
    complete = fs::file_size(card / fixture::wav_name(f), ec) == size && !ec;
  }
  if (complete) return card;
  std::printf("writing %u hour(s) of %u channel(s), %u bits under %s ...\n", o.hours, o.channels,
              o.bits, root.c_str());
  std::fflush(stdout);
  fs::remove_all(root);
  // A square wave whose level follows the frame: cheap to write, and never silent.
  return fixture::SessionBuilder(root)
      .format(format)
      .sd1_files(std::vector<std::uint64_t>(o.hours, kFramesPerFile))
      .samples([](std::uint32_t channel, std::uint64_t frame) -> std::int64_t {
        const std::int64_t level = 1000 + static_cast<std::int64_t>((frame + channel) % 20000);
        return (frame / 24) % 2 ? -level : level;
      })
      .log({})
      .write()
      .sd1;
}

/// Drops the card's files from the page cache, so that the next read comes from the disk.
void evict(const fs::path& card) {
  for (const auto& entry : fs::directory_iterator(card)) {
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Series {
  const char* what;
  std::vector<double> ms;
};

void print(const Series& s) {
  std::vector<double> v = s.ms;
  std::sort(v.begin(), v.end());
  const double median =
      v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  std::printf("%-62s median %8.1f ms   max %8.1f ms\n", s.what, median, v.back());
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const fs::path card = ensure_card(o);
  const fixture::TempDir cache;
  setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);

  std::string why;
  if (!shell::testing::ensure_display(&why)) {
    std::printf("no display: %s\n", why.c_str());
    return 1;
  }
  auto table = std::make_shared<const commands::CommandTable>(commands::make_command_table());
  shell::testing::WindowHarness h(table);

  const std::uint64_t frames = kFramesPerFile * o.hours;
  std::string ready = h.run(fmt::format(R"JS(
      const ipc = window.__QUARNEL_IPC__;
      await ipc.invoke('load_session', {{ sd1Path: {} }});
      await ipc.invoke('preview_at_frame_streaming', {{ channelIndex: 0, startFrame: 0 }});
      return 'ready';)JS",
                                        json::quoted(card.string())),
                            std::chrono::minutes(1));
  if (ready != "\"ready\"") {
    std::printf("could not load the card: %s\n", ready.c_str());
    return 1;
  }

  Series stop{"stop_preview behind the range", {}};
  Series clip{"preview_track (ten-second clip) after it", {}};
  Series stream{"preview_at_frame_streaming after that", {}};
  Series range{"generate_waveform_range, 64,000 points, unprepared channel", {}};
  for (unsigned r = 0; r < o.reps; ++r) {
    if (!o.warm) evict(card);
    const std::string out = h.run(fmt::format(R"JS(
      const ipc = window.__QUARNEL_IPC__;
      const timed = async (call) => {{
        const t = performance.now();
        await call();
        return performance.now() - t;
      }};
      const started = performance.now();
      const range = ipc
        .invoke('generate_waveform_range', {{ channelIndex: 0, startFrame: 0, endFrame: {},
                                              numPoints: 64000 }})
        .then(() => performance.now() - started);
      await new Promise((r) => setTimeout(r, 50));
      const stop = await timed(() => ipc.invoke('stop_preview', {{}}));
      const clip = await timed(() =>
        ipc.invoke('preview_track', {{ channelIndex: 0, positionPercent: {} }}));
      const stream = await timed(() =>
        ipc.invoke('preview_at_frame_streaming', {{ channelIndex: 0, startFrame: {} }}));
      return [stop, clip, stream, await range];)JS",
                                              frames, 5 + 10 * r % 90, frames / 2),
                                  std::chrono::minutes(5));
    double values[4] = {};
    if (std::sscanf(out.c_str(), "[%lf,%lf,%lf,%lf]", &values[0], &values[1], &values[2],
                    &values[3]) != 4) {
      std::printf("run %u failed: %s\n", r + 1, out.c_str());
      return 1;
    }
    std::printf("run %2u: stop %.0f ms, clip %.0f ms, stream %.0f ms, range %.0f ms\n", r + 1,
                values[0], values[1], values[2], values[3]);
    std::fflush(stdout);
    stop.ms.push_back(values[0]);
    clip.ms.push_back(values[1]);
    stream.ms.push_back(values[2]);
    range.ms.push_back(values[3]);
  }
  h.run("await window.__QUARNEL_IPC__.invoke('stop_preview', {});");

  std::printf("%u run(s), %s page cache, %u hour(s) of %u channel(s) at %u bits; load %s\n", o.reps,
              o.warm ? "warm" : "cold", o.hours, o.channels, o.bits, load_average().c_str());
  for (const Series* s : {&stop, &clip, &stream, &range}) print(*s);
  return 0;
}
