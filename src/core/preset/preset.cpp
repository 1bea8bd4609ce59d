/*
 * Writes a preset as pretty JSON with its name first and its tracks second, and reads it back
 * through the generic field reader, whose field numbers follow kPresetFields; the track values are
 * written and read by the session code. Saving replaces the file whole. Loading reads the file as
 * UTF-8 text and then parses it, so read errors stay Io and parse errors become Validation.
 */
#include "core/preset/preset.h"

#include <array>

#include "core/file/file.h"
#include "core/preset/file_io.h"

namespace quarnel::preset {

namespace {

// The callback in parse_preset takes index 0 as name and any other index as tracks, so this order
// must match it.
constexpr std::array<std::string_view, 2> kPresetFields{"name", "tracks"};

}  // namespace

void write_json(json::Writer& w, const PresetTrack& t) { session::write_track_json(w, t); }

std::string to_file_text(const Preset& preset) {
  std::string out;
  json::Writer w(out, /*pretty=*/true);
  w.begin_object();
  w.key("name").string(preset.name);
  w.key("tracks").begin_array();
  for (const PresetTrack& t : preset.tracks) write_json(w, t);
  w.end_array();
  w.end_object();
  return out;
}

json::ReadResult<PresetTrack> read_preset_track(const json::Value& v) {
  return session::read_track_fields<PresetTrack>(v, "struct PresetTrack");
}

// A JSON syntax error answers the parser's own message; missing, repeated or ill-typed fields
// answer read_fields' message.
json::ReadResult<Preset> parse_preset(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error().display());
  Preset p;
  auto ok = json::read_fields(*doc, kPresetFields, "struct Preset",
                              [&](std::size_t k, const json::Value& f) -> json::ReadResult<void> {
                                if (k == 0) return json::store_field(p.name, json::read_string(f));
                                return json::store_field(
                                    p.tracks, json::read_seq<PresetTrack>(f, read_preset_track));
                              });
  if (!ok) return std::unexpected(std::move(ok).error());
  return p;
}

Result<void> Preset::save_to_file(const std::filesystem::path& path) const {
  // The writer cannot fail (it writes any text as valid JSON), so there is no serialising
  // error to report here.
  static constexpr std::string_view kJson[] = {"json"};
  // 0666 is the mode given for a new file; "json" is the rule handed to the path guard.
  return file::replace_file(path, to_file_text(*this), file::kPresetTempPrefix, 0666, kJson);
}

Result<Preset> Preset::load_from_file(const std::filesystem::path& path) {
  std::string text = QTRY(read_utf8_file(path));
  auto preset = parse_preset(text);
  if (!preset) return fail(AppError::validation("Invalid preset file: " + preset.error()));
  return std::move(*preset);
}

}  // namespace quarnel::preset
