/*
 * Connects a feeder thread to the audio output through one shared bounded chunk channel.
 * chunk_channel() wraps a single channel in a sender and a receiver, and each end closes its own
 * side when it is moved over or destroyed. StreamingSource pulls chunks through its receiver
 * inside next() and steps through each chunk one sample at a time. On a timeout, a disconnect or
 * an empty chunk it ends for good and releases the receiver. Timeouts also add to a process-wide
 * counter that late_chunk_endings() reads.
 */
#include "core/audio/streaming.h"

#include <atomic>

namespace quarnel::audio {

namespace {
// Relaxed ordering is enough because the counter is only added to and read, and orders nothing
// else.
std::atomic<std::uint64_t> g_late_chunk_endings{0};
}  // namespace

ChunkSender::ChunkSender(std::shared_ptr<detail::Channel<Chunk>> channel)
    : channel_(std::move(channel)) {}

// Closes the sender side this object already holds before taking the other's channel; the
// moved-from shared_ptr is left null, so the other's destructor closes nothing.
ChunkSender& ChunkSender::operator=(ChunkSender&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->close_sender();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ChunkSender::~ChunkSender() {
  if (channel_) channel_->close_sender();
}

bool ChunkSender::send(Chunk chunk) { return channel_ && channel_->send(std::move(chunk)); }

ChunkReceiver::ChunkReceiver(std::shared_ptr<detail::Channel<Chunk>> channel)
    : channel_(std::move(channel)) {}

ChunkReceiver& ChunkReceiver::operator=(ChunkReceiver&& other) noexcept {
  if (this != &other) {
    reset();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ChunkReceiver::~ChunkReceiver() { reset(); }

// Closing the receiver side before dropping the pointer is what makes the feeder's next send fail,
// even while the sender still shares the channel.
void ChunkReceiver::reset() {
  if (channel_) {
    channel_->close_receiver();
    channel_.reset();
  }
}

ChunkReceiver::Status ChunkReceiver::recv_for(std::chrono::steady_clock::duration timeout,
                                              Chunk& out) {
  if (!channel_) return Status::Disconnected;
  switch (channel_->recv_for(timeout, out)) {
    case detail::RecvStatus::Received:
      return Status::Received;
    case detail::RecvStatus::TimedOut:
      return Status::TimedOut;
    case detail::RecvStatus::Disconnected:
      return Status::Disconnected;
  }
  // Reached only for a value outside the three enumerators; it is treated as a disconnect.
  return Status::Disconnected;
}

std::pair<ChunkSender, ChunkReceiver> chunk_channel() {
  auto channel = std::make_shared<detail::Channel<Chunk>>(kChunkChannelCapacity);
  return {ChunkSender(channel), ChunkReceiver(channel)};
}

StreamingSource::StreamingSource(ChunkReceiver receiver, std::uint16_t channels,
                                 std::uint32_t sample_rate)
    : receiver_(std::move(receiver)), sample_rate_(sample_rate), channels_(channels) {}

std::optional<float> StreamingSource::next() {
  if (ended_) return std::nullopt;
  if (position_ >= buffer_.size()) {
    Chunk chunk;
    // Waits at most kChunkWaitLimit (100 ms); a later chunk ends playback instead of stalling the
    // output thread.
    switch (receiver_.recv_for(kChunkWaitLimit, chunk)) {
      case ChunkReceiver::Status::Received:
        break;
      case ChunkReceiver::Status::TimedOut:
        g_late_chunk_endings.fetch_add(1, std::memory_order_relaxed);
        end();
        return std::nullopt;
      case ChunkReceiver::Status::Disconnected:
        end();
        return std::nullopt;
    }
    // An empty chunk is the end marker, even when more chunks are queued behind it.
    if (chunk.empty()) {
      end();
      return std::nullopt;
    }
    buffer_ = std::move(chunk);
    position_ = 0;
  }
  return buffer_[position_++];
}

void StreamingSource::end() {
  ended_ = true;
  // Assigning an empty vector drops the played chunk's samples instead of keeping them until the
  // source is destroyed.
  buffer_ = {};
  position_ = 0;
  // Let the feeder stop at its next send instead of waiting for the output to drop us.
  receiver_.reset();
}

std::uint64_t late_chunk_endings() { return g_late_chunk_endings.load(std::memory_order_relaxed); }

}  // namespace quarnel::audio
