// The bounded channel between tasks: many senders, one receiver, a fixed number of
// places, built on Asio's concurrent channel. A sender either waits for room (`send`)
// or is refused at once (`try_send`, for queues that drop with a warning when full).
// Networking code only (it brings in Asio).
//
// Only senders ever wait inside the Asio channel (for room); the receiver waits on a
// `Wake` that every send raises, the same way a `Select` waits on several sources.
//
// Ends: when the last sender is dropped, the receiver still takes every item already
// in the channel and then sees the end; when the receiver is dropped, every waiting and
// later send fails and the items in the channel are dropped. A channel belongs to one
// runtime (its executor) and must not outlive it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "net/runtime/checked_mutex.h"
#include "net/runtime/wake.h"

namespace orrvik_server::runtime {

/// The outcome of `try_send`.
enum class TrySend {
  Sent,    // the item is in the channel
  Full,    // every place is taken; the item was dropped
  Closed,  // the receiver is gone; the item was dropped
};

namespace detail {

template <class T>
struct ChannelState {
  ChannelState(const asio::any_io_executor& executor, std::size_t capacity)
      : queue(executor, capacity) {}

  // Items, and once after the last sender went, an empty end marker (when it fits).
  asio::experimental::concurrent_channel<void(asio::error_code, std::optional<T>)> queue;
  std::atomic<std::size_t> senders = 1;
  // Serialises the start of every send, the receiver's drop and the watcher, so that
  // no send can start waiting after the receiver is gone. Under it the queue's
  // operations only post their completions; an item's destructor may still run under it
  // (and under the queue's own lock) when the receiver's drop fails a waiting send, so an
  // item must not reach its own channel from its destructor.
  CheckedMutex gate{"channel gate"};
  std::atomic<bool> receiver_alive = true;  // written under `gate`
  Wake* watcher = nullptr;                  // raised on new items and at the end; under `gate`

  void poke_locked() {
    if (watcher != nullptr) watcher->notify();
  }
};

}  // namespace detail

template <class T>
class ChannelReceiver;

/// A sending end; copies are further senders of the same channel.
template <class T>
class ChannelSender {
 public:
  ChannelSender(const ChannelSender& other) : state_(other.state_) {
    if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  ChannelSender(ChannelSender&& other) noexcept = default;
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() { release(); }

  /// Puts `value` into the channel, waiting while it is full. False (the value dropped)
  /// when the receiver is gone, before or while waiting. Throws `asio::system_error`
  /// (operation_aborted) when the task is cancelled while waiting; the value is dropped.
  asio::awaitable<bool> send(T value) {
    std::shared_ptr<detail::ChannelState<T>> state = state_;
    if (!state->receiver_alive.load(std::memory_order_acquire)) co_return false;
    const std::tuple<asio::error_code> outcome = co_await start_send(state, std::move(value));
    const asio::error_code error = std::get<0>(outcome);
    if (!error) co_return true;
    if (!state->receiver_alive.load(std::memory_order_acquire)) co_return false;
    // The receiver is still there, so the wait was cancelled with this task (Asio's
    // channel reports that as its own error).
    throw asio::system_error(asio::error::operation_aborted);
  }

  /// Puts `value` into the channel when a place is free, without waiting.
  TrySend try_send(T value) {
    std::optional<T> item(std::move(value));  // a refused item is dropped after the lock
    std::lock_guard lock(state_->gate);
    if (!state_->receiver_alive.load(std::memory_order_relaxed)) return TrySend::Closed;
    if (!state_->queue.try_send(asio::error_code{}, std::move(item))) return TrySend::Full;
    state_->poke_locked();
    return TrySend::Sent;
  }

  /// True once the receiver is gone.
  bool is_closed() const { return !state_->receiver_alive.load(std::memory_order_acquire); }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> channel(const asio::any_io_executor&,
                                                                 std::size_t);
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}

  /// The send operation. Kept out of the coroutine: GCC 12 mishandles a lambda
  /// temporary inside a `co_await` expression.
  static asio::awaitable<std::tuple<asio::error_code>> start_send(
      std::shared_ptr<detail::ChannelState<T>> state, T value) {
    return asio::async_initiate<const asio::experimental::as_tuple_t<asio::use_awaitable_t<>>,
                                void(asio::error_code)>(
        [state](auto handler, std::optional<T> item) {
          std::lock_guard lock(state->gate);
          // After the receiver's drop the queue is closed, and this completes at once.
          state->queue.async_send(asio::error_code{}, std::move(item), std::move(handler));
          // The item is in the channel now, or the channel is full: either way the
          // receiver has something to take.
          state->poke_locked();
        },
        kSendToken, std::optional<T>(std::move(value)));
  }
  static constexpr asio::experimental::as_tuple_t<asio::use_awaitable_t<>> kSendToken{
      asio::use_awaitable};

  void release() {
    if (!state_) return;
    if (state_->senders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // The last sender: leave the end marker where it fits. When the channel is full
    // the receiver finds the end by the sender count once it has taken the rest.
    std::lock_guard lock(state_->gate);
    (void)state_->queue.try_send(asio::error_code{}, std::optional<T>{});
    state_->poke_locked();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

/// The receiving end. Only one task receives at a time.
template <class T>
class ChannelReceiver {
 public:
  /// What `Select` yields for this source: an item, or none at the end.
  using SelectItem = std::optional<T>;

  ChannelReceiver(ChannelReceiver&& other) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
      own_wake_ = std::move(other.own_wake_);
      ended_ = other.ended_;
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { drop(); }

  /// The next item in sending order, waiting while the channel is empty; none once every
  /// sender is gone and every item was taken. Throws `asio::system_error`
  /// (operation_aborted) when the task is cancelled while waiting; nothing is lost.
  asio::awaitable<std::optional<T>> recv() {
    return poll_until_ready(
        own_wake_, [this](Wake* wake) { watch(wake); }, [this] { return poll(); });
  }

  /// The next item without waiting.
  [[nodiscard]] std::expected<T, RecvError> try_recv() {
    auto item = poll();
    if (!item) return std::unexpected(RecvError::Empty);
    if (!*item) return std::unexpected(RecvError::Closed);
    return std::move(**item);
  }

  // `Select` source: the next item or end without waiting; none when nothing is ready.
  std::optional<SelectItem> poll_select() { return poll(); }
  /// Raises `wake` (or nothing, for null) whenever an item or the end may have arrived.
  void watch(Wake* wake) {
    std::lock_guard lock(state_->gate);
    state_->watcher = wake;
  }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> channel(const asio::any_io_executor&,
                                                                 std::size_t);
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}

  /// An item in the channel now (some of some), the end (some of none), or nothing yet.
  std::optional<std::optional<T>> take() {
    std::optional<std::optional<T>> out;
    state_->queue.try_receive(
        [&](asio::error_code, std::optional<T> item) { out.emplace(std::move(item)); });
    return out;
  }

  std::optional<std::optional<T>> poll() {
    if (ended_) return std::optional<T>{};
    auto item = take();
    if (!item && state_->senders.load(std::memory_order_acquire) == 0) {
      // The last sender may have sent just before it went; its end marker may not fit.
      item = take();
      if (!item) item.emplace();
    }
    if (item && !*item) ended_ = true;
    return item;
  }

  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->gate);
    state_->receiver_alive.store(false, std::memory_order_release);
    state_->watcher = nullptr;
    // Wake the senders waiting for room (their sends fail), then refuse later ones. In
    // this order: after `close` the queue could no longer tell waiting senders apart.
    state_->queue.cancel();
    state_->queue.close();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  std::unique_ptr<Wake> own_wake_;  // what `recv` waits on, made on its first wait
  bool ended_ = false;              // the end was seen; nothing follows it
};

/// A channel of `capacity` places (at least 1) on `executor`'s runtime.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> channel(const asio::any_io_executor& executor,
                                                        std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(executor, capacity == 0 ? 1 : capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace orrvik_server::runtime
