// Bounded reading of the files the program reads on its own (preset files, the snapshot store,
// CSV name lists); the first two are written through file::replace_file. Each call opens and closes
// its files; blocking; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file/fd.h"

namespace quarnel::preset {

/// The most bytes read_utf8_file takes: far more than any real preset, snapshot store or CSV
/// of names holds (a store of a thousand snapshots of 64 named tracks is under 10 MiB), and
/// little enough memory to hold at once.
inline constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

/// Opens the file at `path`, or the entry `name` of the folder `dir`, for a bounded read: only
/// a regular file of at most kMaxFileBytes, opened without waiting (a named pipe in its place
/// must not hang the caller) and never through a link: the path was judged (resolved by the
/// path guard, or walked to the folder's entry), so a link in its place now was put there
/// since. Callers read at most the limit and one byte more, which tells a file that grew
/// meanwhile. Errors (all Io): the system error of opening it (a folder gives "Is a
/// directory"); InvalidInput "a link was put in place of the file and is not followed";
/// InvalidInput "not a regular file"; InvalidData "file is larger than 64 MiB" (too_large());
/// InvalidInput "file name contained an unexpected NUL byte" for a path with a zero byte.
Result<file::Fd> open_bounded(const std::filesystem::path& path);
Result<file::Fd> open_bounded(const file::Folder& dir, std::string_view name);
/// The error for a file of more than kMaxFileBytes.
AppError too_large();

/// read(2) of up to `n` bytes at the file position of `fd`, retried on EINTR, that goes to the
/// end of the file its file system tells now: where the kernel answers the end (0), the size is
/// asked afresh through the handle (file::refresh_from_file_system; a network mount may
/// remember a shorter length, and cuts reads there) and the read is tried again where the file
/// is longer. Answers 0 only at that end. Error: Io of reading.
Result<std::size_t> read_fresh(const file::Fd& fd, char* buf, std::size_t n);

/// What read_whole read, and whether the file held still meanwhile.
struct WholeRead {
  std::string bytes;
  /// The file's status through the handle before and after the read agree, and its size is
  /// the bytes read. False where the file changed under the read, was replaced by one whose
  /// length the mount took for this one's (a read cut short), or the system would not tell.
  bool steady = false;
};

/// Reads the whole of a file open_bounded opened, to its end (read_fresh), within
/// kMaxFileBytes. Errors: of reading; InvalidData "file is larger than 64 MiB".
Result<WholeRead> read_whole(const file::Fd& fd);

/// read_whole as text (errors: its own; InvalidData "stream did not contain valid UTF-8").
Result<std::string> read_utf8(const file::Fd& fd);

/// How often read_utf8_settled reads a file that keeps changing, and the pause before a read
/// again (doubled each time).
inline constexpr int kSettledReads = 5;
inline constexpr std::chrono::milliseconds kSettledPause{20};

/// A file read whole while it held still, and the handle it was read through.
struct SettledText {
  file::Fd fd;  ///< not open: there is no file
  std::string text;
};

/// Opens the file with `open` (a handle not open: there is none, answered as such) and reads it
/// whole as text (read_whole), again through a new handle while it changes under the read (not
/// steady), up to kSettledReads times with a pause before each, so a reader that met another
/// writer's replacement, or a length the mount remembered, reads what the file holds once it
/// is still. `whole`, when given, tells whether a text is a whole file of its kind (a store
/// that parses): one that is not is read again too, and counts only when two steady reads in
/// a row give the same bytes. Errors: those of `open` and read_whole; InvalidData "stream did
/// not contain valid UTF-8" (of two steady reads alike); Io Other "{path} kept changing while
/// it was read{consequence}" (`path` for the message, invalid UTF-8 replaced).
Result<SettledText> read_utf8_settled(const std::function<Result<file::Fd>()>& open,
                                      const std::filesystem::path& path,
                                      std::string_view consequence = {},
                                      const std::function<bool(std::string_view)>& whole = {});

/// Reads the whole file as text, opened by open_bounded (read again while it changes:
/// read_utf8_settled). These files are read on the program's own (after every load, for
/// one), so a device, a pipe or a huge file in their place must answer at once. Errors: those
/// of open_bounded and of reading; InvalidData "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const std::filesystem::path& path);

/// Tests only: called with the handle and its file position before each read(2) of
/// read_fresh (nothing by default; an empty function puts that back), so a test can change
/// the file under a read.
void set_read_hook(std::function<void(int fd, std::uint64_t position)> hook);

}  // namespace quarnel::preset
