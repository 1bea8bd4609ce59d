/*
 * Turns a session channel into a PickedTrack and reads its sample bytes. pick_track copies route
 * and format out of the session; TrackReader::open opens the card and, for a pair split across
 * cards, the second card as partner. seek and read move both readers over the same frames, with
 * position_ following the main card and partner_ended_ switching the partner's half to silence
 * once that card runs short.
 */
#include "core/preview/track.h"

#include <algorithm>
#include <cstring>

#include "core/session/channel_route.h"

namespace quarnel::preview {

std::uint16_t PickedTrack::channel_count() const {
  // A split pair has one entry in channels, and the partner card supplies the second played
  // channel.
  return static_cast<std::uint16_t>(channels.size() + (partner_files.empty() ? 0 : 1));
}

FrameLayout PickedTrack::layout() const {
  return FrameLayout{block_align, static_cast<std::uint16_t>(bits_per_sample / 8)};
}

Result<PickedTrack> pick_track(const session::Session& session, std::uint64_t channel,
                               bool stereo) {
  auto route = QTRY(session::resolve_channel(session, channel));
  PickedTrack track;
  track.files = std::move(route.files);
  track.channels = {route.local_channel};
  track.card_frames = route.card_frames;
  track.sample_rate = session.header.sample_rate;
  track.bits_per_sample = session.header.bits_per_sample;
  track.block_align = session.header.block_align;
  if (stereo) {
    const std::uint64_t per_file = session.header.channels;
    // With 8 channels per file, left channel 3 pairs with 4 on the same card, while left 7 needs
    // the partner card.
    if (route.local_channel + 1 < per_file) {
      track.channels.push_back(route.local_channel + 1);
    } else if (channel < per_file && !session.sd2_files.empty()) {
      // A frame holds one card's channels only: the pair's right half is the second card's
      // first channel, read at the same frames.
      track.partner_files = session.sd2_files;
    }
  }
  return track;
}

bool is_stereo_mode(const std::optional<std::string>& mode) {
  return mode && *mode == "StereoLeft";
}

TrackReader::TrackReader(PickedTrack track, wav::MultiFileReader reader,
                         std::optional<wav::MultiFileReader> partner)
    : track_(std::move(track)), reader_(std::move(reader)), partner_(std::move(partner)) {}

Result<TrackReader> TrackReader::open(const PickedTrack& track) {
  auto reader = QTRY(wav::MultiFileReader::open(track.files));
  std::optional<wav::MultiFileReader> partner;
  if (!track.partner_files.empty()) {
    partner.emplace(QTRY(wav::MultiFileReader::open(track.partner_files)));
  }
  return TrackReader(track, std::move(reader), std::move(partner));
}

Result<void> TrackReader::seek(std::uint64_t frame) {
  // position_ changes only after the main card's seek has succeeded.
  QTRY_VOID(reader_.seek_to_frame(frame));
  position_ = frame;
  if (partner_) {
    // Set again on every seek, so seeking back within the partner's length ends its silence.
    partner_ended_ = frame >= partner_->total_frames();
    if (!partner_ended_) QTRY_VOID(partner_->seek_to_frame(frame));
  }
  return {};
}

std::uint64_t TrackReader::frames_left() const {
  const std::uint64_t total = reader_.total_frames();
  // Clamped so a position past the total cannot wrap the unsigned subtraction.
  return position_ < total ? total - position_ : 0;
}

Result<std::uint64_t> TrackReader::read(std::uint64_t n, std::vector<std::uint8_t>& out) {
  const FrameLayout layout = track_.layout();
  const std::uint64_t bytes = n * layout.block_align;
  if (buffer_.size() < bytes) buffer_.assign(bytes, 0);
  const std::uint64_t got = QTRY(reader_.read_frames(buffer_, n));
  position_ += got;
  if (!partner_) {
    extract_channels(buffer_, got, layout, track_.channels, out);
    return got;
  }

  // A split pair: the left half from this card, the right half from the partner card's
  // channel 0, silent once the partner card has ended.
  std::uint64_t partner_got = 0;
  if (!partner_ended_) {
    if (partner_buffer_.size() < got * layout.block_align) {
      partner_buffer_.assign(got * layout.block_align, 0);
    }
    // Asks for exactly the main card's frame count, so both halves cover the same frames; a short
    // answer silences the partner for every later read until a seek.
    partner_got = QTRY(partner_->read_frames(partner_buffer_, got));
    if (partner_got < got) partner_ended_ = true;
  }
  std::vector<std::uint8_t> left, right;
  extract_channels(buffer_, got, layout, track_.channels, left);
  const std::uint64_t first_channel = 0;
  extract_channels(partner_buffer_, partner_got, layout, {&first_channel, 1}, right);
  const std::size_t bps = layout.bytes_per_sample;
  if (bps == 0) return got;
  // If the partner gave 100 of 4096 frames, right frames 100 onward are zero bytes.
  right.resize(got * bps);  // silence where the partner card has ended
  const std::size_t first = out.size();
  out.resize(first + 2 * got * bps);
  std::uint8_t* dst = out.data() + first;
  // Each output frame is the left sample then the right: with 3-byte samples, 6 bytes per frame.
  for (std::uint64_t f = 0; f < got; ++f, dst += 2 * bps) {
    std::memcpy(dst, left.data() + f * bps, bps);
    std::memcpy(dst + bps, right.data() + f * bps, bps);
  }
  return got;
}

}  // namespace quarnel::preview
