// Data compiled into the application at build time by quarnel-embed: the page's files, the
// window icon, the configuration documents and the scripts the shell runs in the page. All of it is
// immutable and lives as long as the program; compressed data is in zlib format and is inflated by
// its user (assets.h).
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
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
/// The scripts the shell runs in the page before the page's own (ui/shell/*.js), by file name.
std::span<const Text> shell_scripts();

/// The shell script named `name` ("ipc.js"). One that was not compiled in is a fault of the
/// build, not of the user's: it throws std::logic_error rather than leave the page without it.
inline std::string_view shell_script(std::string_view name) {
  for (const Text& script : shell_scripts())
    if (name == script.name && !script.text.empty()) return script.text;
  throw std::logic_error("the page script " + std::string(name) + " was not compiled in");
}

}  // namespace quarnel::shell::embedded
