// The fixed-step clock of the simulation (50 ms ticks, at most 5 per wake-up, a longer
// backlog dropped rather than chased) and the deterministic choice of random-tick blocks.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>

#include "core/world/coords.h"

namespace orrvik_core::tick {

/// A non-negative span of time: whole seconds and the nanoseconds below one second.
struct Duration {
  std::uint64_t secs = 0;   // whole seconds
  std::uint32_t nanos = 0;  // 0 to 999,999,999

  /// The largest duration: 2^64 - 1 seconds and 999,999,999 ns.
  static constexpr Duration max() { return {UINT64_MAX, 999'999'999}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
  }
  /// A measured interval; a negative one (a clock that went backwards) counts as zero.
  static constexpr Duration from_chrono(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return {};
    const auto ns = static_cast<std::uint64_t>(d.count());
    return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
  }
  /// As std::chrono nanoseconds, saturating at its largest value (about 292 years).
  constexpr std::chrono::nanoseconds to_chrono() const {
    constexpr auto kMax = std::chrono::nanoseconds::max().count();
    if (secs > static_cast<std::uint64_t>(kMax / 1'000'000'000))
      return std::chrono::nanoseconds::max();
    const auto whole = static_cast<std::int64_t>(secs) * 1'000'000'000;
    if (whole > kMax - nanos) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(whole + nanos);
  }

  constexpr auto operator<=>(const Duration&) const = default;
};

/// The length of one tick: 50 ms (20 ticks a second).
inline constexpr Duration kStep = Duration::from_millis(50);
/// The most ticks one `Accumulator::advance` hands out.
inline constexpr std::uint32_t kMaxTicksPerAdvance = 5;

/// The answer of one `Accumulator::advance`.
struct Advance {
  Duration wait;              // time until the next tick is due when none is due now, else 0
  std::uint32_t run = 0;      // ticks to run now, back to back: 0 to 5
  std::uint32_t dropped = 0;  // due ticks given up by this call
};

/// Turns elapsed time into whole ticks. A plain value owned by the simulation loop.
struct Accumulator {
  std::uint64_t run = 0;      // ticks handed out so far
  std::uint64_t dropped = 0;  // ticks dropped so far
  Duration backlog;           // time received but not yet turned into ticks

  /// Adds `elapsed` (saturating) and hands out the due ticks, at most 5. A backlog of
  /// more than 5 ticks yields 5 and restarts from zero, dropping the rest and the
  /// fraction of a step. Never fails.
  Advance advance(Duration elapsed);
};

namespace random {

/// Blocks of a chunk that receive a random tick each tick.
inline constexpr std::size_t kCellsPerChunk = 3;

/// The blocks of `chunk` that get a random tick on `tick`: drawn from the stream keyed
/// by seed + tick (wrapping), the chunk and "engine:random_tick"; the top 12 bits of
/// each of three outputs give local x, y, z from the low nibble up. They may repeat.
/// Allocates nothing and never fails.
std::array<BlockPos, kCellsPerChunk> cells(std::uint64_t seed, ChunkPos chunk, std::uint64_t tick);

}  // namespace random

}  // namespace orrvik_core::tick
