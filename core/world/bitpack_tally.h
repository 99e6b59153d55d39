// Counting the entries of a packed array by value, straight from its words: what checking a
// chunk's stored block counts needs, without unpacking the 4,096 indices first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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

}  // namespace orrvik_core
