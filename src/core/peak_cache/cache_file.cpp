#include "core/peak_cache/cache_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/file/file.h"
#include "core/peak_cache/siphash.h"

namespace quarnel::peak_cache {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIoBufferBytes = 8192;

void put_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void put_u64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

/// Sequential reads through a small buffer; large reads go straight to their destination.
class BufferedIn {
 public:
  explicit BufferedIn(int fd) : fd_(fd) {}

  /// Fills `n` bytes at `dst`. Answers false when the file ends first. Error: Io for any
  /// other read failure.
  Result<bool> read_exact(void* dst, std::size_t n) {
    auto* out = static_cast<std::uint8_t*>(dst);
    while (n != 0) {
      if (pos_ == end_) {
        if (n >= kIoBufferBytes) {
          const std::size_t got = QTRY(sys_read(out, n));
          if (got == 0) return false;
          out += got;
          n -= got;
          offset_ += got;
          continue;
        }
        end_ = QTRY(sys_read(buf_, kIoBufferBytes));
        pos_ = 0;
        if (end_ == 0) return false;
      }
      const std::size_t take = std::min(n, end_ - pos_);
      std::memcpy(out, buf_ + pos_, take);
      pos_ += take;
      out += take;
      n -= take;
      offset_ += take;
    }
    return true;
  }

  /// Bytes delivered so far (the position in the file).
  std::uint64_t offset() const { return offset_; }

 private:
  Result<std::size_t> sys_read(std::uint8_t* dst, std::size_t n) {
    for (;;) {
      const ssize_t got = ::read(fd_, dst, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return fail(AppError::io_errno(errno));
    }
  }

  int fd_;
  std::uint8_t buf_[kIoBufferBytes];
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::uint64_t offset_ = 0;
};

/// Sequential writes through a small buffer; large writes go straight to the file.
class BufferedOut {
 public:
  explicit BufferedOut(int fd) : fd_(fd) {}

  Result<void> write(const void* src, std::size_t n) {
    if (n == 0) return {};  // an empty level's data pointer may be null
    const auto* p = static_cast<const std::uint8_t*>(src);
    if (used_ + n > kIoBufferBytes) {
      QTRY_VOID(flush());
      if (n >= kIoBufferBytes) return sys_write(p, n);
    }
    std::memcpy(buf_ + used_, p, n);
    used_ += n;
    return {};
  }

  Result<void> flush() {
    QTRY_VOID(sys_write(buf_, used_));
    used_ = 0;
    return {};
  }

 private:
  Result<void> sys_write(const std::uint8_t* p, std::size_t n) {
    return file::write_all(fd_, p, n);
  }

  int fd_;
  std::uint8_t buf_[kIoBufferBytes];
  std::size_t used_ = 0;
};

Result<void> write_pyramid(int fd, const ChannelPyramid& pyramid) {
  if (pyramid.levels.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(AppError::io(IoError::custom(IoKind::InvalidInput, "too many peak levels")));
  }
  std::uint8_t header[kCacheHeaderBytes] = {};
  std::memcpy(header, kCacheMagic, 4);
  put_u32(header + 4, kCacheVersion);
  put_u64(header + 8, pyramid.session_hash);
  put_u32(header + 16, pyramid.channel_index);
  put_u32(header + 20, pyramid.sample_rate);
  put_u64(header + 24, pyramid.total_frames);
  put_u32(header + 32, static_cast<std::uint32_t>(pyramid.levels.size()));

  BufferedOut out(fd);
  QTRY_VOID(out.write(header, sizeof header));
  for (const PyramidLevel& level : pyramid.levels) {
    const std::size_t pairs = level.pair_count();
    if (pairs > std::numeric_limits<std::uint32_t>::max()) {
      return fail(AppError::io(
          IoError::custom(IoKind::InvalidInput, "peak level too large for a cache file")));
    }
    std::uint8_t record[8];
    put_u32(record, level.samples_per_peak);
    put_u32(record + 4, static_cast<std::uint32_t>(pairs));
    QTRY_VOID(out.write(record, sizeof record));
    QTRY_VOID(out.write(level.peaks.data(), pairs * 2 * sizeof(float)));
  }
  return out.flush();
}

}  // namespace

std::string session_hash_input(const session::Session& s) {
  std::string out;
  auto text = [&](const fs::path& p) {
    out += session::path_text(p);
    out += '\xFF';
  };
  auto bytes = [&](const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); };
  text(s.sd1_path);
  if (s.sd2_path) text(*s.sd2_path);
  bytes(&s.header.sample_rate, 4);
  bytes(&s.header.channels, 2);
  bytes(&s.header.bits_per_sample, 2);
  bytes(&s.sd1_total_frames, 8);
  bytes(&s.sd2_total_frames, 8);
  for (const auto* list : {&s.sd1_files, &s.sd2_files}) {
    for (const fs::path& file : *list) {
      text(file);
      struct stat st;
      if (::stat(file.c_str(), &st) == 0) {
        const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        bytes(&size, 8);
      }
    }
  }
  return out;
}

std::uint64_t compute_session_hash(const session::Session& session) {
  SipHasher13 h;
  h.write(session_hash_input(session));
  return h.finish();
}

std::string channel_cache_file_name(std::uint32_t channel_index) {
  return fmt::format("ch{:03}.qnch", channel_index);
}

Result<fs::path> channel_cache_path(Platform& platform, std::uint64_t session_hash,
                                    std::uint32_t channel_index) {
  auto dir = platform.cache_dir();
  if (!dir) return fail(AppError::validation("app_cache_dir: " + dir.error()));
  return *dir / "peaks" / fmt::format("{:016x}", session_hash) /
         channel_cache_file_name(channel_index);
}

Result<void> ChannelPyramid::save(const fs::path& path) const {
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(AppError::io_errno(ec.value()));
  }
  // The data is on the disk before the name points at it, or a crash could leave an empty
  // file under the final name; a failure removes the temporary file, and the next save into
  // the folder those that ended processes left.
  return file::replace_file_with(path, file::kPeakCacheTempPrefix, 0644,
                                 [this](int fd) { return write_pyramid(fd, *this); });
}

Result<std::optional<ChannelPyramid>> ChannelPyramid::load(const fs::path& path,
                                                           std::uint64_t session_hash,
                                                           std::uint32_t channel_index) {
  using Loaded = std::optional<ChannelPyramid>;
  // Only a regular file can hold a pyramid: a named pipe, a device or a socket is a miss (it
  // is replaced when the computed pyramid is saved), and nothing is opened in a way that could
  // wait for a writer. A folder stays the reading error it gives, since no save can replace it.
  auto unusable = [](const struct stat& s) { return !S_ISREG(s.st_mode) && !S_ISDIR(s.st_mode); };
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || unusable(st)) return Loaded();
  file::Fd fd = file::open_fd(path, O_RDONLY | O_NONBLOCK);
  if (!fd.is_open()) return fail(AppError::io_errno(errno));
  // The size decides how much a stored pair count may claim; the descriptor's own size is
  // the one that counts if the name was replaced in between.
  if (::fstat(fd.get(), &st) != 0) return fail(AppError::io_errno(errno));
  if (unusable(st)) return Loaded();
  const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);

  BufferedIn in(fd.get());
  // A file that ends early (a save cut short, or a damaged file) is a miss: it is computed
  // again and replaced. Other read failures are errors.
  std::uint8_t header[kCacheHeaderBytes];
  if (!QTRY(in.read_exact(header, 4))) return Loaded();
  if (std::memcmp(header, kCacheMagic, 4) != 0) return Loaded();
  if (!QTRY(in.read_exact(header + 4, kCacheHeaderBytes - 4))) return Loaded();
  std::uint32_t version, channel, rate, level_count;
  std::uint64_t hash, total;
  std::memcpy(&version, header + 4, 4);
  std::memcpy(&hash, header + 8, 8);
  std::memcpy(&channel, header + 16, 4);
  std::memcpy(&rate, header + 20, 4);
  std::memcpy(&total, header + 24, 8);
  std::memcpy(&level_count, header + 32, 4);
  if (version != kCacheVersion || hash != session_hash || channel != channel_index) {
    return Loaded();
  }
  if (level_count == 0 || level_count > kMaxCacheLevels) return Loaded();

  ChannelPyramid pyramid;
  pyramid.session_hash = session_hash;
  pyramid.channel_index = channel_index;
  pyramid.sample_rate = rate;
  pyramid.total_frames = total;
  pyramid.levels.reserve(level_count);
  for (std::uint32_t k = 0; k < level_count; ++k) {
    std::uint8_t record[8];
    if (!QTRY(in.read_exact(record, sizeof record))) return Loaded();
    std::uint32_t spp, pairs;
    std::memcpy(&spp, record, 4);
    std::memcpy(&pairs, record + 4, 4);
    // A level of 0 frames per entry cannot be sliced; a count beyond the file's end is a
    // damaged record, refused before reserving room for it.
    if (spp == 0) return Loaded();
    const std::uint64_t bytes = std::uint64_t{pairs} * 2 * sizeof(float);
    if (bytes > file_size - std::min(file_size, in.offset())) return Loaded();
    PyramidLevel level;
    level.samples_per_peak = spp;
    level.peaks.resize(std::size_t{pairs} * 2);
    if (!QTRY(in.read_exact(level.peaks.data(), bytes))) return Loaded();
    pyramid.levels.push_back(std::move(level));
  }
  return Loaded(std::move(pyramid));
}

Result<std::optional<ChannelPyramid>> load_cached_pyramid(fs::path path, std::uint64_t session_hash,
                                                          std::uint32_t channel_index) {
  return ChannelPyramid::load(path, session_hash, channel_index);
}

}  // namespace quarnel::peak_cache
