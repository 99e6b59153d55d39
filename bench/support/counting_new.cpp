// A counting replacement of the global operator new, linked into the program of the
// benchmarks that report allocations (bench/counting_new.h).
#include "bench/counting_new.h"

#include <cstdlib>
#include <new>

namespace orrvik_bench {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace orrvik_bench

// This operator new and delete pair malloc with free. Both stay opaque to the optimiser:
// inlined, GCC pairs the calls inside with the new and delete expressions at the call
// sites and reports mismatches and overflows that are not there.
[[gnu::noipa]] void* operator new(std::size_t size) {
  orrvik_bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noipa]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noipa]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
