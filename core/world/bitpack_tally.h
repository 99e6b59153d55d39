// Counting the entries of a packed array by value, straight from its words: what checking a
// chunk's stored block counts needs, without unpacking the 4,096 indices first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/world/bitpack.h"

namespace orrvik_core {

/// Counters per value, one per entry lane: entry j counts in lane j mod kTallyLanes, so a
/// run of entries of one value does not make each increment wait for the store of the one
/// before. An array of 4,096 entries puts at most 1,024 in a lane: a u16 counter holds it.
inline constexpr std::size_t kTallyLanes = 4;

/// Most entries `tally_values` counts: every lane counter must hold its count.
inline constexpr std::size_t kMaxTallied = 4096;

/// Adds to `tally[v]` the number of entries of `entries` whose value is v, for every value
/// the width (1 to 16 bits) holds; `tally` has a place for each of them, and the length is
/// a multiple of 128 and at most kMaxTallied.
void tally_values(const BitArray& entries, std::span<std::uint32_t> tally);

/// `tally_values` fed a step at a time: the words of a packed array of `kMaxTallied`
/// entries or fewer are counted as they come, while they are still at hand (decoding counts
/// the words it has just read). Steps are whole multiples of `step_words()`.
class ValueTally {
 public:
  /// A tally not begun: `begin` starts it.
  ValueTally() = default;
  ValueTally(const ValueTally&) = delete;
  ValueTally& operator=(const ValueTally&) = delete;

  /// Starts counting entries of width `bits`, 1 to 16 (another width is an internal error),
  /// none counted yet.
  void begin(std::uint8_t bits);
  /// Whether `begin` started it.
  bool begun() const { return bits_ != 0; }

  /// Words counted together: those of 128 entries, 2 · bits.
  std::size_t step_words() const { return 2u * bits_; }
  /// Counts the entries of `words`, a multiple of `step_words()` words (else an internal
  /// error, as is counting before `begin`), which follow those counted so far; at most
  /// kMaxTallied entries in all.
  void add(std::span<const std::uint64_t> words);
  /// Adds to `tally[v]` the entries counted whose value is v, for every value the width
  /// holds (`tally` has a place for each), as `tally_values` over the same words would.
  void finish(std::span<std::uint32_t> tally) const;
  /// `finish`, checking that the words counted are all of `entries` (else an internal
  /// error): its width, and as many steps as its length.
  void finish(std::span<std::uint32_t> tally, const BitArray& entries) const;

 private:
  std::uint8_t bits_ = 0;
  std::size_t entries_ = 0;              // counted so far
  std::vector<std::uint16_t> far_;       // the lanes, where they do not fit `near_`
  std::uint16_t* lanes_ = nullptr;       // `near_` or `far_`
  // Lanes of up to 4,096 values (all that 12 bits name) kept in place, not allocated.
  std::array<std::uint16_t, kMaxTallied * kTallyLanes> near_;
};

}  // namespace orrvik_core
