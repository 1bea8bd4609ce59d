// Feeds arbitrary bytes to the CSV name reader, whole and in pieces whose size comes from the
// first byte: the answer must not depend on where reads split the input, and every name must
// be non-empty, trimmed UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/preset/csv.h"
#include "core/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto whole = quarnel::preset::names_from_csv_bytes(text);
  auto pieces = quarnel::preset::names_from_csv_bytes(text, piece);
  if (whole.has_value() != pieces.has_value()) std::abort();
  if (!whole) {
    if (!(whole.error() == pieces.error())) std::abort();
    return 0;
  }
  if (*whole != *pieces) std::abort();
  for (const auto& name : *whole) {
    if (name.empty() || !quarnel::utf8::is_valid(name) ||
        quarnel::utf8::trim_white_space(name).size() != name.size()) {
      std::abort();
    }
  }
  return 0;
}
