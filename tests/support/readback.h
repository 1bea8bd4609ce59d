// Reading exported WAV files back with independent programs (ffmpeg/ffprobe, sox, libsndfile's
// tools), so the tests do not judge our files with our own reader. Header-only: shared by the
// writer and export unit tests and the black-box export tests.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json/value.h"

extern char** environ;

namespace quarnel::testing::readback {

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b.at(at) | (b.at(at + 1) << 8) | (b.at(at + 2) << 16) |
         (static_cast<std::uint32_t>(b.at(at + 3)) << 24);
}
inline std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
inline std::uint64_t u64_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return u32_at(b, at) | (static_cast<std::uint64_t>(u32_at(b, at + 4)) << 32);
}

struct ToolRun {
  int status = -1;  ///< exit code, or -1 when the program could not run or was killed
  std::string out;  ///< standard output
};

/// Runs a program (searched in PATH) with an argument vector; stderr is discarded.
inline ToolRun run_tool(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  ToolRun run;
  if (rc != 0) {
    ::close(pipefd[0]);
    return run;
  }
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(pipefd[0], chunk, sizeof chunk);
    if (n > 0) {
      run.out.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline std::vector<double> doubles_from(const std::string& raw) {
  std::vector<double> out(raw.size() / 8);
  std::memcpy(out.data(), raw.data(), out.size() * 8);
  return out;
}

/// The interleaved samples of a WAV file as doubles in [-1, 1], decoded by ffmpeg.
inline std::optional<std::vector<double>> decode_ffmpeg(const std::filesystem::path& wav) {
  auto r = run_tool({"ffmpeg", "-nostdin", "-v", "error", "-i", wav.string(), "-f", "f64le", "-"});
  if (r.status != 0) return std::nullopt;
  return doubles_from(r.out);
}

/// The same, decoded by sox. sox holds samples as 32-bit integers inside, so float files come
/// back within 2^-31 of their value (and 1.0 as 1 - 2^-31).
inline std::optional<std::vector<double>> decode_sox(const std::filesystem::path& wav) {
  auto r = run_tool(
      {"sox", "-V1", wav.string(), "-t", "raw", "-e", "floating-point", "-b", "64", "-L", "-"});
  if (r.status != 0) return std::nullopt;
  return doubles_from(r.out);
}

/// The same, decoded by libsndfile (sndfile-convert into a raw file in `scratch`). Integer
/// files are converted to 32-bit integers, because sndfile-convert scales integer audio to its
/// peak when it converts it to floating point; float files are converted to doubles.
inline std::optional<std::vector<double>> decode_sndfile(const std::filesystem::path& wav,
                                                         const std::filesystem::path& scratch,
                                                         bool float_data) {
  const std::filesystem::path raw = scratch / (wav.filename().string() + ".sndfile.raw");
  auto r = run_tool({"sndfile-convert", float_data ? "-float64" : "-pcm32", "-endian=little",
                     wav.string(), raw.string()});
  if (r.status != 0) return std::nullopt;
  auto bytes = read_bytes(raw);
  std::filesystem::remove(raw);
  if (float_data) return doubles_from(std::string(bytes.begin(), bytes.end()));
  std::vector<double> out(bytes.size() / 4);
  for (std::size_t k = 0; k < out.size(); ++k) {
    out[k] = static_cast<std::int32_t>(u32_at(bytes, 4 * k)) / 2147483648.0;
  }
  return out;
}

/// ffprobe's view of the first audio stream: codec_name, channels, sample_rate,
/// bits_per_sample, duration_ts ... as a JSON object.
inline std::optional<json::Value> probe_stream(const std::filesystem::path& wav) {
  auto r = run_tool(
      {"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", wav.string()});
  if (r.status != 0) return std::nullopt;
  auto v = json::parse(r.out);
  if (!v) return std::nullopt;
  const json::Value* streams = v->find("streams");
  if (!streams || !streams->is_array() || streams->as_array().empty()) return std::nullopt;
  json::Value stream = streams->as_array().front();
  if (const json::Value* format = v->find("format"); format && format->find("format_name")) {
    stream.as_object().push_back({"format_name", *format->find("format_name"), {}});
  }
  return stream;
}

inline std::string text_field(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  if (!f) return "";
  if (f->is_string()) return f->as_string();
  return f->dump();
}

/// One source sample, as stored in a source file of `width` bytes, at the value the output
/// of `format` ("int24", "int32", "float32") must decode to.
inline double expected_value(std::int32_t v, unsigned width, std::string_view format) {
  const double full = static_cast<double>(1ull << (8 * width - 1));
  if (format == "float32") return static_cast<double>(static_cast<float>(v / full));
  if (format == "int24") {
    if (width == 4) return static_cast<double>(v >> 8) / 8388608.0;  // the low byte is dropped
    return v / full;
  }
  return v / full;
}

}  // namespace quarnel::testing::readback
