#include "core/session/session.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <memory>

#include "core/json/record.h"
#include "core/utf8.h"

namespace quarnel::session {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kTrackModeNames = {"Mono", "StereoLeft", "StereoRight"};

bool is_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Name without its extension, the way the file-name rules split it: the part before the
// last dot, unless that dot leads the name (then the whole name, with no extension).
std::string_view stem_of(std::string_view name, std::string_view* ext = nullptr) {
  const std::size_t dot = name.rfind('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0) {
    if (ext) *ext = {};
    return name;
  }
  if (ext) *ext = name.substr(dot + 1);
  return name.substr(0, dot);
}

bool is_wav_extension(std::string_view ext) {
  if (ext.size() != 3) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(ext[0]) == 'w' && lower(ext[1]) == 'a' && lower(ext[2]) == 'v';
}

// An unsigned 64-bit decimal: an optional leading '+', then one or more digits only.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t frame_count(const wav::WavHeader& h) {
  return h.block_align == 0 ? 0 : h.data_size / h.block_align;
}

bool same_format(const wav::WavHeader& a, const wav::WavHeader& b) {
  return a.channels == b.channels && a.sample_rate == b.sample_rate &&
         a.bits_per_sample == b.bits_per_sample && a.block_align == b.block_align;
}

// Formats the readers of samples cannot decode correctly: they decode every sample as a
// signed integer of bits_per_sample bits inside frames of block_align bytes, so floating-point
// samples would come out as noise and a frame smaller than its samples would be read past.
Result<void> check_supported(const wav::WavHeader& h, const fs::path& file,
                             std::string_view label) {
  if (h.audio_format == 3 || (h.audio_format == 0xFFFE && h.sub_format == 3)) {
    return fail(AppError::wav_format(fmt::format(
        "{} {} has unsupported format: floating-point samples", label, path_text(file))));
  }
  // Samples are decoded from one to four whole bytes.
  if (h.bits_per_sample == 0 || h.bits_per_sample > 32) {
    return fail(AppError::wav_format(fmt::format("{} {} has unsupported format: {} bits per sample",
                                                 label, path_text(file), h.bits_per_sample)));
  }
  if (h.sample_rate > kMaxSampleRate) {
    return fail(AppError::wav_format(
        fmt::format("{} {} has unsupported format: sample rate {} Hz is above {} Hz", label,
                    path_text(file), h.sample_rate, kMaxSampleRate)));
  }
  // Channel numbers of both cards together must fit the 16 bits that count them.
  if (h.channels > kMaxChannelsPerCard) {
    return fail(
        AppError::wav_format(fmt::format("{} {} has unsupported format: {} channels, more than {}",
                                         label, path_text(file), h.channels, kMaxChannelsPerCard)));
  }
  const std::uint32_t bytes_per_sample = (h.bits_per_sample + 7u) / 8u;
  const std::uint32_t frame_bytes = static_cast<std::uint32_t>(h.channels) * bytes_per_sample;
  if (h.block_align < frame_bytes) {
    return fail(AppError::wav_format(fmt::format(
        "{} {} has unsupported format: block alignment {} is smaller than {} channels of {} "
        "bytes",
        label, path_text(file), h.block_align, h.channels, bytes_per_sample)));
  }
  return {};
}

// Parses every file of a card, checks each against the reference format and sums the frames.
// `incompatible` formats the message for a file whose format differs.
template <class Incompatible>
Result<std::uint64_t> check_card(const std::vector<fs::path>& files, const wav::WavHeader& ref,
                                 std::string_view label, Incompatible incompatible) {
  std::uint64_t total = 0;
  for (const fs::path& file : files) {
    const wav::WavHeader h = QTRY(wav::WavHeader::from_file(file));
    if (!same_format(h, ref)) return fail(AppError::wav_format(incompatible(file)));
    QTRY_VOID(check_supported(h, file, label));
    total += frame_count(h);
  }
  return total;
}

std::string format_local_date(std::time_t t) {
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return {};
  char buf[16];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return std::string(buf, n);
}

std::string recording_date_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    std::string date = format_local_date(st.st_mtime);
    if (!date.empty()) return date;
  }
  return format_local_date(std::time(nullptr));
}

}  // namespace

std::string path_text(const fs::path& p) { return utf8::sanitize(p.native()); }

std::string_view to_string(RecordingMode m) {
  switch (m) {
    case RecordingMode::SingleSd:
      return "SingleSd";
    case RecordingMode::DualSdCard1:
      return "DualSdCard1";
    case RecordingMode::DualSdCard2:
      return "DualSdCard2";
  }
  return "SingleSd";
}

std::string_view to_string(TrackMode m) { return kTrackModeNames[static_cast<std::size_t>(m)]; }

std::expected<TrackMode, std::string> read_track_mode(const json::Value& v) {
  auto index = json::read_unit_enum(v, kTrackModeNames, "TrackMode");
  if (!index) return std::unexpected(std::move(index).error());
  return static_cast<TrackMode>(*index);
}

void write_json(json::Writer& w, const TrackConfig& t) { write_track_json(w, t); }

void write_json(json::Writer& w, const TagMarker& t) {
  w.begin_object();
  w.key("sample_position").uint(t.sample_position);
  w.key("time_seconds").f64(t.time_seconds);
  w.end_object();
}

void write_json(json::Writer& w, const SessionInfo& info) {
  w.begin_object();
  w.key("sd1_folder").string(info.sd1_folder);
  w.key("sd2_folder");
  if (info.sd2_folder) {
    w.string(*info.sd2_folder);
  } else {
    w.null();
  }
  w.key("sd1_file_count").uint(info.sd1_file_count);
  w.key("sd2_file_count").uint(info.sd2_file_count);
  w.key("total_channels").uint(info.total_channels);
  w.key("sample_rate").uint(info.sample_rate);
  w.key("bits_per_sample").uint(info.bits_per_sample);
  w.key("total_frames").uint(info.total_frames);
  w.key("duration_seconds").f64(info.duration_seconds);
  w.key("tracks").begin_array();
  for (const TrackConfig& t : info.tracks) write_json(w, t);
  w.end_array();
  w.key("recording_date").string(info.recording_date);
  w.key("tags").begin_array();
  for (const TagMarker& t : info.tags) write_json(w, t);
  w.end_array();
  w.key("recording_mode").string(to_string(info.recording_mode));
  w.key("file_count_mismatch").boolean(info.file_count_mismatch);
  w.end_object();
}

Result<std::vector<fs::path>> scan_wav_files(const fs::path& folder) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  if (!dir) return fail(AppError::io_errno(errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      // A failure part-way through the listing ends it like its end: what was listed counts.
      break;
    }
    const std::string_view name = entry->d_name;
    std::string_view ext;
    const std::string_view stem = stem_of(name, &ext);
    if (is_wav_extension(ext) && is_ascii_digits(stem)) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());  // byte order, not numeric
  std::vector<fs::path> files;
  files.reserve(names.size());
  for (const std::string& name : names) files.push_back(folder / name);
  return files;
}

Result<void> validate_file_sequence(const std::vector<fs::path>& files) {
  for (std::size_t j = 0; j < files.size(); ++j) {
    const std::string name = files[j].filename().native();
    const std::string_view stem = stem_of(name);
    const auto number = parse_u64(stem);
    if (!number) {
      return fail(AppError::validation(fmt::format("Invalid file name: {}", utf8::sanitize(stem))));
    }
    const std::uint64_t expected = j + 1;
    if (*number != expected) {
      return fail(AppError::validation(
          fmt::format("Missing file in sequence: expected {:08}.WAV but next file is {:08}.WAV",
                      expected, *number)));
    }
  }
  return {};
}

Result<Session> Session::load(const fs::path& sd1, const std::optional<fs::path>& sd2) {
  Session s;
  s.sd1_path = sd1;
  s.sd1_files = QTRY(scan_wav_files(sd1));
  if (s.sd1_files.empty()) {
    return fail(AppError::validation(fmt::format("No WAV files found in {}", path_text(sd1))));
  }
  QTRY_VOID(validate_file_sequence(s.sd1_files));

  s.header = QTRY(wav::WavHeader::from_file(s.sd1_files.front()));
  // Each file's header is parsed once: the format comparison and the frame sum use the same
  // parse, in file order, so the first failing file decides the error.
  s.sd1_total_frames = QTRY(check_card(s.sd1_files, s.header, "File", [](const fs::path& f) {
    return fmt::format("File {} has incompatible format", path_text(f));
  }));

  if (sd2) {
    s.sd2_path = *sd2;
    s.sd2_files = QTRY(scan_wav_files(*sd2));
    if (s.sd2_files.empty()) {
      return fail(AppError::validation(
          fmt::format("No WAV files found in SD2 folder: {}", path_text(*sd2))));
    }
    QTRY_VOID(validate_file_sequence(s.sd2_files));
    s.sd2_total_frames = QTRY(check_card(s.sd2_files, s.header, "SD2 file", [](const fs::path& f) {
      return fmt::format("SD2 file {} has incompatible format with SD1", path_text(f));
    }));
    s.total_channels = static_cast<std::uint16_t>(s.header.channels * 2u);
  } else {
    s.total_channels = s.header.channels;
  }

  s.tracks.reserve(s.total_channels);
  for (std::uint16_t i = 0; i < s.total_channels; ++i) {
    s.tracks.push_back(TrackConfig{i, fmt::format("Ch {}", i + 1), TrackMode::Mono, true});
  }

  s.recording_date = recording_date_of(s.sd1_files.front());

  if (auto log = parse_se_log(sd1)) {
    s.tags = std::move(log->tags);
    s.recording_mode = log->recording_mode;
    s.file_count_mismatch = log->file_count != s.sd1_files.size();
  }
  // A copy of the first card given as the second has the same format and files, so nothing
  // above tells them apart; its channels would load again as channels of the second card. Only
  // its own log does. Swapped cards are left to the caller, which sees the first card's mode.
  if (sd2 && s.recording_mode == RecordingMode::DualSdCard1) {
    if (auto log = parse_se_log(*sd2); log && log->recording_mode == RecordingMode::DualSdCard1) {
      return fail(
          AppError::validation(fmt::format("SD1 and SD2 are both SD Card 1: {}", path_text(*sd2))));
    }
  }
  return s;
}

SessionInfo Session::info() const {
  SessionInfo out;
  out.sd1_folder = path_text(sd1_path);
  if (sd2_path) out.sd2_folder = path_text(*sd2_path);
  out.sd1_file_count = sd1_files.size();
  out.sd2_file_count = sd2_files.size();
  out.total_channels = total_channels;
  out.sample_rate = header.sample_rate;
  out.bits_per_sample = header.bits_per_sample;
  out.total_frames = std::max(sd1_total_frames, sd2_total_frames);
  out.duration_seconds = header.sample_rate == 0 ? 0.0
                                                 : static_cast<double>(out.total_frames) /
                                                       static_cast<double>(header.sample_rate);
  out.tracks = tracks;
  out.recording_date = recording_date;
  out.tags = tags;
  out.recording_mode = recording_mode;
  out.file_count_mismatch = file_count_mismatch;
  return out;
}

}  // namespace quarnel::session
