// Which chunks around a player's centre chunk are wanted, nearest first; chunk streaming
// walks this list to decide what a client needs next.
#pragma once

#include <cstdint>
#include <vector>

#include "core/world/coords.h"

namespace orrvik_core::interest {

/// A chunk's offset from a centre chunk, per axis.
struct Offset {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t dz = 0;

  bool operator==(const Offset&) const = default;
};

/// dx² + dz² + v² with v = 4·max(|dy|, 2) − 8: the interest distance of a chunk at that
/// offset. Layers within two of the centre add nothing; each further layer counts like
/// four chunks sideways. Wraps (never traps) for offsets beyond any radius used here.
std::int64_t interest_distance(std::int64_t dx, std::int64_t dy, std::int64_t dz);

/// The chunks within `radius` chunks horizontally (a disc dx² + dz² ≤ r² in every layer) and
/// `height` layers vertically of `centre`, each coordinate saturating at the i32 limits,
/// sorted by (d, |dy|, x, y, z) where d is the interest distance: the centre column within
/// two layers first, then rings of growing distance, each ring from the centre layer
/// outward. Allocates once and never fails.
std::vector<ChunkPos> chunks_around(ChunkPos centre, std::uint8_t radius, std::uint8_t height);

/// The offsets of `chunks_around` in its order, for any centre at which no coordinate
/// saturates (`saturates` is false): then `chunks_around(c, r, h)[i]` is c + the i-th
/// offset. A caller that asks for the same radii around many centres sorts once.
std::vector<Offset> offsets_around(std::uint8_t radius, std::uint8_t height);

/// True when some position within `radius` and `height` of `centre` lies past the i32
/// limits, so that `chunks_around` clamps it.
bool saturates(ChunkPos centre, std::uint8_t radius, std::uint8_t height);

}  // namespace orrvik_core::interest
