// A mutex around a value that becomes poisoned when an operation ends abnormally while
// holding it: a guard destroyed during exception unwinding marks the lock poisoned, and every
// later attempt to take it fails with kPoisonedText. The value stays in place.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <string>

namespace quarnel {

inline constexpr const char* kPoisonedText = "poisoned lock: another task failed inside";

template <class T>
class PoisonLock {
 public:
  PoisonLock() = default;
  explicit PoisonLock(T value) : value_(std::move(value)) {}
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  class Guard {
   public:
    Guard(Guard&& o) noexcept : lock_(o.lock_), unwinding_(o.unwinding_) { o.lock_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }

    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

    /// Unlocks early (poisoning the lock if an exception is unwinding).
    void release() {
      if (!lock_) return;
      if (std::uncaught_exceptions() > unwinding_) lock_->poisoned_ = true;
      lock_->mutex_.unlock();
      lock_ = nullptr;
    }

   private:
    friend class PoisonLock;
    explicit Guard(PoisonLock* l) : lock_(l), unwinding_(std::uncaught_exceptions()) {}
    PoisonLock* lock_;
    int unwinding_;
  };

  /// Waits for the lock. Fails with kPoisonedText when the lock is poisoned.
  std::expected<Guard, std::string> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return std::unexpected(std::string(kPoisonedText));
    }
    return Guard(this);
  }

  /// Waits for the lock, poisoned or not, and clears the poison: for a caller that replaces
  /// the whole value at once, so nothing an abnormal end left half-done remains.
  Guard lock_to_replace() {
    mutex_.lock();
    poisoned_ = false;
    return Guard(this);
  }

  bool is_poisoned() {
    std::lock_guard g(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace quarnel
