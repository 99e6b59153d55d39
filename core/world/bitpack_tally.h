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

/// Adds every entry of `entries` (a length that is a multiple of 64, a width of 1 to 16)
/// to `lanes`: value v in lane l counts at v · kTallyLanes + l, and `lanes` has a place for
/// every value the width holds.
void tally_entries(const BitArray& entries, std::span<std::uint16_t> lanes);

}  // namespace orrvik_core
