// Feeds arbitrary bytes to the strict JSON reader and the record readers built on it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/commands/session_commands.h"
#include "core/json/value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = quarnel::json::parse(text);
  if (!v) {
    (void)v.error().display();
    return 0;
  }
  (void)v->dump();
  (void)quarnel::commands::read_track_config_update(*v);
  if (v->is_array()) {
    for (const auto& e : v->as_array()) (void)quarnel::commands::read_track_config_update(e);
  }
  return 0;
}
