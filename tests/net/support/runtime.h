// A runtime for tests, and the usual ways to drive it from a test body.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/runtime/runtime.h"

namespace orrvik_server::testing {

/// A running runtime of `threads` threads; fails the test when it cannot start.
inline runtime::Runtime start_runtime(std::size_t threads = 4) {
  auto runtime = runtime::Runtime::start("orrvik-test", threads);
  if (!runtime) throw std::runtime_error(runtime.error().message());
  return std::move(*runtime);
}

/// Polls `done` until it holds or `limit` passes; true when it held.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace orrvik_server::testing
