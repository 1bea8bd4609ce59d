#include "core/preset/preset.h"

#include <array>

#include "core/preset/file_io.h"

namespace quarnel::preset {

namespace {

constexpr std::array<std::string_view, 2> kPresetFields{"name", "tracks"};
constexpr std::array<std::string_view, 4> kTrackFields{"index", "name", "mode", "enabled"};

template <class T, class R>
json::ReadResult<void> store(T& into, R&& read) {
  if (!read) return std::unexpected(std::move(read).error());
  into = std::move(*read);
  return {};
}

}  // namespace

void write_json(json::Writer& w, const PresetTrack& t) {
  w.begin_object();
  w.key("index").uint(t.index);
  w.key("name").string(t.name);
  w.key("mode").string(session::to_string(t.mode));
  w.key("enabled").boolean(t.enabled);
  w.end_object();
}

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
  PresetTrack t;
  auto ok = json::read_fields(v, kTrackFields, "struct PresetTrack",
                              [&](std::size_t k, const json::Value& f) -> json::ReadResult<void> {
                                switch (k) {
                                  case 0:
                                    return store(t.index, json::read_u64(f, "u64"));
                                  case 1:
                                    return store(t.name, json::read_string(f));
                                  case 2:
                                    return store(t.mode, session::read_track_mode(f));
                                  default:
                                    return store(t.enabled, json::read_bool(f));
                                }
                              });
  if (!ok) return std::unexpected(std::move(ok).error());
  return t;
}

json::ReadResult<Preset> parse_preset(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error().display());
  Preset p;
  auto ok =
      json::read_fields(*doc, kPresetFields, "struct Preset",
                        [&](std::size_t k, const json::Value& f) -> json::ReadResult<void> {
                          if (k == 0) return store(p.name, json::read_string(f));
                          return store(p.tracks, json::read_seq<PresetTrack>(f, read_preset_track));
                        });
  if (!ok) return std::unexpected(std::move(ok).error());
  return p;
}

Result<void> Preset::save_to_file(const std::filesystem::path& path) const {
  // The writer cannot fail (it writes any text as valid JSON), so there is no serialising
  // error to report here.
  std::filesystem::path temp = path;
  temp += ".tmp";
  return replace_file(path, temp, to_file_text(*this));
}

Result<Preset> Preset::load_from_file(const std::filesystem::path& path) {
  std::string text = QTRY(read_utf8_file(path));
  auto preset = parse_preset(text);
  if (!preset) return fail(AppError::validation("Invalid preset file: " + preset.error()));
  return std::move(*preset);
}

}  // namespace quarnel::preset
