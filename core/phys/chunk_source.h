// The one face through which physics and path queries read a domain's chunks: the
// server's resident world and fluid state, or the client's chunk store, behind the same
// two lookups by chunk position.
#pragma once

#include "core/world/chunk.h"
#include "core/world/coords.h"
#include "core/fluid/layer.h"

namespace orrvik_core::phys {

/// Read access to one domain's chunks and, where the source has them, their fluid layers.
/// Lookups never fail and never load anything: what is not present is absent. Answers stay
/// valid while the source is not modified.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;

  /// The chunk at `pos`, or null when it is not present (not resident, not received, or
  /// the source holds no chunks).
  virtual const Chunk* chunk(const ChunkPos& pos) const = 0;

  /// The fluid layer of the chunk at `pos`, or null when there is none (no fluid in that
  /// chunk). A source without fluids keeps this default.
  virtual const fluid::layer::FluidLayer* fluid_layer(const ChunkPos& pos) const {
    (void)pos;
    return nullptr;
  }

 protected:
  ChunkSource() = default;
  ChunkSource(const ChunkSource&) = default;
  ChunkSource& operator=(const ChunkSource&) = default;
};

}  // namespace orrvik_core::phys
