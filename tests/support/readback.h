// Reading exported WAV files back with independent programs (ffmpeg/ffprobe, sox, libsndfile's
// tools), so the tests do not judge our files with our own reader. Header-only: shared by the
// writer and export unit tests and the black-box export tests.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "support/process.h"
#include "support/session_gen.h"

namespace quarnel::testing::readback {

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

inline std::vector<double> doubles_from(const std::string& raw) {
  std::vector<double> out(raw.size() / 8);
  std::memcpy(out.data(), raw.data(), out.size() * 8);
  return out;
}

/// The interleaved samples of a WAV file as doubles in [-1, 1], decoded by ffmpeg.
inline std::optional<std::vector<double>> decode_ffmpeg(const std::filesystem::path& wav) {
  auto r = fixture::run_process(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", wav.string(), "-f", "f64le", "-"},
      fixture::Stderr::Discard);
  if (r.exit_code != 0) return std::nullopt;
  return doubles_from(r.output);
}

/// The same, decoded by sox. sox holds samples as 32-bit integers inside, so float files come
/// back within 2^-31 of their value (and 1.0 as 1 - 2^-31).
inline std::optional<std::vector<double>> decode_sox(const std::filesystem::path& wav) {
  auto r = fixture::run_process(
      {"sox", "-V1", wav.string(), "-t", "raw", "-e", "floating-point", "-b", "64", "-L", "-"},
      fixture::Stderr::Discard);
  if (r.exit_code != 0) return std::nullopt;
  return doubles_from(r.output);
}

/// The same, decoded by libsndfile (sndfile-convert into a raw file in `scratch`). Integer
/// files are converted to 32-bit integers, because sndfile-convert scales integer audio to its
/// peak when it converts it to floating point; float files are converted to doubles.
inline std::optional<std::vector<double>> decode_sndfile(const std::filesystem::path& wav,
                                                         const std::filesystem::path& scratch,
                                                         bool float_data) {
  const std::filesystem::path raw = scratch / (wav.filename().string() + ".sndfile.raw");
  auto r = fixture::run_process({"sndfile-convert", float_data ? "-float64" : "-pcm32",
                                 "-endian=little", wav.string(), raw.string()},
                                fixture::Stderr::Discard);
  if (r.exit_code != 0) return std::nullopt;
  auto bytes = fixture::read_file(raw);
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
  auto r = fixture::run_process(
      {"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", wav.string()},
      fixture::Stderr::Discard);
  if (r.exit_code != 0) return std::nullopt;
  auto v = json::parse(r.output);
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

/// The samples an output file of `format` must hold for the global `channels` of `s` over card
/// frames [start, start + count), interleaved; each channel is read from its own card and is
/// silent once that card has ended.
inline std::vector<double> expected_samples(const fixture::BuiltSession& s,
                                            const std::vector<std::uint32_t>& channels,
                                            std::uint64_t start, std::uint64_t count,
                                            std::string_view format) {
  const std::uint32_t per_file = s.format.channels;
  const unsigned width = s.format.bytes_per_sample();
  auto total = [&](std::uint32_t ch) {
    return s.total_frames(ch >= per_file ? fixture::Card::Sd2 : fixture::Card::Sd1);
  };
  std::uint64_t frames = 0;
  for (auto ch : channels) {
    if (total(ch) > start) frames = std::max(frames, std::min(count, total(ch) - start));
  }
  std::vector<double> out;
  for (std::uint64_t f = start; f < start + frames; ++f) {
    for (auto ch : channels) {
      out.push_back(f < total(ch)
                        ? expected_value(static_cast<std::int32_t>(s.sample(ch, f)), width, format)
                        : 0.0);
    }
  }
  return out;
}

}  // namespace quarnel::testing::readback
