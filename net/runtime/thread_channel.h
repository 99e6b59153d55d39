// The unbounded channel between plain threads (no runtime): many senders, one receiver
// at a time, which blocks in `recv` or looks without waiting. The generation pool talks
// to its worker threads over these. Brings in no Asio. A task that awaits such a channel
// wraps the receiver in an `UnboundedReceiver` (net/runtime/unbounded.h); sending never
// waits either way.
//
// Ends: when the last sender is dropped, the receiver still takes every item already in
// the channel and then sees the end; when the receiver is dropped, the items in the
// channel are dropped and every later send fails.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "net/runtime/checked_mutex.h"
#include "net/runtime/recv_error.h"

namespace orrvik_server::runtime {

class Wake;

namespace detail {

/// Raises `wake` (net/runtime/wake.cpp): keeps Asio out of this header.
void raise(Wake* wake);

template <class T>
struct ThreadQueue {
  CheckedMutex mutex{"thread channel"};  // guards everything below
  std::condition_variable_any ready;     // an item or the end arrived
  std::deque<T> items;                   // in sending order
  std::size_t senders = 1;               // live sending ends
  bool receiver = true;                  // the receiving end exists
  Wake* watcher = nullptr;               // raised on new items and at the end, if set

  void poke_locked() {
    if (watcher != nullptr) raise(watcher);
  }
};

}  // namespace detail

template <class T>
class ThreadReceiver;

/// A sending end; copies are further senders of the same channel.
template <class T>
class ThreadSender {
 public:
  ThreadSender(const ThreadSender& other) : queue_(other.queue_) {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
  }
  ThreadSender(ThreadSender&& other) noexcept = default;
  ThreadSender& operator=(ThreadSender other) noexcept {
    std::swap(queue_, other.queue_);
    return *this;
  }
  ~ThreadSender() { release(); }

  /// Appends `value`; never waits. False (the value dropped) when the receiver is gone.
  bool send(T value) {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->receiver) return false;
    queue_->items.push_back(std::move(value));
    queue_->ready.notify_one();
    queue_->poke_locked();
    return true;
  }
  /// True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(queue_->mutex);
    return !queue_->receiver;
  }
  /// Drops this end now (as its destructor would); the sender is empty afterwards.
  void close() {
    release();
    queue_.reset();
  }

 private:
  template <class U>
  friend std::pair<ThreadSender<U>, ThreadReceiver<U>> thread_channel();
  explicit ThreadSender(std::shared_ptr<detail::ThreadQueue<T>> queue) : queue_(std::move(queue)) {}

  void release() {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    if (--queue_->senders == 0) {
      queue_->ready.notify_all();
      queue_->poke_locked();
    }
  }

  std::shared_ptr<detail::ThreadQueue<T>> queue_;
};

/// The receiving end. One thread receives at a time (share it behind a mutex).
template <class T>
class ThreadReceiver {
 public:
  ThreadReceiver(ThreadReceiver&& other) noexcept = default;
  ThreadReceiver& operator=(ThreadReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  ThreadReceiver(const ThreadReceiver&) = delete;
  ThreadReceiver& operator=(const ThreadReceiver&) = delete;
  ~ThreadReceiver() { drop(); }

  /// The next item in sending order, blocking while the channel is empty; none once every
  /// sender is gone and every item was taken.
  std::optional<T> recv() {
    std::unique_lock lock(queue_->mutex);
    queue_->ready.wait(lock, [&] { return !queue_->items.empty() || queue_->senders == 0; });
    return take_locked();
  }
  /// The next item, waiting at most `wait` for one to arrive; `Empty` when none came.
  template <class Rep, class Period>
  [[nodiscard]] std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> wait) {
    std::unique_lock lock(queue_->mutex);
    queue_->ready.wait_for(lock, wait,
                           [&] { return !queue_->items.empty() || queue_->senders == 0; });
    if (auto item = take_locked()) return std::move(*item);
    return std::unexpected(queue_->senders == 0 ? RecvError::Closed : RecvError::Empty);
  }
  /// The next item without waiting.
  [[nodiscard]] std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(queue_->mutex);
    if (auto item = take_locked()) return std::move(*item);
    return std::unexpected(queue_->senders == 0 ? RecvError::Closed : RecvError::Empty);
  }

  /// What `Select` yields for this source: an item, or none at the end.
  using SelectItem = std::optional<T>;
  /// `Select` source: the next item or the end without waiting; none when nothing is ready.
  std::optional<SelectItem> poll_select() {
    std::lock_guard lock(queue_->mutex);
    if (auto item = take_locked()) return SelectItem(std::move(*item));
    if (queue_->senders == 0) return SelectItem{};
    return std::nullopt;
  }
  /// Raises `wake` (or nothing, for null) whenever an item or the end may have arrived.
  void watch(Wake* wake) {
    std::lock_guard lock(queue_->mutex);
    queue_->watcher = wake;
  }

 private:
  template <class U>
  friend std::pair<ThreadSender<U>, ThreadReceiver<U>> thread_channel();
  explicit ThreadReceiver(std::shared_ptr<detail::ThreadQueue<T>> queue)
      : queue_(std::move(queue)) {}

  std::optional<T> take_locked() {
    if (queue_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(queue_->items.front()));
    queue_->items.pop_front();
    return item;
  }

  void drop() {
    if (!queue_) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    std::lock_guard lock(queue_->mutex);
    queue_->receiver = false;
    queue_->watcher = nullptr;
    dropped.swap(queue_->items);
  }

  std::shared_ptr<detail::ThreadQueue<T>> queue_;
};

/// A new unbounded channel: its one sender and its receiver.
template <class T>
std::pair<ThreadSender<T>, ThreadReceiver<T>> thread_channel() {
  auto queue = std::make_shared<detail::ThreadQueue<T>>();
  return {ThreadSender<T>(queue), ThreadReceiver<T>(queue)};
}

}  // namespace orrvik_server::runtime
