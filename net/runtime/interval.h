// A periodic timer for tasks: ticks every period, the first at once, and a tick that
// comes late pushes the following ones back instead of firing a burst to catch up.
// Networking code only (it brings in Asio).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

namespace orrvik_server::runtime {

class Wake;

class Interval {
 public:
  using Clock = std::chrono::steady_clock;
  /// What `Select` yields for this source: the deadline of the tick taken.
  using SelectItem = Clock::time_point;

  /// How far past its deadline a tick may be taken and still count as on time. Timer
  /// wake-ups always come a little late; without this slack every tick would shift the
  /// schedule by that lateness.
  static constexpr Clock::duration kLateSlack = std::chrono::milliseconds(5);

  /// Ticks every `period` (positive), the first due at `first`.
  explicit Interval(Clock::duration period, Clock::time_point first = Clock::now());
  ~Interval();
  Interval(Interval&&) noexcept;
  Interval& operator=(Interval&&) noexcept;

  /// Waits for the next tick and returns its deadline. Throws `asio::system_error`
  /// (operation_aborted) when the task is cancelled while waiting.
  asio::awaitable<Clock::time_point> tick();

  /// When the next tick is due.
  Clock::time_point deadline() const { return deadline_; }

  /// The deadline after a tick due at `deadline` and taken at `now`: one period later
  /// when taken on time, one period after `now` when late.
  static Clock::time_point next_deadline(Clock::time_point deadline, Clock::time_point now,
                                         Clock::duration period);

  // `Select` source: a tick when one is due.
  std::optional<SelectItem> poll_select();
  void watch(Wake*) {}  // time needs no wake-up: `select_deadline` tells when
  std::optional<Clock::time_point> select_deadline() const { return deadline_; }

 private:
  /// Takes the tick due now (advancing the deadline) and returns its deadline.
  Clock::time_point take(Clock::time_point now);

  struct Timer;
  Clock::duration period_;
  Clock::time_point deadline_;
  std::unique_ptr<Timer> timer_;  // made on the first `tick`, with the task's executor
};

}  // namespace orrvik_server::runtime
