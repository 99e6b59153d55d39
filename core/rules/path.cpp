/*
 * Answers whether a block can be passed through or stood in, and turns a finished search's parent
 * links into a route. Terrain::standable asks Terrain::passable about each block it needs, and
 * that calls floor_is_clear on a cache miss, so neighbouring positions share lookups. Cached
 * answers are not refreshed when the world changes.
 */
#include "core/rules/path.h"

#include <algorithm>
#include <array>
#include <limits>
#include <variant>

#include "core/world/block.h"
#include "core/world/chunk.h"

namespace orrvik_core::path {
namespace {

constexpr std::array<std::uint32_t, 9> kBottomCells{0, 1, 2, 9, 10, 11, 18, 19, 20};

// Air passes without being listed. The binary search relies on the list being sorted ascending.
bool passes(std::span<const MaterialId> passable, MaterialId m) {
  return m == material::kAir || std::binary_search(passable.begin(), passable.end(), m);
}

bool in_limits(std::int32_t v) {
  return v >= -kSearchLimit && v < kSearchLimit;
}

}  // namespace

bool floor_is_clear(const phys::ChunkSource* world, std::span<const MaterialId> passable,
                    const BlockPos& p) {
  if (world == nullptr) return false;
  const Chunk* chunk = world->chunk(p.chunk());
  if (chunk == nullptr) return false;
  const std::optional<BlockView> view = chunk->get_block(p);
  if (!view) return false;
  if (const auto* full = std::get_if<BlockView::Full>(&view->kind)) {
    return passes(passable, full->material);
  }
  if (const auto* part = std::get_if<BlockView::Partial>(&view->kind)) {
    // With a material that blocks, mask 0x38 (cells 3 to 5) still passes because it shares no bit
    // with the bottom layer, while 0x1 does not.
    return passes(passable, part->material) || (part->mask & kBottomLayer) == 0;
  }
  const auto& cells = std::get<BlockView::Mixed>(view->kind).cells;
  return std::all_of(kBottomCells.begin(), kBottomCells.end(),
                     [&](std::uint32_t i) { return passes(passable, cells[i]); });
}

bool Terrain::passable(const BlockPos& p) const {
  if (const auto it = passable_cache_.find(p); it != passable_cache_.end()) return it->second;
  const bool answer = floor_is_clear(world, passable_materials, p);
  passable_cache_.emplace(p, answer);
  return answer;
}

bool Terrain::standable(const BlockPos& p) const {
  if (const auto it = standable_cache_.find(p); it != standable_cache_.end()) return it->second;
  const bool answer = [&] {
    // Checking the limits first also keeps y - 1 below from overflowing. With clearance 2 at y =
    // 10, blocks 10 and 11 must be passable and block 9 must not.
    if (!in_limits(p.x) || !in_limits(p.y) || !in_limits(p.z)) return false;
    for (std::int32_t i = 0; i < clearance; ++i) {
      // p.y is within the limits, so only a clearance near the i32 range can leave it.
      if (p.y > std::numeric_limits<std::int32_t>::max() - i) return false;
      if (!passable({p.x, p.y + i, p.z})) return false;
    }
    return !passable({p.x, p.y - 1, p.z});
  }();
  standable_cache_.emplace(p, answer);
  return answer;
}

std::vector<BlockPos> retrace(const std::map<BlockPos, BlockPos>& parents, const BlockPos& start,
                              const BlockPos& goal) {
  // Built backwards and reversed at the end: links C to B and B to A with start A collect C, B, A
  // and return A, B, C.
  std::vector<BlockPos> route{goal};
  if (goal == start) return route;
  BlockPos current = goal;
  // Each link is followed at most once, so a loop in the links cannot hold the walk.
  for (std::size_t links = 0; links < parents.size(); ++links) {
    const auto it = parents.find(current);
    if (it == parents.end()) break;
    route.push_back(it->second);
    if (it->second == start) break;
    current = it->second;
  }
  std::reverse(route.begin(), route.end());
  return route;
}

}  // namespace orrvik_core::path
