/*
 * Turns a caught or escaped exception into a message and a source location and hands both to one
 * replaceable, process-wide hook. The report functions and the terminate handler all end in
 * report, which runs the hook on the calling thread. The hook may be swapped at any time from
 * another thread.
 */
#include "core/base/panic.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

namespace orrvik_core::panic {
namespace {

void default_hook(const Info& info) {
  std::fprintf(stderr, "panicked at %s:%u:%u:\n%s\n", info.location.file_name(),
               static_cast<unsigned>(info.location.line()),
               static_cast<unsigned>(info.location.column()), info.message.c_str());
}

// The one hook of the process, replaced whole under the lock and called outside it, so a
// hook that panics itself does not deadlock.
struct HookSlot {
  std::mutex mutex;
  std::shared_ptr<const Hook> hook = std::make_shared<const Hook>(default_hook);
};

// Built on first use, so it also works during static initialisation.
HookSlot& slot() {
  static HookSlot instance;
  return instance;
}

// There is no exception when std::terminate was called directly. The location is this handler's,
// since the throwing place is no longer known.
[[noreturn]] void on_terminate() {
  const std::exception_ptr error = std::current_exception();
  report(Info{error ? message_of(error) : std::string("(no message)"),
              std::source_location::current()});
  std::abort();
}

}  // namespace

// Rethrowing is the only standard way to learn the type behind an exception_ptr.
std::string message_of(const std::exception_ptr& error) {
  if (!error) return "(no message)";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text == nullptr ? "(no message)" : text;
  } catch (...) {
    return "(no message)";
  }
}

Hook set_hook(Hook hook) {
  auto next = std::make_shared<const Hook>(std::move(hook));
  std::lock_guard lock(slot().mutex);
  std::shared_ptr<const Hook> previous = std::exchange(slot().hook, std::move(next));
  // Returns a copy, as another thread may still be running the old hook.
  return *previous;
}

void report(const Info& info) {
  std::shared_ptr<const Hook> hook;
  {
    std::lock_guard lock(slot().mutex);
    hook = slot().hook;
  }
  // The shared pointer keeps the hook alive even if it is replaced meanwhile. An empty hook
  // silences reports.
  if (*hook) (*hook)(info);
}

void report_error(const std::exception_ptr& error, std::source_location where) {
  if (error) report(Info{message_of(error), where});
}

void report_current(std::source_location where) {
  report(Info{message_of(std::current_exception()), where});
}

void install_terminate_handler() {
  std::set_terminate(on_terminate);
}

}  // namespace orrvik_core::panic
