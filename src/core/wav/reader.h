// MultiFileReader: one card's ordered WAV files read as a single stream of whole interleaved
// frames. Owned by one thread at a time; holds no lock. Delivers raw sample bytes as stored.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/wav/header.h"

namespace quarnel::wav {

struct FileEntry {
  std::filesystem::path path;
  WavHeader header;
  std::uint64_t frames = 0;  ///< data_size / reference block_align (0 when that is 0)
};

class MultiFileReader {
 public:
  /// Opens the files (taken over) positioned at global frame 0.
  /// Errors: Validation "No files provided"; header errors; WavFormat
  /// "File {} has incompatible format (channels: {}, rate: {}, bits: {})"; Io.
  static Result<MultiFileReader> open(std::vector<std::filesystem::path> paths);

  MultiFileReader(MultiFileReader&&) noexcept;
  MultiFileReader& operator=(MultiFileReader&&) noexcept;
  ~MultiFileReader();

  /// Positions the next read at global frame `frame`.
  /// Error: Io (UnexpectedEof) "Frame {} is beyond total frames {}"; Io from open/seek.
  Result<void> seek_to_frame(std::uint64_t frame);

  /// Reads up to `n` whole frames into the start of `buffer`; answers how many. Fewer than n
  /// means the last file was reached; 0 means the stream is exhausted.
  /// Error: Io (InvalidInput) "Buffer too small for requested frames"; Io from reads.
  Result<std::uint64_t> read_frames(std::span<std::uint8_t> buffer, std::uint64_t n);

  const WavHeader& header() const;
  std::uint64_t total_frames() const;
  const std::vector<FileEntry>& files() const;

 private:
  struct Impl;
  explicit MultiFileReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnel::wav
