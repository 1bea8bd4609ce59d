// Output WAV files: one channel or a pair of channels taken from blocks of interleaved source
// frames (as MultiFileReader delivers them), in one of three sample formats.
//
// File layout: a 68-byte header ("RIFF", a 40-byte WAVE_FORMAT_EXTENSIBLE "fmt " chunk,
// "data"), then the samples. No other chunk is written and no pad byte follows odd-sized data.
// The channel mask is 4 (front centre) for one channel and 3 (front left and right) for two.
// When the planned sample data exceeds what the 32-bit size fields can hold (more than
// kMaxPlainDataBytes), the file takes the RF64 form of EBU Tech 3306 instead: "RF64", a
// 28-byte "ds64" chunk with the 64-bit sizes, then the same "fmt " and "data" chunks
// (104 header bytes).
//
// Replacing files safely: a ChannelWriter writes to a file::TempFile in the folder of its
// final path, named "<kExportTempPrefix><process id>-<token>.tmp". finalize() completes that
// file, flushes it to the disk and hands back a FinishedFile; only its commit() renames the
// file over the final path. Until then a file already at the final path is left
// as it was, and a writer or FinishedFile dropped before commit removes its temporary file.
//
// Threads: a writer belongs to one thread at a time; it takes no lock and shares nothing.
// Errors: every failure is an Export AppError; each function lists its texts. Broken
// preconditions (a channel outside the source frame, a block shorter than the frames it is
// said to hold) are program faults and throw std::logic_error.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/file/file.h"
#include "core/wav/header.h"

namespace quarnel::wav {

/// The sample format of an output file. Converts to and from its enumeration, so
/// `OutputFormat::Int24` names a value and a switch over an OutputFormat works.
class OutputFormat {
 public:
  enum Value : std::uint8_t { Int24, Float32, Int32 };

  constexpr OutputFormat() = default;
  constexpr OutputFormat(Value v) : value_(v) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return value_; }

  /// The format named by `name` after ASCII lower-casing ("24", "int24", "pcm24"; "f32",
  /// "float", "float32"; "32", "int32", "pcm32"); nothing is trimmed. Any other name,
  /// the empty one included, gives none (callers then use Int24).
  static std::optional<OutputFormat> parse(std::string_view name);

  constexpr std::uint16_t bits_per_sample() const { return value_ == Int24 ? 24 : 32; }
  constexpr std::uint16_t bytes_per_sample() const { return value_ == Int24 ? 3 : 4; }
  constexpr bool is_float() const { return value_ == Float32; }

 private:
  Value value_ = Int24;
};

/// The start of the names of an export's temporary files.
inline constexpr std::string_view kExportTempPrefix = ".quarnel-export-";

/// Bytes of the plain header, and of the RF64 header.
inline constexpr std::size_t kHeaderBytes = 68;
inline constexpr std::size_t kRf64HeaderBytes = 104;
/// The most sample data whose RIFF size (data + 60) still fits 32 bits: 2^32 - 61.
inline constexpr std::uint64_t kMaxPlainDataBytes = 4'294'967'235;
/// The write buffer of each writer: large enough that a file is written in few system calls,
/// small enough to stay in the processor's cache while the kernel copies it out (measured with
/// 32 files written at once and flushed to the disk: 256 KiB beat 64 KiB by a sixth, and 128
/// KiB, 512 KiB and 1 MiB by a tenth).
inline constexpr std::size_t kDefaultBufferBytes = 256 * 1024;

struct WriterOptions {
  /// Planned data above this many bytes selects the RF64 form (lowered only by tests).
  std::uint64_t max_plain_data_bytes = kMaxPlainDataBytes;
  std::size_t buffer_bytes = kDefaultBufferBytes;
};

/// Where one output channel takes its samples in a write_from_blocks call: a block of whole
/// interleaved source frames and how many frames it holds. Frames of the call past that count
/// are written as silence (a card that has ended).
struct ChannelSource {
  std::span<const std::uint8_t> block;
  std::uint64_t frames = 0;
};

class FinishedFile;

/// One output file being written. Calling order: create, any number of writes, finalize once.
class ChannelWriter {
 public:
  /// Starts the output file for `path`: finds where a write to it lands (a symbolic link is
  /// followed where the path guard allows it: path_guard::ensure_write_target), then as the
  /// form below.
  static Result<ChannelWriter> create(const std::filesystem::path& path, const WavHeader& header,
                                      std::vector<std::size_t> channels, OutputFormat format,
                                      std::uint64_t planned_frames = 0,
                                      const WriterOptions& options = {});
  /// Starts the output file that lands on `target` (judged by the path guard; `path` is what
  /// the messages name): creates the temporary file beside it in the folder's handle
  /// (file::TempFile, which checks that the file there could be replaced; the file gets the
  /// permission bits of the user's own file it replaces, or 0666 before the process's umask,
  /// when it is renamed into place) and puts the header, with its size
  /// fields still empty, into the write buffer. `channels` are
  /// channel indices within a source frame (each below `header.channels`), in output order;
  /// the sample rate, channel count and bits per sample come from `header`. `planned_frames`
  /// is the most frames that will be written; it decides between the plain and the RF64 form.
  /// Errors: "Failed to create output file {}: {}" (path, then the path guard's text for a
  /// link it refuses, or the system error: the path is a folder or not writable, another
  /// user's file in a sticky folder, the folder refuses a new file); "Failed to initialize WAV
  /// writer: {}" (no channels, or more than a WAV header can describe).
  static Result<ChannelWriter> create(const path_guard::WriteTarget& target,
                                      const std::filesystem::path& path, const WavHeader& header,
                                      std::vector<std::size_t> channels, OutputFormat format,
                                      std::uint64_t planned_frames = 0,
                                      const WriterOptions& options = {});

  /// A writer dropped before finalize closes and removes its temporary file.
  ChannelWriter(ChannelWriter&&) noexcept = default;
  ChannelWriter& operator=(ChannelWriter&&) noexcept = default;

  /// Appends, for each of the first `frames` frames of `block`, one converted sample per
  /// channel. `block` holds at least `frames` whole source frames of the header's block
  /// alignment; a sample takes the header's bits rounded up to whole bytes (3 for 20 bits).
  /// 0 frames writes nothing.
  /// Error: "Write error: {}" (the system's error, or data beyond the plain form's limit).
  Result<void> write_from_interleaved(std::span<const std::uint8_t> block, std::uint64_t frames);

  /// As write_from_interleaved, but channel k of this writer reads from sources[k] (one
  /// source per channel), so the channels of one file may come from different cards.
  Result<void> write_from_blocks(std::span<const ChannelSource> sources, std::uint64_t frames);

  /// Completes the file under its temporary name: writes the buffered samples, fills in
  /// the size fields and flushes the file to the disk. The writer is consumed. Errors, one channel:
  /// "Flush error: {}", "Write error: {}" (a size field); other channel counts: "Failed to finalize
  /// WAV: {}".
  Result<FinishedFile> finalize() &&;

  const std::vector<std::size_t>& channels() const { return channels_; }
  OutputFormat format() const { return format_; }
  bool is_rf64() const { return rf64_; }

 private:
  ChannelWriter() = default;
  Result<void> flush_buffer();
  Result<void> convert(const std::uint8_t* const* starts, const std::uint64_t* available,
                       std::uint64_t frames);

  std::vector<std::size_t> channels_;
  std::size_t source_channels_ = 0;
  std::size_t source_bytes_per_sample_ = 0;  ///< the header's bits rounded up to whole bytes
  std::size_t frame_stride_ = 0;             ///< bytes per source frame
  OutputFormat format_;
  bool rf64_ = false;
  std::uint64_t max_plain_data_bytes_ = kMaxPlainDataBytes;
  std::size_t frame_bytes_ = 0;  ///< bytes of one output frame

  std::optional<file::TempFile> temp_;  ///< the file being written, until finalize
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;  ///< usable bytes of buffer_ (it has slack for 4-byte stores)
  std::size_t fill_ = 0;
  std::uint64_t data_bytes_ = 0;
  std::uint64_t file_bytes_ = 0;  ///< bytes written to the file so far
  std::uint64_t unsynced_ = 0;    ///< the first byte whose writing to the disk was not started
  std::vector<const std::uint8_t*> starts_;  ///< per-call scratch: each channel's first sample
  std::vector<std::uint64_t> available_;     ///< per-call scratch: frames each source holds
};

/// A completed output file, on the disk under its temporary name. Dropped before commit, it
/// removes that file.
class FinishedFile {
 public:
  /// Renames the file over its final path, replacing what was there when the writer was
  /// created and nothing else (file::TempFile::rename_only; rename_in_turn when the caller
  /// holds the folder's `turn`, so that the files of one folder are renamed side by side in
  /// one turn). The folder is not flushed: the caller flushes it once after every file of the
  /// folder is in place. Errors: Export "Failed to create output file {}: {}" for a new name,
  /// "Failed to replace output file {}: {}" for a take (final path, system error; "File
  /// exists" when another file was placed there meanwhile) when the rename fails: the final
  /// path is untouched and the file stays under its temporary name; after a successful rename,
  /// the Io error of closing the file.
  Result<void> commit(const file::FolderLock* turn = nullptr);

  const std::filesystem::path& path() const { return final_path_; }
  /// The folder the file is renamed in.
  const file::Folder& folder() const { return folder_; }
  /// Whether the file has its final name (commit renamed it, whatever followed).
  bool is_in_place() const { return !temp_; }
  /// Whether it replaces a file that stood at its final path (a take).
  bool replaces_a_file() const { return temp_ && temp_->replaces_a_file(); }

 private:
  friend class ChannelWriter;
  explicit FinishedFile(file::TempFile temp)
      : final_path_(temp.target()), folder_(temp.folder()), temp_(std::move(temp)) {}
  std::filesystem::path final_path_;
  file::Folder folder_;
  std::optional<file::TempFile> temp_;  ///< empty once committed
};

}  // namespace quarnel::wav
