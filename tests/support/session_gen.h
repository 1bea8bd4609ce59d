// Recorder-session generator for tests, benchmarks and tools. No GoogleTest dependency.
//
// Writes what the recorder leaves on a card: numbered multichannel WAV files ("00000001.WAV",
// ...) and the session log "SE_LOG.BIN", with every format detail a test may need to vary
// (format tag, extensible "fmt ", block alignment, extra or odd chunks before and after the
// audio, size fields that lie, trailing partial frames), and damages files afterwards.
//
// Sample content comes from a SampleFn (channel, frame) -> integer, so a test can compute the
// value of any sample independently of the code under test:
//
//   fixture::TempDir tmp;
//   auto s = fixture::SessionBuilder(tmp.path())
//                .format(fixture::WavFormat::pcm(32, 48000, 24))
//                .sd1_files({1000, 500})        // two files: 1000 and 500 frames
//                .sd2_files({1500})             // a second card
//                .log({.markers = {48000}})     // SE_LOG.BIN on the first card
//                .write();
//   // s.sd1, s.sd2, s.sd1_files ...; s.sample(33, 10) is channel 34's value at frame 10;
//   // s.frame_bytes(Card::Sd2, 0, 16) are the raw bytes a reader must deliver.
//
// Channels passed to a SampleFn are global: the second card's first channel is the per-file
// channel count. Frames are counted from the card's start, across its files.
//
// Errors while writing (disk full, missing folder) throw std::runtime_error: they end a test
// or a benchmark, never a product code path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::fixture {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// ---- little-endian byte assembly ------------------------------------------------------

void put_u16(Bytes& out, std::uint16_t v);
void put_u32(Bytes& out, std::uint32_t v);
/// Appends the first four characters of `id` (a chunk or container identifier).
void put_id(Bytes& out, std::string_view id);
/// One RIFF chunk: identifier, size field (default: the payload size), payload, and a pad
/// byte when the payload size is odd and `pad` is set.
Bytes chunk(std::string_view id, std::span<const std::uint8_t> payload,
            std::optional<std::uint32_t> size_field = std::nullopt, bool pad = true);

// ---- formats and samples ----------------------------------------------------------------

struct WavFormat {
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  std::uint16_t bits_per_sample = 24;
  std::uint16_t format_tag = 1;   ///< 1 integer PCM, 3 float, 0xFFFE extensible
  std::uint16_t block_align = 0;  ///< 0: channels x bytes per sample
  std::uint16_t sub_format = 1;   ///< extensible only: first word of the sub-format GUID

  static WavFormat pcm(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits);
  static WavFormat ieee_float(std::uint16_t channels, std::uint32_t rate);
  static WavFormat extensible(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                              std::uint16_t sub_format = 1);

  /// Bytes one sample occupies: bits rounded up to whole bytes.
  std::uint16_t bytes_per_sample() const;
  /// Bytes of one interleaved frame: block_align, or channels x bytes per sample.
  std::uint16_t frame_bytes() const;
};

/// The "fmt " payload for `f`: 16 bytes, or 40 in the extensible form (extension size 22,
/// valid bits, channel mask, 16-byte sub-format identifier starting with `sub_format`).
Bytes fmt_payload(const WavFormat& f);

/// The integer value of one sample: (global channel, frame counted from the card's start).
using SampleFn = std::function<std::int64_t(std::uint32_t channel, std::uint64_t frame)>;

/// A deterministic pseudo-random pattern inside the signed range of `bits`; different for
/// every channel, frame and seed, so misplaced bytes show.
SampleFn pattern(std::uint16_t bits, std::uint32_t seed = 0);
/// A sine of `frequency` Hz at `rate`, peak `amplitude` (0..1) of the signed range of `bits`;
/// every channel alike unless `per_channel_phase` turns each channel by a quarter period.
SampleFn sine(std::uint16_t bits, double frequency, std::uint32_t rate, double amplitude = 0.5,
              bool per_channel_phase = false);
/// Every sample `value`.
SampleFn constant(std::int64_t value);

/// The float an integer sample `value` of `bits` bits (16, 24 or 32) stands for, worked out
/// here rather than by the decoder under test; throws for other depths.
float sample_float(std::int64_t value, std::uint16_t bits);

/// Writes `value` as a little-endian two's-complement integer of `bytes` bytes (truncated).
void encode_sample(std::uint8_t* dst, std::int64_t value, std::uint16_t bytes);
/// Reads a little-endian signed integer of `bytes` bytes.
std::int64_t decode_sample(const std::uint8_t* src, std::uint16_t bytes);

/// The interleaved bytes of frames [first_frame, first_frame + n) as a file stores them:
/// per frame, the channels' samples in order, then zero bytes up to the frame size.
/// Channel c of the frame gets fn(first_channel + c, frame).
Bytes audio_bytes(const WavFormat& f, const SampleFn& fn, std::uint32_t first_channel,
                  std::uint64_t first_frame, std::uint64_t n);

// ---- one WAV file -----------------------------------------------------------------------

/// Builds one WAV file. By default: "RIFF" size "WAVE", a "fmt " chunk for the format, and
/// a "data" chunk holding `frames` frames of the sample function. Extra chunks can be placed
/// before "fmt ", between "fmt " and "data", and after "data".
class WavBuilder {
 public:
  explicit WavBuilder(WavFormat format = {});

  WavBuilder& frames(std::uint64_t n);
  /// Sample content: channel c of the file gets fn(first_channel + c, first_frame + i).
  WavBuilder& samples(SampleFn fn, std::uint32_t first_channel = 0, std::uint64_t first_frame = 0);
  /// Bytes of an incomplete frame behind the whole frames, inside the audio (value 0x5A).
  WavBuilder& partial_frame_bytes(std::size_t n);

  WavBuilder& chunk_before_fmt(std::string id, Bytes payload,
                               std::optional<std::uint32_t> size_field = std::nullopt);
  WavBuilder& chunk_before_data(std::string id, Bytes payload,
                                std::optional<std::uint32_t> size_field = std::nullopt);
  WavBuilder& chunk_after_data(std::string id, Bytes payload,
                               std::optional<std::uint32_t> size_field = std::nullopt);

  /// Replaces the "fmt " payload verbatim (its size field follows the payload size unless
  /// `size_field` is given). Build payloads with put_u16/put_u32 or start from fmt_payload.
  WavBuilder& fmt_chunk(Bytes payload, std::optional<std::uint32_t> size_field = std::nullopt);
  /// The "data" chunk's size field (default: the audio byte count).
  WavBuilder& data_size_field(std::uint32_t v);
  /// Puts the "data" chunk ahead of the "fmt " chunk.
  WavBuilder& data_before_fmt();
  WavBuilder& no_fmt();
  WavBuilder& no_data();
  /// The container words (default "RIFF" and "WAVE").
  WavBuilder& container(std::string riff, std::string wave = "WAVE");

  const WavFormat& format() const { return format_; }
  /// Offset of the first audio byte in the built file (0 when there is no "data" chunk).
  std::uint64_t data_offset() const;
  /// Number of audio bytes (whole frames plus partial-frame bytes).
  std::uint64_t audio_size() const;

  /// The whole file in memory (small files).
  Bytes bytes() const;
  /// Writes the file, streaming the audio in blocks (any size).
  void write(const fs::path& path) const;

 private:
  struct Part {
    enum class Kind { Fmt, Data, Other } kind;
    std::string id;
    Bytes payload;
    std::optional<std::uint32_t> size_field;
  };
  std::size_t index_of(Part::Kind kind) const;
  Bytes head_bytes(std::size_t end_part) const;  ///< container words + parts before end_part
  template <class Sink>
  void emit(Sink&& sink) const;

  WavFormat format_;
  std::uint64_t frames_ = 0;
  SampleFn fn_;
  std::uint32_t first_channel_ = 0;
  std::uint64_t first_frame_ = 0;
  std::size_t partial_bytes_ = 0;
  std::optional<std::uint32_t> data_size_field_;
  std::string riff_ = "RIFF";
  std::string wave_ = "WAVE";
  std::vector<Part> parts_;
};

// ---- the session log -------------------------------------------------------------------

struct SeLog {
  std::uint32_t sample_rate = 48000;            ///< word at 8
  std::optional<std::uint32_t> file_count{};    ///< word at 16; default: the card's file count
  std::optional<std::uint32_t> marker_count{};  ///< word at 20; default: markers.size()
  std::vector<std::uint32_t> markers{};         ///< table at 1052 (at most 64 are stored)
  std::uint32_t mode = 0;                       ///< word at 1572: 3 card 1 of 2, 4 card 2 of 2
  std::size_t size = 1576;                      ///< file length (bytes beyond 1576 are zero)
};

/// The bytes of "SE_LOG.BIN". `default_file_count` fills the file count when unset.
Bytes se_log_bytes(const SeLog& log, std::uint32_t default_file_count);

// ---- whole sessions ---------------------------------------------------------------------

enum class Card { Sd1, Sd2 };

/// The file name of the n-th recording file: "%08u.<extension>".
std::string wav_name(std::uint64_t number, std::string_view extension = "WAV");

struct BuiltSession {
  fs::path sd1;                     ///< the first card's session folder
  std::optional<fs::path> sd2;      ///< the second card's, when written
  std::vector<fs::path> sd1_files;  ///< in sequence order
  std::vector<fs::path> sd2_files;
  std::vector<std::uint64_t> sd1_frames;  ///< frames per file
  std::vector<std::uint64_t> sd2_frames;
  WavFormat format;
  SampleFn samples;

  std::uint64_t total_frames(Card card) const;
  /// The value written for global channel `channel` at card frame `frame`.
  std::int64_t sample(std::uint32_t channel, std::uint64_t frame) const;
  /// The raw interleaved bytes of a card's frames [first, first + n), as a reader of that
  /// card must deliver them.
  Bytes frame_bytes(Card card, std::uint64_t first, std::uint64_t n) const;
};

/// Writes a one- or two-card session under a root folder: <root>/SD1/<name> and, with a
/// second card, <root>/SD2/<name>, where <name> is the session name ("5C7D56C5").
class SessionBuilder {
 public:
  explicit SessionBuilder(fs::path root);

  SessionBuilder& name(std::string session_name);
  /// Format of both cards (the second card's can be changed with sd2_format).
  SessionBuilder& format(WavFormat f);
  SessionBuilder& sd2_format(WavFormat f);
  /// One file per entry with that many frames. Default: one file of 1000 frames.
  SessionBuilder& sd1_files(std::vector<std::uint64_t> frames);
  /// Adds a second card, one file per entry.
  SessionBuilder& sd2_files(std::vector<std::uint64_t> frames);
  /// Sample content for both cards. Default: pattern(bits).
  SessionBuilder& samples(SampleFn fn);
  /// Writes SE_LOG.BIN on the first card (none by default).
  SessionBuilder& log(SeLog log);
  SessionBuilder& sd2_log(SeLog log);
  /// File-name extension ("WAV" by default; "wav" for lower case).
  SessionBuilder& extension(std::string ext);
  /// Called for every file before it is written: change chunks, fields or the format of
  /// individual files. `index` counts from 0 within the card.
  SessionBuilder& tweak(std::function<void(Card card, std::size_t index, WavBuilder& wav)> fn);

  BuiltSession write() const;

 private:
  fs::path root_;
  std::string name_ = "5C7D56C5";
  WavFormat format_ = WavFormat::pcm(32, 48000, 24);
  std::optional<WavFormat> sd2_format_;
  std::vector<std::uint64_t> sd1_frames_ = {1000};
  std::optional<std::vector<std::uint64_t>> sd2_frames_;
  SampleFn samples_;
  std::optional<SeLog> log_;
  std::optional<SeLog> sd2_log_;
  std::string extension_ = "WAV";
  std::function<void(Card, std::size_t, WavBuilder&)> tweak_;
};

// ---- damage and inspection ---------------------------------------------------------------

Bytes read_file(const fs::path& path);
void write_file(const fs::path& path, std::span<const std::uint8_t> bytes);
/// The same for text files (presets, snapshot stores, scripts, keys).
std::string read_text(const fs::path& path);
void write_text(const fs::path& path, std::string_view text);
/// Cuts the file to `size` bytes (or extends it with zeros).
void truncate_file(const fs::path& path, std::uint64_t size);
/// Overwrites bytes at `offset` (the file grows when the patch runs past its end).
void patch_bytes(const fs::path& path, std::uint64_t offset, std::span<const std::uint8_t> bytes);
void patch_u16(const fs::path& path, std::uint64_t offset, std::uint16_t v);
void patch_u32(const fs::path& path, std::uint64_t offset, std::uint32_t v);
void append_bytes(const fs::path& path, std::span<const std::uint8_t> bytes);
/// Offset of the header of the first top-level chunk `id` (walking from byte 12 with the pad
/// rule), or nullopt.
std::optional<std::uint64_t> find_chunk(const fs::path& path, std::string_view id);
/// Removes the first top-level chunk `id` (header, payload and pad byte); the RIFF size field
/// is left as it was. Throws when there is no such chunk.
void drop_chunk(const fs::path& path, std::string_view id);

/// Byte offsets of the "fmt " fields relative to the chunk header found by find_chunk.
namespace fmt_field {
inline constexpr std::uint64_t kFormatTag = 8;
inline constexpr std::uint64_t kChannels = 10;
inline constexpr std::uint64_t kSampleRate = 12;
inline constexpr std::uint64_t kByteRate = 16;
inline constexpr std::uint64_t kBlockAlign = 20;
inline constexpr std::uint64_t kBitsPerSample = 22;
}  // namespace fmt_field

// ---- temporary folders -------------------------------------------------------------------

/// A fresh folder under the system's temporary folder, removed with everything in it on
/// destruction (kept when the environment variable QUARNEL_KEEP_TEMP is set).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quarnel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

}  // namespace quarnel::fixture
