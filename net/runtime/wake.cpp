// The wake-up flag is a timer set to the waiter's deadline (or to never): waiting is an
// ordinary Asio timer wait, so cancellation and shutdown need nothing of our own, and a
// raise is a cancellation of that wait. Timers (unlike Asio 1.22's channels) stay consistent
// when they are touched after their context shut down, which happens while a dying
// runtime destroys one task whose destructors raise another task's flag.
#include "net/runtime/wake.h"

#include <asio/async_result.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>

#include "net/runtime/checked_mutex.h"
#include "net/runtime/thread_channel.h"

namespace orrvik_server::runtime {

struct Wake::Impl {
  explicit Impl(const asio::any_io_executor& executor) : timer(executor) {}

  // Guards everything below, and every call on `timer`. Held while raising: a timer's
  // cancel only posts the waiter's completion, it never runs it here.
  CheckedMutex mutex{"wake"};
  bool raised = false;   // notified and not yet taken
  bool waiting = false;  // a wait on `timer` is pending
  asio::steady_timer timer;
};

Wake::Wake(const asio::any_io_executor& executor) : impl_(std::make_unique<Impl>(executor)) {}

Wake::~Wake() = default;

void Wake::notify() {
  std::lock_guard lock(impl_->mutex);
  impl_->raised = true;
  if (impl_->waiting) impl_->timer.cancel();
}

void detail::raise(Wake* wake) {
  wake->notify();
}

bool Wake::take() {
  std::lock_guard lock(impl_->mutex);
  return std::exchange(impl_->raised, false);
}

namespace {

constexpr asio::experimental::as_tuple_t<asio::use_awaitable_t<>> kToken{asio::use_awaitable};

}  // namespace

// Kept out of the coroutine: GCC 12 mishandles a lambda temporary inside a `co_await`
// expression.
asio::awaitable<std::tuple<asio::error_code>> Wake::start_wait(Impl* impl,
                                                               Clock::time_point deadline) {
  return asio::async_initiate<const asio::experimental::as_tuple_t<asio::use_awaitable_t<>>,
                              void(asio::error_code)>(
      [impl, deadline](auto handler) {
        std::lock_guard lock(impl->mutex);
        // Raised since the caller looked: let the wait end at once.
        impl->timer.expires_at(impl->raised ? Wake::Clock::time_point::min() : deadline);
        impl->waiting = true;
        impl->timer.async_wait(std::move(handler));
      },
      kToken);
}

asio::awaitable<void> Wake::wait() {
  co_await wait_until(Clock::time_point::max());
}

asio::awaitable<void> Wake::wait_until(Clock::time_point deadline) {
  if (take()) co_return;
  Impl* impl = impl_.get();
  const std::tuple<asio::error_code> outcome = co_await start_wait(impl, deadline);
  std::lock_guard lock(impl->mutex);
  impl->waiting = false;
  // A raise ends the wait as a cancelled timer wait, so the flag, not the error code,
  // tells a raise from a cancellation of the task.
  if (std::exchange(impl->raised, false)) co_return;
  const asio::error_code error = std::get<0>(outcome);
  if (!error) co_return;  // the deadline passed
  throw asio::system_error(asio::error::operation_aborted);
}

}  // namespace orrvik_server::runtime
