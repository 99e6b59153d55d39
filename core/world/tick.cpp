/*
 * Turns measured time into a bounded number of fixed simulation steps, and picks the blocks a
 * chunk's random ticks fall on. `Accumulator::advance` keeps unused time in `backlog` between
 * calls, while `random::cells` keeps nothing and depends on its arguments alone.
 */
#include "core/world/tick.h"

#include "core/base/rng.h"

namespace orrvik_core::tick {

namespace {

using Nanos = unsigned __int128;

constexpr Nanos kNanosPerSec = 1'000'000'000;

constexpr Nanos to_nanos(Duration d) {
  return static_cast<Nanos>(d.secs) * kNanosPerSec + d.nanos;
}

/// Back from nanoseconds; callers keep `n` within `Duration::max()`.
constexpr Duration from_nanos(Nanos n) {
  return {static_cast<std::uint64_t>(n / kNanosPerSec),
          static_cast<std::uint32_t>(n % kNanosPerSec)};
}

}  // namespace

Advance Accumulator::advance(Duration elapsed) {
  const Nanos step = to_nanos(kStep);
  const Nanos ceiling = to_nanos(Duration::max());
  Nanos pending = to_nanos(backlog) + to_nanos(elapsed);  // cannot overflow 128 bits
  // Keeps the seconds within 64 bits for `from_nanos`.
  if (pending > ceiling) pending = ceiling;

  const Nanos whole_steps = pending / step;
  const auto due = whole_steps > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(whole_steps);
  // After 30 ms in total, `wait` is 20 ms; with nothing pending it is the full 50 ms.
  if (due == 0) {
    backlog = from_nanos(pending);
    return {.wait = from_nanos(step - pending), .run = 0, .dropped = 0};
  }

  // 120 ms runs 2 ticks and keeps 20 ms; 330 ms is 6 due, so 5 run, 1 is dropped and the last 30
  // ms are lost.
  const std::uint32_t ticks = due < kMaxTicksPerAdvance ? due : kMaxTicksPerAdvance;
  // A longer stall restarts the clock clean: the extra steps and the fraction both go.
  backlog = due > kMaxTicksPerAdvance ? Duration{} : from_nanos(pending - ticks * step);
  run += ticks;
  dropped += due - ticks;
  return {.wait = Duration{}, .run = ticks, .dropped = due - ticks};
}

namespace random {

std::array<BlockPos, kCellsPerChunk> cells(std::uint64_t seed, ChunkPos chunk, std::uint64_t tick) {
  detgen::StreamRng rng(seed + tick, chunk, detgen::labels::kRandomTick);
  std::array<BlockPos, kCellsPerChunk> out;
  for (BlockPos& block : out) {
    const std::uint64_t v = rng.next_u64();
    // Top bits 0xABC give x = 12, y = 11, z = 10.
    const BlockPos local{static_cast<std::int32_t>((v >> 52) & 15),
                         static_cast<std::int32_t>((v >> 56) & 15),
                         static_cast<std::int32_t>((v >> 60) & 15)};
    block = chunk.block_at(local);
  }
  return out;
}

}  // namespace random

}  // namespace orrvik_core::tick
