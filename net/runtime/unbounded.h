// The unbounded channel between a task and plain threads: sending never waits (from a task
// or a thread alike), the task awaits the next item or takes it in a `Select`, and a plain
// thread on the other side polls without waiting. Built on the plain-thread channel, whose
// sender it uses as is. Networking code only (it brings in Asio).
//
// Ends: as the plain-thread channel: the receiver takes every item sent before the last
// sender went and then sees the end; after the receiver is dropped every send fails.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "net/runtime/recv_error.h"
#include "net/runtime/thread_channel.h"
#include "net/runtime/wake.h"

namespace orrvik_server::runtime {

/// A sending end: `send` never waits and fails only once the receiver is gone.
template <class T>
using UnboundedSender = ThreadSender<T>;

/// The receiving end, for one task (or one thread) at a time.
template <class T>
class UnboundedReceiver {
 public:
  using SelectItem = std::optional<T>;

  explicit UnboundedReceiver(ThreadReceiver<T> inner) : inner_(std::move(inner)) {}
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&&) noexcept = default;

  /// The next item in sending order, waiting while there is none; none once every sender
  /// is gone and every item was taken. Throws `asio::system_error` (operation_aborted)
  /// when the task is cancelled while waiting; nothing is lost.
  asio::awaitable<std::optional<T>> recv() {
    return poll_until_ready(
        own_wake_, [this](Wake* wake) { inner_.watch(wake); },
        [this] { return inner_.poll_select(); });
  }
  /// The next item without waiting.
  [[nodiscard]] std::expected<T, RecvError> try_recv() { return inner_.try_recv(); }

  // `Select` source.
  std::optional<SelectItem> poll_select() { return inner_.poll_select(); }
  void watch(Wake* wake) { inner_.watch(wake); }

 private:
  // Declared first so that it outlives `inner_`, which stops raising it when dropped.
  std::unique_ptr<Wake> own_wake_;
  ThreadReceiver<T> inner_;
};

/// A new unbounded channel: its one sender and its receiver.
template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto [tx, rx] = thread_channel<T>();
  return {std::move(tx), UnboundedReceiver<T>(std::move(rx))};
}

}  // namespace orrvik_server::runtime
