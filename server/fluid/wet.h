// The fluid solver's view of one domain (`Wet`): its fluid layers, absorber rules, the
// passable and washed-away materials and its resident chunks. Also the block tests the
// fluid tick and chunk loading share, and the test that decides which wet blocks of a
// freshly loaded chunk are woken. A `Wet` lives for one call under the `Ponds` write lock.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/world/block.h"
#include "core/world/chunk.h"
#include "core/fluid/solver.h"
#include "server/fluid/ponds.h"

namespace orrvik_server::fluid {

class Wet final : public orrvik_core::fluid::solver::Neighbourhood {
 public:
  /// The view over `layers` (written by `set_fluid`) and the domain's resident chunks
  /// (`space`, null when the domain has none).
  Wet(ChunkLayers& layers, const Absorbers& absorbers, const std::vector<MaterialId>& passable,
      const std::vector<MaterialId>& washes_away, const world::Space* space);

  /// Cells of `id` the block drinks per fluid tick: its whole or partial material's rule
  /// (restricted to `only_fluid` when set); 0 for a mixed block, no rule or no chunk.
  std::uint32_t absorbency(const BlockPos& pos, FluidId id) override;
  /// Whether the block has some non-air cell and all of them are washed-away materials.
  bool washes_away(const BlockPos& pos) override;
  /// The block's word from the layers; 0 without an entry.
  Fluid fluid(const BlockPos& pos) override;
  /// Cells that hold fluid out (non-air, not passable); none when the chunk is not resident.
  std::optional<std::uint32_t> occupancy(const BlockPos& pos) override;
  /// Writes the word into the layers; bookkeeping is the caller's.
  void set_fluid(const BlockPos& pos, Fluid word) override;

  // ---- Block tests, for the moving fluid `f` with waterlogging level `L` ----

  /// Occupancy k with k ≤ 26 and k < L, and no other fluid in the block.
  bool enterable(const BlockPos& pos, FluidId f, std::uint32_t L);
  /// 27 − k − amount when enterable (floored at 0), else 0.
  std::uint32_t room(const BlockPos& pos, FluidId f, std::uint32_t L);
  /// 27 − k for a block whose occupancy k is at most 26 and below `L` of its own fluid;
  /// else 0.
  std::uint32_t capacity(const BlockPos& pos, std::uint32_t L);
  /// Wet with fluid g, occupancy k ≤ 26 below g's L, amount at least 27 − k.
  bool full(const BlockPos& pos, const Tunings& tunings);

  /// Puts the wet blocks of `chunk`'s stored layer that could move into `solver.dirty`.
  void wake_loaded(const ChunkPos& chunk, const Tunings& tunings, Solver& solver);

 private:
  /// The block at `pos` in its resident chunk, or none.
  std::optional<orrvik_core::BlockView> block(const BlockPos& pos);
  /// The resident chunk, or null (the last hit is remembered).
  const orrvik_core::Chunk* chunk_at(const ChunkPos& pos);
  /// Whether the block at `p` (wet with f, amount a) is woken.
  bool wakes(const BlockPos& p, FluidId f, std::uint32_t a, const Tunings& tunings);

  ChunkLayers& layers_;
  const Absorbers& absorbers_;
  const std::vector<MaterialId>& passable_;
  const std::vector<MaterialId>& washes_away_;
  const world::Space* space_;
  bool any_absorber_ = false;  // some material has a rule
  ChunkPos last_pos_{};
  const orrvik_core::Chunk* last_chunk_ = nullptr;
  // The last layer looked up (null: the chunk had none); forgotten on every write.
  std::optional<std::pair<ChunkPos, const FluidLayer*>> last_layer_;
};

}  // namespace orrvik_server::fluid
