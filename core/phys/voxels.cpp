/*
 * Turns cells relative to the origin chunk into chunk lookups and answers material, blocking and
 * solidity questions from them. These all go through `chunk_of_cell`, which remembers the last
 * chunk found, so a run of cells in one present chunk asks the source once, and which records
 * missing chunks on the way. The remembered pointer is not checked again, so the source must stay
 * unmodified while the view is in use. Fluid lookups take their own path, which neither remembers
 * a layer nor records what is missing.
 */
#include "core/phys/voxels.h"

#include <algorithm>

namespace orrvik_core::phys {
namespace {

/// a + b in wrapping 32-bit arithmetic (positions beyond the world's range wrap rather
/// than overflow).
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t wrapping_mul(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

}  // namespace

const Chunk* Voxels::chunk_of_cell(std::int32_t x, std::int32_t y, std::int32_t z,
                                   SubNodePos& absolute) const {
  // Floor division keeps negative cells right: cell -1 is the last cell, kChunkCells - 1, of the
  // chunk before `origin`.
  const ChunkPos pos{wrapping_add(origin.x, floor_div(x, kChunkCells)),
                     wrapping_add(origin.y, floor_div(y, kChunkCells)),
                     wrapping_add(origin.z, floor_div(z, kChunkCells))};
  absolute = {wrapping_add(wrapping_mul(pos.x, kChunkCells), floor_mod(x, kChunkCells)),
              wrapping_add(wrapping_mul(pos.y, kChunkCells), floor_mod(y, kChunkCells)),
              wrapping_add(wrapping_mul(pos.z, kChunkCells), floor_mod(z, kChunkCells))};
  // The remembered position is absolute, so it stays right if `origin` changes, but `world` must
  // not be exchanged after a chunk was found. A miss leaves the remembered chunk in place.
  if (last_chunk_ != nullptr && last_pos_ == pos) return last_chunk_;
  const Chunk* chunk = world == nullptr ? nullptr : world->chunk(pos);
  if (chunk == nullptr) {
    note_missing(pos);
    return nullptr;
  }
  last_pos_ = pos;
  last_chunk_ = chunk;
  return chunk;
}

void Voxels::note_missing(const ChunkPos& pos) const {
  // Set before the early returns, so the flag also covers chunks that no longer fit in the list.
  touched_missing_ = true;
  if (missing_count_ >= kMaxMissing) return;
  const auto used = missing_.begin() + static_cast<std::ptrdiff_t>(missing_count_);
  if (std::find(missing_.begin(), used, pos) != used) return;
  missing_[missing_count_++] = pos;
}

std::optional<MaterialId> Voxels::material(std::int32_t x, std::int32_t y, std::int32_t z) const {
  SubNodePos absolute;
  const Chunk* chunk = chunk_of_cell(x, y, z, absolute);
  if (chunk == nullptr) return std::nullopt;
  return chunk->get_subnode(absolute);
}

bool Voxels::passes(MaterialId m) const {
  return m == material::kAir || std::find(passable.begin(), passable.end(), m) != passable.end();
}

bool Voxels::blocking(std::int32_t x, std::int32_t y, std::int32_t z) const {
  const std::optional<MaterialId> m = material(x, y, z);
  return !m || !passes(*m);
}

float Voxels::friction_of(MaterialId m) const {
  // The binary search relies on `friction` being sorted by material. With 3 and 7 listed, asking
  // for 5 lands on 7, which does not match, so the result is 1.
  const auto it =
      std::lower_bound(friction.begin(), friction.end(), m,
                       [](const Friction& f, MaterialId id) { return f.material < id; });
  return it != friction.end() && it->material == m ? it->friction : 1.0f;
}

bool Voxels::solid(std::int32_t x, std::int32_t y, std::int32_t z) const {
  const std::optional<MaterialId> m = material(x, y, z);
  // Unlike `blocking`, this ignores the passable list.
  return !m || *m != material::kAir;
}

fluid::Fluid Voxels::fluid(std::int32_t x, std::int32_t y, std::int32_t z) const {
  if (fluids == nullptr) return 0;
  // Coordinates here count blocks, not cells, so the divisor is kChunkSize instead of kChunkCells.
  const BlockPos local{floor_mod(x, kChunkSize), floor_mod(y, kChunkSize),
                       floor_mod(z, kChunkSize)};
  const ChunkPos pos{wrapping_add(origin.x, floor_div(x, kChunkSize)),
                     wrapping_add(origin.y, floor_div(y, kChunkSize)),
                     wrapping_add(origin.z, floor_div(z, kChunkSize))};
  const fluid::layer::FluidLayer* layer = fluids->fluid_layer(pos);
  return layer == nullptr ? 0 : layer->at(local.local_index());
}

bool Voxels::overlaps(const Aabb& box) const {
  // Without kEdge, a box from 0 to 1 would also cover cell 1 and a body merely touching a wall
  // would overlap it.
  const std::int32_t x0 = floor_cell(box.min[0]), x1 = floor_cell(box.max[0] - kEdge);
  const std::int32_t y0 = floor_cell(box.min[1]), y1 = floor_cell(box.max[1] - kEdge);
  const std::int32_t z0 = floor_cell(box.min[2]), z1 = floor_cell(box.max[2] - kEdge);
  // 64-bit counters can step past an upper bound of 2147483647, where 32-bit ones would overflow.
  for (std::int64_t y = y0; y <= y1; ++y) {
    for (std::int64_t z = z0; z <= z1; ++z) {
      for (std::int64_t x = x0; x <= x1; ++x) {
        // Stopping at the first blocking cell means that chunks further on are not asked for, and
        // so not noted as missing.
        if (blocking(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                     static_cast<std::int32_t>(z))) {
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace orrvik_core::phys
