// Feeds arbitrary bytes to the WAV header parser and the frame reader (through a file, as
// they only read files).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/wav/header.h"
#include "core/wav/reader.h"

// Writes each input over one temporary file named by process id, and goes on only if
// WavHeader::from_file accepts it. That file is opened twice as one MultiFileReader. It is read
// only when a frame takes at most 64 bytes, so that 16 frames fit the 1024-byte buffer: up to four
// 16-frame blocks, stopping on an error or at the end, then a seek to the middle frame.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = (std::filesystem::temp_directory_path() /
                                   ("quarnel-fuzz-wav-" + std::to_string(getpid()) + ".wav"))
                                      .string();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto header = quarnel::wav::WavHeader::from_file(path);
  if (header) {
    auto reader = quarnel::wav::MultiFileReader::open({path, path});
    if (reader && reader->header().block_align <= 64) {
      std::vector<std::uint8_t> buf(64 * 16);
      for (int k = 0; k < 4; ++k) {
        auto n = reader->read_frames(buf, 16);
        if (!n || *n == 0) break;
      }
      (void)reader->seek_to_frame(reader->total_frames() / 2);
    }
  }
  return 0;
}
