// The database call log: how long each database call of the simulation thread took, so
// that the tick can attribute database time to its phases. At most `kMaxCalls` records per
// tick; the calls after that are folded into one record named "unlisted".
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace orrvik_server::sqlclock {

/// The clock every call is timed with.
using Clock = std::chrono::steady_clock;

/// The most records the list holds before calls are folded into the aggregate.
inline constexpr std::size_t kMaxCalls = 4096;
/// The aggregate record's name.
inline constexpr std::string_view kUnlisted = "unlisted";

/// One timed database call.
struct Call {
  std::string_view name;      // what the call did; a static text ("load chunk", ...)
  Clock::time_point started;  // when it began
  Clock::duration took{};     // how long it took, never negative
};

/// The calls recorded since the log was last taken. Used on one thread only; the borrow
/// flag guards against re-entry on that thread: while a `Borrow` is held, `record` records
/// nothing and `take` answers nothing.
class Log {
 public:
  /// Exclusive access to the records while it lives.
  class Borrow {
   public:
    explicit Borrow(Log& log) : log_(&log) { log_->borrowed_ = true; }
    Borrow(Borrow&& other) noexcept : log_(std::exchange(other.log_, nullptr)) {}
    Borrow& operator=(Borrow&&) = delete;
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() {
      if (log_ != nullptr) log_->borrowed_ = false;
    }

    std::vector<Call>& calls() const { return log_->calls_; }
    std::optional<Call>& unlisted() const { return log_->unlisted_; }

   private:
    Log* log_;
  };

  /// The records for exclusive use, or none when they are already in use.
  std::optional<Borrow> borrow() {
    if (borrowed_) return std::nullopt;
    return Borrow(*this);
  }
  /// Whether a `Borrow` is alive.
  bool in_use() const { return borrowed_; }

  /// Records one call that began at `started` and ended at `ended` (a clock that went
  /// backwards gives a zero duration): appended while the list holds fewer than
  /// `kMaxCalls` records, else added to the "unlisted" aggregate. Nothing while in use.
  void record(std::string_view name, Clock::time_point started, Clock::time_point ended);

  /// Runs `call`, times it and records it under `name` whatever it answers.
  template <class F>
  decltype(auto) time(std::string_view name, F&& call) {
    const Clock::time_point started = Clock::now();
    struct Stamp {
      Log* log;
      std::string_view name;
      Clock::time_point started;
      ~Stamp() { log->record(name, started, Clock::now()); }
    } stamp{this, name, started};
    return std::forward<F>(call)();
  }

  /// Takes the list (leaving it empty) with the aggregate, when there is one, as the last
  /// record (clearing it). Empty while in use.
  std::vector<Call> take();

 private:
  std::vector<Call> calls_;       // at most kMaxCalls
  std::optional<Call> unlisted_;  // the calls that did not fit
  bool borrowed_ = false;         // a Borrow is alive
};

}  // namespace orrvik_server::sqlclock
