// A first-in-first-out queue between one sending thread and one receiving thread, optionally
// bounded, that knows when either end has gone away. The audio command queue (unbounded) and
// the chunk queue of a streamed preview (bounded) are built on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace quarnel::audio::detail {

enum class RecvStatus { Received, TimedOut, Disconnected };

/// Shared state of both ends. Each end holds it through a shared_ptr and calls
/// close_sender() / close_receiver() exactly once when it is released.
template <class T>
class Channel {
 public:
  /// capacity 0: unbounded.
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  /// Queues `value`, waiting while the queue is full. Fails (and drops `value`) once the
  /// receiving end has been released, also while waiting.
  bool send(T value) {
    std::unique_lock lock(mutex_);
    if (capacity_ > 0) {
      space_.wait(lock, [&] { return !receiver_alive_ || queue_.size() < capacity_; });
    }
    if (!receiver_alive_) return false;
    queue_.push_back(std::move(value));
    lock.unlock();
    ready_.notify_one();
    return true;
  }

  /// Waits for the next value. Empty once the queue is drained and the sender is gone.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || !sender_alive_; });
    return pop_locked(lock);
  }

  /// Waits at most `timeout` for the next value.
  RecvStatus recv_for(std::chrono::steady_clock::duration timeout, T& out) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [&] { return !queue_.empty() || !sender_alive_; })) {
      return RecvStatus::TimedOut;
    }
    auto value = pop_locked(lock);
    if (!value) return RecvStatus::Disconnected;
    out = std::move(*value);
    return RecvStatus::Received;
  }

  bool receiver_alive() {
    std::lock_guard lock(mutex_);
    return receiver_alive_;
  }

  void close_sender() {
    {
      std::lock_guard lock(mutex_);
      sender_alive_ = false;
    }
    ready_.notify_all();
  }

  /// Drops everything queued (outside the lock) and makes every later send fail.
  void close_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      dropped.swap(queue_);
    }
    space_.notify_all();
  }

 private:
  std::optional<T> pop_locked(std::unique_lock<std::mutex>& lock) {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    lock.unlock();
    space_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;  ///< a value was queued or the sender left
  std::condition_variable space_;  ///< a value was taken or the receiver left
  std::deque<T> queue_;
  bool sender_alive_ = true;
  bool receiver_alive_ = true;
};

}  // namespace quarnel::audio::detail
