// Panics: an exception that escapes a thread body, or any fault that must end the work of
// the thread it happens on. Where one is caught, the catching site reports it here with
// its message and its own source location; the process-wide hook (a crash log, say) runs
// on that thread before the fault takes its course.
#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <utility>

namespace orrvik_core::panic {

/// What a hook learns of one panic.
struct Info {
  std::string message;            // "(no message)" when the fault carries no text
  std::source_location location;  // where it was caught
};

using Hook = std::function<void(const Info&)>;

/// The message of a caught exception: `what()` of a standard exception, the text of a
/// thrown string or C string, else "(no message)".
std::string message_of(const std::exception_ptr& error);

/// Makes `hook` the process-wide hook and returns the one it replaces (the default hook,
/// which writes "panicked at {file}:{line}:{column}:" and the message to standard error,
/// when none was set).
Hook set_hook(Hook hook);

/// Runs the process-wide hook on this thread.
void report(const Info& info);
/// Reports `error` as a panic caught at `where` (nothing when there is no error).
void report_error(const std::exception_ptr& error,
                  std::source_location where = std::source_location::current());
/// Reports the exception being handled (call inside a catch block).
void report_current(std::source_location where = std::source_location::current());

/// The top of a thread body, a task or a job: runs `body`, and an exception escaping it is
/// reported as a panic caught at `where` (the caller's line) and handed back, so the site
/// then goes on as it does after a fault (raises its flag, logs, ends the thread, forwards
/// the error). None when `body` returned.
template <class Body>
[[nodiscard]] std::exception_ptr guard(
    Body&& body, std::source_location where = std::source_location::current()) {
  try {
    std::forward<Body>(body)();
    return nullptr;
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    report_error(error, where);
    return error;
  }
}

/// Makes `std::terminate` report the exception that escaped (or "(no message)") before
/// aborting, so an exception leaving any thread body reaches the hook. Idempotent.
void install_terminate_handler();

}  // namespace orrvik_core::panic
