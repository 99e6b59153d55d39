// A structure stamp: blocks with offsets from a root, a material and a cell mask each,
// with the extents scatter needs to know which squares can reach a chunk. Built once,
// never changed; scatter and the plan service only read it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/world/material.h"

namespace orrvik_core::detgen {

/// The low 27 bits of a cell mask: every cell of a block.
inline constexpr std::uint32_t kWholeMask = 0x7FFFFFF;

/// One block of a schematic.
struct StampBlock {
  std::int32_t dx = 0, dy = 0, dz = 0;  // offset from the root, blocks
  MaterialId material = 0;              // 0 clears what it covers
  std::uint32_t mask = 0;               // the cells written (bit x + 3y + 9z); bits 27+ name none

  friend bool operator==(const StampBlock&, const StampBlock&) = default;
};

/// Whether the block covers all 27 cells.
inline bool is_whole(const StampBlock& block) {
  return (block.mask & kWholeMask) == kWholeMask;
}

struct Schematic {
  std::vector<StampBlock> blocks;  // in the order they are written
  std::int32_t reach_x = 0;        // largest |dx|
  std::int32_t reach_z = 0;        // largest |dz|
  std::int32_t min_dy = 0;         // smallest dy, never above 0
  std::int32_t max_dy = 0;         // largest dy, never below 0

  /// The schematic of `blocks` with its extents (|−2^31| saturates at 2^31 − 1).
  static Schematic of(std::vector<StampBlock> blocks);

  /// The blocks turned by `turns` mod 4 quarter turns about the vertical axis through the
  /// root (one turn takes +z to +x and +x to −z); masks turned alike, bits above 26
  /// dropped. Negation saturates. The result carries no extents.
  std::vector<StampBlock> turned(std::uint32_t turns) const;
};

}  // namespace orrvik_core::detgen
