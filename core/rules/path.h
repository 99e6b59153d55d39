// What a route search asks of the world, over and over: can a walker pass through this
// block, and can it stand here. Passing is judged on a block's bottom layer of cells only,
// so a block whose lower third is free counts as passable. Answers are cached per search.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "core/world/coords.h"
#include "core/world/material.h"
#include "core/phys/chunk_source.h"

namespace orrvik_core::path {

/// The cells of a block's bottom layer (indices 0, 1, 2, 9, 10, 11, 18, 19, 20).
inline constexpr std::uint32_t kBottomLayer = 0x1c0e07;
/// Standable positions lie in -60000 to 59999 blocks on every axis.
inline constexpr std::int32_t kSearchLimit = 60000;

/// Whether the bottom layer of block `p` is free: every cell there air or in `passable`
/// (sorted ascending). False without a world or when `p`'s chunk is not present.
bool floor_is_clear(const phys::ChunkSource* world, std::span<const MaterialId> passable,
                    const BlockPos& p);

/// The world as one search sees it, with that search's answers cached. One thread, one
/// search.
class Terrain {
 public:
  /// A view of `world` (null: no world) for a walker `clearance` blocks tall. `passable`
  /// must be sorted ascending and outlive the terrain.
  Terrain(const phys::ChunkSource* world, std::span<const MaterialId> passable,
          std::int32_t clearance)
      : world(world), passable_materials(passable), clearance(clearance) {}

  const phys::ChunkSource* world;                  // resident chunks; null: no world
  std::span<const MaterialId> passable_materials;  // sorted ascending
  std::int32_t clearance;                          // walker height, blocks

  /// `floor_is_clear` at `p`, computed once per search.
  bool passable(const BlockPos& p) const;
  /// Whether a walker can stand with its feet in block `p`: inside the search limits,
  /// `clearance` passable blocks from `p` up, and a block below that is not passable.
  /// Computed once per search.
  bool standable(const BlockPos& p) const;

 private:
  mutable std::map<BlockPos, bool> passable_cache_;   // answers of `passable`
  mutable std::map<BlockPos, bool> standable_cache_;  // answers of `standable`
};

/// The route from `start` to `goal` (both included) along the search's parent links
/// (position → the position it was reached from). A broken chain gives the route from the
/// last position reached; a chain that loops without reaching `start` is followed at most
/// once around.
std::vector<BlockPos> retrace(const std::map<BlockPos, BlockPos>& parents, const BlockPos& start,
                              const BlockPos& goal);

}  // namespace orrvik_core::path
