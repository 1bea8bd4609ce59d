// Peak cache files: one file per channel under "peaks/<session hash>/" in the application's
// cache folder, named after the global channel index. The session hash fingerprints the
// recording (folders, format, frame counts, every WAV file's path and size), so a changed
// recording is looked up in a new folder and computed afresh.
//
// File layout (little-endian): "QNCH", version 2 (u32), session hash (u64), channel index
// (u32), sample rate (u32), total frames (u64), level count (u32), 28 reserved zero bytes;
// then per level: samples_per_peak (u32), pair count P (u32), 2 × P floats (min, max, ...).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/peak_cache/pyramid.h"
#include "core/platform.h"
#include "core/session/session.h"

namespace quarnel::peak_cache {

inline constexpr char kCacheMagic[4] = {'Q', 'N', 'C', 'H'};
inline constexpr std::uint32_t kCacheVersion = 2;
inline constexpr std::size_t kCacheHeaderBytes = 64;
inline constexpr std::uint32_t kMaxCacheLevels = 32;

/// The byte stream the session hash is computed over (exposed for tests): each path as
/// UTF-8 text (invalid sequences replaced) followed by 0xFF; the format; the frame counts; and
/// each file's size when its metadata can be read now.
std::string session_hash_input(const session::Session& session);

/// SipHash-1-3 with keys 0 over session_hash_input. Never fails; reads every WAV file's
/// metadata (callers hold the session lock, so keep it to this).
std::uint64_t compute_session_hash(const session::Session& session);

/// <cache folder>/peaks/<hash as 16 hex digits>/ch<index, at least 3 digits>.qnch.
/// Creates nothing. Error: Validation "app_cache_dir: {}" when the folder cannot be resolved.
Result<std::filesystem::path> channel_cache_path(Platform& platform, std::uint64_t session_hash,
                                                 std::uint32_t channel_index);

/// The file name part alone, e.g. "ch005.qnch".
std::string channel_cache_file_name(std::uint32_t channel_index);

/// The loading job: ChannelPyramid::load with the values it was given.
Result<std::optional<ChannelPyramid>> load_cached_pyramid(std::filesystem::path path,
                                                          std::uint64_t session_hash,
                                                          std::uint32_t channel_index);

}  // namespace quarnel::peak_cache
