// Feeds arbitrary bytes to the snapshot store reader, and the same document as a command
// argument (no text positions) to the snapshot reader. Whatever the store reader accepts must
// write back to a file that reads as the same store.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/value.h"
#include "core/snapshot/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = quarnel::snapshot::parse_store(text);
  if (file) {
    auto again = quarnel::snapshot::parse_store(quarnel::snapshot::to_file_text(*file));
    if (!again || !(*again == *file)) std::abort();
  }
  if (auto v = quarnel::json::parse(text)) {
    v->clear_positions();
    (void)quarnel::snapshot::read_snapshot(*v);
  }
  return 0;
}
