#include "core/export/export_jobs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/casefold.h"
#include "core/export/block_pipeline.h"
#include "core/file/file.h"
#include "core/path_guard.h"
#include "core/utf8.h"
#include "core/wav/reader.h"
#include "core/wav/writer.h"

namespace quarnel::exporter {

namespace {

// ---- names ----------------------------------------------------------------------------------

// Replaces "/", "\" and control characters (C0, DEL and the C1 range U+0080..U+009F, which
// UTF-8 writes as C2 80..C2 9F) by "_", one per character.
void append_safe(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') {
      out += '_';
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += '_';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Whether `a` and `b` name the same folder.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Whether the session loader takes a file of this name for part of a recording: digits, then
// ".wav" in any case.
bool looks_recorded(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) return false;
  const std::string_view stem = file_name.substr(0, dot);
  return std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         utf8::case_key(file_name.substr(dot)) == U".wav";
}

AppError duplicate_name(std::string_view file_name) {
  return AppError::export_error(fmt::format("Duplicate output file name: {}", file_name));
}

// Why the output folder cannot take the file of `job`: the file system refuses the name itself
// (a character it does not allow, a name too long; FUSE file systems answer ENOENT for a name
// they cannot store), or the folder refuses any new file or this file's replacement, as the
// writer would report it.
AppError refused_name(const std::filesystem::path& dir, const ExportJob& job,
                      std::string_view file_name, const AppError& why) {
  const int err = why.kind() == AppError::Kind::Io ? why.io_error().code : 0;
  struct stat st;
  const bool name_itself = err == EINVAL || err == ENAMETOOLONG || err == EILSEQ ||
                           (err == ENOENT && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  if (name_itself) {
    return AppError::export_error(
        fmt::format("The output folder cannot hold a file named {} (track \"{}\"): {}", file_name,
                    job.name, why.payload()));
  }
  return AppError::export_error(fmt::format("Failed to create output file {} (track \"{}\"): {}",
                                            (dir / file_name).string(), job.name, why.payload()));
}
AppError refused_name(const std::filesystem::path& dir, const ExportJob& job,
                      std::string_view file_name, int err) {
  return refused_name(dir, job, file_name, AppError::io_errno(err));
}

// Runs work(0) .. work(n - 1) on up to `threads` threads at once, the calling one among them.
// The per-file metadata work of an export (looks, new files, renames) waits on the file
// system, not on the processor: on a network share each call is a round trip, so side by side
// a folder of files costs about one file's time. On a local disk the calls take microseconds
// and contend for the folder, so they go one after another there.
constexpr std::size_t kSideBySide = 16;

// Names the test of the probe folder uses: never an output name, which ends in ".wav".
constexpr const char* kRenameProbe[] = {".replaced", ".replacing"};

// Asks the output folder whether it can take every planned name, before anything is read or
// replaced, without creating or removing anything under a final name, and answers where each
// file lands. A name that exists is judged where a write to it lands (a link as the path guard
// allows, a file this user may not replace refused). A name that does not exist yet is created,
// empty, in a private folder of this export beside the files, so the file system's own answer
// counts, whatever its rules for characters and lengths; the folder goes at the end, and one
// that a killed export left goes with the next write's sweep of stale temporaries. Two names
// the file system files as one entry (a case rule wider than the folding that refused
// duplicates before) are duplicates too: the second lands on the entry of the first. Where a
// take is to be replaced, the private folder also shows whether the file system can replace a
// file by renaming another over it (a share without that fails every replacement, after all
// the audio was written). The names are asked `threads` at a time; the answers count in name
// order.
Result<std::vector<path_guard::WriteTarget>> probe_names(const file::Folder& out,
                                                         const std::vector<ExportJob>& jobs,
                                                         const std::vector<std::string>& file_names,
                                                         std::size_t threads) {
  const std::filesystem::path& dir = out.path();
  if (file_names.empty()) return std::vector<path_guard::WriteTarget>{};
  // A folder that takes no new folder takes no new file: each new name is refused so.
  auto probe = file::TempFolder::create(out, wav::kExportTempPrefix);
  struct Answer {
    std::optional<Result<path_guard::WriteTarget>> target;
    struct stat st {};
    bool existed = false;
    bool made = false;  ///< its empty file is in the probe folder
  };
  std::vector<Answer> answers(file_names.size());
  // The empty files go side by side too, before the folder removes the rest, whatever the
  // answer: on a share, one after another they would cost a round trip each.
  struct ClearProbe {
    std::function<void()> clear;
    ~ClearProbe() {
      try {
        clear();
      } catch (...) {  // the folder's own removal takes what stays
      }
    }
  } clear_probe{[&] {
    side_by_side(answers.size(), threads, [&](std::size_t k) {
      if (answers[k].made) file::disk_calls().unlink(probe->fd(), file_names[k].c_str(), 0);
    });
  }};
  side_by_side(file_names.size(), threads, [&](std::size_t k) {
    Answer& a = answers[k];
    const char* name = file_names[k].c_str();
    auto refused = [&](auto why) { a.target.emplace(fail(refused_name(dir, jobs[k], name, why))); };
    if (::fstatat(out.fd(), name, &a.st, AT_SYMLINK_NOFOLLOW) == 0) {
      a.existed = true;
      auto lands_on = path_guard::ensure_write_target(out, file_names[k]);
      if (!lands_on) return refused(lands_on.error());
      if (::fstatat(lands_on->folder.fd(), lands_on->name.c_str(), &a.st, 0) != 0) {
        return refused(errno);
      }
      if (auto may = file::check_may_replace(lands_on->folder, lands_on->name); !may) {
        return refused(may.error());
      }
      a.target.emplace(std::move(*lands_on));
      return;
    }
    if (errno != ENOENT) return refused(errno);
    if (!probe) return refused(probe.error());
    file::Fd fd =
        file::open_fd_at(probe->fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd.is_open()) {
      if (errno == EEXIST) {
        a.target.emplace(fail(duplicate_name(file_names[k])));
        return;
      }
      return refused(errno);
    }
    a.made = true;
    if (::fstat(fd.get(), &a.st) != 0) return refused(errno);
    a.target.emplace(path_guard::WriteTarget{out, file_names[k]});
  });
  struct Entry {
    dev_t dev;
    ino_t ino;
  };
  std::vector<Entry> entries;
  std::vector<path_guard::WriteTarget> targets;
  std::optional<std::size_t> first_take;
  for (std::size_t k = 0; k < answers.size(); ++k) {
    Answer& a = answers[k];
    targets.push_back(QTRY(std::move(*a.target)));
    if (a.existed && !first_take) first_take = k;
    // An entry with several names (a hard link, a folder) cannot be told apart by identity.
    if (a.st.st_nlink != 1) continue;
    for (const Entry& e : entries) {
      if (e.dev == a.st.st_dev && e.ino == a.st.st_ino) return fail(duplicate_name(file_names[k]));
    }
    entries.push_back({a.st.st_dev, a.st.st_ino});
  }
  if (first_take) {
    const std::size_t k = *first_take;
    if (!probe) return fail(refused_name(dir, jobs[k], file_names[k], probe.error()));
    for (const char* name : kRenameProbe) {
      file::Fd fd =
          file::open_fd_at(probe->fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
      if (!fd.is_open()) return fail(refused_name(dir, jobs[k], file_names[k], errno));
    }
    if (file::disk_calls().rename(probe->fd(), kRenameProbe[0], probe->fd(), kRenameProbe[1]) !=
        0) {
      return fail(AppError::export_error(fmt::format(
          "The output folder cannot replace a file by renaming another over it, so {} (track "
          "\"{}\") cannot be replaced: {}",
          (dir / file_names[k]).string(), jobs[k].name, IoError::from_errno(errno).display())));
    }
  }
  return targets;
}

// A failed rename's error, with the takes already placed named, so the user knows which files
// in the folder are this export's: none, or "A.wav, B.wav" in track order.
AppError with_takes_placed(const AppError& error, const std::vector<wav::FinishedFile>& finished,
                           const std::vector<std::string>& names) {
  std::string placed;
  for (std::size_t i = 0; i < finished.size(); ++i) {
    if (!finished[i].is_in_place()) continue;
    placed += placed.empty() ? "" : ", ";
    placed += names[i];
  }
  return AppError::export_error(
      fmt::format("{} ({})", error.payload(),
                  placed.empty() ? "no take was placed" : "takes placed: " + placed));
}

void send(ProgressChannel& channel, const ExportProgress& p) {
  std::string json;
  json::Writer w(json);
  write_json(w, p);
  channel.send(std::move(json));
}

// Finalizes every writer, in writer order. The files are flushed to the disk several at a time:
// the file system commits flushes that wait together in one go, where one file after another
// pays a commit each.
std::vector<Result<wav::FinishedFile>> finalize_all(std::vector<ActiveWriter>& writers) {
  std::vector<std::optional<Result<wav::FinishedFile>>> done(writers.size());
  // Flushes wait for the disk everywhere: several at a time.
  side_by_side(writers.size(), kSideBySide, [&](std::size_t i) {
    try {
      done[i].emplace(std::move(writers[i].writer).finalize());
    } catch (const std::exception& e) {
      done[i].emplace(
          fail(AppError::export_error(fmt::format("Failed to finalize WAV: {}", e.what()))));
    }
  });
  std::vector<Result<wav::FinishedFile>> results;
  results.reserve(done.size());
  for (auto& d : done) results.push_back(std::move(*d));
  return results;
}

}  // namespace

void side_by_side(std::size_t n, std::size_t threads,
                  const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::exception_ptr failed;
  std::mutex failed_mutex;
  auto run = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      try {
        work(i);
      } catch (...) {
        std::lock_guard lock(failed_mutex);
        if (!failed) failed = std::current_exception();
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < std::min(n, threads); ++t) helpers.emplace_back(run);
    run();
  }
  if (failed) std::rethrow_exception(failed);
}

std::vector<ExportJob> build_jobs(const std::vector<session::TrackConfig>& tracks,
                                  std::size_t total_channels) {
  std::vector<ExportJob> jobs;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const session::TrackConfig& t = tracks[i];
    if (!t.enabled) continue;
    if (t.index >= total_channels) continue;  // not a channel of this session
    if (t.mode == session::TrackMode::Mono) {
      jobs.push_back({t.name, {static_cast<std::size_t>(t.index)}});
    } else if (t.mode == session::TrackMode::StereoLeft) {
      const std::uint64_t right = i + 1 < tracks.size() ? tracks[i + 1].index : t.index + 1;
      ExportJob job{t.name, {static_cast<std::size_t>(t.index)}};
      if (right < total_channels) job.channels.push_back(static_cast<std::size_t>(right));
      jobs.push_back(std::move(job));
      ++i;  // the partner is consumed whatever its mode or flag
    }
  }
  return jobs;
}

std::string output_file_name(std::string_view name, const std::optional<std::string>& suffix) {
  std::string out;
  out.reserve(name.size() + (suffix ? suffix->size() + 1 : 0) + 4);
  append_safe(out, name);
  if (suffix && !suffix->empty()) {
    out += '_';
    append_safe(out, *suffix);
  }
  out += ".wav";
  return out;
}

void write_json(json::Writer& w, const ExportProgress& p) {
  w.begin_object();
  w.key("current_track").string(p.current_track);
  w.key("track_number").uint(p.track_number);
  w.key("total_tracks").uint(p.total_tracks);
  w.key("frames_written").uint(p.frames_written);
  w.key("total_frames").uint(p.total_frames);
  w.key("percent").f32(p.percent);
  w.key("bytes_written").uint(p.bytes_written);
  w.key("total_bytes").uint(p.total_bytes);
  w.end_object();
}

void write_json(json::Writer& w, const ExportResult& r) {
  w.begin_object();
  w.key("files").begin_array();
  for (const auto& f : r.files) w.string(f);
  w.end_array();
  w.key("total_files").uint(r.files.size());
  w.end_object();
}

Result<ExportResult> run_export_jobs(ExportInput in, ProgressChannel& progress,
                                     const ExportTuning& tuning) {
  const std::size_t per_file = in.header.channels;
  const bool two_cards = !in.sd2_files.empty();
  const std::vector<ExportJob> jobs = build_jobs(in.tracks, per_file * (two_cards ? 2 : 1));
  // A track without a name would become a hidden file named only by its ending; one named by
  // characters that show nothing (white space, zero-width or format characters, Hangul
  // fillers) would look the same wherever the name is shown. Any other name is written as
  // typed.
  for (const auto& job : jobs) {
    if (job.name.empty()) {
      return fail(AppError::export_error(
          fmt::format("Track on channel {} has no name", job.channels.front() + 1)));
    }
    if (utf8::is_blank_text(job.name)) {
      return fail(AppError::export_error(fmt::format(
          "Track on channel {} has a name of only white space", job.channels.front() + 1)));
    }
  }

  // Range and the figures of every message.
  const std::uint64_t start = in.start_frame.value_or(0);
  const std::uint64_t end =
      in.end_frame.value_or(std::max(in.sd1_total_frames, in.sd2_total_frames));
  const std::uint64_t count = end > start ? end - start : 0;
  std::uint64_t job_channels = 0;
  for (const auto& j : jobs) job_channels += j.channels.size();
  const std::uint64_t source_bytes = in.header.bits_per_sample / 8;
  const std::uint64_t total_bytes = count * source_bytes * job_channels;

  // Both cards are opened and positioned, and later read, whether or not a job uses them.
  auto sd1 = QTRY(wav::MultiFileReader::open(in.sd1_files));
  if (start > 0) {
    if (auto r = sd1.seek_to_frame(start); !r) {
      return fail(AppError::export_error(
          fmt::format("SD1 seek to frame {} failed: {}", start, r.error().display())));
    }
  }
  std::optional<wav::MultiFileReader> sd2;
  if (two_cards) {
    sd2 = QTRY(wav::MultiFileReader::open(in.sd2_files));
    if (start > 0) {
      if (auto r = sd2->seek_to_frame(start); !r) {
        return fail(AppError::export_error(
            fmt::format("SD2 seek to frame {} failed: {}", start, r.error().display())));
      }
    }
  }

  const std::uint64_t sd1_frames = sd1.total_frames();
  const std::uint64_t sd2_frames = sd2 ? sd2->total_frames() : 0;

  // Two jobs writing one file would lose one of them: refuse before any file is made. Names
  // that differ only in letter case are one file on the volumes exports usually go to.
  std::vector<std::string> file_names;
  {
    std::set<std::u32string> seen;
    for (const auto& job : jobs) {
      file_names.push_back(output_file_name(job.name, in.file_suffix));
      if (!seen.insert(utf8::case_key(file_names.back())).second) {
        return fail(duplicate_name(file_names.back()));
      }
    }
  }
  // Into a card's own folder, a file named like a recorded one would join (or replace) the
  // recording, which then no longer loads.
  for (const auto* files : {&in.sd1_files, &in.sd2_files}) {
    if (files->empty() || !same_folder(files->front().parent_path(), in.output_dir)) continue;
    for (const auto& name : file_names) {
      if (looks_recorded(name)) {
        return fail(AppError::export_error(
            fmt::format("Output file {} would be read as part of the recording in {}", name,
                        session::path_text(in.output_dir))));
      }
    }
  }
  // The output folder, judged and opened once: every name below is made, checked, renamed and
  // removed in it through this handle (or in the folder a link there leads to, through that
  // folder's), so a folder swapped on the way afterwards cannot redirect the files.
  const file::Folder out = QTRY(path_guard::open_write_folder(in.output_dir));
  // Where each call waits for a network's answer, the per-file calls go side by side.
  const bool waits = file::is_network_file_system(out.fd());
  const std::size_t threads = waits ? kSideBySide : 1;
  std::vector<path_guard::WriteTarget> targets = QTRY(probe_names(out, jobs, file_names, threads));
  // The renames will need the turn of each folder where a take is replaced (every folder, on a
  // share): one that another computer holds would fail the export after all its audio was
  // written, so it is asked now.
  {
    std::vector<const file::Folder*> asked;
    for (const auto& t : targets) {
      struct stat st;
      if (!waits && ::fstatat(t.folder.fd(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;  // a new name: its rename takes no turn here
      }
      if (std::any_of(asked.begin(), asked.end(),
                      [&](const file::Folder* f) { return f->is(t.folder); })) {
        continue;
      }
      asked.push_back(&t.folder);
      if (auto held = file::other_computers_turn(t.folder)) return fail(std::move(*held));
    }
  }
  // Temporary files of this user's exports that ended without finishing (the program was
  // killed) would otherwise stay forever; those of exports still running are left alone.
  file::remove_stale_temporaries(out, {wav::kExportTempPrefix, file::kEndedTurnPrefix});

  // Writers, in job order, their files made `threads` at a time. Each channel reads the card it
  // lies on, with card-local indices.
  std::vector<std::optional<Result<ActiveWriter>>> made(jobs.size());
  side_by_side(jobs.size(), threads, [&](std::size_t k) {
    std::vector<std::size_t> local;
    std::vector<bool> on_sd2;
    for (std::size_t c : jobs[k].channels) {
      on_sd2.push_back(c >= per_file);
      local.push_back(c >= per_file ? c - per_file : c);
    }
    const auto second = static_cast<std::size_t>(std::count(on_sd2.begin(), on_sd2.end(), true));
    const Source source = second == 0               ? Source::Sd1
                          : second == on_sd2.size() ? Source::Sd2
                                                    : Source::Both;
    // The frames this file will hold: the range, cut where the cards it reads end. This decides
    // whether the file needs the RF64 form, so an end beyond the recording does not force it.
    auto left = [&](std::uint64_t total) { return total > start ? total - start : 0; };
    const std::uint64_t card_frames = source == Source::Sd1 ? left(sd1_frames)
                                      : source == Source::Sd2
                                          ? left(sd2_frames)
                                          : left(std::max(sd1_frames, sd2_frames));
    auto writer = wav::ChannelWriter::create(targets[k], in.output_dir / file_names[k], in.header,
                                             std::move(local), in.format,
                                             std::min(count, card_frames), tuning.writer);
    if (!writer) {
      made[k].emplace(fail(std::move(writer).error()));
      return;
    }
    made[k].emplace(ActiveWriter{std::move(*writer), k, source, std::move(on_sd2)});
  });
  std::vector<ActiveWriter> writers;
  writers.reserve(jobs.size());
  for (auto& w : made) writers.push_back(QTRY(std::move(*w)));

  // The block loop.
  ExportProgress message{.current_track = "",
                         .track_number = 0,
                         .total_tracks = jobs.size(),
                         .frames_written = 0,
                         .total_frames = count,
                         .percent = 0,
                         .bytes_written = 0,
                         .total_bytes = total_bytes};
  if (start < end) {
    float last_percent = -1.0f;
    QTRY_VOID(run_block_pipeline(
        std::move(sd1), std::move(sd2), in.header.block_align, writers, tuning.threads, count,
        [&](std::uint64_t processed) {
          const float percent = static_cast<float>(processed) / static_cast<float>(count) * 100.0f;
          if (std::fabs(percent - last_percent) >= 1.0f) {
            message.frames_written = processed;
            message.percent = percent;
            message.bytes_written = job_channels * source_bytes * processed;
            send(progress, message);
            last_percent = percent;
          }
        }));
  }

  // Complete every file under its temporary name, then put them all in place.
  ExportResult result;
  std::vector<wav::FinishedFile> finished;
  finished.reserve(writers.size());
  for (auto& done : finalize_all(writers)) finished.push_back(QTRY(std::move(done)));
  for (const auto& w : writers) result.files.push_back(file_names[w.job_index]);
  // A failed rename ends the export (the first in track order is told, with the takes already
  // placed; those stay, the others' temporaries go). Once renamed a file is saved (its data
  // reached the disk before): a failed close, or a folder that cannot be flushed after the last
  // rename, does not undo that. A folder's turn is taken once for all its renames where they
  // need one: where a take is replaced, and on a network share, whose renames go side by side
  // and whose file system may not refuse to replace. With all the audio written, a holder
  // that keeps renewing its turn is waited for as long as it could be alive. Each rename
  // confirms the turn first: one lost meanwhile (this computer asleep past the stale limit)
  // places nothing more.
  {
    std::vector<file::FolderLock> turns;
    turns.reserve(finished.size());  // the turns stay where they are: pointed to below
    std::vector<const file::FolderLock*> turn_of(finished.size(), nullptr);
    for (std::size_t i = 0; i < finished.size(); ++i) {
      if (!waits && !finished[i].replaces_a_file()) continue;
      for (const auto& t : turns) {
        if (t.is_for(finished[i].folder())) turn_of[i] = &t;
      }
      if (turn_of[i]) continue;
      turns.push_back(QTRY(file::FolderLock::acquire(finished[i].folder(),
                                                     file::FolderLock::live_holder_patience())));
      turn_of[i] = &turns.back();
    }
    std::vector<std::optional<Result<void>>> renamed(finished.size());
    side_by_side(finished.size(), threads,
                 [&](std::size_t i) { renamed[i].emplace(finished[i].commit(turn_of[i])); });
    for (std::size_t i = 0; i < finished.size(); ++i) {
      if (!*renamed[i] && !finished[i].is_in_place()) {
        return fail(with_takes_placed(renamed[i]->error(), finished, result.files));
      }
    }
  }
  // Every folder a file was renamed in is flushed once: the output folder, and the folders
  // that links there lead to.
  std::vector<std::pair<const file::Folder*, std::size_t>> folders;
  for (const auto& f : finished) {
    auto same = std::find_if(folders.begin(), folders.end(),
                             [&](const auto& seen) { return seen.first->is(f.folder()); });
    if (same == folders.end()) {
      folders.emplace_back(&f.folder(), 1);
    } else {
      ++same->second;
    }
  }
  for (const auto& [folder, files] : folders) {
    file::sync_folder_of_saved(*folder, fmt::format("{} exported files in {}", files,
                                                    utf8::sanitize(folder->path().native())));
  }

  send(progress, ExportProgress{.current_track = "Complete",
                                .track_number = jobs.size(),
                                .total_tracks = jobs.size(),
                                .frames_written = count,
                                .total_frames = count,
                                .percent = 100.0f,
                                .bytes_written = total_bytes,
                                .total_bytes = total_bytes});
  return result;
}

Result<std::vector<std::string>> existing_output_names(std::string_view output_dir,
                                                       const std::vector<std::string>& names,
                                                       const std::optional<std::string>& suffix) {
  const std::filesystem::path dir = QTRY(path_guard::ensure_writable_dir(output_dir));
  std::vector<std::string> found;
  for (const auto& name : names) {
    const std::filesystem::path p = dir / output_file_name(name, suffix);
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) found.push_back(name);
  }
  return found;
}

}  // namespace quarnel::exporter
