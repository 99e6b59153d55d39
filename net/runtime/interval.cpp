/*
 * Keeps a single deadline, which `tick` waits for on an Asio timer and `poll_select` only compares
 * with the clock; both then advance it through `take`.
 */
#include "net/runtime/interval.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace orrvik_server::runtime {

struct Interval::Timer {
  explicit Timer(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
};

Interval::Interval(Clock::duration period, Clock::time_point first)
    : period_(period), deadline_(first) {}

// Defaulted here because destroying or replacing `timer_` needs the complete `Timer`.
Interval::~Interval() = default;
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;

Interval::Clock::time_point Interval::next_deadline(Clock::time_point deadline,
                                                    Clock::time_point now, Clock::duration period) {
  // With a 100 ms period and a deadline of 1000 ms, a tick taken at 1005 gives 1100, one taken at
  // 1020 gives 1120.
  if (now > deadline + kLateSlack) return now + period;
  return deadline + period;
}

Interval::Clock::time_point Interval::take(Clock::time_point now) {
  const Clock::time_point due = deadline_;
  deadline_ = next_deadline(deadline_, now, period_);
  return due;
}

asio::awaitable<Interval::Clock::time_point> Interval::tick() {
  if (Clock::now() < deadline_) {
    if (!timer_) timer_ = std::make_unique<Timer>(co_await asio::this_coro::executor);
    timer_->timer.expires_at(deadline_);
    co_await timer_->timer.async_wait(asio::use_awaitable);
  }
  // Reads the clock afresh, so lateness includes the wait; a cancelled wait throws before this and
  // leaves the deadline unchanged.
  co_return take(Clock::now());
}

std::optional<Interval::SelectItem> Interval::poll_select() {
  const Clock::time_point now = Clock::now();
  if (now < deadline_) return std::nullopt;
  return take(now);
}

}  // namespace orrvik_server::runtime
