// A read-write lock around a value, fair between readers and writers: tasks await it,
// and a plain thread may also try it or block on it. Networking code only.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <utility>

#include "net/runtime/semaphore.h"

namespace orrvik_server::runtime {

/// Any number of readers or one writer. Requests are served in arrival order, so a
/// waiting writer holds back the readers that come after it and is never starved.
template <class T>
class RwLock {
 public:
  /// The most readers at once; a writer takes all of them.
  static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;

  using ReadGuard = LockGuard<const T>;
  using WriteGuard = LockGuard<T>;

  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  /// Waits for shared access. Throws `asio::system_error` (operation_aborted) when the
  /// task is cancelled while waiting; it then holds nothing.
  asio::awaitable<ReadGuard> read() {
    co_await permits_.acquire(1);
    co_return ReadGuard(permits_, 1, value_);
  }
  /// Waits for exclusive access. Throws like `read`.
  asio::awaitable<WriteGuard> write() {
    co_await permits_.acquire(kMaxReaders);
    co_return WriteGuard(permits_, kMaxReaders, value_);
  }
  std::optional<ReadGuard> try_read() {
    if (!permits_.try_acquire(1)) return std::nullopt;
    return ReadGuard(permits_, 1, value_);
  }
  std::optional<WriteGuard> try_write() {
    if (!permits_.try_acquire(kMaxReaders)) return std::nullopt;
    return WriteGuard(permits_, kMaxReaders, value_);
  }
  /// Tasks and threads waiting for it now (for tests and diagnostics).
  std::size_t waiters() const { return permits_.waiters(); }
  /// Blocking forms for plain threads; not for runtime threads.
  ReadGuard read_blocking() {
    permits_.acquire_blocking(1);
    return ReadGuard(permits_, 1, value_);
  }
  WriteGuard write_blocking() {
    permits_.acquire_blocking(kMaxReaders);
    return WriteGuard(permits_, kMaxReaders, value_);
  }

 private:
  Semaphore permits_{kMaxReaders};
  T value_;
};

}  // namespace orrvik_server::runtime
