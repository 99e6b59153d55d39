/*
 * Replaces the global operator new and delete with malloc and free, and tallies calls and the
 * largest request while a flag is up. Starting zeroes both tallies before raising the flag;
 * stopping lowers it before reading them.
 */
#include "tests/client/support/counting_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_watching = false;
std::atomic<std::size_t> g_count = 0;
std::atomic<std::size_t> g_largest = 0;
}  // namespace

#if ORRVIK_ALLOC_COUNTING
// Opaque to the optimiser, as bench/support/counting_new.cpp explains.
[[gnu::noipa]] void* operator new(std::size_t size) {
  if (g_watching.load(std::memory_order_relaxed)) {
    g_count.fetch_add(1, std::memory_order_relaxed);
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends once another thread has stored a size at
    // least as large.
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noipa]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noipa]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#endif

namespace client::testing {

void start_watching_allocations() {
  g_count = 0;
  g_largest = 0;
  g_watching = true;
}

Allocations stop_watching_allocations() {
  g_watching = false;
  return {g_count.load(), g_largest.load()};
}

}  // namespace client::testing
