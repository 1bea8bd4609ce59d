// Preview benchmark: the ten-second clip read of preview_track and streamed playback at real
// time, on a generated 32-channel, 32-bit, 48 kHz session of about 400 MB.
//
//   bench_preview [work-folder] [stream-seconds]
//
// Prints the clip command's times on a warm page cache beside two peers reading the same
// audio (one raw read of the bytes, and sox extracting the channel), the streaming feeder's
// speed against real time, and a streamed preview played through SDL's disk driver at real-time
// pace (default 60 seconds), counting streams that ended because a chunk came late. Exits with
// 1 when a chunk was late or the stream ended early.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/player.h"
#include "core/audio/streaming.h"
#include "core/commands/app_state.h"
#include "core/commands/preview_commands.h"
#include "core/preview/feeder.h"

namespace fs = std::filesystem;
using namespace quarnel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t kChannels = 32;
constexpr std::uint16_t kBits = 32;
constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFrameBytes = kChannels * kBits / 8;
constexpr std::uint64_t kFileSeconds[] = {40, 25};

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void put_u16(std::string& out, std::uint16_t v) { out.append(reinterpret_cast<char*>(&v), 2); }
void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<char*>(&v), 4); }

/// One recorder file of `frames` frames of pseudo-random samples.
void write_wav(const fs::path& path, std::uint64_t frames, std::uint32_t seed) {
  const std::uint64_t data = frames * kFrameBytes;
  std::string head = "RIFF";
  put_u32(head, static_cast<std::uint32_t>(36 + data));
  head += "WAVEfmt ";
  put_u32(head, 16);
  put_u16(head, 1);
  put_u16(head, kChannels);
  put_u32(head, kRate);
  put_u32(head, kRate * kFrameBytes);
  put_u16(head, kFrameBytes);
  put_u16(head, kBits);
  head += "data";
  put_u32(head, static_cast<std::uint32_t>(data));
  std::ofstream out(path, std::ios::binary);
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  std::vector<std::uint32_t> block(1 << 20);
  std::uint32_t x = seed | 1;
  for (std::uint64_t left = data; left > 0;) {
    for (auto& v : block) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      v = x;
    }
    const auto n = std::min<std::uint64_t>(left, block.size() * 4);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

/// Reads every file once so that the measurements below run on a warm page cache.
void warm(const std::vector<fs::path>& files) {
  std::vector<char> buf(1 << 22);
  for (const auto& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
}

struct Stats {
  double min, median, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

/// Reads the clip's bytes (10 s of every channel) with pread, either in one call into a fresh
/// buffer of the whole clip or in steps of 1 MiB through one reused buffer.
double raw_read_ms(const fs::path& file, std::uint64_t start_frame, bool whole) {
  const std::size_t total = std::size_t{10} * kRate * kFrameBytes;
  const auto t = Clock::now();
  std::vector<char> buf(whole ? total : std::size_t{1} << 20);
  const int fd = ::open(file.c_str(), O_RDONLY);
  std::size_t got = 0;
  while (got < total) {
    const std::size_t at = whole ? got : 0;
    const ssize_t n = ::pread(fd, buf.data() + at, std::min(buf.size() - at, total - got),
                              static_cast<off_t>(44 + start_frame * kFrameBytes + got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ms_since(t);
}

/// sox extracting ten seconds of one channel to 32-bit floats, or a negative time without sox.
double sox_ms(const fs::path& file, std::uint64_t start_frame, int channel) {
  const std::string cmd = fmt::format("sox '{}' -t f32 /dev/null remix {} trim {}s {}s 2>/dev/null",
                                      file.string(), channel + 1, start_frame, 10 * kRate);
  const auto t = Clock::now();
  const int rc = std::system(cmd.c_str());
  return rc == 0 ? ms_since(t) : -1.0;
}

std::shared_ptr<audio::OutputProbe> give_player(commands::AppState& state) {
  auto probe = std::make_shared<audio::OutputProbe>();
  audio::OutputConfig config;
  config.probe = probe;
  auto player = audio::AudioPlayer::create(config);
  if (!player) throw std::runtime_error(player.error().display());
  (*state.audio_player.lock())->emplace(std::move(*player));
  return probe;
}

void release_player(commands::AppState& state, const std::shared_ptr<audio::OutputProbe>& probe) {
  (*state.audio_player.lock())->reset();
  probe->wait_for_thread_end(std::chrono::seconds(10));
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "quarnel-bench-preview";
  const int stream_seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const fs::path folder = root / "SD1" / "5C7D56C5";
  fs::create_directories(folder);

  std::vector<fs::path> files;
  std::uint64_t total_frames = 0;
  for (std::size_t i = 0; i < std::size(kFileSeconds); ++i) {
    files.push_back(folder / fmt::format("{:08}.WAV", i + 1));
    const std::uint64_t frames = kFileSeconds[i] * kRate;
    total_frames += frames;
    std::error_code ec;
    if (fs::file_size(files.back(), ec) != 44 + frames * kFrameBytes) {
      const auto t = Clock::now();
      write_wav(files.back(), frames, static_cast<std::uint32_t>(i + 7));
      fmt::print("wrote {} ({} MB) in {:.0f} ms\n", files.back().string(),
                 frames * kFrameBytes / 1000000, ms_since(t));
    }
  }
  warm(files);

  commands::AppState state;
  {
    auto session = session::Session::load(folder, std::nullopt);
    if (!session) {
      fmt::print(stderr, "load failed: {}\n", session.error().display());
      return 2;
    }
    (*state.session.lock())->emplace(std::move(*session));
  }
  fmt::print("session: {} channels, {}-bit, {} Hz, {:.0f} s, {} MB\n", kChannels, kBits, kRate,
             double(total_frames) / kRate, total_frames * kFrameBytes / 1000000);

  // ---- preview_track: ten seconds of 32 channels read inside the command ----
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  {
    auto probe = give_player(state);
    std::vector<double> command, raw_whole, raw_steps, sox;
    const double percents[] = {3, 17, 29, 41, 53, 62, 71, 8, 35, 24};
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < std::size(percents); ++i) {
        const int channel = static_cast<int>((i * 7) % kChannels);
        const auto mode = (i % 2) ? std::optional<std::string>("StereoLeft") : std::nullopt;
        const auto t = Clock::now();
        auto r = commands::preview_track(state, channel, percents[i], mode);
        const double ms = ms_since(t);
        if (!r) {
          fmt::print(stderr, "preview_track failed: {}\n", r.error().display());
          return 2;
        }
        if (round == 1) command.push_back(ms);  // the first round warms allocations too
      }
    }
    // Peers on a clip that lies within the first file.
    const std::uint64_t start = total_frames * 17 / 100;
    for (int i = 0; i < 5; ++i) {
      raw_whole.push_back(raw_read_ms(files[0], start, true));
      raw_steps.push_back(raw_read_ms(files[0], start, false));
    }
    for (int i = 0; i < 3; ++i) {
      const double ms = sox_ms(files[0], start, 7);
      if (ms >= 0) sox.push_back(ms);
    }
    (void)commands::stop_preview(state);
    release_player(state, probe);

    const auto c = stats(command), whole = stats(raw_whole), steps = stats(raw_steps);
    fmt::print(
        "preview_track (10 s of 32 ch, warm cache, {} runs): min {:.1f} ms, median {:.1f} "
        "ms, max {:.1f} ms (target: within 120 ms)\n",
        command.size(), c.min, c.median, c.max);
    fmt::print(
        "  peer pread of the same 61 MB in one call into a fresh buffer: median {:.1f} ms "
        "(command/peer {:.2f}x)\n",
        whole.median, c.median / whole.median);
    fmt::print(
        "  peer pread of the same 61 MB in 1 MiB steps, reused buffer: median {:.1f} ms "
        "(command/peer {:.2f}x)\n",
        steps.median, c.median / steps.median);
    if (!sox.empty()) {
      const auto s = stats(sox);
      fmt::print("  peer sox, one channel of 10 s: median {:.1f} ms (command/sox {:.2f}x)\n",
                 s.median, c.median / s.median);
    }
  }

  // ---- the streaming feeder on its own, as fast as it can go ----
  {
    auto session = state.session.lock();
    auto track = preview::pick_track(***session, 5, true);
    session->release();
    auto [sender, receiver] = audio::chunk_channel();
    const auto t = Clock::now();
    std::thread feeder(preview::run_streaming_feeder, preview::FeederJob{*track, 0},
                       std::move(sender));
    std::uint64_t values = 0;
    audio::Chunk chunk;
    while (receiver.recv_for(std::chrono::seconds(10), chunk) ==
           audio::ChunkReceiver::Status::Received) {
      values += chunk.size();
    }
    feeder.join();
    const double ms = ms_since(t);
    const double seconds = double(values / 2) / kRate;
    fmt::print(
        "streaming feeder, pair of 32-ch 32-bit, warm cache: {:.1f} s of audio in {:.0f} ms "
        "({:.0f}x real time; one 4096-frame block every {:.2f} ms against 85.3 ms of "
        "sound)\n",
        seconds, ms, seconds * 1000 / ms, ms / (seconds * kRate / 4096));
  }

  // ---- a streamed preview at real-time pace through the disk driver ----
  int status = 0;
  {
    const fs::path capture = root / "stream-capture.raw";
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
    ::unsetenv("SDL_DISKAUDIODELAY");  // the driver's default: real-time pace
    auto probe = give_player(state);
    while (!probe->device_format()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto late_before = audio::late_chunk_endings();
    const auto t = Clock::now();
    auto r = commands::preview_at_frame_streaming(state, 5, 0, "StereoLeft");
    if (!r) {
      fmt::print(stderr, "preview_at_frame_streaming failed: {}\n", r.error().display());
      return 2;
    }
    bool ended_early = false;
    while (ms_since(t) < stream_seconds * 1000.0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (probe->sources_finished() != 0) {
        ended_early = true;
        break;
      }
    }
    const double seconds = ms_since(t) / 1000;
    const std::uint64_t frames = probe->frames_played();
    const auto late = audio::late_chunk_endings() - late_before;
    (void)commands::stop_preview(state);
    probe->wait_for_sources_finished(1, std::chrono::seconds(10));
    release_player(state, probe);
    fs::remove(capture);
    fmt::print(
        "streamed preview at real-time pace: {:.1f} s, {:.1f} s of sound played, "
        "late-chunk endings: {}, ended early: {}\n",
        seconds, double(frames) / kRate, late, ended_early ? "yes" : "no");
    if (late != 0 || ended_early) status = 1;
  }
  return status;
}
