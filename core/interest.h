// Which chunks around a player's centre chunk are wanted, nearest first; chunk streaming
// walks this list to decide what a client needs next.
#pragma once

#include <cstdint>
#include <vector>

#include "core/coords.h"

namespace orrvik_core::interest {

/// The chunks within `radius` chunks horizontally (a disc dx² + dz² ≤ r² in every layer) and
/// `height` layers vertically of `centre`, each coordinate saturating at the i32 limits,
/// sorted by (d, |dy|, x, y, z) where d = dx² + dz² + v² and v = 4·max(|dy|, 2) − 8: the
/// centre column within two layers first, then rings of growing distance, each ring from the
/// centre layer outward. Allocates once and never fails.
std::vector<ChunkPos> chunks_around(ChunkPos centre, std::uint8_t radius, std::uint8_t height);

}  // namespace orrvik_core::interest
