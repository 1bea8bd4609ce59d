// Bridge benchmark: a real window under Xvfb, timings taken in the page.
//  - a tiny command's round trip (median over 1,000 calls, in batches of 10 because the page's
//    clock ticks in whole milliseconds);
//  - a 500,000-point waveform answer (one million floats) from the back-end into a page-side
//    array, through the bridge as the page's code receives it;
//  - 2,000 progress messages from a worker to the page's callback.
// Run: bench_bridge (starts its own Xvfb when DISPLAY is unset).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/json/writer.h"
#include "window_harness.h"

using namespace quarnel;

namespace {

std::string waveform_answer(std::size_t points) {
  std::vector<float> peaks(points * 2);
  for (std::size_t i = 0; i < points; ++i) {
    float v = static_cast<float>(std::abs(std::sin(i * 0.001)) * 0.8);
    peaks[2 * i] = -v;
    peaks[2 * i + 1] = v * 0.97f;
  }
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("peaks").f32_array(peaks.data(), peaks.size());
  w.key("total_frames").uint(43200000);
  w.key("sample_rate").uint(48000);
  w.key("duration_seconds").f64(900.0);
  w.end_object();
  return out;
}

}  // namespace

int main() {
  auto table = std::make_shared<commands::CommandTable>();
  table->add_sync("tiny",
                  [](commands::Context&) -> commands::Reply { return std::string("null"); });
  const std::string big = waveform_answer(500000);
  // The same answer under a waveform command's name (binary peaks) and under another name
  // (JSON through the reply), so the two transports are compared in the same run.
  table->add_sync("generate_waveform",
                  [&big](commands::Context&) -> commands::Reply { return big; });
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

  for (const char* name : {"generate_waveform", "big_json"}) {
    std::string large = h.run(fmt::format(R"JS(
      const ipc = window.__QUARNEL_IPC__;
      const times = [];
      let answer;
      for (let i = 0; i < 11; i++) {{
        const t = performance.now();
        answer = await ipc.invoke('{}');
        times.push(performance.now() - t);
      }}
      times.sort((a, b) => a - b);
      return {{ median: times[5], min: times[0], max: times[10], values: answer.peaks.length,
               type: Object.prototype.toString.call(answer.peaks) }};
    )JS",
                                          name),
                              std::chrono::minutes(2));
    std::printf("500,000-point answer into the page, %s (ms): %s\n",
                std::string_view(name) == "big_json" ? "JSON through the reply" : "binary peaks",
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
