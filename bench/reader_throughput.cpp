// Reading a whole card through MultiFileReader against `cat` to /dev/null.
//
// Usage: bench_reader_throughput [--dir FOLDER] [--mib N] [--files N] [--bits 24|32]
//                                [--reps N] [--block FRAMES]
//
// Writes (or reuses) a 32-channel 48 kHz card of about N MiB in FOLDER (default
// /tmp/quarnel-bench-card-<bits>), warms the page cache, then alternates `cat FILES >
// /dev/null` and a MultiFileReader pass reading every frame in blocks of 4096 frames,
// several times. Prints both speeds and the ratio reader / cat (best and median runs).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/wav/reader.h"
#include "support/session_gen.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quarnel;

struct Options {
  fs::path dir;
  std::uint64_t mib = 2048;
  unsigned files = 8;
  std::uint16_t bits = 24;
  unsigned reps = 5;
  std::uint64_t block = 4096;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_reader_throughput [--dir FOLDER] [--mib N] [--files N] "
               "[--bits 24|32] [--reps N] [--block FRAMES]\n");
  std::exit(2);
}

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
    else if (a == "--bits")
      o.bits = static_cast<std::uint16_t>(std::strtoul(v, nullptr, 10));
    else if (a == "--reps")
      o.reps = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    else if (a == "--block")
      o.block = std::strtoull(v, nullptr, 10);
    else
      usage();
  }
  if ((o.bits != 24 && o.bits != 32) || o.files == 0 || o.mib == 0 || o.reps == 0 || o.block == 0)
    usage();
  if (o.dir.empty()) o.dir = "/tmp/quarnel-bench-card-" + std::to_string(o.bits);
  return o;
}

// Writes the card unless a matching one is already there.
std::vector<fs::path> ensure_card(const Options& o) {
  const auto format = fixture::WavFormat::pcm(32, 48000, o.bits);
  const std::uint64_t frames_per_file = o.mib * 1024 * 1024 / o.files / format.frame_bytes();
  std::vector<fs::path> files;
  bool present = true;
  for (unsigned i = 0; i < o.files; ++i) {
    files.push_back(o.dir / fixture::wav_name(i + 1));
    std::error_code ec;
    const auto size = fs::file_size(files.back(), ec);
    present = present && !ec && size == 44 + frames_per_file * format.frame_bytes();
  }
  if (present && !fs::exists(o.dir / fixture::wav_name(o.files + 1))) return files;

  std::printf("writing %u files of %llu frames to %s ...\n", o.files,
              static_cast<unsigned long long>(frames_per_file), o.dir.c_str());
  std::fflush(stdout);
  fs::remove_all(o.dir);
  fixture::SessionBuilder(o.dir.parent_path())
      .name(o.dir.filename().string())
      .format(format)
      .sd1_files(std::vector<std::uint64_t>(o.files, frames_per_file))
      .samples([](std::uint32_t ch, std::uint64_t frame) {
        return static_cast<std::int64_t>((frame * 2654435761u) ^ (ch * 40503u)) & 0x7FFFFF;
      })
      .write();
  // The builder writes under <parent>/SD1/<name>; move it to the folder asked for.
  const fs::path written = o.dir.parent_path() / "SD1" / o.dir.filename();
  fs::rename(written, o.dir);
  fs::remove(o.dir.parent_path() / "SD1");
  return files;
}

using bench::median;
using bench::run_cat;

double run_reader(const std::vector<fs::path>& files, std::uint64_t block, std::uint64_t& bytes) {
  const auto t0 = Clock::now();
  auto reader = wav::MultiFileReader::open(files);
  if (!reader) {
    std::fprintf(stderr, "%s\n", reader.error().display().c_str());
    std::exit(1);
  }
  std::vector<std::uint8_t> buf(block * reader->header().block_align);
  std::uint64_t frames = 0;
  std::uint8_t check = 0;
  for (;;) {
    auto n = reader->read_frames(buf, block);
    if (!n) {
      std::fprintf(stderr, "%s\n", n.error().display().c_str());
      std::exit(1);
    }
    if (*n == 0) break;
    frames += *n;
    check ^= buf[0];
  }
  const auto t1 = Clock::now();
  bytes = frames * reader->header().block_align;
  if (frames != reader->total_frames()) {
    std::fprintf(stderr, "read %llu of %llu frames\n", static_cast<unsigned long long>(frames),
                 static_cast<unsigned long long>(reader->total_frames()));
    std::exit(1);
  }
  asm volatile("" : : "r"(check));
  return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const auto files = ensure_card(o);
  std::uint64_t total = 0;
  for (const auto& f : files) total += fs::file_size(f);

  // Warm the page cache with both readers.
  run_cat(files);
  std::uint64_t audio = 0;
  run_reader(files, o.block, audio);

  std::vector<double> cat_s, reader_s;
  for (unsigned r = 0; r < o.reps; ++r) {
    cat_s.push_back(run_cat(files));
    reader_s.push_back(run_reader(files, o.block, audio));
  }
  const double gib = 1024.0 * 1024 * 1024;
  const double best_cat = *std::min_element(cat_s.begin(), cat_s.end());
  const double best_reader = *std::min_element(reader_s.begin(), reader_s.end());
  std::printf(
      "card: %zu files, 32 ch, %u-bit, %.2f GiB on disk, %.2f GiB audio, blocks of %llu frames\n",
      files.size(), o.bits, total / gib, audio / gib, static_cast<unsigned long long>(o.block));
  std::printf("cat    : best %.3f s (%.2f GiB/s), median %.3f s\n", best_cat,
              total / gib / best_cat, median(cat_s));
  std::printf("reader : best %.3f s (%.2f GiB/s), median %.3f s\n", best_reader,
              audio / gib / best_reader, median(reader_s));
  // Speeds, each over the bytes it moved (cat also copies the few header bytes).
  const double ratio_best = (audio / best_reader) / (total / best_cat);
  const double ratio_median = (audio / median(reader_s)) / (total / median(cat_s));
  std::printf("ratio reader/cat speed: best %.3f, median %.3f\n", ratio_best, ratio_median);
  return 0;
}
