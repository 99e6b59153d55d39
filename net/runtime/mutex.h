// An asynchronous mutex around a value: tasks await it, and a plain thread (the
// simulation) may also try it or block on it. Networking code only (it brings in Asio).
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <utility>

#include "net/runtime/semaphore.h"

namespace orrvik_server::runtime {

/// Holders take turns in arrival order. The value is reached only through a guard, and
/// a guard may be held across a `co_await` (the point of an asynchronous mutex). Nothing
/// marks the value when a holder unwinds with an exception: the guard simply unlocks.
template <class T>
class AsyncMutex {
 public:
  using Guard = LockGuard<T>;

  template <class... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /// Waits for the lock. Throws `asio::system_error` (operation_aborted) when the task
  /// is cancelled while waiting; it then holds nothing.
  asio::awaitable<Guard> lock() {
    co_await permits_.acquire(1);
    co_return Guard(permits_, 1, value_);
  }
  /// The lock when it is free and nobody waits for it; none otherwise.
  std::optional<Guard> try_lock() {
    if (!permits_.try_acquire(1)) return std::nullopt;
    return Guard(permits_, 1, value_);
  }
  /// Tasks and threads waiting for it now (for tests and diagnostics).
  std::size_t waiters() const { return permits_.waiters(); }
  /// Blocks the calling thread until the lock is its turn. Not for runtime threads.
  Guard lock_blocking() {
    permits_.acquire_blocking(1);
    return Guard(permits_, 1, value_);
  }

 private:
  Semaphore permits_{1};
  T value_;
};

}  // namespace orrvik_server::runtime
