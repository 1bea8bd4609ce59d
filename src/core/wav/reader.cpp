#include "core/wav/reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/file/file.h"

namespace quarnel::wav {

namespace {

constexpr std::size_t kBufferSize = 1 << 20;  // 1 MiB

}  // namespace

struct MultiFileReader::Impl {
  std::vector<FileEntry> files;
  WavHeader header;
  std::uint64_t total_frames = 0;
  std::size_t current_file = 0;
  file::Fd fd;                          ///< the open file, if any
  std::uint64_t position_in_file = 0;   ///< audio bytes of the current file consumed
  std::unique_ptr<std::uint8_t[]> buf;  ///< read buffer, kBufferSize bytes, reused across files
  std::size_t buf_start = 0;
  std::size_t buf_end = 0;

  void close_fd() {
    fd.reset();
    buf_start = buf_end = 0;
  }

  // Opens file i at its first audio byte. On failure the current state is untouched.
  Result<void> open_file(std::size_t i) {
    file::Fd nfd = file::open_fd(files[i].path, O_RDONLY | O_NONBLOCK);
    if (!nfd.is_open()) return fail(AppError::io_errno(errno));
    if (::lseek(nfd.get(), static_cast<off_t>(files[i].header.data_offset), SEEK_SET) < 0) {
      return fail(AppError::io_errno(errno));
    }
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(nfd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    close_fd();
    fd = std::move(nfd);
    current_file = i;
    position_in_file = 0;
    return {};
  }

  // One read through the buffer: a request at least as large as the buffer, made while it is
  // empty, goes to the file directly; otherwise the buffer is refilled once when empty and
  // copied from. Answers the bytes delivered (0 at the end of the file).
  Result<std::size_t> read_some(std::uint8_t* dst, std::size_t want) {
    if (buf_start == buf_end) {
      if (want >= kBufferSize) return sys_read(dst, want);
      const std::size_t got = QTRY(sys_read(buf.get(), kBufferSize));
      buf_start = 0;
      buf_end = got;
    }
    const std::size_t take = std::min(want, buf_end - buf_start);
    std::memcpy(dst, buf.get() + buf_start, take);
    buf_start += take;
    return take;
  }

  Result<std::size_t> sys_read(std::uint8_t* dst, std::size_t n) {
    for (;;) {
      const ssize_t got = ::read(fd.get(), dst, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return fail(AppError::io_errno(errno));
    }
  }

  // Leaves the current file for the next one, or marks the stream exhausted.
  Result<void> advance() {
    const std::size_t next = current_file + 1;
    if (next < files.size()) return open_file(next);
    close_fd();
    current_file = files.size();
    position_in_file = 0;
    return {};
  }
};

MultiFileReader::MultiFileReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MultiFileReader::MultiFileReader(MultiFileReader&&) noexcept = default;
MultiFileReader& MultiFileReader::operator=(MultiFileReader&&) noexcept = default;
MultiFileReader::~MultiFileReader() = default;

Result<MultiFileReader> MultiFileReader::open(std::vector<std::filesystem::path> paths) {
  if (paths.empty()) return fail(AppError::validation("No files provided"));
  auto impl = std::make_unique<Impl>();
  impl->header = QTRY(WavHeader::from_file(paths.front()));
  const WavHeader& ref = impl->header;
  impl->files.reserve(paths.size());
  for (auto& path : paths) {
    // The first file is parsed again like every other, so one loop treats them all alike.
    WavHeader h = QTRY(WavHeader::from_file(path));
    if (h.channels != ref.channels || h.sample_rate != ref.sample_rate ||
        h.bits_per_sample != ref.bits_per_sample || h.block_align != ref.block_align) {
      return fail(AppError::wav_format(
          fmt::format("File {} has incompatible format (channels: {}, rate: {}, bits: {})",
                      path.string(), h.channels, h.sample_rate, h.bits_per_sample)));
    }
    const std::uint64_t frames = ref.block_align == 0 ? 0 : h.data_size / ref.block_align;
    impl->total_frames += frames;
    impl->files.push_back(FileEntry{std::move(path), h, frames});
  }
  impl->buf = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
  QTRY_VOID(impl->open_file(0));
  return MultiFileReader(std::move(impl));
}

Result<void> MultiFileReader::seek_to_frame(std::uint64_t frame) {
  Impl& r = *impl_;
  std::uint64_t local = frame;
  std::size_t i = 0;
  while (i < r.files.size() && local >= r.files[i].frames) {
    local -= r.files[i].frames;
    ++i;
  }
  if (i == r.files.size()) {
    return fail(AppError::io(
        IoError::custom(IoKind::UnexpectedEof,
                        fmt::format("Frame {} is beyond total frames {}", frame, r.total_frames))));
  }
  QTRY_VOID(r.open_file(i));
  const std::uint64_t bytes = local * r.header.block_align;
  if (bytes != 0 && ::lseek(r.fd.get(), static_cast<off_t>(r.files[i].header.data_offset + bytes),
                            SEEK_SET) < 0) {
    return fail(AppError::io_errno(errno));
  }
  r.position_in_file = bytes;
  return {};
}

Result<std::uint64_t> MultiFileReader::read_frames(std::span<std::uint8_t> buffer,
                                                   std::uint64_t n) {
  Impl& r = *impl_;
  const std::uint64_t align = r.header.block_align;
  // Guard the multiplication: a request too large to express in bytes cannot fit any buffer.
  if (align != 0 && n > buffer.size() / align) {
    return fail(AppError::io(
        IoError::custom(IoKind::InvalidInput, "Buffer too small for requested frames")));
  }
  if (align == 0) return 0;
  const std::uint64_t needed = n * align;
  std::uint64_t delivered = 0;

  while (delivered < needed && r.fd.is_open() && r.current_file < r.files.size()) {
    const std::uint64_t file_bytes = r.files[r.current_file].frames * align;
    const std::uint64_t allowed = file_bytes - r.position_in_file;
    if (allowed == 0) {
      QTRY_VOID(r.advance());
      continue;
    }
    const auto want = static_cast<std::size_t>(std::min(needed - delivered, allowed));
    const std::size_t got = QTRY(r.read_some(buffer.data() + delivered, want));
    if (got == 0) {
      // The file ended before its counted frames (it shrank after opening). Drop the bytes
      // of a frame it left incomplete so the next file's frames stay aligned.
      const std::uint64_t partial = std::min(r.position_in_file % align, delivered);
      delivered -= partial;
      QTRY_VOID(r.advance());
      continue;
    }
    delivered += got;
    r.position_in_file += got;
  }
  return delivered / align;
}

const WavHeader& MultiFileReader::header() const { return impl_->header; }
std::uint64_t MultiFileReader::total_frames() const { return impl_->total_frames; }
const std::vector<FileEntry>& MultiFileReader::files() const { return impl_->files; }

}  // namespace quarnel::wav
