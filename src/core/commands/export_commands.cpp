/*
 * Exports the loaded session's tracks to a folder, checks which output names already exist there,
 * and shows a path in the platform's file manager. export_tracks validates the output folder,
 * copies the session fields it needs while holding the session lock, and then runs the export jobs
 * on a blocking thread, reporting through a progress channel. The command handlers read and check
 * their JSON arguments, call these functions, and encode the results as JSON text.
 */
#include "core/commands/export_commands.h"

#include "core/commands/command_table.h"
#include "core/json/writer.h"
#include "core/path_guard.h"
#include "core/utf8.h"

namespace quarnel::commands {

Result<exporter::ExportResult> export_tracks(AppState& state, TaskRuntime& runtime,
                                             const ExportTracksArgs& args,
                                             std::shared_ptr<ProgressChannel> progress,
                                             const exporter::ExportTuning& tuning) {
  // Without outputFormat, or with a text that parse does not accept, the format stays Int24.
  wav::OutputFormat format = wav::OutputFormat::Int24;
  if (args.output_format) format = wav::OutputFormat::parse(*args.output_format).value_or(format);
  const std::filesystem::path dir = QTRY(path_guard::ensure_writable_dir(args.output_dir));
  const std::string& dir_text = dir.native();
  // A folder path that sanitize would change is rejected before any session data is copied.
  if (utf8::sanitize(dir_text) != dir_text) {
    return fail(AppError::validation("Output path is not valid UTF-8"));
  }

  exporter::ExportInput input;
  {
    const auto session = QTRY(state.loaded_session());
    const session::Session& s = *session;
    input.tracks = s.tracks;
    input.sd1_files = s.sd1_files;
    input.sd2_files = s.sd2_files;
    input.header = s.header;
    input.sd1_total_frames = s.sd1_total_frames;
    input.sd2_total_frames = s.sd2_total_frames;
  }
  input.start_frame = args.start_frame;
  input.end_frame = args.end_frame;
  input.output_dir = dir;
  input.file_suffix = args.file_suffix;
  input.format = format;

  std::optional<Result<exporter::ExportResult>> outcome;
  // The job runs on a blocking thread while this task waits for it; outcome is written there and
  // read only after a successful join.
  auto joined = runtime.run_blocking(
      [&] { outcome.emplace(exporter::run_export_jobs(std::move(input), *progress, tuning)); });
  // A failed join is reported as a Validation error carrying the join's text.
  if (!joined) return fail(AppError::validation("Export thread failed: " + joined.error()));
  return std::move(*outcome);
}

Result<void> reveal_in_finder(Platform& platform, const std::string& path) {
  std::filesystem::path target;
  // A path is first tried as a readable folder; only if that fails is it checked as a readable
  // file with default extensions, and that check's error is the one returned.
  if (auto dir = path_guard::ensure_readable_dir(path)) {
    target = std::move(*dir);
  } else {
    target = QTRY(path_guard::ensure_readable_file(path, path_guard::Extensions{}));
  }
  if (auto shown = platform.reveal_path(target); !shown) {
    // The platform's error text becomes an Io error of kind Other.
    return fail(AppError::io(IoError::custom(IoKind::Other, shown.error())));
  }
  return {};
}

void register_export_commands(CommandTable& table) {
  table.add_async("export_tracks", [](Context& ctx) -> Reply {
    ExportTracksArgs args;
    args.output_dir = QARG(ctx.args.text("outputDir"));
    args.start_frame = QARG(ctx.args.optional_integer("startFrame"));
    args.end_frame = QARG(ctx.args.optional_integer("endFrame"));
    args.file_suffix = QARG(ctx.args.optional_text("fileSuffix"));
    args.output_format = QARG(ctx.args.optional_text("outputFormat"));
    // onProgress is required and must open as a platform channel; otherwise the call is refused
    // naming that key.
    const json::Value* channel_arg = QARG(ctx.args.value("onProgress"));
    auto channel = ctx.platform.open_channel(*channel_arg);
    if (!channel) return refusal_reply(ctx.args.invalid("onProgress", channel.error()));
    // Runs the export inside this async task, so the command lane is free while it works.
    auto result = QCMD(export_tracks(ctx.state, ctx.platform.runtime(), args, *channel));
    return to_json_text(result, [](json::Writer& w, const exporter::ExportResult& r) {
      exporter::write_json(w, r);
    });
  });

  table.add_sync("check_duplicate_names", [](Context& ctx) -> Reply {
    auto dir = QARG(ctx.args.text("outputDir"));
    auto names = QARG(ctx.args.text_list("names"));
    auto suffix = QARG(ctx.args.optional_text("fileSuffix"));
    // Answers with a JSON array of the names that already exist.
    auto found = QCMD(exporter::existing_output_names(dir, names, suffix));
    return to_json_text(found, [](json::Writer& w, const std::vector<std::string>& list) {
      w.begin_array();
      for (const auto& name : list) w.string(name);
      w.end_array();
    });
  });

  // Asynchronous: the file manager's start is awaited a little (and the session bus asked
  // before it), which must hold up neither the window nor the commands behind it.
  table.add_async("reveal_in_finder", [](Context& ctx) -> Reply {
    auto path = QARG(ctx.args.text("path"));
    QCMD(reveal_in_finder(ctx.platform, path));
    // The success answer is JSON null.
    return std::string("null");
  });
}

}  // namespace quarnel::commands
