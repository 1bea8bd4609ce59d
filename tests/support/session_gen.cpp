/*
 * Builds WAV files and recorder session folders byte by byte for the tests, and then damages or
 * inspects them. WavBuilder keeps an ordered list of chunk parts whose order is the file order.
 * Its emit method streams a RIFF header, the chunks before data, generated audio in blocks and the
 * trailing chunks into any sink, so bytes() and write() produce the same layout. SessionBuilder
 * writes one numbered file per entry of each card's frame list, advancing the starting frame so
 * one sample function gives a continuous signal across files and cards. The patch, drop and
 * truncate helpers then alter files that have already been written.
 */
#include "support/session_gen.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace quarnel::fixture {

namespace {

// errno is read here, so this must be called right after the failing call, before anything else
// can change it.
[[noreturn]] void fail_io(const std::string& what, const fs::path& path) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

std::uint64_t mix64(std::uint64_t x) {  // splitmix64 finaliser
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Clamps to the range of a signed integer of that many bits; bits=16 gives [-32768, 32767]. A
// width of 0 or 64 and above is left unclamped.
std::int64_t clamp_to_bits(std::int64_t v, std::uint16_t bits) {
  if (bits == 0 || bits >= 64) return v;
  const std::int64_t hi = (std::int64_t{1} << (bits - 1)) - 1;
  return std::clamp(v, -hi - 1, hi);
}

// Owns one descriptor. write retries on EINTR and on short writes, and only close() reports a
// close failure, since the destructor ignores it.
class FileOut {
 public:
  explicit FileOut(const fs::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) fail_io("cannot create", path);
  }
  ~FileOut() {
    if (fd_ >= 0) ::close(fd_);
  }
  void write(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        fail_io("cannot write", path_);
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  void write(const Bytes& b) { write(b.data(), b.size()); }
  void close() {
    if (::close(fd_) != 0) fail_io("cannot close", path_);
    // This keeps the destructor from closing the same number a second time.
    fd_ = -1;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

}  // namespace

// ---- bytes -------------------------------------------------------------------------------

void put_u16(Bytes& out, std::uint16_t v) {
  // Little-endian, low byte first, as RIFF requires.
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Ids shorter than four bytes are padded with spaces, so "fmt" becomes "fmt ". Longer ids are cut
// to four bytes.
void put_id(Bytes& out, std::string_view id) {
  for (std::size_t i = 0; i < 4; ++i) {
    out.push_back(i < id.size() ? static_cast<std::uint8_t>(id[i]) : std::uint8_t{' '});
  }
}

// size_field lets a test write a size that disagrees with the payload. The pad byte after an odd
// payload is not counted in the size.
Bytes chunk(std::string_view id, std::span<const std::uint8_t> payload,
            std::optional<std::uint32_t> size_field, bool pad) {
  Bytes out;
  put_id(out, id);
  put_u32(out, size_field.value_or(static_cast<std::uint32_t>(payload.size())));
  out.insert(out.end(), payload.begin(), payload.end());
  if (pad && payload.size() % 2 == 1) out.push_back(0);
  return out;
}

// ---- formats and samples -----------------------------------------------------------------

WavFormat WavFormat::pcm(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  WavFormat f;
  f.channels = channels;
  f.sample_rate = rate;
  f.bits_per_sample = bits;
  return f;
}

WavFormat WavFormat::ieee_float(std::uint16_t channels, std::uint32_t rate) {
  WavFormat f = pcm(channels, rate, 32);
  f.format_tag = 3;
  return f;
}

WavFormat WavFormat::extensible(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                std::uint16_t sub_format) {
  WavFormat f = pcm(channels, rate, bits);
  f.format_tag = 0xFFFE;
  f.sub_format = sub_format;
  return f;
}

// Rounds partial bytes up, so 20 bits gives 3 bytes and 12 bits gives 2.
std::uint16_t WavFormat::bytes_per_sample() const {
  return static_cast<std::uint16_t>((bits_per_sample + 7) / 8);
}

std::uint16_t WavFormat::frame_bytes() const {
  // A nonzero block_align overrides the computed size. Otherwise 2 channels of 24 bits give 6.
  return block_align != 0 ? block_align : static_cast<std::uint16_t>(channels * bytes_per_sample());
}

Bytes fmt_payload(const WavFormat& f) {
  Bytes out;
  put_u16(out, f.format_tag);
  put_u16(out, f.channels);
  put_u32(out, f.sample_rate);
  // The byte rate uses frame_bytes, so an overridden block_align shows in the byte rate and block
  // align fields alike. At 48000 Hz with 6-byte frames it is 288000.
  put_u32(out, f.sample_rate * f.frame_bytes());
  put_u16(out, f.frame_bytes());
  put_u16(out, f.bits_per_sample);
  if (f.format_tag == 0xFFFE) {
    put_u16(out, 22);                 // extension size
    put_u16(out, f.bits_per_sample);  // valid bits
    put_u32(out, 0);                  // channel mask
    put_u16(out, f.sub_format);       // sub-format GUID: xxxxxxxx-0000-0010-8000-00aa00389b71
    static constexpr std::uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    out.insert(out.end(), std::begin(kGuidTail), std::end(kGuidTail));
  }
  return out;
}

SampleFn pattern(std::uint16_t bits, std::uint32_t seed) {
  // The width is held to 1..63 so the shifts below never reach 64.
  const unsigned b = std::clamp<unsigned>(bits, 1, 63);
  return [b, seed](std::uint32_t channel, std::uint64_t frame) -> std::int64_t {
    // The same seed, channel and frame always hash to the same value, so a test can recompute any
    // expected sample.
    const std::uint64_t h = mix64((frame << 16) ^ (static_cast<std::uint64_t>(channel) << 1) ^
                                  (static_cast<std::uint64_t>(seed) << 48));
    const std::uint64_t mask = (std::uint64_t{1} << b) - 1;
    // The low b bits are shifted down by half their range to make them signed. For b=16, h&0xFFFF
    // in [0, 65535] becomes [-32768, 32767].
    return static_cast<std::int64_t>(h & mask) -
           static_cast<std::int64_t>(std::uint64_t{1} << (b - 1));
  };
}

SampleFn sine(std::uint16_t bits, double frequency, std::uint32_t rate, double amplitude,
              bool per_channel_phase) {
  // The peak is 2^(bits-1)-1, which is 32767 for 16 bits. Widths below 2 give a peak of 0 and
  // hence silence.
  const double full = bits >= 2 ? std::ldexp(1.0, bits - 1) - 1.0 : 0.0;
  return [=](std::uint32_t channel, std::uint64_t frame) -> std::int64_t {
    // With per_channel_phase set, each channel is a quarter turn ahead of the previous one.
    const double phase = per_channel_phase ? channel * (std::numbers::pi / 2) : 0.0;
    // A rate of 0 is treated as 1 so there is no division by zero.
    const double t = static_cast<double>(frame) / static_cast<double>(rate == 0 ? 1 : rate);
    const double v = amplitude * full * std::sin(2 * std::numbers::pi * frequency * t + phase);
    // Amplitudes above 1 overshoot and are clamped to the width.
    return clamp_to_bits(static_cast<std::int64_t>(std::lround(v)), bits);
  };
}

SampleFn constant(std::int64_t value) {
  return [value](std::uint32_t, std::uint64_t) { return value; };
}

float sample_float(std::int64_t value, std::uint16_t bits) {
  // For 16 and 24 bits the positive peak maps to exactly 1.0. For 32 bits the value is truncated
  // to int32 and scaled by 2^-31, so -2^31 maps to -1.0.
  switch (bits) {
    case 16:
      return static_cast<float>(value) / 32767.0f;
    case 24:
      return static_cast<float>(value) / 8388607.0f;
    case 32:
      return static_cast<float>(static_cast<std::int32_t>(value)) * 0x1p-31f;
    default:
      throw std::invalid_argument("no float form for this depth");
  }
}

// Writes little-endian two's complement. Values wider than the slot keep only their low bytes:
// 70000 in 2 bytes gives 0x70 0x11. Slots beyond 8 bytes are filled with the sign.
void encode_sample(std::uint8_t* dst, std::int64_t value, std::uint16_t bytes) {
  const auto u = static_cast<std::uint64_t>(value);
  for (std::uint16_t i = 0; i < bytes; ++i) {
    dst[i] = i < 8 ? static_cast<std::uint8_t>(u >> (8 * i)) : (value < 0 ? 0xFF : 0x00);
  }
}

std::int64_t decode_sample(const std::uint8_t* src, std::uint16_t bytes) {
  if (bytes == 0) return 0;
  std::uint64_t u = 0;
  const std::uint16_t n = std::min<std::uint16_t>(bytes, 8);
  for (std::uint16_t i = 0; i < n; ++i) u |= static_cast<std::uint64_t>(src[i]) << (8 * i);
  // Sign-extends from the top bit of the n bytes. The bytes FF 7F give 32767, and 00 80 give
  // -32768.
  if (n < 8 && (u >> (8 * n - 1)) & 1) u |= ~std::uint64_t{0} << (8 * n);
  return static_cast<std::int64_t>(u);
}

Bytes audio_bytes(const WavFormat& f, const SampleFn& fn, std::uint32_t first_channel,
                  std::uint64_t first_frame, std::uint64_t n) {
  const std::uint16_t bps = f.bytes_per_sample();
  const std::size_t frame = f.frame_bytes();
  // The buffer starts zeroed, so bytes a larger block_align adds after the samples stay zero. An
  // empty fn also gives silence.
  Bytes out(static_cast<std::size_t>(n) * frame, 0);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint8_t* p = out.data() + i * frame;
    for (std::uint32_t c = 0; c < f.channels; ++c) {
      // A frame smaller than its samples (a deliberately bad block alignment) keeps what fits.
      if ((c + 1u) * bps > frame) break;
      encode_sample(p + c * bps, fn ? fn(first_channel + c, first_frame + i) : 0, bps);
    }
  }
  return out;
}

// ---- WavBuilder ---------------------------------------------------------------------------

WavBuilder::WavBuilder(WavFormat format) : format_(format) {
  // A new file holds fmt then data, and the other chunk methods insert relative to these two
  // parts.
  parts_.push_back({Part::Kind::Fmt, "fmt ", fmt_payload(format_), std::nullopt});
  parts_.push_back({Part::Kind::Data, "data", {}, std::nullopt});
}

WavBuilder& WavBuilder::frames(std::uint64_t n) {
  frames_ = n;
  return *this;
}

WavBuilder& WavBuilder::samples(SampleFn fn, std::uint32_t first_channel,
                                std::uint64_t first_frame) {
  fn_ = std::move(fn);
  first_channel_ = first_channel;
  first_frame_ = first_frame;
  return *this;
}

WavBuilder& WavBuilder::partial_frame_bytes(std::size_t n) {
  partial_bytes_ = n;
  return *this;
}

// Returns parts_.size() when the kind is absent. Callers use that both as "not found" and as the
// insert position at the end.
std::size_t WavBuilder::index_of(Part::Kind kind) const {
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    if (parts_[i].kind == kind) return i;
  }
  return parts_.size();
}

WavBuilder& WavBuilder::chunk_before_fmt(std::string id, Bytes payload,
                                         std::optional<std::uint32_t> size_field) {
  // If fmt was removed, the chunk is appended at the end.
  const std::size_t at = std::min(index_of(Part::Kind::Fmt), parts_.size());
  parts_.insert(parts_.begin() + static_cast<std::ptrdiff_t>(at),
                {Part::Kind::Other, std::move(id), std::move(payload), size_field});
  return *this;
}

WavBuilder& WavBuilder::chunk_before_data(std::string id, Bytes payload,
                                          std::optional<std::uint32_t> size_field) {
  // Without a data part the chunk is appended at the end.
  const std::size_t at = index_of(Part::Kind::Data);
  parts_.insert(parts_.begin() + static_cast<std::ptrdiff_t>(at),
                {Part::Kind::Other, std::move(id), std::move(payload), size_field});
  return *this;
}

WavBuilder& WavBuilder::chunk_after_data(std::string id, Bytes payload,
                                         std::optional<std::uint32_t> size_field) {
  parts_.push_back({Part::Kind::Other, std::move(id), std::move(payload), size_field});
  return *this;
}

WavBuilder& WavBuilder::fmt_chunk(Bytes payload, std::optional<std::uint32_t> size_field) {
  const std::size_t at = index_of(Part::Kind::Fmt);
  // After no_fmt there is nothing to replace.
  if (at == parts_.size()) throw std::logic_error("WavBuilder: no fmt chunk to replace");
  parts_[at].payload = std::move(payload);
  parts_[at].size_field = size_field;
  return *this;
}

WavBuilder& WavBuilder::data_size_field(std::uint32_t v) {
  data_size_field_ = v;
  return *this;
}

WavBuilder& WavBuilder::data_before_fmt() {
  const std::size_t f = index_of(Part::Kind::Fmt);
  const std::size_t d = index_of(Part::Kind::Data);
  // The parts are moved only when both exist and data follows fmt; otherwise nothing changes.
  if (f < parts_.size() && d < parts_.size() && d > f) {
    Part data = std::move(parts_[d]);
    parts_.erase(parts_.begin() + static_cast<std::ptrdiff_t>(d));
    parts_.insert(parts_.begin() + static_cast<std::ptrdiff_t>(f), std::move(data));
  }
  return *this;
}

WavBuilder& WavBuilder::no_fmt() {
  const std::size_t f = index_of(Part::Kind::Fmt);
  if (f < parts_.size()) parts_.erase(parts_.begin() + static_cast<std::ptrdiff_t>(f));
  return *this;
}

WavBuilder& WavBuilder::no_data() {
  const std::size_t d = index_of(Part::Kind::Data);
  if (d < parts_.size()) parts_.erase(parts_.begin() + static_cast<std::ptrdiff_t>(d));
  return *this;
}

WavBuilder& WavBuilder::container(std::string riff, std::string wave) {
  riff_ = std::move(riff);
  wave_ = std::move(wave);
  return *this;
}

std::uint64_t WavBuilder::audio_size() const {
  // For example, 10 stereo 16-bit frames plus 3 partial bytes give 43.
  return frames_ * format_.frame_bytes() + partial_bytes_;
}

// Serialises parts [0, end_part). The data part itself is never built here, because its payload is
// generated in emit.
Bytes WavBuilder::head_bytes(std::size_t end_part) const {
  Bytes out;
  for (std::size_t i = 0; i < end_part; ++i) {
    Bytes c = chunk(parts_[i].id, parts_[i].payload, parts_[i].size_field);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

std::uint64_t WavBuilder::data_offset() const {
  const std::size_t d = index_of(Part::Kind::Data);
  if (d == parts_.size()) return 0;
  // The offset is the 12-byte RIFF header, plus the chunks before data, plus the 8-byte data
  // header. Default 16-bit PCM gives 12 + 24 + 8 = 44. Without a data part the result is 0.
  return 12 + head_bytes(d).size() + 8;
}

// The header is assembled in memory, but the audio is generated and passed to the sink 16384
// frames at a time, so long files never need a buffer of their full size.
template <class Sink>
void WavBuilder::emit(Sink&& sink) const {
  const std::size_t d = index_of(Part::Kind::Data);
  const std::uint64_t audio = audio_size();
  Bytes tail;
  // Without a data part, d equals parts_.size(), so every chunk lands in head and tail stays
  // empty.
  if (d + 1 < parts_.size()) {
    for (std::size_t i = d + 1; i < parts_.size(); ++i) {
      Bytes c = chunk(parts_[i].id, parts_[i].payload, parts_[i].size_field);
      tail.insert(tail.end(), c.begin(), c.end());
    }
  }
  Bytes head = head_bytes(d);
  const bool has_data = d < parts_.size();
  // A pad byte is added only when odd-length audio is followed by more chunks; a data chunk at the
  // very end of the file stays unpadded.
  const bool pad_audio = has_data && !tail.empty() && audio % 2 == 1;
  const std::uint64_t total =
      12 + head.size() + (has_data ? 8 + audio + (pad_audio ? 1 : 0) : 0) + tail.size();

  Bytes start;
  put_id(start, riff_);
  // Both RIFF sizes are truncated to 32 bits when cast, so files past 4 GiB carry a wrapped size.
  put_u32(start, static_cast<std::uint32_t>(total - 8));
  put_id(start, wave_);
  start.insert(start.end(), head.begin(), head.end());
  if (has_data) {
    put_id(start, "data");
    // data_size_field, when set, replaces the true audio length in the header.
    put_u32(start, data_size_field_.value_or(static_cast<std::uint32_t>(audio)));
  }
  sink(start.data(), start.size());
  if (has_data) {
    constexpr std::uint64_t kBlock = 16384;
    for (std::uint64_t f = 0; f < frames_; f += kBlock) {
      const std::uint64_t n = std::min(kBlock, frames_ - f);
      Bytes a = audio_bytes(format_, fn_, first_channel_, first_frame_ + f, n);
      sink(a.data(), a.size());
    }
    // The partial frame bytes are filled with 0x5A, and any pad byte, which comes last, is set to
    // 0.
    Bytes rest(partial_bytes_ + (pad_audio ? 1 : 0), 0x5A);
    if (pad_audio) rest.back() = 0;
    sink(rest.data(), rest.size());
  }
  sink(tail.data(), tail.size());
}

Bytes WavBuilder::bytes() const {
  Bytes out;
  emit([&](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); });
  return out;
}

void WavBuilder::write(const fs::path& path) const {
  FileOut out(path);
  emit([&](const std::uint8_t* p, std::size_t n) { out.write(p, n); });
  // close() is called explicitly so that a failed close throws.
  out.close();
}

// ---- session log ---------------------------------------------------------------------------

Bytes se_log_bytes(const SeLog& log, std::uint32_t default_file_count) {
  // The buffer is at least 1576 bytes so that every fixed offset fits, and is then cut to
  // log.size. A smaller size therefore drops the later fields: a size of 16 keeps the sample rate
  // but not the file count.
  Bytes out(std::max<std::size_t>(log.size, 1576), 0);
  auto put = [&](std::size_t offset, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(8, log.sample_rate);
  put(16, log.file_count.value_or(default_file_count));
  // The file count defaults to the number of files on the card, and the marker count to the
  // markers given. Either can be set to disagree with them.
  put(20, log.marker_count.value_or(static_cast<std::uint32_t>(log.markers.size())));
  // At most 64 markers are stored, ending at offset 1308.
  for (std::size_t i = 0; i < log.markers.size() && i < 64; ++i) put(1052 + 4 * i, log.markers[i]);
  put(1572, log.mode);
  out.resize(log.size);
  return out;
}

// ---- sessions --------------------------------------------------------------------------------

std::string wav_name(std::uint64_t number, std::string_view extension) {
  std::string digits = std::to_string(number);
  // Numbers are zero-padded to 8 digits, so 3 gives "00000003." plus the extension. Longer numbers
  // are left as they are.
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return digits + "." + std::string(extension);
}

std::uint64_t BuiltSession::total_frames(Card card) const {
  const auto& v = card == Card::Sd1 ? sd1_frames : sd2_frames;
  std::uint64_t sum = 0;
  for (std::uint64_t f : v) sum += f;
  return sum;
}

std::int64_t BuiltSession::sample(std::uint32_t channel, std::uint64_t frame) const {
  return samples(channel, frame);
}

Bytes BuiltSession::frame_bytes(Card card, std::uint64_t first, std::uint64_t n) const {
  // Card Sd2's channels are numbered after Sd1's, as in write().
  const std::uint32_t first_channel = card == Card::Sd1 ? 0u : format.channels;
  return audio_bytes(format, samples, first_channel, first, n);
}

SessionBuilder::SessionBuilder(fs::path root) : root_(std::move(root)) {}

SessionBuilder& SessionBuilder::name(std::string session_name) {
  name_ = std::move(session_name);
  return *this;
}
SessionBuilder& SessionBuilder::format(WavFormat f) {
  format_ = f;
  return *this;
}
SessionBuilder& SessionBuilder::sd2_format(WavFormat f) {
  sd2_format_ = f;
  return *this;
}
SessionBuilder& SessionBuilder::sd1_files(std::vector<std::uint64_t> frames) {
  sd1_frames_ = std::move(frames);
  return *this;
}
SessionBuilder& SessionBuilder::sd2_files(std::vector<std::uint64_t> frames) {
  sd2_frames_ = std::move(frames);
  return *this;
}
SessionBuilder& SessionBuilder::samples(SampleFn fn) {
  samples_ = std::move(fn);
  return *this;
}
SessionBuilder& SessionBuilder::log(SeLog log) {
  log_ = std::move(log);
  return *this;
}
SessionBuilder& SessionBuilder::sd2_log(SeLog log) {
  sd2_log_ = std::move(log);
  return *this;
}
SessionBuilder& SessionBuilder::extension(std::string ext) {
  extension_ = std::move(ext);
  return *this;
}
SessionBuilder& SessionBuilder::tweak(
    std::function<void(Card card, std::size_t index, WavBuilder& wav)> fn) {
  tweak_ = std::move(fn);
  return *this;
}

BuiltSession SessionBuilder::write() const {
  BuiltSession s;
  s.format = format_;
  // The sample function is stored in the result, so sample() returns the values the files were
  // written from.
  s.samples = samples_ ? samples_ : pattern(format_.bits_per_sample);

  auto write_card = [&](Card card, const fs::path& folder, const WavFormat& f,
                        const std::vector<std::uint64_t>& frames, const std::optional<SeLog>& log,
                        std::vector<fs::path>& files) {
    fs::create_directories(folder);
    const std::uint32_t first_channel = card == Card::Sd1 ? 0u : format_.channels;
    // Each file starts where the previous one ended: the frame list {100, 50} makes the second
    // file start at frame 100.
    std::uint64_t first_frame = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      WavBuilder wav(f);
      wav.frames(frames[i]).samples(s.samples, first_channel, first_frame);
      // The tweak runs after frames and samples are set and before writing, so it can override
      // either or damage the file's structure.
      if (tweak_) tweak_(card, i, wav);
      // Files are numbered from 1.
      const fs::path path = folder / wav_name(i + 1, extension_);
      wav.write(path);
      files.push_back(path);
      first_frame += frames[i];
    }
    if (log) {
      write_file(folder / "SE_LOG.BIN",
                 se_log_bytes(*log, static_cast<std::uint32_t>(frames.size())));
    }
  };

  s.sd1 = root_ / "SD1" / name_;
  s.sd1_frames = sd1_frames_;
  write_card(Card::Sd1, s.sd1, format_, sd1_frames_, log_, s.sd1_files);
  // The second card is written only when its frame list was given. Its format defaults to the
  // first card's.
  if (sd2_frames_) {
    s.sd2 = root_ / "SD2" / name_;
    s.sd2_frames = *sd2_frames_;
    write_card(Card::Sd2, *s.sd2, sd2_format_.value_or(format_), *sd2_frames_, sd2_log_,
               s.sd2_files);
  }
  return s;
}

// ---- damage and inspection ---------------------------------------------------------------------

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail_io("cannot open", path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  FileOut out(path);
  out.write(bytes.data(), bytes.size());
  out.close();
}

std::string read_text(const fs::path& path) {
  const Bytes bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

void write_text(const fs::path& path, std::string_view text) {
  write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void truncate_file(const fs::path& path, std::uint64_t size) {
  if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) fail_io("cannot truncate", path);
}

void patch_bytes(const fs::path& path, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // pwrite changes bytes in place without truncating the file. Anything short of the full length
  // counts as a failure.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) fail_io("cannot open", path);
  const ssize_t w = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  ::close(fd);
  if (w != static_cast<ssize_t>(bytes.size())) fail_io("cannot patch", path);
}

void patch_u16(const fs::path& path, std::uint64_t offset, std::uint16_t v) {
  Bytes b;
  put_u16(b, v);
  patch_bytes(path, offset, b);
}

void patch_u32(const fs::path& path, std::uint64_t offset, std::uint32_t v) {
  Bytes b;
  put_u32(b, v);
  patch_bytes(path, offset, b);
}

void append_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // O_APPEND puts the bytes after the current end.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) fail_io("cannot open", path);
  const ssize_t w = ::write(fd, bytes.data(), bytes.size());
  ::close(fd);
  if (w != static_cast<ssize_t>(bytes.size())) fail_io("cannot append to", path);
}

namespace {

struct ChunkPos {
  std::uint64_t offset;
  std::uint64_t total;  ///< header + payload + pad
};

std::optional<ChunkPos> locate(const Bytes& file, std::string_view id) {
  // The walk starts after the 12-byte RIFF header and steps over each chunk by its declared size
  // plus its pad. For example, a 16-byte fmt at 12 leads to the next chunk at 36.
  std::uint64_t pos = 12;
  // Walking stops when fewer than 8 bytes remain, including when a declared size points past the
  // end.
  while (pos + 8 <= file.size()) {
    const std::uint32_t size = static_cast<std::uint32_t>(file[pos + 4]) |
                               (static_cast<std::uint32_t>(file[pos + 5]) << 8) |
                               (static_cast<std::uint32_t>(file[pos + 6]) << 16) |
                               (static_cast<std::uint32_t>(file[pos + 7]) << 24);
    const std::uint64_t total = 8 + static_cast<std::uint64_t>(size) + (size & 1u);
    // Only min(4, id length) bytes are compared, and the first match wins.
    if (std::memcmp(file.data() + pos, id.data(), std::min<std::size_t>(4, id.size())) == 0) {
      return ChunkPos{pos, total};
    }
    pos += total;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> find_chunk(const fs::path& path, std::string_view id) {
  const auto at = locate(read_file(path), id);
  if (!at) return std::nullopt;
  return at->offset;
}

void drop_chunk(const fs::path& path, std::string_view id) {
  Bytes file = read_file(path);
  const auto at = locate(file, id);
  if (!at)
    throw std::runtime_error("drop_chunk: no chunk '" + std::string(id) + "' in " + path.string());
  // A chunk claiming more bytes than the file has is removed up to the end of the file.
  const std::uint64_t end = std::min<std::uint64_t>(at->offset + at->total, file.size());
  file.erase(file.begin() + static_cast<std::ptrdiff_t>(at->offset),
             file.begin() + static_cast<std::ptrdiff_t>(end));
  write_file(path, file);
}

// ---- TempDir ----------------------------------------------------------------------------------

TempDir::TempDir(std::string_view prefix) {
  std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in templ with the created name.
  if (::mkdtemp(templ.data()) == nullptr) fail_io("cannot create temporary folder", templ);
  path_ = templ;
}

namespace {

// Tests may leave folders without permissions behind; open them up before removal.
void make_removable(const fs::path& p) {
  std::error_code ec;
  // symlink_status keeps links from being followed. The owner gains full rights so each folder can
  // be listed and emptied, and errors are ignored.
  if (!fs::is_directory(fs::symlink_status(p, ec))) return;
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    make_removable(it->path());
  }
}

}  // namespace

TempDir::~TempDir() {
  // When QUARNEL_KEEP_TEMP is set, the folder is left in place for inspection.
  if (std::getenv("QUARNEL_KEEP_TEMP") != nullptr) return;
  make_removable(path_);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace quarnel::fixture
