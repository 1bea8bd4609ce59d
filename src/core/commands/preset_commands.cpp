/*
 * Saves the loaded session's track list as a preset file, loads a preset back as track updates,
 * and reads track names from a CSV file. Each path first passes the path guard with its one
 * allowed extension. register_preset_commands binds the three to synchronous commands that answer
 * JSON.
 */
#include "core/commands/preset_commands.h"

#include "core/commands/command_table.h"
#include "core/path_guard.h"
#include "core/preset/csv.h"
#include "core/preset/preset.h"

namespace quarnel::commands {

Result<void> save_preset(AppState& state, const std::string& name, const std::string& path) {
  // Guard errors return before the session is looked at, so a bad path fails even when no session
  // is loaded.
  const auto file = QTRY(path_guard::ensure_writable_file_path(path, {"json"}));
  preset::Preset p;
  p.name = name;
  {
    // One consistent track list, copied; the file is written after the lock is released, as
    // previews take it.
    const auto session = QTRY(state.loaded_session());
    // Keeps only index, name, mode and enabled, in the session's list order.
    for (const session::TrackConfig& t : session->tracks) {
      p.tracks.push_back(preset::PresetTrack{t.index, t.name, t.mode, t.enabled});
    }
  }
  // Runs after the session lock's scope has ended.
  return p.save_to_file(file);
}

Result<std::vector<TrackConfigUpdate>> load_preset(const std::string& path) {
  const auto file = QTRY(path_guard::ensure_readable_file(path, {"json"}));
  preset::Preset p = QTRY(preset::Preset::load_from_file(file));
  std::vector<TrackConfigUpdate> out;
  out.reserve(p.tracks.size());
  for (preset::PresetTrack& t : p.tracks) {
    // Names are moved because the preset is discarded on return.
    out.push_back(TrackConfigUpdate{t.index, std::move(t.name), t.mode, t.enabled});
  }
  return out;
}

Result<std::vector<std::string>> import_csv_names(const std::string& path) {
  // Only the csv extension passes the guard here.
  const auto file = QTRY(path_guard::ensure_readable_file(path, {"csv"}));
  return preset::import_names_from_csv(file);
}

void register_preset_commands(CommandTable& table) {
  table.add_sync("save_preset", [](Context& ctx) -> Reply {
    auto name = QARG(ctx.args.text("name"));
    auto path = QARG(ctx.args.text("path"));
    QCMD(save_preset(ctx.state, name, path));
    return std::string("null");
  });
  table.add_sync("load_preset", [](Context& ctx) -> Reply {
    auto path = QARG(ctx.args.text("path"));
    auto tracks = QCMD(load_preset(path));
    std::string out;
    json::Writer w(out);
    w.begin_array();
    // Each update is written as one array element, in file order.
    for (const TrackConfigUpdate& t : tracks) write_json(w, t);
    w.end_array();
    return out;
  });
  table.add_sync("import_csv_names", [](Context& ctx) -> Reply {
    auto path = QARG(ctx.args.text("path"));
    auto names = QCMD(import_csv_names(path));
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const std::string& n : names) w.string(n);
    w.end_array();
    return out;
  });
}

}  // namespace quarnel::commands
