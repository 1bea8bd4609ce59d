// Data compiled into the application at build time by quarnel-embed: the page's files, the
// window icon and the configuration documents. All of it is immutable and lives as long as the
// program; compressed data is in zlib format and is inflated by its user (assets.h).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quarnel::shell::embedded {

/// One of the page's built files.
struct File {
  const char* path;             ///< "/index.html", "/assets/index-1a2b.js", ...
  const char* mime;             ///< the Content-Type it is served with
  std::string_view compressed;  ///< zlib data
  std::size_t size;             ///< size once inflated
};

/// An image as raw RGBA pixels, 8 bits per channel, rows without padding.
struct Image {
  int width;
  int height;
  std::string_view compressed;  ///< zlib data
  std::size_t size;             ///< width * height * 4
};

/// A named text document.
struct Text {
  const char* name;
  std::string_view text;
};

/// The page built by Vite from ui/.
std::span<const File> page_files();
/// The default window icon.
const Image& window_icon();
/// The application configuration document (config/quarnel.json).
std::string_view config_text();
/// The capability documents (config/capabilities/*.json), by file name.
std::span<const Text> capability_texts();

}  // namespace quarnel::shell::embedded
