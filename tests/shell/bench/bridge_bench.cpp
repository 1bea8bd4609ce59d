// Application and bridge benchmark, under Xvfb (its own when DISPLAY is unset).
//  - start-up: from starting the quarnel executable to its load view on the screen (the load
//    button's colour appearing in the window, read back from the X server), median of 5;
//  - in a real window, timings taken in the page:
//  - a tiny command's round trip (median over 1,000 calls, in batches of 10 because the page's
//    clock ticks in whole milliseconds);
//  - a 500,000-point waveform answer (one million floats) and a 64,000-point one from the
//    back-end into a page-side array, through the bridge as the page's code receives it, with
//    the floats in parts (as the shell sends them) and in one part, interleaved
//    (medians and 95th percentiles of 21 calls per round, 3 rounds), and the longest time the
//    window's main thread was held meanwhile (the largest gap between 1 ms ticks);
//  - the 500,000-point answer as JSON text through the reply, for comparison;
//  - 2,000 progress messages from a worker to the page's callback.
// Run: bench_bridge (starts its own Xvfb when DISPLAY is unset); BENCH_NO_STARTUP=1 leaves out
// the start-up figure.
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "core/json/writer.h"
#include "window_harness.h"

using namespace quarnel;

namespace {

commands::FloatsAnswer waveform_answer(std::size_t points) {
  commands::FloatsAnswer out;
  out.values.resize(points * 2);
  for (std::size_t i = 0; i < points; ++i) {
    float v = static_cast<float>(std::abs(std::sin(i * 0.001)) * 0.8);
    out.values[2 * i] = -v;
    out.values[2 * i + 1] = v * 0.97f;
  }
  out.head = R"({"peaks":)";
  out.tail = R"(,"total_frames":43200000,"sample_rate":48000,"duration_seconds":900.0})";
  return out;
}

extern "C" char** environ;

// Whether the load view's button is on the screen: the window opens at the top left of an
// X server without a window manager; its centre column crosses the load button.
bool load_view_shown() {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* column = gdk_pixbuf_get_from_window(root, 680, 100, 1, 760);
  if (!column) return false;
  const guchar* px = gdk_pixbuf_read_pixels(column);
  int stride = gdk_pixbuf_get_rowstride(column);
  int channels = gdk_pixbuf_get_n_channels(column);
  bool found = false;
  for (int y = 0; y < gdk_pixbuf_get_height(column) && !found; ++y) {
    const guchar* p = px + y * stride;
    (void)channels;
    found = p[0] < 60 && p[2] > 90 && p[2] - p[0] > 50;
  }
  g_object_unref(column);
  return found;
}

// Milliseconds from starting the application to its load view shown; -1 on a failure.
double startup_once() {
  const char* argv[] = {QUARNEL_APP_PATH, nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, QUARNEL_APP_PATH, nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return -1;
  double ms = -1;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    if (load_view_shown()) {
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
               .count();
      break;
    }
    g_usleep(5000);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  g_usleep(200000);
  return ms;
}

}  // namespace

int main() {
  std::string why;
  if (!shell::testing::ensure_display(&why)) {
    std::printf("no display: %s\n", why.c_str());
    return 1;
  }
  gtk_init(nullptr, nullptr);
  if (load_view_shown()) {
    std::printf("the screen is not empty; run on a display of its own\n");
    return 1;
  }
  if (!std::getenv("BENCH_NO_STARTUP")) {
    std::vector<double> starts;
    for (int i = 0; i < 5; ++i) starts.push_back(startup_once());
    std::printf("start-up to the load view shown (ms): first %.0f", starts[0]);
    std::sort(starts.begin(), starts.end());
    std::printf(", median %.0f, min %.0f, max %.0f\n", starts[2], starts[0], starts[4]);
  }

  auto table = std::make_shared<commands::CommandTable>();
  table->add_sync("tiny",
                  [](commands::Context&) -> commands::Reply { return std::string("null"); });
  const commands::FloatsAnswer floats = waveform_answer(500000);
  const commands::FloatsAnswer detail = waveform_answer(64000);
  table->add_sync_floats("detail",
                         [&detail](commands::Context&) -> commands::FloatsReply { return detail; });
  const std::string big = floats.json();
  // The same answer with its floats as numbers (binary peaks) and as JSON text (through the
  // reply), so the two transports are compared in the same run.
  table->add_sync_floats("generate_waveform",
                         [&floats](commands::Context&) -> commands::FloatsReply { return floats; });
  table->add_sync("big_json", [&big](commands::Context&) -> commands::Reply { return big; });
  table->add_async("progress", [](commands::Context& ctx) -> commands::Reply {
    auto v = ctx.args.value("onProgress");
    if (!v) return commands::refusal_reply(v.error());
    auto channel = ctx.platform.open_channel(**v);
    if (!channel) return commands::refusal_reply(channel.error());
    for (int i = 0; i < 2000; ++i) (*channel)->send("{\"n\":" + std::to_string(i) + "}");
    return std::string("null");
  });

  shell::testing::WindowHarness h(table);
  std::printf("answer size: %zu bytes of JSON\n", big.size());

  std::string tiny = h.run(R"JS(
    const ipc = window.__QUARNEL_IPC__;
    for (let i = 0; i < 100; i++) await ipc.invoke('tiny');
    const batches = [];
    const start = performance.now();
    for (let b = 0; b < 100; b++) {
      const t = performance.now();
      for (let i = 0; i < 10; i++) await ipc.invoke('tiny');
      batches.push((performance.now() - t) / 10);
    }
    const total = performance.now() - start;
    batches.sort((a, b) => a - b);
    return { median: batches[50], mean: total / 1000 };
  )JS");
  std::printf("tiny command round trip (ms): %s\n", tiny.c_str());

  // The main thread's longest hold: a 1 ms tick records the largest gap between its runs.
  struct Ticks {
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    double longest = 0;
  } ticks;
  g_timeout_add(
      1,
      +[](gpointer data) -> gboolean {
        auto* t = static_cast<Ticks*>(data);
        auto now = std::chrono::steady_clock::now();
        t->longest =
            std::max(t->longest, std::chrono::duration<double, std::milli>(now - t->last).count());
        t->last = now;
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  const std::size_t shell_part = shell::Bridge::binary_part_bytes;
  const std::size_t one_part = std::numeric_limits<std::size_t>::max() / 4 * 4;
  for (int round = 1; round <= 3; ++round) {
    for (std::size_t part : {shell_part, one_part}) {
      shell::Bridge::binary_part_bytes = part;
      for (auto [name, points] :
           {std::pair{"generate_waveform", "500,000"}, {"detail", "64,000"}}) {
        std::string r = h.run(fmt::format(R"JS(
          const ipc = window.__QUARNEL_IPC__;
          await ipc.invoke('{0}');
          const times = [];
          let answer;
          for (let i = 0; i < 21; i++) {{
            const t = performance.now();
            answer = await ipc.invoke('{0}');
            times.push(performance.now() - t);
          }}
          times.sort((a, b) => a - b);
          if (!(answer.peaks instanceof Float32Array)) throw new Error('peaks not floats');
          return `median ${{times[10].toFixed(0)}}, p95 ${{times[19].toFixed(0)}}, max ${{times[20].toFixed(0)}}`;
        )JS",
                                          name),
                              std::chrono::minutes(2));
        ticks.last = std::chrono::steady_clock::now();
        ticks.longest = 0;
        h.run(fmt::format("await window.__QUARNEL_IPC__.invoke('{}');", name));
        std::printf("round %d, %s-point answer into the page, %s (ms): %s; main thread held %.1f\n",
                    round, points, part == shell_part ? "in parts" : "in one part", r.c_str(),
                    ticks.longest);
        std::fflush(stdout);
      }
    }
  }
  shell::Bridge::binary_part_bytes = shell_part;

  {
    std::string large = h.run(R"JS(
      const ipc = window.__QUARNEL_IPC__;
      const times = [];
      let answer;
      for (let i = 0; i < 11; i++) {
        const t = performance.now();
        answer = await ipc.invoke('big_json');
        times.push(performance.now() - t);
      }
      times.sort((a, b) => a - b);
      return { median: times[5], min: times[0], max: times[10], values: answer.peaks.length,
               type: Object.prototype.toString.call(answer.peaks) };
    )JS",
                              std::chrono::minutes(2));
    std::printf("500,000-point answer into the page, JSON through the reply (ms): %s\n",
                large.c_str());
  }

  std::string progress = h.run(R"JS(
    const ipc = window.__QUARNEL_IPC__;
    const times = [];
    for (let r = 0; r < 5; r++) {
      let n = 0, ordered = true;
      const channel = new ipc.Channel((m) => { if (m.n !== n) ordered = false; n++; });
      const t = performance.now();
      await ipc.invoke('progress', { onProgress: channel });
      times.push(performance.now() - t);
      channel.close();
      if (n !== 2000 || !ordered) return { error: `received ${n}, ordered ${ordered}` };
    }
    times.sort((a, b) => a - b);
    return { median: times[2] };
  )JS");
  std::printf("2,000 progress messages, call to answer (ms): %s\n", progress.c_str());
  return 0;
}
