// The window while the back-end works: in a real window (Xvfb of its own when DISPLAY is
// unset) with the program's command table, a main-loop timer repeating every 5 ms records how
// late it fires while a command runs, and the page times the calls. Medians over the runs:
//  - load_session of a generated two-card 64-channel session (32 channels of 32-bit 48 kHz
//    audio per card, 16 files per card), then generate_all_waveforms at 200 points after
//    each load (files in the page cache after the first run);
//  - load_session of two cards of 300 short files each;
//  - load_preset of a preset saved from the 64-channel session;
//  - generate_waveform at 500,000 points and generate_waveform_range at 64,000 points over a
//    prepared channel, until the page holds the peaks as a Float32Array.
// Run: bench_window_commands [--dir FOLDER] [--reps N]. The sessions are written under
// FOLDER (default: a new temporary folder) and removed afterwards.
#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/commands/command_table.h"
#include "core/json/writer.h"
#include "support/session_gen.h"
#include "window_harness.h"

using namespace quarnel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTick = std::chrono::milliseconds(5);

// The repeating main-loop timer: each firing's lateness against the previous one.
struct Ticker {
  Clock::time_point last = Clock::now();
  double worst_ms = 0;

  static gboolean fire(gpointer self_ptr) {
    auto* self = static_cast<Ticker*>(self_ptr);
    const auto now = Clock::now();
    const double late = std::chrono::duration<double, std::milli>(now - self->last - kTick).count();
    self->worst_ms = std::max(self->worst_ms, late);
    self->last = now;
    return G_SOURCE_CONTINUE;
  }
  void reset() {
    last = Clock::now();
    worst_ms = 0;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Figures {
  std::vector<double> call_ms;
  std::vector<double> stall_ms;
};

void print(const char* what, const Figures& f) {
  std::printf("%-58s call %8.1f ms   main-loop stall %6.1f ms (max %.1f)\n", what,
              median(f.call_ms), median(f.stall_ms),
              f.stall_ms.empty() ? 0 : *std::max_element(f.stall_ms.begin(), f.stall_ms.end()));
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  int reps = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dir") {
      dir = argv[i + 1];
    } else if (a == "--reps") {
      reps = std::max(1, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: bench_window_commands [--dir FOLDER] [--reps N]\n");
      return 2;
    }
  }
  std::optional<fixture::TempDir> temp;
  if (dir.empty()) {
    temp.emplace();
    dir = temp->path();
  }
  fs::create_directories(dir / "cache");
  setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);

  std::printf("writing the sessions under %s ...\n", dir.c_str());
  std::fflush(stdout);
  const auto big = fixture::SessionBuilder(dir / "big")
                       .format(fixture::WavFormat::pcm(32, 48000, 32))
                       .sd1_files(std::vector<std::uint64_t>(16, 216000))
                       .sd2_files(std::vector<std::uint64_t>(16, 216000))
                       .write();
  const auto many = fixture::SessionBuilder(dir / "many")
                        .format(fixture::WavFormat::pcm(32, 48000, 24))
                        .sd1_files(std::vector<std::uint64_t>(300, 480))
                        .sd2_files(std::vector<std::uint64_t>(300, 480))
                        .write();
  const std::string big_args =
      fmt::format("{{ sd1Path: {}, sd2Path: {} }}", json::quoted(big.sd1.string()),
                  json::quoted(big.sd2->string()));
  const std::string many_args =
      fmt::format("{{ sd1Path: {}, sd2Path: {} }}", json::quoted(many.sd1.string()),
                  json::quoted(many.sd2->string()));
  const std::string preset = (dir / "preset.json").string();

  std::string why;
  if (!shell::testing::ensure_display(&why)) {
    std::printf("no display: %s\n", why.c_str());
    return 1;
  }
  auto table = std::make_shared<const commands::CommandTable>(commands::make_command_table());
  shell::testing::WindowHarness h(table);
  Ticker ticker;
  g_timeout_add_full(G_PRIORITY_DEFAULT, kTick.count(), &Ticker::fire, &ticker, nullptr);

  // Runs `call` (an expression awaited in the page) once; adds its page-side time and the
  // worst main-loop lateness meanwhile.
  auto measure = [&](Figures& f, const std::string& call) {
    ticker.reset();
    std::string out = h.run(fmt::format(R"JS(
      const ipc = window.__QUARNEL_IPC__;
      const t = performance.now();
      const answer = await {};
      const ms = performance.now() - t;
      if (answer && answer.peaks !== undefined && !(answer.peaks instanceof Float32Array) &&
          !Array.isArray(answer.peaks)) throw new Error('peaks are neither list nor floats');
      return ms;)JS",
                                        call),
                            std::chrono::minutes(5));
    f.call_ms.push_back(std::atof(out.c_str()));
    f.stall_ms.push_back(ticker.worst_ms);
    if (out.starts_with("ERROR")) std::printf("  %s\n", out.c_str());
  };
  auto load_big = fmt::format("ipc.invoke('load_session', {})", big_args);

  Figures load, overview, load_many, preset_load, waveform, range;
  for (int r = 0; r < reps; ++r) {
    measure(load, load_big);
    measure(overview, "ipc.invoke('generate_all_waveforms', { numPoints: 200 })");
    measure(load_many, fmt::format("ipc.invoke('load_session', {})", many_args));
  }
  h.run(load_big);
  h.run(fmt::format("await ipc.invoke('save_preset', {{ name: 'bench', path: {} }});",
                    json::quoted(preset))
            .insert(0, "const ipc = window.__QUARNEL_IPC__;\n"));
  for (int r = 0; r < reps; ++r)
    measure(preset_load,
            fmt::format("ipc.invoke('load_preset', {{ path: {} }})", json::quoted(preset)));
  h.run(R"JS(
    const ipc = window.__QUARNEL_IPC__;
    await ipc.invoke('ensure_peak_cache_for_channel', { channelIndex: 5, onProgress: new ipc.Channel(() => {}) });)JS",
        std::chrono::minutes(5));
  const std::uint64_t frames = 16 * 216000;
  for (int r = 0; r < std::max(reps, 11); ++r) {
    measure(waveform, "ipc.invoke('generate_waveform', { channelIndex: 5, numPoints: 500000 })");
    measure(range, fmt::format("ipc.invoke('generate_waveform_range', {{ channelIndex: 5, "
                               "startFrame: 0, endFrame: {}, numPoints: 64000 }})",
                               frames));
  }

  std::printf("medians of %d runs (timer every %lld ms; stall = its worst lateness in a call)\n",
              reps, static_cast<long long>(kTick.count()));
  print("load_session, 2 cards x 16 files, 64 channels", load);
  print("generate_all_waveforms, 200 points, 64 channels", overview);
  print("load_session, 2 cards x 300 files", load_many);
  print("load_preset, 64 tracks", preset_load);
  print("generate_waveform, 500,000 points, prepared channel", waveform);
  print("generate_waveform_range, 64,000 points, prepared channel", range);
  return 0;
}
