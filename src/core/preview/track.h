// What a preview plays: one channel, or a stereo pair, of a loaded session, and the reader
// that fetches its samples from the card files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/preview/pcm.h"
#include "core/session/session.h"
#include "core/wav/reader.h"

namespace quarnel::preview {

/// Everything a preview needs from the session, copied so that the session lock can be
/// released before any file is opened.
struct PickedTrack {
  /// The card that holds the (first) picked channel, in sequence order.
  std::vector<std::filesystem::path> files;
  /// Card-local channels of `files` in playing order: the channel, or a stereo pair's left
  /// channel and the one after it.
  std::vector<std::uint64_t> channels;
  /// A stereo pair whose left channel is the first card's last channel: the second card's
  /// files, whose channel 0 is played as the right half at the same frames. Empty otherwise.
  std::vector<std::filesystem::path> partner_files;
  std::uint64_t card_frames = 0;  ///< frames of the card in `files`
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t block_align = 0;

  /// Channels of the played audio: 1, or 2 for a pair.
  std::uint16_t channel_count() const;
  FrameLayout layout() const;
};

/// Picks global channel `channel` of `session`, with the channel after it when `stereo`.
/// A pair whose left channel is the last of its card takes its right half from channel 0 of
/// the second card when the left lies on the first card of a two-card session; with no
/// channel after it at all, the left channel plays alone. Error: Validation
/// "Channel index {} out of range" when no card holds `channel`. Call it under the session
/// lock; the result owns copies.
Result<PickedTrack> pick_track(const session::Session& session, std::uint64_t channel, bool stereo);

/// True when `mode` asks for a stereo pair: exactly "StereoLeft".
bool is_stereo_mode(const std::optional<std::string>& mode);

/// Reads a picked track's sample bytes frame after frame. Owned by one thread at a time; keeps
/// its card files open until released.
class TrackReader {
 public:
  /// Opens the track's card (and the partner card of a split pair) positioned at frame 0.
  /// Errors: MultiFileReader::open's, unchanged.
  static Result<TrackReader> open(const PickedTrack& track);

  /// Positions the next read at `frame` of the track's card. The partner card of a split pair
  /// that ends before `frame` plays silence. Errors: the card's seek error, unchanged.
  Result<void> seek(std::uint64_t frame);

  /// Frames of the track's card from the current position to its end.
  std::uint64_t frames_left() const;

  /// Reads up to `n` frames of the track's card in one read and appends the picked channels'
  /// sample bytes to `out` (frame after frame, channels in playing order); answers how many
  /// frames were read, 0 at the card's end. The partner half of a split pair is silent where
  /// the partner card has ended. The read buffer grows to `n` frames on the first call that
  /// needs it and is reused. Errors: the readers' read errors, unchanged.
  Result<std::uint64_t> read(std::uint64_t n, std::vector<std::uint8_t>& out);

 private:
  TrackReader(PickedTrack track, wav::MultiFileReader reader,
              std::optional<wav::MultiFileReader> partner);

  PickedTrack track_;
  wav::MultiFileReader reader_;
  std::optional<wav::MultiFileReader> partner_;
  std::uint64_t position_ = 0;  ///< next frame of the track's card
  bool partner_ended_ = false;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint8_t> partner_buffer_;
};

}  // namespace quarnel::preview
