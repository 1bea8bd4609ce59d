#include "core/snapshot/snapshot.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>

#include "core/file/file.h"
#include "core/preset/file_io.h"
#include "core/utf8.h"

namespace quarnel::snapshot {

namespace {

constexpr std::array<std::string_view, 2> kFileFields{"version", "snapshots"};
constexpr std::array<std::string_view, 6> kSnapshotFields{"name",      "created_at",  "start_frame",
                                                          "end_frame", "ref_channel", "tracks"};

json::ReadResult<SnapshotTrack> read_track(const json::Value& v) {
  return session::read_track_fields<SnapshotTrack>(v, "struct SnapshotTrack");
}

AppError exists_error(std::string_view name) {
  return AppError::validation(fmt::format("Snapshot '{}' already exists", name));
}
AppError not_found_error(std::string_view name) {
  return AppError::validation(fmt::format("Snapshot '{}' not found", name));
}

}  // namespace

void write_json(json::Writer& w, const SnapshotTrack& t) { session::write_track_json(w, t); }

void write_json(json::Writer& w, const Snapshot& s) {
  w.begin_object();
  w.key("name").string(s.name);
  w.key("created_at").string(s.created_at);
  w.key("start_frame").uint(s.start_frame);
  w.key("end_frame").uint(s.end_frame);
  w.key("ref_channel").uint(s.ref_channel);
  w.key("tracks").begin_array();
  for (const SnapshotTrack& t : s.tracks) write_json(w, t);
  w.end_array();
  w.end_object();
}

json::ReadResult<Snapshot> read_snapshot(const json::Value& v) {
  Snapshot s;
  auto ok = json::read_fields(
      v, kSnapshotFields, "struct Snapshot",
      [&](std::size_t k, const json::Value& f) -> json::ReadResult<void> {
        switch (k) {
          case 0:
            return json::store_field(s.name, json::read_string(f));
          case 1:
            return json::store_field(s.created_at, json::read_string(f));
          case 2:
            return json::store_field(s.start_frame, json::read_u64(f, "u64"));
          case 3:
            return json::store_field(s.end_frame, json::read_u64(f, "u64"));
          case 4:
            return json::store_field(s.ref_channel, json::read_u64(f, "u64"));
          default:
            return json::store_field(s.tracks, json::read_seq<SnapshotTrack>(f, read_track));
        }
      });
  if (!ok) return std::unexpected(std::move(ok).error());
  return s;
}

std::string to_file_text(const SnapshotFile& file) {
  std::string out;
  json::Writer w(out, /*pretty=*/true);
  w.begin_object();
  w.key("version").uint(file.version);
  w.key("snapshots").begin_array();
  for (const Snapshot& s : file.snapshots) write_json(w, s);
  w.end_array();
  w.end_object();
  return out;
}

json::ReadResult<SnapshotFile> parse_store(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error().display());
  SnapshotFile file;
  auto ok = json::read_fields(*doc, kFileFields, "struct SnapshotFile",
                              [&](std::size_t k, const json::Value& f) -> json::ReadResult<void> {
                                if (k == 0)
                                  return json::store_field(file.version, json::read_u32(f));
                                return json::store_field(
                                    file.snapshots, json::read_seq<Snapshot>(f, read_snapshot));
                              });
  if (!ok) return std::unexpected(std::move(ok).error());
  return file;
}

std::filesystem::path store_path(const std::filesystem::path& folder) {
  return folder / kStoreFileName;
}

Result<void> check_folder(const std::filesystem::path& folder) {
  struct stat st;
  if (folder.empty() || !folder.is_absolute() || ::stat(folder.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return fail(AppError::validation(
        fmt::format("Snapshot folder is not an existing folder given by its full path: \"{}\"",
                    session::path_text(folder))));
  }
  return {};
}

namespace {

// The snapshots of a store's text. Errors: Validation "Invalid snapshot file: {}",
// "Unsupported snapshot file version: {}".
Result<std::vector<Snapshot>> parse(std::string_view text) {
  auto file = parse_store(text);
  if (!file) return fail(AppError::validation("Invalid snapshot file: " + file.error()));
  if (file->version != 1) {
    return fail(
        AppError::validation(fmt::format("Unsupported snapshot file version: {}", file->version)));
  }
  return std::move(file->snapshots);
}

// The store where a write to it lands, opened for a bounded read without following a link;
// an empty handle when there is none.
Result<file::Fd> open_store(const path_guard::WriteTarget& at) {
  auto fd = preset::open_bounded(at.folder, at.name);
  if (!fd && fd.error().kind() == AppError::Kind::Io && fd.error().io_error().code == ENOENT) {
    return file::Fd{};
  }
  return fd;
}

// The store's text as it holds still (a handle not open: there is none), read to its end and
// again while it changes under the read (another computer's save replacing it, a length a
// mount remembered cutting the read short) or reads as no store: a whole store is never
// called invalid for a read that met a change. Errors: those of open_store and of reading;
// Io "{path} kept changing while it was read{consequence}".
Result<preset::SettledText> read_store(const path_guard::WriteTarget& at,
                                       const std::filesystem::path& path,
                                       std::string_view consequence) {
  return preset::read_utf8_settled([&] { return open_store(at); }, path, consequence,
                                   [](std::string_view text) {
                                     const auto file = parse_store(text);
                                     return file && file->version == 1;
                                   });
}

}  // namespace

// The store is read where a change would write it: the path guard's walk finds it (a link
// followed where the guard allows it), and the entry is read through the folder it found.
// Listing counts a store whose status cannot be read (no file, no folder, a folder that may
// not be searched, a path the system cannot take) as no snapshots yet; a link the guard
// refuses is its error, as a change would answer. A change counts only a missing store as
// none: any other failure may be passing, and writing a store that holds only the change would
// lose every snapshot in it.
Result<std::vector<Snapshot>> load_all(const std::filesystem::path& folder) {
  const std::filesystem::path path = store_path(folder);
  if (!file::refuse_nul_in_path(path)) return std::vector<Snapshot>{};
  auto at = path_guard::ensure_write_target(path);
  if (!at) {
    if (at.error().kind() == AppError::Kind::Io) return std::vector<Snapshot>{};
    return fail(std::move(at).error());
  }
  const preset::SettledText store = QTRY(read_store(*at, path, ""));
  if (!store.fd.is_open()) return std::vector<Snapshot>{};
  return parse(store.text);
}

namespace {

// A read-change-write of the store, in turn with every other writer of it: the store is found
// where a write lands (a link followed where the path guard allows it), and the turn is taken
// on that folder, so a change through a link and one made in the link's target folder take
// turns too. The store may have been swapped while the turn was waited for, so it is walked to
// again under the turn: it must still land in the folder whose turn is held (else that other
// folder's turn is taken), a link put in its place is judged again, and the file read is the
// one the write replaces. `edit` changes the list read (an error leaves the store as it is).
Result<void> change(const std::filesystem::path& folder,
                    const std::function<Result<void>(std::vector<Snapshot>&)>& edit) {
  const std::filesystem::path path = store_path(folder);
  QTRY_VOID(file::refuse_nul_in_path(path));
  path_guard::WriteTarget at = QTRY(path_guard::ensure_write_target(path));
  for (int walks = 1;; ++walks) {
    const auto turn = QTRY(file::FolderLock::acquire(at.folder));
    path_guard::WriteTarget now = QTRY(path_guard::ensure_write_target(path));
    if (!now.folder.is(at.folder) || now.name != at.name) {
      // Links changed meanwhile; they rarely keep changing, but a change must end.
      if (walks >= 4) {
        return fail(AppError::io(IoError::custom(
            IoKind::Other,
            fmt::format("{} kept leading to another folder while it was saved (a link on the way "
                        "was changed {} times): nothing was written",
                        utf8::sanitize(path.native()), walks))));
      }
      at = std::move(now);
      continue;
    }
    const preset::SettledText store = QTRY(read_store(at, path, ": nothing was written"));
    std::vector<Snapshot> list;
    if (store.fd.is_open()) list = QTRY(parse(store.text));
    QTRY_VOID(edit(list));
    const std::string text = to_file_text(SnapshotFile{1, list});
    return file::replace_file_at(
        at, file::kSnapshotTempPrefix, 0666,
        [&](int fd) { return file::write_all(fd, text.data(), text.size()); }, &store.fd);
  }
}

}  // namespace

Result<void> save(const std::filesystem::path& folder, Snapshot snapshot, bool overwrite) {
  return change(folder, [&](std::vector<Snapshot>& list) -> Result<void> {
    auto same = std::find_if(list.begin(), list.end(),
                             [&](const Snapshot& s) { return s.name == snapshot.name; });
    if (same == list.end()) {
      list.push_back(std::move(snapshot));
    } else if (overwrite) {
      *same = std::move(snapshot);
    } else {
      return fail(exists_error(snapshot.name));
    }
    return {};
  });
}

Result<void> remove(const std::filesystem::path& folder, std::string_view name) {
  return change(folder, [&](std::vector<Snapshot>& list) -> Result<void> {
    const auto removed = std::erase_if(list, [&](const Snapshot& s) { return s.name == name; });
    if (removed == 0) return fail(not_found_error(name));
    return {};
  });
}

Result<void> rename(const std::filesystem::path& folder, std::string_view old_name,
                    std::string_view new_name) {
  return change(folder, [&](std::vector<Snapshot>& list) -> Result<void> {
    auto named = [&](std::string_view n) {
      return std::find_if(list.begin(), list.end(), [&](const Snapshot& s) { return s.name == n; });
    };
    if (named(new_name) != list.end()) return fail(exists_error(new_name));
    auto it = named(old_name);
    if (it == list.end()) return fail(not_found_error(old_name));
    it->name = std::string(new_name);
    return {};
  });
}

}  // namespace quarnel::snapshot
