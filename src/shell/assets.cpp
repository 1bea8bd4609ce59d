/*
 * Serves embedded files by exact path and inflates a match with zlib on each lookup. Nothing
 * inflated is kept between calls.
 */
#include "shell/assets.h"

#include <zlib.h>

namespace quarnel::shell {

std::expected<std::string, std::string> inflate(std::string_view compressed, std::size_t size) {
  std::string out(size, '\0');
  uLongf out_size = size;
  int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &out_size,
                      reinterpret_cast<const Bytef*>(compressed.data()), compressed.size());
  // A size other than the recorded one also counts as damage. Too small a buffer makes uncompress
  // fail, and shorter output leaves out_size below size.
  if (rc != Z_OK || out_size != size)
    return std::unexpected(std::string("embedded data is damaged"));
  return out;
}

std::expected<std::optional<Asset>, std::string> AssetStore::find(std::string_view path) const {
  for (const auto& file : files_) {
    if (path != file.path) continue;
    auto bytes = inflate(file.compressed, file.size);
    if (!bytes) return std::unexpected(bytes.error());
    return Asset{file.mime, std::move(*bytes)};
  }
  return std::optional<Asset>();
}

}  // namespace quarnel::shell
