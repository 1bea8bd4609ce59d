// The snapshot store: named records of a recording's working settings (export range,
// reference channel and the whole track list), kept in ".quarnel-snapshots.json" in the
// recording's first-card folder.
//
// The store knows nothing of the loaded session and keeps nothing in memory: every operation
// reads the file afresh, and every change rewrites it whole through file::replace_file, so a
// reader sees the whole old file or the whole new one. save, remove and rename read, change
// and rewrite the store while holding the turn (file::FolderLock) of the folder where the store
// lands (through a link to a store elsewhere, that folder), so changes made at once by several
// threads or processes are all kept; another program that keeps that
// lock for more than a few seconds makes them give up with an error. Only a missing store
// counts as "no snapshots yet" for a change: any other failure to see the store is answered
// and nothing is written. A store that cannot be read or
// parsed, or whose version is not 1, blocks every operation on its folder with the same
// error; the program never overwrites it.
//
// All functions are blocking and take the folder as given (not resolved, not created); the
// commands check it first with check_folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/record.h"
#include "core/json/writer.h"
#include "core/session/session.h"

namespace quarnel::snapshot {

inline constexpr std::string_view kStoreFileName = ".quarnel-snapshots.json";

/// One track inside a snapshot: the same four values as a session track.
struct SnapshotTrack {
  std::uint64_t index = 0;
  std::string name;
  session::TrackMode mode = session::TrackMode::Mono;
  bool enabled = true;
  bool operator==(const SnapshotTrack&) const = default;
};

/// A snapshot as the page builds it; stored and answered unchanged (no relation between the
/// values is checked).
struct Snapshot {
  std::string name;        ///< the key within the store, compared byte for byte
  std::string created_at;  ///< the page's time stamp, never interpreted
  std::uint64_t start_frame = 0;
  std::uint64_t end_frame = 0;
  std::uint64_t ref_channel = 0;
  std::vector<SnapshotTrack> tracks;
  bool operator==(const Snapshot&) const = default;
};

/// The store file's top-level object.
struct SnapshotFile {
  std::uint32_t version = 1;
  std::vector<Snapshot> snapshots;
  bool operator==(const SnapshotFile&) const = default;
};

/// Keys "name", "created_at", "start_frame", "end_frame", "ref_channel", "tracks" in order.
void write_json(json::Writer& w, const Snapshot& s);
void write_json(json::Writer& w, const SnapshotTrack& t);
/// Reads a snapshot (object or array form) from a file or from a command argument; messages
/// name "struct Snapshot" and "struct SnapshotTrack".
json::ReadResult<Snapshot> read_snapshot(const json::Value& v);
/// The store file text (pretty JSON, no final line break).
std::string to_file_text(const SnapshotFile& file);
/// Parses store text by the reading rules (the version is not checked here); the error is the
/// reader's message ending in " at line L column C".
json::ReadResult<SnapshotFile> parse_store(std::string_view text);

/// The folder joined with ".quarnel-snapshots.json".
std::filesystem::path store_path(const std::filesystem::path& folder);
/// Refuses a folder that is empty, relative, or not an existing folder (symbolic links
/// followed). Error: Validation "Snapshot folder is not an existing folder given by its full
/// path: \"{}\"".
Result<void> check_folder(const std::filesystem::path& folder);

/// The store's snapshots in store order, read where a change would write it (the path guard's
/// walk, the entry read without following a link); empty when the store's status cannot be
/// read (no file, no folder). Errors: the path guard's Validation for a link it refuses; Io
/// (unreadable, a folder, not UTF-8); Validation "Invalid snapshot file: {}"; Validation
/// "Unsupported snapshot file version: {}".
Result<std::vector<Snapshot>> load_all(const std::filesystem::path& folder);
/// Replaces the first snapshot of the same name in place (only when `overwrite`), else
/// appends, and rewrites the store (version 1) through file::replace_file_at, where a write to
/// it lands (a store that is a symbolic link stays one: its target is replaced). Errors: the
/// path guard's for the store; those of file::FolderLock::acquire ("Folder \"{}\" is locked
/// by another program"); Io when the store's status cannot be read for any reason but its
/// absence; those of reading it as load_all does; those of replacing it (the store is
/// untouched); Validation "Snapshot '{}' already exists". remove and rename take the turn,
/// read and rewrite the store the same way.
Result<void> save(const std::filesystem::path& folder, Snapshot snapshot, bool overwrite);
/// Removes every snapshot named `name`, keeping the others' order (the store stays, possibly
/// empty). Errors: those of save; Validation "Snapshot '{}' not found".
Result<void> remove(const std::filesystem::path& folder, std::string_view name);
/// Renames the first snapshot named `old_name`, keeping its place. Errors: those of save;
/// Validation "Snapshot '{}' already exists" when any snapshot has `new_name` (checked first,
/// so renaming to the same name fails); "Snapshot '{}' not found".
Result<void> rename(const std::filesystem::path& folder, std::string_view old_name,
                    std::string_view new_name);

}  // namespace quarnel::snapshot
