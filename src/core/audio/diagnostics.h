// Lines on standard error: the only trace of failures inside the audio threads, where nobody
// waits for an answer.
#pragma once

#include <cstdio>
#include <string>

namespace quarnel::audio::detail {

/// Writes `text` and a line break in one piece.
inline void write_stderr_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quarnel::audio::detail
