// Feeds arbitrary bytes to the preset file reader. Whatever it accepts must write back to a
// file that reads as the same preset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/preset/preset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto preset = quarnel::preset::parse_preset(text);
  if (!preset) return 0;
  auto again = quarnel::preset::parse_preset(quarnel::preset::to_file_text(*preset));
  if (!again || !(*again == *preset)) std::abort();
  return 0;
}
