// Feeds arbitrary bytes to the session log reader.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/session/session.h"

// Writes each input over SE_LOG.BIN in a temporary folder made once per process, where the process
// id keeps parallel runs apart. It then has parse_se_log read that folder, and traps when an
// accepted log gives more than 64 tags.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path dir = [] {
    auto d =
        std::filesystem::temp_directory_path() / ("quarnel-fuzz-log-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  std::FILE* f = std::fopen((dir / "SE_LOG.BIN").c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto info = quarnel::session::parse_se_log(dir);
  if (info && info->tags.size() > 64) __builtin_trap();
  return 0;
}
