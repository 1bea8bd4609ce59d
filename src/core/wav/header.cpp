#include "core/wav/header.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/file/file.h"

namespace quarnel::wav {

namespace {

constexpr std::size_t kBufferSize = 8192;

// A forward reader over a file descriptor with an 8 KiB buffer and a logical position.
// Skips move the logical position only: within the buffer they advance it, beyond it they
// drop the buffer so the next read starts at the new offset (pread, so no lseek is needed and
// a skip past the end of the file is not an error).
class HeaderReader {
 public:
  explicit HeaderReader(int fd) : fd_(fd) {}

  /// Reads exactly `n` bytes; a read that ends early is UnexpectedEof.
  Result<void> read_exact(void* dst, std::size_t n) {
    auto* out = static_cast<std::uint8_t*>(dst);
    while (n > 0) {
      if (start_ == end_) QTRY_VOID(fill());
      if (start_ == end_) return fail(AppError::io(IoError::unexpected_eof()));
      const std::size_t take = std::min(n, end_ - start_);
      std::memcpy(out, buffer_.data() + start_, take);
      start_ += take;
      out += take;
      n -= take;
    }
    return {};
  }

  Result<std::uint16_t> u16() {
    std::uint8_t b[2];
    QTRY_VOID(read_exact(b, 2));
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  }

  Result<std::uint32_t> u32() {
    std::uint8_t b[4];
    QTRY_VOID(read_exact(b, 4));
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  }

  /// Moves the logical position forward by `n` bytes.
  void skip(std::uint64_t n) {
    if (n <= end_ - start_) {
      start_ += static_cast<std::size_t>(n);
      return;
    }
    file_pos_ = position() + n;
    start_ = end_ = 0;
  }

  /// Offset in the file of the next byte a read would return.
  std::uint64_t position() const { return file_pos_ - (end_ - start_); }

 private:
  Result<void> fill() {
    for (;;) {
      const ssize_t got =
          ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(file_pos_));
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(AppError::io_errno(errno));
      }
      start_ = 0;
      end_ = static_cast<std::size_t>(got);
      file_pos_ += static_cast<std::uint64_t>(got);
      return {};
    }
  }

  int fd_;
  std::array<std::uint8_t, kBufferSize> buffer_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::uint64_t file_pos_ = 0;  ///< file offset just past the buffered bytes
};

bool is_id(const std::uint8_t (&id)[4], std::string_view word) {
  return std::memcmp(id, word.data(), 4) == 0;
}

Result<WavHeader> walk(HeaderReader& in, std::uint64_t file_len) {
  std::uint8_t word[4];
  QTRY_VOID(in.read_exact(word, 4));
  if (!is_id(word, "RIFF")) return fail(AppError::wav_format("Not a RIFF file"));
  QTRY_VOID(in.read_exact(word, 4));  // RIFF size: not used
  QTRY_VOID(in.read_exact(word, 4));
  if (!is_id(word, "WAVE")) return fail(AppError::wav_format("Not a WAVE file"));

  WavHeader h;
  bool fmt_seen = false;
  for (;;) {
    // The end of the chunk list, for whatever reason, is judged by what was seen so far.
    std::uint8_t id[4];
    if (!in.read_exact(id, 4)) break;
    auto size_r = in.u32();
    if (!size_r) break;
    const std::uint32_t size = *size_r;

    if (is_id(id, "data")) {
      if (!fmt_seen) return fail(AppError::wav_format("No fmt chunk found"));
      h.data_offset = in.position();
      // The length was taken at open; a file that shrank since gives no audio, not a
      // wrapped-around size.
      h.data_size = file_len > h.data_offset ? file_len - h.data_offset : 0;
      return h;
    }

    if (is_id(id, "fmt ")) {
      h.audio_format = QTRY(in.u16());
      h.channels = QTRY(in.u16());
      h.sample_rate = QTRY(in.u32());
      QTRY(in.u32());  // byte rate: not used
      h.block_align = QTRY(in.u16());
      h.bits_per_sample = QTRY(in.u16());
      h.sub_format = 0;
      std::uint64_t consumed = 16;
      if (h.audio_format == 0xFFFE && size >= 17) {
        const std::uint16_t ext_size = QTRY(in.u16());
        consumed = 18;
        if (ext_size >= 22) {
          QTRY(in.u16());  // valid bits per sample
          QTRY(in.u32());  // channel mask
          const std::uint16_t sub_format = QTRY(in.u16());
          if (sub_format != 1 && sub_format != 3) {
            return fail(AppError::wav_format(
                fmt::format("Unsupported sub-format in EXTENSIBLE WAV: {}", sub_format)));
          }
          h.sub_format = sub_format;
          consumed = 26;
        }
      }
      fmt_seen = true;
      if (size > consumed) in.skip(size - consumed);
      continue;
    }

    in.skip(static_cast<std::uint64_t>(size) + (size & 1u));
  }
  return fail(AppError::wav_format(fmt_seen ? "No data chunk found" : "No fmt chunk found"));
}

}  // namespace

Result<WavHeader> WavHeader::from_file(const std::filesystem::path& path) {
  // Non-blocking so that a FIFO or device named like a recording cannot stall the caller;
  // regular files are unaffected.
  const file::Fd fd = file::open_fd(path, O_RDONLY | O_NONBLOCK);
  if (!fd.is_open()) return fail(AppError::io_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(AppError::io_errno(errno));
  const std::uint64_t file_len = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  HeaderReader in(fd.get());
  return walk(in, file_len);
}

}  // namespace quarnel::wav
