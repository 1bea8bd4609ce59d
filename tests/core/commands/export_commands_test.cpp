// The export command's front part: what it refuses before any file is written, and an export
// that ends abnormally.
#include "core/commands/export_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "core/commands/app_state.h"
#include "support/fakes.h"
#include "support/session_gen.h"
#include "support/test_helpers.h"

namespace quarnel::commands {
namespace {

namespace fs = std::filesystem;
using fixture::folder_entries;
using fixture::IsAppError;

// Every send throws, so an export that reports progress ends abnormally during its run.
class ThrowingChannel final : public ProgressChannel {
 public:
  void send(std::string) override { throw std::runtime_error("channel broke"); }
};

class ExportBody : public fixture::TempDirTest {};

// Each refusal is checked in turn: no session, an output path that is a file, an output folder
// whose resolved name is not UTF-8, a throwing progress channel, and a poisoned session lock.
TEST_F(ExportBody, FrontPartRefusalsAndAnAbnormalEnd) {
  const auto built =
      fixture::SessionBuilder(dir("rec")).format(fixture::WavFormat::pcm(2, 48000, 24)).write();
  const fs::path out = dir("out");
  fs::create_directories(out);
  AppState state;
  ThreadRuntime runtime(1);
  auto progress = std::make_shared<fixture::RecordingChannel>();
  ExportTracksArgs args;
  args.output_dir = out.string();

  // No session is installed yet, so the export is refused before it looks at the output path.
  EXPECT_THAT(export_tracks(state, runtime, args, progress),
              IsAppError(AppError::Kind::Validation, "Validation error: No session loaded"));

  fixture::install_session(state, fixture::load_session(built));
  // This WAV file exists but is not a folder, and the error repeats the given path verbatim.
  args.output_dir = (built.sd1 / "00000001.WAV").string();
  EXPECT_THAT(export_tracks(state, runtime, args, progress),
              IsAppError(AppError::Kind::Validation,
                         "Validation error: Output path is not a directory: " + args.output_dir));

  // A folder whose resolved name is not UTF-8, reached through a link whose name is.
  fs::create_directory(dir("\xff\xfe"));
  fs::create_directory_symlink(dir("\xff\xfe"), dir("link"));
  args.output_dir = dir("link").string();
  EXPECT_THAT(
      export_tracks(state, runtime, args, progress),
      IsAppError(AppError::Kind::Validation, "Validation error: Output path is not valid UTF-8"));

  args.output_dir = out.string();
  // The exception thrown on the export's worker task comes back as the runtime's join-error text,
  // wrapped as a Validation error.
  EXPECT_THAT(export_tracks(state, runtime, args, std::make_shared<ThrowingChannel>()),
              IsAppError(AppError::Kind::Validation,
                         "Validation error: Export thread failed: task 1 panicked with message "
                         "\"channel broke\""));
  EXPECT_TRUE(folder_entries(out).empty());  // the abandoned files went with it
  // The recording channel was not passed to the failing export, and the earlier refusals sent it
  // nothing.
  EXPECT_TRUE(progress->messages().empty());

  // With the session lock poisoned, the export is refused with the lock error text.
  fixture::poison(state.session);
  EXPECT_THAT(
      export_tracks(state, runtime, args, progress),
      IsAppError(AppError::Kind::Validation,
                 "Validation error: Lock error: poisoned lock: another task failed inside"));
}

}  // namespace
}  // namespace quarnel::commands
