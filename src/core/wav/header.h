// The WAV header parser: walks a file's RIFF chunks just far enough to learn the sample
// format and where the audio begins. The amount of audio is the file's length minus the data
// offset; the data chunk's size field is never used.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.h"

namespace quarnel::wav {

struct WavHeader {
  std::uint16_t audio_format = 0;  ///< format tag as stored (1 PCM, 3 float, 0xFFFE extensible)
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t block_align = 0;  ///< bytes of one interleaved frame
  std::uint64_t data_offset = 0;  ///< offset of the first audio byte
  std::uint64_t data_size = 0;    ///< file length minus data_offset
  /// First word of the extensible form's sub-format identifier (1 PCM, 3 float); 0 when the
  /// "fmt " chunk has no such identifier. Informational: the parser accepts only 1 and 3.
  std::uint16_t sub_format = 0;

  /// Parses the header of `path`. Opens, reads a few dozen bytes and closes the file.
  /// Errors: Io for open/metadata/short reads/seeks; WavFormat "Not a RIFF file",
  /// "Not a WAVE file", "No fmt chunk found", "No data chunk found",
  /// "Unsupported sub-format in EXTENSIBLE WAV: {}".
  static Result<WavHeader> from_file(const std::filesystem::path& path);

  bool operator==(const WavHeader&) const = default;
};

}  // namespace quarnel::wav
