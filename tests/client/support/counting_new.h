// The client tests' replacement of the global operator new (tests/client/support/
// counting_new.cpp), which watches allocations on every thread while a body runs. The
// sanitizer keeps its own operator new: there, nothing is counted.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define ORRVIK_ALLOC_COUNTING 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORRVIK_ALLOC_COUNTING 0
#endif
#endif
#ifndef ORRVIK_ALLOC_COUNTING
#define ORRVIK_ALLOC_COUNTING 1
#endif

namespace client::testing {

/// What operator new did while watching.
struct Allocations {
  std::size_t count = 0;    // calls
  std::size_t largest = 0;  // bytes of the largest single call
};

void start_watching_allocations();
Allocations stop_watching_allocations();

/// The allocations `body` makes.
template <class Body>
Allocations watch_allocations(Body body) {
  start_watching_allocations();
  body();
  return stop_watching_allocations();
}

}  // namespace client::testing
