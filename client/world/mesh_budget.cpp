/*
 * Tracks how many bytes of mesh each position holds and decides which stay when room runs out.
 * admit and forget change held_ and total_ together, so the total always equals the sum of the
 * entries. Positions that admit evicts or refuses, or full_short_of turns away, gather in
 * left_out_ until take_left_out drains them.
 */
#include "client/world/mesh_budget.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "client/world/chunk_store.h"

namespace client::world {

namespace {

/// What one sprite takes on the GPU at most: a crossed card is two instances of 48 bytes.
constexpr std::size_t kSpriteBytes = 2 * 48;

}  // namespace

std::size_t mesh_bytes(const mesher::Mesh& mesh) {
  const std::size_t quads = mesh.opaque.size() + mesh.see_through.size() + mesh.cutout.size();
  return quads * 4 * sizeof(mesher::ChunkVertex) + mesh.fluid.size() * sizeof(mesher::FluidVertex) +
         mesh.sprites.size() * kSpriteBytes +
         (mesh.models.size() + mesh.listed_blocks.size()) * sizeof(mesher::ModelInstance);
}

MeshBudget::Admission MeshBudget::admit(orrvik_core::ChunkPos pos, std::size_t bytes,
                                        orrvik_core::ChunkPos centre) {
  // Drops the old size first, so a remesh is not counted twice and the emplace below finds no
  // entry to keep.
  forget(pos);
  left_out_.erase(pos);
  Admission out;
  if (bytes == 0) {
    out.kept = true;
    return out;
  }
  if (total_ + bytes > most_) {
    // Farther meshes make room, farthest first, down to the kept bytes with this one.
    const Distance here = distance_squared(pos, centre);
    std::vector<std::pair<Distance, orrvik_core::ChunkPos>> farther;
    for (const auto& [held, size] : held_) {
      const Distance d = distance_squared(held, centre);
      // Strictly farther: a mesh at equal distance is never evicted.
      if (d > here) farther.emplace_back(d, held);
    }
    std::ranges::sort(farther, std::greater{});
    for (const auto& [d, held] : farther) {
      // With 256 most, 224 kept, 250 held and 10 arriving, evicts until at most 214 remain.
      if (total_ + bytes <= kept_) break;
      forget(held);
      leave_out(held);
      out.evicted.push_back(held);
    }
    // Ending between kept_ and most_ still admits; on refusal, evicted may be non-empty too.
    if (total_ + bytes > most_) {
      leave_out(pos);
      return out;
    }
  }
  held_.emplace(pos, bytes);
  total_ += bytes;
  out.kept = true;
  return out;
}

bool MeshBudget::full_short_of(orrvik_core::ChunkPos pos, orrvik_core::ChunkPos centre) {
  if (total_ <= kept_) return false;
  const Distance here = distance_squared(pos, centre);
  for (const auto& [held, size] : held_) {
    if (held != pos && distance_squared(held, centre) > here) return false;
  }
  leave_out(pos);
  return true;
}

void MeshBudget::forget(orrvik_core::ChunkPos pos) {
  const auto found = held_.find(pos);
  if (found == held_.end()) return;
  total_ -= found->second;
  held_.erase(found);
}

void MeshBudget::clear() {
  held_.clear();
  left_out_.clear();
  total_ = 0;
}

std::vector<orrvik_core::ChunkPos> MeshBudget::take_left_out() {
  // Comes out in set order, each position once.
  std::vector<orrvik_core::ChunkPos> out(left_out_.begin(), left_out_.end());
  left_out_.clear();
  return out;
}

void MeshBudget::leave_out(orrvik_core::ChunkPos pos) {
  left_out_.insert(pos);
  // Neither clear nor take_left_out resets this.
  if (!first_left_out_) first_left_out_ = pos;
}

}  // namespace client::world
