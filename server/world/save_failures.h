// Save failures at run time, reported without flooding the log: a save that fails on every
// tick (a full disk) is logged at its first failure, then at most once per
// `kReportEvery` with the count of failures not shown, and once more when it works again.
// Every failed save is still retried by its caller; only the log lines are spared.
#pragma once

#include <chrono>
#include <string_view>

#include "core/base/log.h"
#include "core/base/repeats.h"

namespace orrvik_server::world {

class SaveFailures {
 public:
  using Clock = std::chrono::steady_clock;
  /// The least time between two reports of the same subject's failures.
  static constexpr std::chrono::seconds kReportEvery{10};

  /// A failed save of `subject` ("fluid", "chunks of domain `overworld`"), described by
  /// `text` (the message with the error's whole chain). Logged at error level on `target`
  /// with `fields` when it is the subject's first failure since it last worked, when
  /// `kReportEvery` has passed since the last report, or once `report_every_failure` was
  /// called; a report that follows hidden failures ends in " ({n} more since the last
  /// report)".
  void failed(std::string_view subject, orrvik_core::log::Target target, std::string_view text,
              orrvik_core::log::Fields fields = {}, Clock::time_point now = Clock::now());

  /// A save of `subject` that worked: after failures, logs at info level on `target`
  /// "saving {subject} works again after {n} failed attempts" once.
  void succeeded(std::string_view subject, orrvik_core::log::Target target);

  /// From now on every failure is logged (the stop sequence: each failure there is final).
  void report_every_failure() { every_ = true; }

 private:
  orrvik_core::log::Repeats runs_{kReportEvery};  // subjects failing now
  bool every_ = false;                            // no failure is hidden any more
};

}  // namespace orrvik_server::world
