// Streamed playback: decoded chunks travel from a feeder thread through a small bounded queue
// to a StreamingSource, which the output pulls from until the chunks stop coming.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/audio/channel.h"
#include "core/audio/source.h"

namespace quarnel::audio {

/// Whole interleaved frames of decoded audio.
using Chunk = std::vector<float>;

/// How many chunks may wait in a chunk channel.
inline constexpr std::size_t kChunkChannelCapacity = 4;
/// How long a StreamingSource waits for the next chunk before it ends.
inline constexpr std::chrono::milliseconds kChunkWaitLimit{100};

class ChunkReceiver;

/// Sending end of a chunk channel; belongs to the feeder. Move-only. Releasing it tells the
/// receiver that no more chunks will come (queued ones are still delivered).
class ChunkSender {
 public:
  ChunkSender() = default;
  ChunkSender(ChunkSender&&) noexcept = default;
  ChunkSender& operator=(ChunkSender&& other) noexcept;
  ~ChunkSender();

  /// Queues `chunk`, waiting while kChunkChannelCapacity chunks are queued. Returns false and
  /// drops the chunk once the receiving end has been released (the feeder should then stop);
  /// a send that is waiting when that happens returns false at once.
  bool send(Chunk chunk);

 private:
  friend std::pair<ChunkSender, ChunkReceiver> chunk_channel();
  explicit ChunkSender(std::shared_ptr<detail::Channel<Chunk>> channel);
  std::shared_ptr<detail::Channel<Chunk>> channel_;
};

/// Receiving end of a chunk channel. Move-only. Releasing it drops the queued chunks and makes
/// the sender's next send fail.
class ChunkReceiver {
 public:
  enum class Status { Received, TimedOut, Disconnected };

  ChunkReceiver() = default;
  ChunkReceiver(ChunkReceiver&&) noexcept = default;
  ChunkReceiver& operator=(ChunkReceiver&& other) noexcept;
  ~ChunkReceiver();

  /// Waits at most `timeout` for the next chunk. Disconnected: the sender is gone and the queue
  /// is drained (also for a default-constructed or moved-from receiver).
  Status recv_for(std::chrono::steady_clock::duration timeout, Chunk& out);

  /// Releases the channel now (as the destructor would).
  void reset();

 private:
  friend std::pair<ChunkSender, ChunkReceiver> chunk_channel();
  explicit ChunkReceiver(std::shared_ptr<detail::Channel<Chunk>> channel);
  std::shared_ptr<detail::Channel<Chunk>> channel_;
};

/// A new chunk channel of capacity kChunkChannelCapacity.
std::pair<ChunkSender, ChunkReceiver> chunk_channel();

/// The source of a streamed preview: hands out the chunks of its channel in arrival order.
///
/// It ends, for good, when the next chunk is more than kChunkWaitLimit late, when a chunk is
/// empty (even with more queued behind it), or when the sender is gone and every queued chunk
/// was played. Ending (or releasing the source) releases the receiving end, so the feeder's next
/// send fails. next() runs on the output thread of the sink it was appended to and waits there
/// at most kChunkWaitLimit per chunk; it touches no file and no lock besides the channel's.
class StreamingSource final : public Source {
 public:
  StreamingSource(ChunkReceiver receiver, std::uint16_t channels, std::uint32_t sample_rate);

  std::optional<float> next() override;
  std::uint16_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return sample_rate_; }

 private:
  void end();

  ChunkReceiver receiver_;
  Chunk buffer_;
  std::size_t position_ = 0;
  std::uint32_t sample_rate_;
  std::uint16_t channels_;
  bool ended_ = false;
};

/// How many streamed playbacks in this process have ended because a chunk was more than
/// kChunkWaitLimit late (for benchmarks that check that streaming never starves).
std::uint64_t late_chunk_endings();

}  // namespace quarnel::audio
