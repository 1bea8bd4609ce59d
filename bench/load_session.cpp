// Loading a two-card session of many files: what `load_session` does before it touches the
// shared state (path checks, Session::load, SessionInfo and its JSON).
//
// Usage: bench_load_session [--files N] [--frames N] [--reps N]
//
// Writes two cards of N files each (default 300, 32 channels, 24-bit, a few frames per file,
// a session log on the first card) into a temporary folder, then times the load repeatedly.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json/writer.h"
#include "core/path_guard.h"
#include "core/session/session.h"
#include "support/session_gen.h"

namespace {

using namespace quarnel;
using Clock = std::chrono::steady_clock;

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: bench_load_session [--files N] [--frames N] [--reps N]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned files = 300;
  std::uint64_t frames = 480;
  unsigned reps = 50;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    if (a == "--files")
      files = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    else if (a == "--frames")
      frames = std::strtoull(v, nullptr, 10);
    else if (a == "--reps")
      reps = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    else
      usage();
  }
  if (files == 0 || reps == 0) usage();

  fixture::TempDir tmp("quarnel-bench-load");
  const auto s = fixture::SessionBuilder(tmp.path())
                     .format(fixture::WavFormat::pcm(32, 48000, 24))
                     .sd1_files(std::vector<std::uint64_t>(files, frames))
                     .sd2_files(std::vector<std::uint64_t>(files, frames))
                     .samples(fixture::constant(0))
                     .log({.markers = {48000, 96000}, .mode = 3})
                     .write();

  std::vector<double> ms;
  std::size_t json_size = 0;
  for (unsigned r = 0; r < reps; ++r) {
    const auto t0 = Clock::now();
    auto sd1 = path_guard::ensure_readable_dir(s.sd1.string());
    auto sd2 = path_guard::ensure_readable_dir(s.sd2->string());
    if (!sd1 || !sd2) {
      std::fprintf(stderr, "path refused\n");
      return 1;
    }
    auto session = session::Session::load(*sd1, *sd2);
    if (!session) {
      std::fprintf(stderr, "%s\n", session.error().display().c_str());
      return 1;
    }
    std::string out;
    json::Writer w(out);
    session::write_json(w, session->info());
    const auto t1 = Clock::now();
    json_size = out.size();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("two cards x %u files (32 ch, 24-bit), %zu bytes of SessionInfo JSON\n", files,
              json_size);
  std::printf("load: min %.2f ms, median %.2f ms, max %.2f ms over %u runs\n", ms.front(),
              ms[ms.size() / 2], ms.back(), reps);
  return 0;
}
