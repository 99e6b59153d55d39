// Panics as a test sees them: a hook that keeps every report for the test's lifetime, and
// the three kinds of thrown value a thread body may let escape, with the message each
// reports.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/panic.h"

namespace orrvik_core::testing {

/// Takes the process-wide panic hook while it lives (the one before comes back after) and
/// keeps what reaches it from any thread.
class PanicCapture {
 public:
  PanicCapture()
      : seen_(std::make_shared<Seen>()),
        previous_(panic::set_hook([seen = seen_](const panic::Info& info) {
          std::lock_guard lock(seen->mutex);
          seen->reports.push_back(info);
          seen->changed.notify_all();
        })) {}
  ~PanicCapture() { panic::set_hook(std::move(previous_)); }
  PanicCapture(const PanicCapture&) = delete;
  PanicCapture& operator=(const PanicCapture&) = delete;

  /// Every report so far, in order.
  std::vector<panic::Info> reports() const {
    std::lock_guard lock(seen_->mutex);
    return seen_->reports;
  }
  /// Waits until at least `count` reports came, at most `limit`; the reports then.
  std::vector<panic::Info> wait_for(std::size_t count,
                                    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(seen_->mutex);
    seen_->changed.wait_for(lock, limit, [&] { return seen_->reports.size() >= count; });
    return seen_->reports;
  }

 private:
  struct Seen {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<panic::Info> reports;
  };
  std::shared_ptr<Seen> seen_;  // shared with the hook, which a late thread may still call
  panic::Hook previous_;
};

/// One kind of value thrown out of a body, and the message its panic carries.
struct Thrown {
  const char* kind;
  std::function<void()> raise;
  std::string message;
};

/// A standard exception, an owned string and an int: each kind of payload once.
inline std::vector<Thrown> thrown_kinds() {
  return {
      {"exception", [] { throw std::logic_error("the chunk index went past its end"); },
       "the chunk index went past its end"},
      {"string", [] { throw std::string("lost the world lock"); }, "lost the world lock"},
      {"int", [] { throw 42; }, "(no message)"},
  };
}

/// True when `where` lies in the source file whose path ends with `file`.
inline bool caught_in(const std::source_location& where, std::string_view file) {
  return std::string_view(where.file_name()).ends_with(file);
}

/// Success when `reports` holds exactly one panic, with `message`, caught in `file`.
inline ::testing::AssertionResult one_panic(const std::vector<panic::Info>& reports,
                                            std::string_view message, std::string_view file) {
  if (reports.size() != 1) {
    return ::testing::AssertionFailure() << reports.size() << " panics reported, not one";
  }
  if (reports[0].message != message) {
    return ::testing::AssertionFailure() << "the panic says \"" << reports[0].message << "\"";
  }
  if (!caught_in(reports[0].location, file)) {
    return ::testing::AssertionFailure() << "caught in " << reports[0].location.file_name();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace orrvik_core::testing
