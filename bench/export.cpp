// Export speed and memory, measured against the machine's I/O floor and ffmpeg in one run.
//
// Generates a 32-channel (--channels), 32-bit, 48 kHz recording of about 400 MB (one file),
// warms the page cache, then times in rounds (--runs, default 3; medians reported), each run
// on a clean slate (dirty pages synced first, not timed):
//   - cat of the input to /dev/null, and dd writing as many bytes as the export writes:
//     together the I/O floor;
//   - dd writing those bytes with conv=fsync: the time to have them on the disk, against
//     which the export (whose files are on the disk when it answers) is measured;
//   - cp of the export's own files (a copy kept beside the recording) into a fresh folder,
//     then coreutils `sync` with the copies and the folder as arguments (an fsync of each):
//     the same files made durable one by one, which on a network share also pays every
//     file's creation and flush at the share's round trip;
//   - ffmpeg's one-pass split into one mono 24-bit file per channel (channelsplit, one
//     pcm_s24le output per channel, 1 MiB input packets), up to 32 channels: with more, the
//     split of a plain PCM file by ffmpeg 5.1 does not hold the source's samples;
//   - export_tracks through quarnel-invoke to the same files: the command alone, and the
//     whole harness process (start, load_session, export, exit), with its peak memory.
// Checks that the exports hold the recording's samples, then prints the figures and the ratios
// against the targets: export at least 4 times faster than ffmpeg, at most 2 times the I/O
// floor, at most 1.3 times dd conv=fsync of the same bytes and of cp + sync, peak memory below
// 100 MB.
//
// Everything is written under --dir (a fresh temporary folder by default). With --source-dir
// the recording and the copy cp starts from are kept there instead, so that --dir can be a
// network share (bench/share) on which only the outputs land.
// With --compare PATH, every round also exports with that other quarnel-invoke build, right
// before or after the first (by turns), and the two are set side by side round by round:
// changes to the export are judged in the same conditions even when the machine is busy.
//
// Usage: bench_export [--size-mb N] [--runs N] [--channels N] [--dir FOLDER]
//                     [--source-dir FOLDER] [--invoke PATH] [--compare PATH] [--keep]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json/writer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr unsigned kBytes = 4;
constexpr std::uint32_t kRate = 48000;

struct Options {
  std::uint64_t size_mb = 400;
  int runs = 3;
  unsigned channels = 32;
  fs::path dir;
  fs::path source_dir;  ///< where the recording is made; empty: under dir
  fs::path invoke;
  fs::path compare;  ///< another build to export with in every round; empty: none
  bool keep = false;
};

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "bench_export: %s\n", text.c_str());
  std::exit(2);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// One recorder file: a 44-byte PCM header and `frames` frames of a cheap pseudo-random
// pattern (xorshift), different in every file.
void write_recording(const fs::path& path, unsigned channels, std::uint64_t frames,
                     std::uint32_t seed) {
  const std::uint64_t data = frames * channels * kBytes;
  std::uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  put32(h + 4, static_cast<std::uint32_t>(36 + data));
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, static_cast<std::uint16_t>(channels));
  put32(h + 24, kRate);
  put32(h + 28, kRate * channels * kBytes);
  put16(h + 32, static_cast<std::uint16_t>(channels * kBytes));
  put16(h + 34, kBytes * 8);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, static_cast<std::uint32_t>(data));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(h), sizeof h);
  std::vector<std::uint32_t> block(1 << 20);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::uint64_t left = frames * channels; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    for (std::size_t k = 0; k < n; ++k) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      block[k] = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n * 4));
    left -= n;
  }
  if (!out) die("cannot write " + path.string());
}

struct Finished {
  double seconds = 0;
  double cpu_seconds = 0;  ///< user + system time of the process
  int status = -1;
  long max_rss_kb = 0;
};

// Starts `argv`; stdin from /dev/null unless pipes are given; stdout to /dev/null or a pipe.
pid_t spawn(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd,
            const std::map<std::string, std::string>& extra_env = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!extra_env.contains(kv.substr(0, kv.find('=')))) env_strings.push_back(kv);
  }
  for (const auto& [k, v] : extra_env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

Finished reap(pid_t pid, Clock::time_point started) {
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) die("wait4 failed");
  }
  Finished f;
  f.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  f.max_rss_kb = usage.ru_maxrss;
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  f.cpu_seconds = secs(usage.ru_utime) + secs(usage.ru_stime);
  return f;
}

Finished run(const std::vector<std::string>& argv) {
  const auto started = Clock::now();
  return reap(spawn(argv, -1, -1), started);
}

std::uint64_t folder_bytes(const fs::path& dir) {
  std::uint64_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += fs::file_size(e.path());
  return n;
}

void empty_folder(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

// ---- the export through quarnel-invoke -------------------------------------------------

struct ExportRun {
  double command_seconds = 0;  ///< from sending export_tracks to its answer
  Finished process;            ///< the whole harness process
  int messages = 0;
  std::string answer;
};

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  bool next(std::string& line) {
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

ExportRun export_once(const fs::path& invoke, const fs::path& session, const fs::path& out) {
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) die("pipe");
  const auto started = Clock::now();
  const pid_t pid =
      spawn({invoke.string()}, to_child[0], from_child[1], {{"SDL_AUDIODRIVER", "dummy"}});
  ::close(to_child[0]);
  ::close(from_child[1]);
  auto send = [&](const std::string& line) {
    const std::string l = line + "\n";
    if (::write(to_child[1], l.data(), l.size()) != static_cast<ssize_t>(l.size())) die("write");
  };
  LineReader reader(from_child[0]);
  std::string line;
  send("{\"id\":1,\"cmd\":\"load_session\",\"args\":{\"sd1Path\":" +
       quarnel::json::quoted(session.string()) + "}}");
  while (reader.next(line) && line.rfind("{\"id\":1,", 0) != 0) {
  }
  if (line.find("\"ok\"") == std::string::npos) die("load_session failed: " + line);

  ExportRun r;
  const auto sent = Clock::now();
  send("{\"id\":2,\"cmd\":\"export_tracks\",\"args\":{\"outputDir\":" +
       quarnel::json::quoted(out.string()) + ",\"outputFormat\":\"int24\",\"onProgress\":{}}}");
  while (reader.next(line)) {
    if (line.rfind("{\"id\":2,\"progress\"", 0) == 0) {
      ++r.messages;
    } else if (line.rfind("{\"id\":2,", 0) == 0) {
      r.command_seconds = std::chrono::duration<double>(Clock::now() - sent).count();
      r.answer = line;
      break;
    }
  }
  ::close(to_child[1]);
  while (reader.next(line)) {
  }
  ::close(from_child[0]);
  r.process = reap(pid, started);
  if (r.answer.find("\"ok\"") == std::string::npos) die("export_tracks failed: " + r.answer);
  return r;
}

// ---- comparing outputs ------------------------------------------------------------------

// The last `n` bytes of a file: the sample data of a WAV file whose data runs to its end.
std::vector<char> tail_bytes(const fs::path& path, std::uint64_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(-static_cast<std::streamoff>(n), std::ios::end);
  std::vector<char> out(n);
  in.read(out.data(), static_cast<std::streamsize>(n));
  if (!in) die("cannot read " + path.string());
  return out;
}

// What a 24-bit output of channel `c` must hold: the upper three bytes of that channel's
// 32-bit samples in the recording (a 44-byte header, then interleaved frames).
std::vector<char> source_channel(const fs::path& input, unsigned channels, unsigned c,
                                 std::uint64_t frames) {
  std::ifstream in(input, std::ios::binary);
  in.seekg(44);
  std::vector<char> out;
  out.reserve(frames * 3);
  std::vector<char> block(std::size_t{4096} * channels * kBytes);
  for (std::uint64_t left = frames; left > 0;) {
    const std::uint64_t n = std::min<std::uint64_t>(left, 4096);
    if (!in.read(block.data(), static_cast<std::streamsize>(n * channels * kBytes))) {
      die("cannot read " + input.string());
    }
    for (std::uint64_t f = 0; f < n; ++f) {
      const char* sample = block.data() + (f * channels + c) * kBytes;
      out.insert(out.end(), sample + 1, sample + 4);
    }
    left -= n;
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string all_runs(const std::vector<double>& v) {
  std::string out;
  for (double x : v) {
    char b[32];
    std::snprintf(b, sizeof b, " %.3f", x);
    out += b;
  }
  return out;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    auto value = [&]() -> std::string {
      if (k + 1 >= argc) die("missing value for " + a);
      return argv[++k];
    };
    if (a == "--size-mb") {
      o.size_mb = std::stoull(value());
    } else if (a == "--runs") {
      o.runs = std::max(1, std::stoi(value()));
    } else if (a == "--channels") {
      const int n = std::stoi(value());
      if (n < 1 || n > 256) die("--channels must be 1 to 256");
      o.channels = static_cast<unsigned>(n);
    } else if (a == "--dir") {
      o.dir = value();
    } else if (a == "--source-dir") {
      o.source_dir = value();
    } else if (a == "--invoke") {
      o.invoke = value();
    } else if (a == "--compare") {
      o.compare = value();
      if (!fs::exists(o.compare)) die("no quarnel-invoke at " + o.compare.string());
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      die("unknown argument " + a);
    }
  }
  if (o.invoke.empty()) {
    if (const char* env = std::getenv("QUARNEL_INVOKE")) {
      o.invoke = env;
    } else {
      o.invoke = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "quarnel-invoke";
    }
  }
  if (!fs::exists(o.invoke)) die("quarnel-invoke not found at " + o.invoke.string());
  if (o.dir.empty()) {
    std::string templ = (fs::temp_directory_path() / "quarnel-bench-export-XXXXXX").string();
    if (!::mkdtemp(templ.data())) die("mkdtemp failed");
    o.dir = templ;
  }
  if (o.source_dir.empty()) o.source_dir = o.dir;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  const unsigned channels = opt.channels;
  const fs::path session = opt.source_dir / "SD1" / "5C7D56C5";
  const fs::path cp_source = opt.source_dir / "cp-source";  // a copy of the export's files
  const fs::path copied = opt.dir / "out-cp";
  const fs::path ours = opt.dir / "out-quarnel";
  const fs::path theirs = opt.dir / "out-ffmpeg";
  const fs::path compared = opt.dir / "out-compare";  // --compare: the other build's files
  const fs::path floor_dir = opt.dir / "out-dd";
  fs::create_directories(session);

  const std::uint64_t frame_bytes = channels * kBytes;
  const std::uint64_t frames = opt.size_mb * 1000 * 1000 / frame_bytes;
  std::printf("Generating %llu frames (%.1f MB) of %u-channel 32-bit 48 kHz audio in %s\n",
              static_cast<unsigned long long>(frames), frames * frame_bytes / 1e6, channels,
              opt.source_dir.c_str());
  std::printf("Output folders in %s\n", opt.dir.c_str());
  const fs::path input = session / "00000001.WAV";
  write_recording(input, channels, frames, 1);
  const std::uint64_t input_bytes = fs::file_size(input);
  const std::uint64_t output_data = frames * 3 * channels;

  const std::vector<std::string> cat = {"cat", input.string()};
  run(cat);  // warm the page cache

  std::vector<double> t_cat, t_dd, t_dd_sync, t_cp_sync, t_ffmpeg, t_cmd, t_proc;
  std::vector<double> cpu_cat, cpu_dd, cpu_ffmpeg, cpu_proc;  // user + system seconds
  long rss_quarnel = 0, rss_ffmpeg = 0;
  std::vector<double> t_cmd_other, cpu_other;  // --compare: the other build's export
  long rss_other = 0;
  int messages = 0;
  const bool with_ffmpeg = channels <= 32;
  std::string filter = "channelsplit=channel_layout=" + std::to_string(channels) + " channels";
  for (unsigned c = 0; c < channels; ++c) filter += "[c" + std::to_string(c) + "]";

  std::vector<std::string> ffmpeg = {"ffmpeg",       "-nostdin",        "-v",      "error",
                                     "-y",           "-max_size",       "1048576", "-i",
                                     input.string(), "-filter_complex", filter};
  for (unsigned c = 0; c < channels; ++c) {
    ffmpeg.insert(ffmpeg.end(), {"-map", "[c" + std::to_string(c) + "]", "-c:a", "pcm_s24le",
                                 (theirs / ("Ch " + std::to_string(c + 1) + ".wav")).string()});
  }
  const std::uint64_t mib = (output_data + (1 << 20) - 1) >> 20;
  const std::vector<std::string> dd = {"dd",
                                       "if=/dev/zero",
                                       "of=" + (floor_dir / "dd.bin").string(),
                                       "bs=1M",
                                       "count=" + std::to_string(mib),
                                       "status=none"};
  std::vector<std::string> dd_sync = dd;
  dd_sync.push_back("conv=fsync");
  // cp and sync of the export's files, once the first export has made them.
  std::vector<std::string> cp = {"cp"}, sync_copies = {"sync"};
  for (unsigned c = 0; c < channels; ++c) {
    const std::string name = "Ch " + std::to_string(c + 1) + ".wav";
    cp.push_back((cp_source / name).string());
    sync_copies.push_back((copied / name).string());
  }
  cp.push_back(copied.string());
  sync_copies.push_back(copied.string());

  // Rounds of all four, so that each meets the same conditions (other programs running,
  // the state of the page cache) as the others.
  for (int r = 0; r < opt.runs; ++r) {
    ::sync();
    Finished c = run(cat);
    t_cat.push_back(c.seconds);
    cpu_cat.push_back(c.cpu_seconds);

    empty_folder(floor_dir);
    ::sync();
    Finished d = run(dd);
    t_dd.push_back(d.seconds);
    cpu_dd.push_back(d.cpu_seconds);

    empty_folder(floor_dir);
    ::sync();
    t_dd_sync.push_back(run(dd_sync).seconds);

    auto export_with = [&](const fs::path& invoke, const fs::path& out) {
      empty_folder(out);
      ::sync();
      return export_once(invoke, session, out);
    };
    std::optional<ExportRun> other;
    if (!opt.compare.empty() && r % 2 == 1) other = export_with(opt.compare, compared);
    ExportRun e = export_with(opt.invoke, ours);
    if (!opt.compare.empty() && r % 2 == 0) other = export_with(opt.compare, compared);
    t_cmd.push_back(e.command_seconds);
    t_proc.push_back(e.process.seconds);
    cpu_proc.push_back(e.process.cpu_seconds);
    rss_quarnel = std::max(rss_quarnel, e.process.max_rss_kb);
    messages = e.messages;
    if (other) {
      t_cmd_other.push_back(other->command_seconds);
      cpu_other.push_back(other->process.cpu_seconds);
      rss_other = std::max(rss_other, other->process.max_rss_kb);
    }

    if (r == 0) {
      empty_folder(cp_source);
      for (const auto& e : fs::directory_iterator(ours)) {
        fs::copy_file(e.path(), cp_source / e.path().filename());
      }
    }
    empty_folder(copied);
    ::sync();
    Finished copy = run(cp);
    Finished flush = run(sync_copies);
    if (copy.status != 0 || flush.status != 0) die("cp or sync failed");
    t_cp_sync.push_back(copy.seconds + flush.seconds);

    if (!with_ffmpeg) continue;
    empty_folder(theirs);
    ::sync();
    Finished f = run(ffmpeg);
    if (f.status != 0) die("ffmpeg failed");
    t_ffmpeg.push_back(f.seconds);
    cpu_ffmpeg.push_back(f.cpu_seconds);
    rss_ffmpeg = std::max(rss_ffmpeg, f.max_rss_kb);
  }

  // Every export (and ffmpeg's split) must hold the recording's samples.
  std::vector<fs::path> exported = {ours};
  if (!opt.compare.empty()) exported.push_back(compared);
  if (with_ffmpeg) exported.push_back(theirs);
  for (unsigned c : {0u, channels * 13 / 32, channels - 1}) {
    const std::vector<char> want = source_channel(input, channels, c, frames);
    for (const fs::path& folder : exported) {
      const fs::path file = folder / ("Ch " + std::to_string(c + 1) + ".wav");
      if (folder != theirs && fs::file_size(file) != 68 + frames * 3) {
        die("unexpected size of " + file.string());
      }
      if (tail_bytes(file, frames * 3) != want) die("samples differ in " + file.string());
    }
  }
  const std::uint64_t written = folder_bytes(ours);

  const double cat_s = median(t_cat), dd_s = median(t_dd);
  const double ff_s = with_ffmpeg ? median(t_ffmpeg) : 0;
  const double dd_sync_s = median(t_dd_sync), cp_sync_s = median(t_cp_sync);
  const double cmd_s = median(t_cmd), proc_s = median(t_proc);
  const double floor_s = cat_s + dd_s;
  std::printf("\nInput %.1f MB in 1 file, output %.1f MB in %u files; %d rounds (median)\n",
              input_bytes / 1e6, written / 1e6, channels, opt.runs);
  std::printf("                                 wall     CPU    peak   wall time of each round\n");
  auto line = [](const char* what, double wall, double cpu, long rss_kb,
                 const std::vector<double>& runs) {
    std::printf("  %-28s %6.3f s %6.3f s", what, wall, cpu);
    if (rss_kb > 0) {
      std::printf(" %5.1f MB", rss_kb / 1024.0);
    } else {
      std::printf("         ");
    }
    std::printf("  %s\n", all_runs(runs).c_str());
  };
  line("cat input > /dev/null", cat_s, median(cpu_cat), 0, t_cat);
  line("dd of the output's size", dd_s, median(cpu_dd), 0, t_dd);
  std::printf("  %-28s %6.3f s\n", "I/O floor (cat + dd)", floor_s);
  line("dd conv=fsync, same bytes", dd_sync_s, 0, 0, t_dd_sync);
  line("cp + sync, same files", cp_sync_s, 0, 0, t_cp_sync);
  if (with_ffmpeg) line("ffmpeg channelsplit", ff_s, median(cpu_ffmpeg), rss_ffmpeg, t_ffmpeg);
  line("export_tracks (the command)", cmd_s, 0, 0, t_cmd);
  line("quarnel-invoke (whole run)", proc_s, median(cpu_proc), rss_quarnel, t_proc);
  std::printf("  (%d progress messages per export)\n", messages);
  if (!t_cmd_other.empty()) {
    std::vector<double> ratio, cpu_ratio;
    for (std::size_t r = 0; r < t_cmd.size(); ++r) {
      ratio.push_back(t_cmd_other[r] / t_cmd[r]);
      cpu_ratio.push_back(cpu_other[r] / cpu_proc[r]);
    }
    std::printf("\nAgainst %s (the same rounds, by turns first and second):\n",
                opt.compare.c_str());
    // The command's wall time, as above; CPU and memory of the whole run.
    line("export_tracks, other build", median(t_cmd_other), median(cpu_other), rss_other,
         t_cmd_other);
    std::printf("  other / this, per round: wall %.3f (%s), CPU %.3f (%s)\n", median(ratio),
                all_runs(ratio).c_str(), median(cpu_ratio), all_runs(cpu_ratio).c_str());
  }
  std::printf("\nRatios (targets):\n");
  if (with_ffmpeg) {
    std::printf("  ffmpeg / export              %6.2f   (>= 4; whole run %.2f)\n", ff_s / cmd_s,
                ff_s / proc_s);
  } else {
    std::printf("  ffmpeg / export                 -    (ffmpeg splits up to 32 channels here)\n");
  }
  std::printf("  export / I/O floor           %6.2f   (<= 2; whole run %.2f)\n", cmd_s / floor_s,
              proc_s / floor_s);
  std::printf(
      "  export / dd conv=fsync        %6.2f   (<= 1.3; the export's files are on the disk)\n",
      cmd_s / dd_sync_s);
  std::printf("  export / cp + sync            %6.2f   (<= 1.3; the same files made durable)\n",
              cmd_s / cp_sync_s);
  std::printf("  peak memory                  %6.1f MB (< 100)\n", rss_quarnel / 1024.0);
  const bool met = (!with_ffmpeg || ff_s / cmd_s >= 4) && cmd_s / floor_s <= 2 &&
                   cmd_s / dd_sync_s <= 1.3 && cmd_s / cp_sync_s <= 1.3 && rss_quarnel < 100 * 1024;
  std::printf("%s\n", met ? "All targets met." : "Targets NOT met.");

  if (!opt.keep) {
    fs::remove_all(opt.dir);
    // Only what this run made there: the folder may be the caller's.
    if (opt.source_dir != opt.dir) {
      fs::remove_all(opt.source_dir / "SD1");
      fs::remove_all(cp_source);
    }
  }
  return 0;
}
