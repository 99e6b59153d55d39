// A fair counting semaphore that tasks await and plain threads block on: the one
// waiting queue behind the asynchronous mutex and the read-write lock.
#pragma once

#include <asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <utility>

#include "net/runtime/checked_mutex.h"

namespace orrvik_server::runtime {

class Wake;

/// Permits are handed out in arrival order: a request that cannot be met waits, and
/// every later request waits behind it, so a large request (a writer) is never starved
/// by a stream of small ones (readers). A waiter that is cancelled leaves the queue and
/// lets those behind it go when they now fit.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : available_(permits) {}
  /// No task or thread may still wait.
  ~Semaphore() = default;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  /// Suspends until `n` permits are granted to this task. Throws `asio::system_error`
  /// (operation_aborted) when the task is cancelled; no permit is then held.
  asio::awaitable<void> acquire(std::size_t n);
  /// Takes `n` permits when they are free and nobody waits; false otherwise.
  [[nodiscard]] bool try_acquire(std::size_t n);
  /// Blocks the calling thread until `n` permits are granted. Never call it on a thread
  /// of a runtime whose tasks must release them.
  void acquire_blocking(std::size_t n);
  /// Returns `n` permits and grants waiters, first come first served.
  void release(std::size_t n);
  /// Free permits now (for tests and diagnostics).
  std::size_t available() const;
  /// Tasks and threads waiting now (for tests and diagnostics).
  std::size_t waiters() const;

 private:
  struct Waiter {
    std::size_t need = 0;
    bool granted = false;
    Wake* wake = nullptr;                       // a waiting task, or
    std::condition_variable_any* cv = nullptr;  // a blocked thread
    std::list<Waiter*>::iterator position{};    // in `queue_` while queued
  };
  class QueuedTask;

  /// Grants permits to the front of the queue while they fit. Holds `mutex_`.
  void grant_locked();

  mutable CheckedMutex mutex_{"semaphore"};
  std::size_t available_;
  std::list<Waiter*> queue_;  // in arrival order
};

/// Access to a value while permits of the semaphore that guards it are held: the guard
/// of the asynchronous mutex and of both sides of the read-write lock. Returns the
/// permits when dropped; movable, so it can be returned out of an awaited lock call.
template <class V>
class LockGuard {
 public:
  LockGuard(Semaphore& permits, std::size_t count, V& value)
      : permits_(&permits), count_(count), value_(&value) {}
  LockGuard(LockGuard&& other) noexcept
      : permits_(std::exchange(other.permits_, nullptr)),
        count_(other.count_),
        value_(other.value_) {}
  LockGuard& operator=(LockGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      permits_ = std::exchange(other.permits_, nullptr);
      count_ = other.count_;
      value_ = other.value_;
    }
    return *this;
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() { unlock(); }

  V& operator*() const { return *value_; }
  V* operator->() const { return value_; }
  /// Unlocks now; the guard gives no access afterwards.
  void unlock() {
    if (permits_ != nullptr) std::exchange(permits_, nullptr)->release(count_);
  }

 private:
  Semaphore* permits_;  // null once unlocked or moved from
  std::size_t count_;   // permits held
  V* value_;
};

}  // namespace orrvik_server::runtime
