#include "client/world/chunk_store.h"

#include <limits>

#include "core/world/edit.h"

namespace client::world {

using orrvik_core::ChunkPos;

void ChunkStore::insert(ChunkPos pos, orrvik_core::Chunk chunk) {
  chunks_.insert_or_assign(pos, std::move(chunk));
  mark_around(pos);
}

void ChunkStore::apply(const orrvik_core::proto::Edit& edit) {
  const orrvik_core::BlockPos block = orrvik_core::edited_block(edit);
  const auto held = chunks_.find(block.chunk());
  if (held == chunks_.end() || !orrvik_core::write_edit(held->second, edit)) return;
  // The block's own chunk, and those of the blocks beside it where it lies on a border.
  for (std::int32_t dz = -1; dz <= 1; ++dz) {
    for (std::int32_t dy = -1; dy <= 1; ++dy) {
      for (std::int32_t dx = -1; dx <= 1; ++dx) {
        mark_dirty(orrvik_core::BlockPos{block.x + dx, block.y + dy, block.z + dz}.chunk());
      }
    }
  }
}

bool ChunkStore::remove(ChunkPos pos) {
  lights_.erase(pos);
  fluids_.erase(pos);
  dirty_.erase(pos);
  if (chunks_.erase(pos) == 0) return false;
  mark_around(pos);
  return true;
}

void ChunkStore::clear() {
  chunks_.clear();
  lights_.clear();
  fluids_.clear();
  dirty_.clear();
}

void ChunkStore::set_light(ChunkPos pos, orrvik_core::light::LightLayer layer) {
  lights_.insert_or_assign(pos, std::move(layer));
  mark_around(pos);
}

void ChunkStore::set_fluid(ChunkPos pos, orrvik_core::fluid::layer::FluidLayer layer) {
  if (layer.is_dry()) {
    fluids_.erase(pos);
  } else {
    fluids_.insert_or_assign(pos, std::move(layer));
  }
  mark_around(pos);
}

orrvik_core::light::Light ChunkStore::light_at(orrvik_core::BlockPos block) const {
  const auto found = lights_.find(block.chunk());
  return found == lights_.end() ? 0 : found->second.at(block.local_index());
}

float ChunkStore::fog_sky_at(orrvik_core::BlockPos block) const {
  return static_cast<float>(light_at(block) >> 12) / 15.0f;
}

void ChunkStore::mark_dirty(ChunkPos pos) {
  if (chunks_.contains(pos)) dirty_.insert(pos);
}

// The mesher reads the blocks around a chunk's faces, edges and corners: all 26
// neighbours change with it.
void ChunkStore::mark_around(ChunkPos pos) {
  for (std::int32_t dz = -1; dz <= 1; ++dz) {
    for (std::int32_t dy = -1; dy <= 1; ++dy) {
      for (std::int32_t dx = -1; dx <= 1; ++dx) {
        mark_dirty({pos.x + dx, pos.y + dy, pos.z + dz});
      }
    }
  }
}

std::optional<ChunkPos> ChunkStore::take_nearest_dirty(ChunkPos centre) {
  auto best = dirty_.end();
  std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
  for (auto it = dirty_.begin(); it != dirty_.end(); ++it) {
    const std::int64_t dx = std::int64_t{it->x} - centre.x;
    const std::int64_t dy = std::int64_t{it->y} - centre.y;
    const std::int64_t dz = std::int64_t{it->z} - centre.z;
    const std::int64_t distance = dx * dx + dy * dy + dz * dz;
    if (distance < best_distance) {
      best = it;
      best_distance = distance;
    }
  }
  if (best == dirty_.end()) return std::nullopt;
  const ChunkPos pos = *best;
  dirty_.erase(best);
  return pos;
}

const orrvik_core::Chunk* ChunkStore::chunk(const ChunkPos& pos) const {
  const auto found = chunks_.find(pos);
  return found == chunks_.end() ? nullptr : &found->second;
}

const orrvik_core::fluid::layer::FluidLayer* ChunkStore::fluid_layer(const ChunkPos& pos) const {
  const auto found = fluids_.find(pos);
  return found == fluids_.end() ? nullptr : &found->second;
}

}  // namespace client::world
