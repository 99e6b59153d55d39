// What the lease's queries share among themselves: the lent World read under the slot's
// lock, a domain's resident chunks as the physics and path code read them, and the
// saturating float floor of the body arithmetic.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/phys/chunk_source.h"
#include "server/lease/lease.h"

namespace orrvik_server::lease {

/// One domain's resident chunks; a missing Space holds none. Never loads anything.
class SpaceChunks final : public orrvik_core::phys::ChunkSource {
 public:
  explicit SpaceChunks(const world::Space* space) : space_(space) {}
  const orrvik_core::Chunk* chunk(const ChunkPos& pos) const override;

 private:
  const world::Space* space_;  // null: the domain has no Space
};

/// ⌊v⌋ as an i32: truncation saturating at the i32 limits (NaN gives 0), less 1 when the
/// truncated value exceeds `v`, the subtraction saturating too.
std::int32_t floor_saturating(float v);

/// The lent World under the slot's lock, held while this lives; `world` is null when
/// nothing is lent or the lock is poisoned.
class LentView {
 public:
  explicit LentView(WorldSlot& slot);
  const world::World* world = nullptr;

 private:
  std::optional<WorldSlot::Lock> held_;
};

}  // namespace orrvik_server::lease
