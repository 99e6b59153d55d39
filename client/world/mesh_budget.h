// The bytes of the chunk and horizon meshes handed to the renderer, kept to a budget: a
// chunk's mesh is bounded only by its faces (a checkerboard of cells makes megabytes), so
// past the budget the meshes nearest the player stay and the farthest are left undrawn
// until the player comes nearer.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "client/mesher/mesh.h"
#include "core/world/coords.h"

namespace client::world {

/// Most bytes of meshes held. Honest terrain at view 8 / vertical 12 meshes a few hundred
/// surface chunks of about 100 KiB and the horizon's surface summaries of a few KiB each:
/// well under 100 MiB.
inline constexpr std::size_t kMeshBytesBudget = std::size_t{256} << 20;
/// What a full budget is trimmed to: an eighth under it, so that meshes arriving past it
/// walk the held ones once per 32 MiB, not once per mesh.
inline constexpr std::size_t kMeshBytesKept = kMeshBytesBudget - kMeshBytesBudget / 8;

/// The bytes `mesh` takes once uploaded: four vertices a quad, the fluid vertices, two cards
/// a sprite, and the modelled and listed blocks kept beside the buffers.
std::size_t mesh_bytes(const mesher::Mesh& mesh);

class MeshBudget {
 public:
  explicit MeshBudget(std::size_t most = kMeshBytesBudget, std::size_t kept = kMeshBytesKept)
      : most_(most), kept_(kept) {}

  /// What `admit` decided: whether the mesh is to be drawn, and the meshes farther from the
  /// player to take from the renderer first.
  struct Admission {
    bool kept = false;
    std::vector<orrvik_core::ChunkPos> evicted;
  };
  /// Records `bytes` of mesh at `pos` (an empty mesh forgets it). Past the budget, meshes
  /// farther from `centre` than `pos` are evicted, farthest first, down to the kept bytes;
  /// when that is not enough `pos` is not kept either, and its old mesh must go. Evicted
  /// and refused positions wait in `take_left_out`.
  [[nodiscard]] Admission admit(orrvik_core::ChunkPos pos, std::size_t bytes,
                                orrvik_core::ChunkPos centre);
  /// True when the held meshes are past the trim and none lies farther from `centre` than
  /// `pos`: a mesh made there now would not be kept, so `pos` waits in `take_left_out`
  /// instead of being meshed.
  bool full_short_of(orrvik_core::ChunkPos pos, orrvik_core::ChunkPos centre);
  /// Forgets the mesh at `pos` (its chunk or summary went).
  void forget(orrvik_core::ChunkPos pos);
  /// Forgets every mesh (a domain change).
  void clear();
  /// The positions left undrawn for want of room since the last call, to mesh again once
  /// the player has moved.
  std::vector<orrvik_core::ChunkPos> take_left_out();

  std::size_t bytes() const { return total_; }
  /// The bytes of the mesh held at `pos`; 0 when none is.
  std::size_t held(orrvik_core::ChunkPos pos) const {
    const auto found = held_.find(pos);
    return found == held_.end() ? 0 : found->second;
  }
  /// The budget.
  std::size_t most() const { return most_; }
  std::size_t meshes() const { return held_.size(); }
  /// The first position left undrawn for want of room, if any was.
  const std::optional<orrvik_core::ChunkPos>& first_left_out() const { return first_left_out_; }

 private:
  void leave_out(orrvik_core::ChunkPos pos);

  std::size_t most_;
  std::size_t kept_;
  std::map<orrvik_core::ChunkPos, std::size_t> held_;  // bytes of each non-empty mesh
  std::size_t total_ = 0;
  std::set<orrvik_core::ChunkPos> left_out_;
  std::optional<orrvik_core::ChunkPos> first_left_out_;
};

}  // namespace client::world
