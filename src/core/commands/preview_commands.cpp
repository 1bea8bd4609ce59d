/*
 * Starts and stops audio previews of one channel or a stereo pair. The track is picked and copied
 * out of the session, and its audio is then either read as a whole clip or fed in chunks by a
 * feeder. The result goes to the audio player. The session lock and the player lock are taken in
 * separate steps, never together. When there is no player, the preview calls still succeed but
 * make no sound.
 */
#include "core/commands/preview_commands.h"

#include <utility>
#include <vector>

#include "core/audio/streaming.h"
#include "core/commands/command_table.h"
#include "core/preview/clip.h"

namespace quarnel::commands {

namespace {

/// Copies the picked track out of the session and releases the session lock.
Result<preview::PickedTrack> copy_track(AppState& state, std::uint64_t channel, bool stereo) {
  // The session lock lives until pick_track returns its copy.
  const auto session = QTRY(state.loaded_session());
  return preview::pick_track(*session, channel, stereo);
}

/// Hands a finished clip to the audio thread. The player lock is held only for the send.
Result<void> play_clip(AppState& state, std::vector<float> samples, std::uint16_t channels,
                       std::uint32_t sample_rate) {
  auto player = state.audio_player.lock();
  if (!player) return fail(audio_lock_error(player.error()));
  // No player present: the clip is dropped and the call succeeds.
  if (!(*player)->has_value()) return {};
  return (**player)->play(std::move(samples), channels, sample_rate);
}

Result<void> play_from(AppState& state, const preview::PickedTrack& track,
                       std::uint64_t start_frame) {
  // The clip is read before the player lock is taken.
  auto samples = QTRY(preview::read_clip(track, start_frame));
  return play_clip(state, std::move(samples), track.channel_count(), track.sample_rate);
}

}  // namespace

Result<void> preview_track(AppState& state, std::uint64_t channel, double position_percent,
                           const std::optional<std::string>& mode) {
  const auto track = QTRY(copy_track(state, channel, preview::is_stereo_mode(mode)));
  // frame_at_percent turns the percent into a frame within the card's frames.
  return play_from(state, track, preview::frame_at_percent(track.card_frames, position_percent));
}

Result<void> preview_at_frame(AppState& state, std::uint64_t channel, std::uint64_t start_frame) {
  // Always mono here: stereo is false, whatever mode the track has.
  const auto track = QTRY(copy_track(state, channel, false));
  return play_from(state, track, start_frame);
}

Result<void> stop_preview(AppState& state) {
  auto player = state.audio_player.lock();
  if (!player) return fail(audio_lock_error(player.error()));
  if (!(*player)->has_value()) return {};
  return (**player)->stop();
}

Result<void> preview_at_frame_streaming(AppState& state, std::uint64_t channel,
                                        std::uint64_t start_frame,
                                        const std::optional<std::string>& mode,
                                        preview::FeederStarter start_feeder) {
  auto track = QTRY(copy_track(state, channel, preview::is_stereo_mode(mode)));
  const std::uint16_t channels = track.channel_count();
  const std::uint32_t sample_rate = track.sample_rate;

  // Without a playback to take them, the receiver is released on return and the feeder
  // ends at its first send.
  auto [sender, receiver] = audio::chunk_channel();
  // The feeder is started before the player lock is taken; if starting fails, its error is
  // returned and no playback begins.
  QTRY_VOID(start_feeder(preview::FeederJob{std::move(track), start_frame}, std::move(sender)));

  auto player = state.audio_player.lock();
  if (!player) return fail(audio_lock_error(player.error()));
  if (!(*player)->has_value()) return {};
  // The receiver moves into the player, which then takes the chunks the feeder sends.
  return (**player)->play_streaming(std::move(receiver), channels, sample_rate);
}

void register_preview_commands(CommandTable& table) {
  // Every preview command answers JSON null on success.
  table.add_sync("preview_track", [](Context& ctx) -> Reply {
    auto channel = QARG(ctx.args.integer("channelIndex"));
    auto percent = QARG(ctx.args.f64("positionPercent"));
    auto mode = QARG(ctx.args.optional_text("mode"));
    QCMD(preview_track(ctx.state, channel, percent, mode));
    return std::string("null");
  });
  table.add_sync("preview_at_frame", [](Context& ctx) -> Reply {
    auto channel = QARG(ctx.args.integer("channelIndex"));
    auto start = QARG(ctx.args.integer("startFrame"));
    QCMD(preview_at_frame(ctx.state, channel, start));
    return std::string("null");
  });
  table.add_sync("stop_preview", [](Context& ctx) -> Reply {
    QCMD(stop_preview(ctx.state));
    return std::string("null");
  });
  table.add_sync("preview_at_frame_streaming", [](Context& ctx) -> Reply {
    auto channel = QARG(ctx.args.integer("channelIndex"));
    auto start = QARG(ctx.args.integer("startFrame"));
    auto mode = QARG(ctx.args.optional_text("mode"));
    QCMD(preview_at_frame_streaming(ctx.state, channel, start, mode));
    return std::string("null");
  });
}

}  // namespace quarnel::commands
