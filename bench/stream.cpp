// Chunk streamer: `next_needed` at views (12, 8) and (32, 16) with nothing delivered, half
// of the view delivered and all but the farthest few delivered, called again with nothing
// changed (the scan goes on where it stopped) and after a request ended (a scan of every
// candidate);
// `next_summaries` over the horizon ring, also while nearer chunks are needed (every entry
// waits); `recentre` by one chunk.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

#include "core/world/interest.h"
#include "server/transport/stream.h"

namespace bench_stream {

namespace {

using orrvik_core::ChunkPos;
using orrvik_server::transport::stream::Streamer;

// The per-client allowance of outstanding requests with one player online.
constexpr std::size_t kAllowance = 11;

// A streamer at the origin whose client holds the nearest `share` (per mille) of the view.
Streamer streamer_holding(std::uint8_t view, std::uint8_t vertical, std::size_t per_mille) {
  Streamer s("overworld", {}, view, vertical);
  const auto all = orrvik_core::interest::chunks_around({}, view, vertical);
  const std::size_t held = all.size() * per_mille / 1000;
  for (std::size_t i = 0; i < held && i + kAllowance < all.size(); ++i) s.sent.insert(all[i]);
  return s;
}

void BM_NextNeeded(benchmark::State& state) {
  const auto view = static_cast<std::uint8_t>(state.range(0));
  const auto vertical = static_cast<std::uint8_t>(state.range(1));
  Streamer s = streamer_holding(view, vertical, static_cast<std::size_t>(state.range(2)));
  s.next_needed(kAllowance);  // the offsets are sorted once, not per call
  const bool request_ends = state.range(3) != 0;
  const ChunkPos far{1000, 0, 0};
  for (auto _ : state) {
    if (request_ends) {
      s.in_flight.insert(far);
      s.request_ended(far);
    }
    benchmark::DoNotOptimize(s.next_needed(kAllowance));
  }
  state.counters["held"] = static_cast<double>(s.sent.size());
}
BENCHMARK(BM_NextNeeded)
    ->ArgNames({"view", "vertical", "held_per_mille", "request_ends"})
    ->Args({12, 8, 0, 0})
    ->Args({12, 8, 500, 0})
    ->Args({12, 8, 1000, 0})
    ->Args({12, 8, 1000, 1})
    ->Args({32, 16, 0, 0})
    ->Args({32, 16, 500, 0})
    ->Args({32, 16, 1000, 0})
    ->Args({32, 16, 1000, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_NextSummaries(benchmark::State& state) {
  const auto view = static_cast<std::uint8_t>(state.range(0));
  Streamer s("overworld", {}, view, 8);
  if (state.range(2) != 0) {
    // The client has just joined and the nearest chunks are still needed: every summary
    // waits, so each call looks at a full budget of entries that have to wait.
    s.next_needed(kAllowance);
  }
  if (state.range(1) != 0) {
    // The client holds every summary at its level: each call looks at a full budget.
    for (;;) {
      const auto batch = s.next_summaries(64);
      if (batch.empty()) break;
      for (const auto& [pos, level] : batch) s.summarised(pos, level);
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(s.next_summaries(2));
  state.counters["ring"] = static_cast<double>(s.horizon_ring.size());
}
BENCHMARK(BM_NextSummaries)
    ->ArgNames({"view", "all_held", "waiting"})
    ->Args({3, 0, 0})
    ->Args({8, 0, 0})
    ->Args({3, 1, 0})
    ->Args({8, 1, 0})
    ->Args({8, 0, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_Recentre(benchmark::State& state) {
  const auto view = static_cast<std::uint8_t>(state.range(0));
  const auto vertical = static_cast<std::uint8_t>(state.range(1));
  Streamer s = streamer_holding(view, vertical, 1000);
  std::int32_t x = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.recentre({++x % 2, 0, 0}));
}
BENCHMARK(BM_Recentre)->Args({12, 8})->Args({32, 16})->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace bench_stream
