// The allocation count of the benchmarks that report allocations. Their program links the
// counting replacement of the global operator new (bench/support/counting_new.cpp); the
// other benchmarks' program keeps the standard one.
#pragma once

#include <atomic>
#include <cstdint>

namespace orrvik_bench {
/// Every allocation through operator new in this program so far.
extern std::atomic<std::uint64_t> g_allocations;
}  // namespace orrvik_bench
