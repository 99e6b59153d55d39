/*
 * Measures how far a schematic extends from its root and turns its blocks about the vertical axis
 * in quarter turns.
 */
#include "core/rules/schematic.h"

#include <algorithm>
#include <limits>

#include "core/inventory/stack.h"

namespace orrvik_core::detgen {
namespace {

// Negating the smallest value would overflow, so it gives the largest one instead.
std::int32_t negated(std::int32_t v) {
  return v == std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::max()
                                                       : -v;
}

}  // namespace

Schematic Schematic::of(std::vector<StampBlock> blocks) {
  Schematic s;
  for (const StampBlock& b : blocks) {
    // Reach is the greatest distance on either side: offsets -4 and 3 give 4.
    s.reach_x = std::max(s.reach_x, b.dx < 0 ? negated(b.dx) : b.dx);
    s.reach_z = std::max(s.reach_z, b.dz < 0 ? negated(b.dz) : b.dz);
    s.min_dy = std::min(s.min_dy, b.dy);
    s.max_dy = std::max(s.max_dy, b.dy);
  }
  s.blocks = std::move(blocks);
  return s;
}

std::vector<StampBlock> Schematic::turned(std::uint32_t turns) const {
  const std::uint32_t t = turns % 4;
  std::vector<StampBlock> out;
  out.reserve(blocks.size());
  for (StampBlock b : blocks) {
    // Both offsets are read before either is overwritten. One turn takes (1, 0) to (0, -1), and
    // three take it to (0, 1).
    const std::int32_t dx = b.dx, dz = b.dz;
    switch (t) {
      case 1:
        b.dx = dz;
        b.dz = negated(dx);
        break;
      case 2:
        b.dx = negated(dx);
        b.dz = negated(dz);
        break;
      case 3:
        b.dx = negated(dz);
        b.dz = dx;
        break;
      default:
        break;
    }
    // The cells inside each block turn by the same count as its offset.
    b.mask = inventory::turned(b.mask, t);
    out.push_back(b);
  }
  return out;
}

}  // namespace orrvik_core::detgen
