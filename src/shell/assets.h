// The page's files as the asset scheme serves them: looked up by exact path, inflated on
// demand. Read-only after construction; safe to use from any thread.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/embedded.h"

namespace quarnel::shell {

struct Asset {
  std::string mime;
  std::string bytes;
};

class AssetStore {
 public:
  /// `files` must outlive the store (the embedded tables live as long as the program).
  explicit AssetStore(std::span<const embedded::File> files) : files_(files) {}

  /// The file stored under `path` ("/index.html"), inflated; nullopt when there is none.
  /// Failure: the stored data is damaged (a text saying so).
  std::expected<std::optional<Asset>, std::string> find(std::string_view path) const;

  std::span<const embedded::File> files() const { return files_; }

 private:
  std::span<const embedded::File> files_;
};

/// Inflates zlib data whose inflated size is known. Failure: a text saying why.
std::expected<std::string, std::string> inflate(std::string_view compressed, std::size_t size);

}  // namespace quarnel::shell
