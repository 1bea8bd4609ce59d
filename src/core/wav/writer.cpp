#include "core/wav/writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "core/path_guard.h"
#include "core/wav/sample.h"

namespace quarnel::wav {

namespace {

// Written bytes of a file after which its writing to the disk is started.
constexpr std::uint64_t kWritebackBytes = 2 << 20;

// ---- byte order ---------------------------------------------------------------------------

std::uint32_t to_le(std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) return v;
  return std::byteswap(v);
}

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int k = 0; k < 8; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
}
void put_tag(std::uint8_t* p, const char (&tag)[5]) { std::memcpy(p, tag, 4); }

// Stores four little-endian bytes. A 24-bit sample is stored this way too and the next store
// overwrites its fourth byte, so buffers keep 4 bytes of slack past their end.
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  v = to_le(v);
  std::memcpy(p, &v, 4);
}

// ---- sample conversion --------------------------------------------------------------------

// The bits written for one source sample of W bytes (0: a width without a rule, silence): the
// 24-bit value in the low three bytes, the 32-bit value, or the IEEE single. Float quotients
// are exact for 1 to 3 source bytes; for 4 bytes, rounding the integer to single precision and
// then scaling by a power of two rounds once, exactly as the double-precision quotient rounded
// to single precision would.
template <unsigned W, OutputFormat::Value F>
inline std::uint32_t convert_sample(const std::uint8_t* p) {
  if constexpr (W == 0) {
    (void)p;
    return 0;
  } else {
    const std::int32_t v = load_sample<W>(p);
    const auto u = static_cast<std::uint32_t>(v);
    if constexpr (F == OutputFormat::Int24) {
      if constexpr (W == 4) {
        return static_cast<std::uint32_t>(v >> 8);
      } else {
        return u << (8 * (3 - W));
      }
    } else if constexpr (F == OutputFormat::Int32) {
      return u << (8 * (4 - W));
    } else {
      constexpr float scale = 1.0f / static_cast<float>(1ull << (8 * W - 1));
      return std::bit_cast<std::uint32_t>(static_cast<float>(v) * scale);
    }
  }
}

template <OutputFormat::Value F>
constexpr std::size_t out_bytes = F == OutputFormat::Int24 ? 3 : 4;

// One channel: n samples from `src` (stepping `stride`) into consecutive output samples.
template <unsigned W, OutputFormat::Value F>
void convert_mono(const std::uint8_t* src, std::size_t stride, std::size_t n, std::uint8_t* dst) {
  for (std::size_t i = 0; i < n; ++i) {
    store_le32(dst, convert_sample<W, F>(src));
    src += stride;
    dst += out_bytes<F>;
  }
}

// Several channels, frame by frame. Channel j reads frame f at starts[j] + f * stride while
// f < available[j] and writes silence after that. Frames [first, first + n).
template <unsigned W, OutputFormat::Value F>
void convert_multi(const std::uint8_t* const* starts, const std::uint64_t* available,
                   std::size_t channels, std::size_t stride, std::uint64_t first, std::size_t n,
                   std::uint8_t* dst) {
  for (std::uint64_t f = first; f < first + n; ++f) {
    for (std::size_t j = 0; j < channels; ++j) {
      const std::uint32_t bits =
          f < available[j] ? convert_sample<W, F>(starts[j] + f * stride) : 0u;
      store_le32(dst, bits);
      dst += out_bytes<F>;
    }
  }
}

using MonoKernel = void (*)(const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*);
using MultiKernel = void (*)(const std::uint8_t* const*, const std::uint64_t*, std::size_t,
                             std::size_t, std::uint64_t, std::size_t, std::uint8_t*);

template <unsigned W>
MonoKernel mono_kernel_for(OutputFormat f) {
  switch (f) {
    case OutputFormat::Int24:
      return convert_mono<W, OutputFormat::Int24>;
    case OutputFormat::Float32:
      return convert_mono<W, OutputFormat::Float32>;
    case OutputFormat::Int32:
      return convert_mono<W, OutputFormat::Int32>;
  }
  return convert_mono<W, OutputFormat::Int24>;
}
template <unsigned W>
MultiKernel multi_kernel_for(OutputFormat f) {
  switch (f) {
    case OutputFormat::Int24:
      return convert_multi<W, OutputFormat::Int24>;
    case OutputFormat::Float32:
      return convert_multi<W, OutputFormat::Float32>;
    case OutputFormat::Int32:
      return convert_multi<W, OutputFormat::Int32>;
  }
  return convert_multi<W, OutputFormat::Int24>;
}

MonoKernel mono_kernel(std::size_t width, OutputFormat f) {
  switch (width) {
    case 1:
      return mono_kernel_for<1>(f);
    case 2:
      return mono_kernel_for<2>(f);
    case 3:
      return mono_kernel_for<3>(f);
    case 4:
      return mono_kernel_for<4>(f);
    default:
      return mono_kernel_for<0>(f);
  }
}
MultiKernel multi_kernel(std::size_t width, OutputFormat f) {
  switch (width) {
    case 1:
      return multi_kernel_for<1>(f);
    case 2:
      return multi_kernel_for<2>(f);
    case 3:
      return multi_kernel_for<3>(f);
    case 4:
      return multi_kernel_for<4>(f);
    default:
      return multi_kernel_for<0>(f);
  }
}

// ---- header -------------------------------------------------------------------------------

std::uint32_t channel_mask(std::size_t channels) {
  if (channels == 1) return 4;                      // front centre
  if (channels == 2) return 3;                      // front left, front right
  if (channels <= 18) return (1u << channels) - 1;  // the first defined speakers
  return 0;                                         // no speaker assignment
}

// Writes the header with empty size fields; answers its length.
std::size_t build_header(std::uint8_t* out, bool rf64, std::uint16_t channels,
                         std::uint32_t sample_rate, OutputFormat format) {
  std::size_t p = 0;
  if (rf64) {
    put_tag(out, "RF64");
    put_u32(out + 4, 0xFFFFFFFF);
    put_tag(out + 8, "WAVE");
    put_tag(out + 12, "ds64");
    put_u32(out + 16, 28);
    put_u64(out + 20, 0);  // RIFF size
    put_u64(out + 28, 0);  // data size
    put_u64(out + 36, 0);  // sample frames
    put_u32(out + 44, 0);  // no table entries
    p = 48;
  } else {
    put_tag(out, "RIFF");
    put_u32(out + 4, 0);
    put_tag(out + 8, "WAVE");
    p = 12;
  }
  const std::uint16_t block_align =
      static_cast<std::uint16_t>(channels * format.bytes_per_sample());
  put_tag(out + p, "fmt ");
  put_u32(out + p + 4, 40);
  put_u16(out + p + 8, 0xFFFE);
  put_u16(out + p + 10, channels);
  put_u32(out + p + 12, sample_rate);
  put_u32(out + p + 16, sample_rate * block_align);  // a 32-bit product, as stored
  put_u16(out + p + 20, block_align);
  put_u16(out + p + 22, format.bits_per_sample());
  put_u16(out + p + 24, 22);
  put_u16(out + p + 26, format.bits_per_sample());
  put_u32(out + p + 28, channel_mask(channels));
  static constexpr std::uint8_t kGuidTail[15] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  out[p + 32] = format.is_float() ? 0x03 : 0x01;
  std::memcpy(out + p + 33, kGuidTail, sizeof kGuidTail);
  p += 48;
  put_tag(out + p, "data");
  put_u32(out + p + 4, rf64 ? 0xFFFFFFFF : 0);
  return p + 8;
}

// ---- files --------------------------------------------------------------------------------

AppError create_error(const std::filesystem::path& path, const AppError& io) {
  return AppError::export_error(
      fmt::format("Failed to create output file {}: {}", path.string(), io.payload()));
}

AppError with_prefix(std::string_view prefix, const AppError& io) {
  return AppError::export_error(fmt::format("{}: {}", prefix, io.payload()));
}

}  // namespace

// ---- OutputFormat -------------------------------------------------------------------------

std::optional<OutputFormat> OutputFormat::parse(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "24" || lower == "int24" || lower == "pcm24") return OutputFormat::Int24;
  if (lower == "f32" || lower == "float" || lower == "float32") return OutputFormat::Float32;
  if (lower == "32" || lower == "int32" || lower == "pcm32") return OutputFormat::Int32;
  return std::nullopt;
}

// ---- ChannelWriter ------------------------------------------------------------------------

Result<ChannelWriter> ChannelWriter::create(const std::filesystem::path& path,
                                            const WavHeader& header,
                                            std::vector<std::size_t> channels, OutputFormat format,
                                            std::uint64_t planned_frames,
                                            const WriterOptions& options) {
  auto lands_on = path_guard::ensure_write_target(path);
  if (!lands_on) return fail(create_error(path, lands_on.error()));
  return create(*lands_on, path, header, std::move(channels), format, planned_frames, options);
}

Result<ChannelWriter> ChannelWriter::create(const path_guard::WriteTarget& target,
                                            const std::filesystem::path& path,
                                            const WavHeader& header,
                                            std::vector<std::size_t> channels, OutputFormat format,
                                            std::uint64_t planned_frames,
                                            const WriterOptions& options) {
  for (std::size_t c : channels) {
    if (c >= header.channels) {
      throw std::invalid_argument(
          fmt::format("channel {} is outside a source frame of {} channels", c, header.channels));
    }
  }
  if (channels.empty()) {
    return fail(AppError::export_error("Failed to initialize WAV writer: no channels to write"));
  }
  if (channels.size() * format.bytes_per_sample() > 0xFFFF) {
    return fail(AppError::export_error(fmt::format(
        "Failed to initialize WAV writer: {} channels do not fit a WAV header", channels.size())));
  }

  ChannelWriter w;
  w.source_channels_ = header.channels;
  // Samples occupy whole bytes (a 20-bit sample fills 3), and frames are as long as the
  // header's block alignment says, padding included: that is how the reader delivers them.
  w.source_bytes_per_sample_ = (header.bits_per_sample + 7u) / 8u;
  w.frame_stride_ =
      std::max<std::size_t>(header.block_align, w.source_channels_ * w.source_bytes_per_sample_);
  w.format_ = format;
  w.channels_ = std::move(channels);
  w.frame_bytes_ = w.channels_.size() * format.bytes_per_sample();
  w.max_plain_data_bytes_ = options.max_plain_data_bytes;
  // Compare in frames so that huge plans cannot overflow the byte count.
  w.rf64_ = planned_frames > options.max_plain_data_bytes / w.frame_bytes_;

  // Refused here, as the file system would refuse writing it in place: a folder, a file
  // without write permission, another user's file in a sticky folder (TempFile checks it).
  auto temp = file::TempFile::create(target.folder, target.name, 0666, kExportTempPrefix);
  if (!temp) return fail(create_error(path, temp.error()));
  w.temp_.emplace(std::move(*temp));

  w.capacity_ = std::max({options.buffer_bytes, kRf64HeaderBytes, 16 * w.frame_bytes_});
  w.buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(w.capacity_ + 4);
  w.fill_ = build_header(w.buffer_.get(), w.rf64_, static_cast<std::uint16_t>(w.channels_.size()),
                         header.sample_rate, format);
  w.starts_.resize(w.channels_.size());
  w.available_.resize(w.channels_.size());
  return w;
}

Result<void> ChannelWriter::flush_buffer() {
  QTRY_VOID(file::write_all(temp_->fd(), buffer_.get(), fill_));
  file_bytes_ += fill_;
  fill_ = 0;
  // The disk starts on what was written while the export goes on, so the flush at the end
  // waits only for the last part.
  if (file_bytes_ - unsynced_ >= kWritebackBytes) {
    file::start_writeback(temp_->fd(), unsynced_, file_bytes_ - unsynced_);
    unsynced_ = file_bytes_;
  }
  return {};
}

Result<void> ChannelWriter::write_from_interleaved(std::span<const std::uint8_t> block,
                                                   std::uint64_t frames) {
  if (frames == 0) return {};
  const std::size_t stride = frame_stride_;
  if (stride != 0 && frames > block.size() / stride) {
    throw std::length_error("block holds fewer frames than the write asks for");
  }
  for (std::size_t j = 0; j < channels_.size(); ++j) {
    starts_[j] = block.data() + channels_[j] * source_bytes_per_sample_;
    available_[j] = frames;
  }
  return convert(starts_.data(), available_.data(), frames);
}

Result<void> ChannelWriter::write_from_blocks(std::span<const ChannelSource> sources,
                                              std::uint64_t frames) {
  if (sources.size() != channels_.size()) {
    throw std::invalid_argument("one source per channel is needed");
  }
  if (frames == 0) return {};
  const std::size_t stride = frame_stride_;
  for (std::size_t j = 0; j < channels_.size(); ++j) {
    const ChannelSource& s = sources[j];
    if (stride != 0 && s.frames > s.block.size() / stride) {
      throw std::length_error("block holds fewer frames than its source claims");
    }
    starts_[j] = s.frames == 0 ? nullptr : s.block.data() + channels_[j] * source_bytes_per_sample_;
    available_[j] = s.frames;
  }
  return convert(starts_.data(), available_.data(), frames);
}

Result<void> ChannelWriter::convert(const std::uint8_t* const* starts,
                                    const std::uint64_t* available, std::uint64_t frames) {
  if (!rf64_ && frames > (max_plain_data_bytes_ - data_bytes_) / frame_bytes_) {
    return fail(AppError::export_error(
        "Write error: the samples would exceed the size limit of a WAV file"));
  }
  const std::size_t stride = frame_stride_;
  const std::size_t width = source_bytes_per_sample_;
  const std::size_t channels = channels_.size();
  std::uint64_t done = 0;
  while (done < frames) {
    const std::size_t room = (capacity_ - fill_) / frame_bytes_;
    if (room == 0) {
      auto flushed = flush_buffer();
      if (!flushed) return fail(with_prefix("Write error", flushed.error()));
      continue;
    }
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(room, frames - done));
    std::uint8_t* dst = buffer_.get() + fill_;
    if (channels == 1) {
      // Frames the source holds are converted; the rest are silence.
      const std::uint64_t avail = available[0] > done ? available[0] - done : 0;
      const auto real = static_cast<std::size_t>(std::min<std::uint64_t>(avail, k));
      if (real > 0) mono_kernel(width, format_)(starts[0] + done * stride, stride, real, dst);
      if (real < k) std::memset(dst + real * frame_bytes_, 0, (k - real) * frame_bytes_);
    } else {
      multi_kernel(width, format_)(starts, available, channels, stride, done, k, dst);
    }
    fill_ += k * frame_bytes_;
    data_bytes_ += k * frame_bytes_;
    done += k;
  }
  return {};
}

Result<FinishedFile> ChannelWriter::finalize() && {
  const bool one = channels_.size() == 1;
  auto failure = [&](std::string_view one_channel_prefix, const AppError& io) {
    return fail(with_prefix(one ? one_channel_prefix : "Failed to finalize WAV", io));
  };

  if (auto flushed = flush_buffer(); !flushed) return failure("Flush error", flushed.error());

  std::uint8_t field[8];
  if (rf64_) {
    // The 32-bit fields keep 0xFFFFFFFF; the ds64 chunk carries the sizes.
    const std::uint64_t frames = data_bytes_ / frame_bytes_;
    std::uint8_t ds64[24];
    put_u64(ds64, data_bytes_ + kRf64HeaderBytes - 8);
    put_u64(ds64 + 8, data_bytes_);
    put_u64(ds64 + 16, frames);
    if (auto r = file::pwrite_all(temp_->fd(), ds64, sizeof ds64, 20); !r)
      return failure("Write error", r.error());
  } else {
    put_u32(field, static_cast<std::uint32_t>(data_bytes_));
    if (auto r = file::pwrite_all(temp_->fd(), field, 4, 64); !r)
      return failure("Write error", r.error());
    put_u32(field, static_cast<std::uint32_t>(data_bytes_ + kHeaderBytes - 8));
    if (auto r = file::pwrite_all(temp_->fd(), field, 4, 4); !r)
      return failure("Write error", r.error());
  }

  // On the disk before the file may take its final name: a card or disk pulled out as soon as
  // the export answers must hold complete files.
  if (auto r = temp_->sync(); !r) return failure("Flush error", r.error());
  FinishedFile finished(std::move(*temp_));
  temp_.reset();
  return finished;
}

// ---- FinishedFile -------------------------------------------------------------------------

Result<void> FinishedFile::commit(const file::FolderLock* turn) {
  if (!temp_) return {};
  auto r = turn ? temp_->rename_in_turn(*turn) : temp_->rename_only();
  if (!r && !temp_->is_in_place()) {
    if (!temp_->replaces_a_file()) return fail(create_error(final_path_, r.error()));
    return fail(AppError::export_error(fmt::format("Failed to replace output file {}: {}",
                                                   final_path_.string(), r.error().payload())));
  }
  temp_.reset();
  return r;
}

}  // namespace quarnel::wav
