// A wake-up flag with one waiter: the single building block on which every waiting
// primitive of the runtime suspends. Networking code only (it brings in Asio).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include "net/runtime/recv_error.h"

namespace orrvik_server::runtime {

/// `notify` raises the flag from any thread; `wait` suspends until it is raised and
/// lowers it. Notifications do not count: several before one wait wake it once, so a
/// waiter always re-checks the state it waits for. A pending `wait` is an operation of
/// the runtime: cancelling its task ends it with `asio::error::operation_aborted`, and
/// shutting the runtime down destroys the suspended task.
class Wake {
 public:
  using Clock = std::chrono::steady_clock;

  /// `executor` must belong to the runtime on which `wait` is awaited.
  explicit Wake(const asio::any_io_executor& executor);
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  /// Raises the flag. Thread-safe; never blocks.
  void notify();
  /// Lowers the flag if it is raised; true when it was.
  bool take();
  /// Suspends until the flag is raised, then lowers it. Only one task waits at a time.
  /// Throws `asio::system_error` (operation_aborted) when the task is cancelled.
  asio::awaitable<void> wait();
  /// `wait`, but returns at `deadline` too (the flag then stays as it is).
  asio::awaitable<void> wait_until(Clock::time_point deadline);

 private:
  struct Impl;
  /// The timer wait that `wait_until` awaits.
  static asio::awaitable<std::tuple<asio::error_code>> start_wait(Impl* impl,
                                                                  Clock::time_point deadline);

  std::unique_ptr<Impl> impl_;
};


/// The receiving loop that every waiting end shares: `poll()` gives an optional result
/// without waiting; while it gives none, wait on `own` (made on first use with the
/// task's executor). `watch(own)` installs it as the source's wake-up before the poll
/// that precedes every wait, so that nothing arriving in between is missed.
template <class Poll, class Watch>
auto poll_until_ready(std::unique_ptr<Wake>& own, Watch watch, Poll poll)
    -> asio::awaitable<typename std::invoke_result_t<Poll&>::value_type> {
  if (auto ready = poll()) co_return std::move(*ready);
  if (!own) own = std::make_unique<Wake>(co_await asio::this_coro::executor);
  watch(own.get());
  for (;;) {
    if (auto ready = poll()) co_return std::move(*ready);
    co_await own->wait();
  }
}

}  // namespace orrvik_server::runtime
