// The recorder's session log "SE_LOG.BIN": markers, the number of WAV files written and the
// recording mode, as little-endian 32-bit words at fixed offsets.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/file/file.h"
#include "core/session/session.h"

namespace quarnel::session {

namespace {

constexpr std::size_t kMinSize = 1576;
constexpr std::size_t kSampleRateOffset = 8;
constexpr std::size_t kFileCountOffset = 16;
constexpr std::size_t kMarkerCountOffset = 20;
constexpr std::size_t kMarkerTableOffset = 1052;
constexpr std::uint32_t kMaxMarkers = 64;
constexpr std::size_t kModeOffset = 1572;

std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

// Reads the part of the file the log's layout covers. Only the first kMinSize bytes carry
// anything, so a larger file (or one that is not a regular file) is not read further.
// Answers nothing when the file cannot be read or is shorter than the layout.
std::optional<std::vector<std::uint8_t>> read_head(const std::filesystem::path& path) {
  const file::Fd fd = file::open_fd(path, O_RDONLY | O_NONBLOCK);
  if (!fd.is_open()) return std::nullopt;
  std::vector<std::uint8_t> bytes(kMinSize);
  std::size_t have = 0;
  while (have < kMinSize) {
    const ssize_t got = ::read(fd.get(), bytes.data() + have, kMinSize - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have < kMinSize) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<SeLogInfo> parse_se_log(const std::filesystem::path& folder) {
  const auto bytes = read_head(folder / "SE_LOG.BIN");
  if (!bytes) return std::nullopt;

  SeLogInfo info;
  info.sample_rate = word_at(*bytes, kSampleRateOffset);
  info.file_count = word_at(*bytes, kFileCountOffset);
  switch (word_at(*bytes, kModeOffset)) {
    case 3:
      info.recording_mode = RecordingMode::DualSdCard1;
      break;
    case 4:
      info.recording_mode = RecordingMode::DualSdCard2;
      break;
    default:
      info.recording_mode = RecordingMode::SingleSd;
      break;
  }
  const std::uint32_t count = std::min(word_at(*bytes, kMarkerCountOffset), kMaxMarkers);
  if (info.sample_rate != 0) {
    info.tags.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t position = word_at(*bytes, kMarkerTableOffset + 4 * i);
      if (position == 0) continue;
      info.tags.push_back(TagMarker{
          position, static_cast<double>(position) / static_cast<double>(info.sample_rate)});
    }
  }
  return info;
}

}  // namespace quarnel::session
