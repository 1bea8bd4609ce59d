/*
 * Always answers that revealing paths is unavailable; the path is never used.
 */
#include "core/platform.h"

namespace quarnel {

std::expected<void, std::string> reveal_with_desktop(const std::filesystem::path& path) {
  (void)path;
  return std::unexpected(std::string("revealing paths is not available"));
}

}  // namespace quarnel
