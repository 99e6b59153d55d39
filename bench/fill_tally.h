// How often the density fills of a benchmark's chunks were decided by their bound alone,
// against how often they evaluated: a looser bound shows as more evaluations per chunk.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/detgen/buffer.h"

namespace orrvik_bench {

/// The fill decisions from its making to `report`.
class FillTally {
 public:
  FillTally() : decided_(now().decided), evaluated_(now().evaluated) {}

  /// Sets the counters "fills_evaluated/chunk" and "fills_decided/chunk" for `chunks`
  /// chunks made (the bench's hash pass, if any, counts in too when made before it).
  void report(benchmark::State& state, double chunks) const {
    if (chunks <= 0) return;
    const Counts c = now();
    state.counters["fills_evaluated/chunk"] = static_cast<double>(c.evaluated - evaluated_) / chunks;
    state.counters["fills_decided/chunk"] = static_cast<double>(c.decided - decided_) / chunks;
  }

 private:
  struct Counts {
    std::uint64_t decided;
    std::uint64_t evaluated;
  };
  static Counts now() {
    auto& d = orrvik_core::detgen::buffer::fill_decisions();
    return {d.decided.load(std::memory_order_relaxed), d.evaluated.load(std::memory_order_relaxed)};
  }
  std::uint64_t decided_;
  std::uint64_t evaluated_;
};

}  // namespace orrvik_bench
