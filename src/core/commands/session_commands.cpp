#include "core/commands/session_commands.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "core/commands/command_table.h"
#include "core/path_guard.h"

namespace quarnel::commands {

json::ReadResult<TrackConfigUpdate> read_track_config_update(const json::Value& v) {
  auto fields =
      json::read_record(v, {"index", "name", "mode", "enabled"}, "struct TrackConfigUpdate");
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  TrackConfigUpdate t;
  auto index = json::read_u64(*f[0], "u64");
  if (!index) return std::unexpected(index.error());
  t.index = *index;
  auto name = json::read_string(*f[1]);
  if (!name) return std::unexpected(name.error());
  t.name = std::move(*name);
  auto mode = session::read_track_mode(*f[2]);
  if (!mode) return std::unexpected(mode.error());
  t.mode = *mode;
  auto enabled = json::read_bool(*f[3]);
  if (!enabled) return std::unexpected(enabled.error());
  t.enabled = *enabled;
  return t;
}

void write_json(json::Writer& w, const TrackConfigUpdate& t) { session::write_track_json(w, t); }

Result<session::SessionInfo> load_session(AppState& state, const std::string& sd1_path,
                                          const std::optional<std::string>& sd2_path) {
  // All file work happens before any lock is taken.
  auto sd1 = QTRY(path_guard::ensure_readable_dir(sd1_path));
  std::optional<std::filesystem::path> sd2;
  if (sd2_path) sd2 = QTRY(path_guard::ensure_readable_dir(*sd2_path));
  // Both cards' session folders carry the same name, so picking one folder twice is an easy
  // slip; its channels would be loaded again as the second card's. Judged by identity, so a
  // link or another spelling of the folder is caught too.
  if (std::error_code ec; sd2 && std::filesystem::equivalent(sd1, *sd2, ec)) {
    return fail(
        AppError::validation(fmt::format("SD1 and SD2 are the same folder: {}", sd1.string())));
  }
  auto loaded = QTRY(session::Session::load(sd1, sd2));
  session::SessionInfo info = loaded.info();

  // Every step that can fail comes before the first change, so a load replaces the session,
  // the player's slot and the waveform cache together, or changes nothing.
  auto session = state.session.lock();
  if (!session) return fail(lock_error(session.error()));
  auto player = state.audio_player.lock();
  if (!player) return fail(audio_lock_error(player.error()));
  std::optional<audio::AudioPlayer> created;
  if (!(*player)->has_value()) created.emplace(QTRY(audio::AudioPlayer::create()));
  // The cache is replaced whole, so one that an abnormal end poisoned is taken over too.
  auto cache = state.waveform_cache.lock_to_replace();

  **session = std::move(loaded);
  if (created) (*player)->emplace(std::move(*created));
  *cache = WaveformCache{};

  // Release in reverse order of taking.
  cache.release();
  player->release();
  session->release();
  return info;
}

Result<std::optional<session::SessionInfo>> get_session_info(AppState& state) {
  auto session = state.session.lock();
  if (!session) return fail(lock_error(session.error()));
  if (!(*session)->has_value()) return std::optional<session::SessionInfo>();
  return std::optional<session::SessionInfo>((**session)->info());
}

Result<void> update_track_config(AppState& state, const std::vector<TrackConfigUpdate>& tracks) {
  const auto session = QTRY(state.loaded_session());
  auto& list = session->tracks;
  for (const auto& u : tracks) {
    for (auto& t : list) {
      if (t.index != u.index) continue;
      t.name = u.name;
      t.mode = u.mode;
      t.enabled = u.enabled;
      break;
    }
  }
  return {};
}

void register_session_commands(CommandTable& table) {
  table.add_sync("load_session", [](Context& ctx) -> Reply {
    auto sd1 = QARG(ctx.args.text("sd1Path"));
    auto sd2 = QARG(ctx.args.optional_text("sd2Path"));
    auto info = QCMD(load_session(ctx.state, sd1, sd2));
    return to_json_text(
        info, [](json::Writer& w, const session::SessionInfo& i) { session::write_json(w, i); });
  });
  table.add_sync("get_session_info", [](Context& ctx) -> Reply {
    auto info = QCMD(get_session_info(ctx.state));
    if (!info) return std::string("null");
    return to_json_text(
        *info, [](json::Writer& w, const session::SessionInfo& i) { session::write_json(w, i); });
  });
  table.add_sync("update_track_config", [](Context& ctx) -> Reply {
    const json::Value* v = QARG(ctx.args.value("tracks"));
    auto tracks = json::read_seq<TrackConfigUpdate>(*v, read_track_config_update);
    if (!tracks) return refusal_reply(ctx.args.invalid("tracks", tracks.error()));
    QCMD(update_track_config(ctx.state, *tracks));
    return std::string("null");
  });
}

}  // namespace quarnel::commands
