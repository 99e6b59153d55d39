// The one-shot channel: one value from one sender to one receiver, which may wait for
// it or look without waiting. Needs no runtime to be made, so a plain thread (the
// simulation) can answer on it. Networking code only (it brings in Asio).
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "net/runtime/checked_mutex.h"
#include "net/runtime/wake.h"

namespace orrvik_server::runtime {

namespace detail {

template <class T>
struct OneshotState {
  CheckedMutex mutex{"one-shot"};  // guards everything below
  std::optional<T> value;
  bool sender_gone = false;    // sent, or dropped without sending
  bool receiver_gone = false;  // the receiver was dropped
  Wake* wake = nullptr;        // the receiver's wake-up while it waits
};

}  // namespace detail

template <class T>
class OneshotReceiver;

/// The sending end: sends at most once; dropping it unsent tells the receiver that no
/// value will come.
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&& other) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { finish(); }

  /// Hands `value` to the receiver; false (the value dropped) when the receiver is gone
  /// or a value was already sent.
  bool send(T value) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone || state_->sender_gone) return false;
    state_->value.emplace(std::move(value));
    state_->sender_gone = true;
    if (state_->wake != nullptr) state_->wake->notify();
    return true;
  }

  /// True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  void finish() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->sender_gone) return;
    state_->sender_gone = true;
    if (state_->wake != nullptr) state_->wake->notify();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

/// The receiving end.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&& other) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
      own_wake_ = std::move(other.own_wake_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { drop(); }

  /// Waits for the value; none when the sender went without sending (or the value was
  /// already taken). Throws `asio::system_error` (operation_aborted) when the task is
  /// cancelled while waiting.
  asio::awaitable<std::optional<T>> recv() {
    return poll_until_ready(
        own_wake_,
        [this](Wake* wake) {
          std::lock_guard lock(state_->mutex);
          state_->wake = wake;
        },
        [this] { return poll(); });
  }

  /// The value if it has come; `Empty` while the sender may still send; `Closed` once it
  /// went without sending or the value was taken.
  [[nodiscard]] std::expected<T, RecvError> try_recv() {
    auto result = poll();
    if (!result) return std::unexpected(RecvError::Empty);
    if (!*result) return std::unexpected(RecvError::Closed);
    return std::move(**result);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  /// The value (some of some), no value ever (some of none), or not yet (none).
  std::optional<std::optional<T>> poll() {
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      return std::optional<T>(std::exchange(state_->value, std::nullopt));
    }
    if (state_->sender_gone) return std::optional<T>{};
    return std::nullopt;
  }

  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->wake = nullptr;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
  std::unique_ptr<Wake> own_wake_;  // what `recv` waits on, made on its first wait
};

/// A new one-shot channel.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace orrvik_server::runtime
