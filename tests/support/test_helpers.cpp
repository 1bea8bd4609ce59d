/*
 * Backs the shared test helpers: readable names for error kinds in GoogleTest failure messages,
 * loading a generated session and installing it into app state, and listing folders. It also
 * builds the unreadable-file cases, each placed at a path by its own function.
 */
#include "support/test_helpers.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "core/commands/app_state.h"
#include "core/preset/file_io.h"

namespace quarnel {

// Covers the five kinds; "?" is only reached by a value outside them.
const char* kind_name(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::Io:
      return "Io";
    case AppError::Kind::WavFormat:
      return "WavFormat";
    case AppError::Kind::Validation:
      return "Validation";
    case AppError::Kind::Audio:
      return "Audio";
    case AppError::Kind::Export:
      return "Export";
  }
  return "?";
}

void PrintTo(const AppError& e, std::ostream* os) {
  *os << "AppError " << kind_name(e.kind()) << " \"" << e.display() << "\"";
}

void PrintTo(AppError::Kind kind, std::ostream* os) { *os << kind_name(kind); }

}  // namespace quarnel

namespace quarnel::fixture {

session::Session load_session(const BuiltSession& built) {
  std::optional<std::filesystem::path> sd2;
  // std::filesystem::canonical throws when a folder is missing, so a bad session fails before
  // loading.
  if (built.sd2) sd2 = std::filesystem::canonical(*built.sd2);
  auto loaded = session::Session::load(std::filesystem::canonical(built.sd1), sd2);
  if (!loaded) throw std::runtime_error(loaded.error().display());
  return std::move(*loaded);
}

void install_session(commands::AppState& state, session::Session session) {
  // The session lock is taken before the cache lock; clearing the cache keeps waveforms of the
  // previous session from being served.
  auto guard = state.session.lock();
  **guard = std::move(session);
  auto cache = state.waveform_cache.lock();
  **cache = commands::WaveformCache{};
}

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // Directory iteration order is unspecified; sorting makes comparisons stable.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<UnreadableInPlace> unreadable_in_place() {
  return {
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"larger than the limit",
       [](const fs::path& p) {
         write_text(p, "[");
         // With kMaxFileBytes + 1, the bounded read rejects the file.
         fs::resize_file(p, preset::kMaxFileBytes + 1);  // sparse: nothing is written
       },
       "file is larger than 64 MiB"},
  };
}

}  // namespace quarnel::fixture
