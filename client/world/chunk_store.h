// The client's copy of the world around the player: the chunks the server sent, their light
// and fluid layers, and which of them wait to be meshed again. Physics reads it through the
// same chunk source the server's bodies read.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "core/fluid/layer.h"
#include "core/light/layer.h"
#include "core/phys/chunk_source.h"
#include "core/world/chunk.h"
#include "core/world/coords.h"
#include "core/world/records.h"

namespace client::world {

class ChunkStore final : public orrvik_core::phys::ChunkSource {
 public:
  /// Stores `chunk` at `pos` and marks it and its held neighbours dirty.
  void insert(orrvik_core::ChunkPos pos, orrvik_core::Chunk chunk);
  /// Applies a block or cell edit to the held chunk and marks it and the held chunks
  /// touching the edited block dirty; an edit outside the held chunks changes nothing.
  void apply(const orrvik_core::proto::Edit& edit);
  /// Drops what is held at `pos`; true (the held neighbours marked dirty) when a chunk was held.
  bool remove(orrvik_core::ChunkPos pos);
  /// Drops every chunk, layer and dirty mark.
  void clear();
  /// Stores the light layer of `pos` and marks the chunk and its held neighbours dirty.
  void set_light(orrvik_core::ChunkPos pos, orrvik_core::light::LightLayer layer);
  /// Stores the fluid layer of `pos` (a dry layer holds none) and marks the chunk and its
  /// held neighbours dirty.
  void set_fluid(orrvik_core::ChunkPos pos, orrvik_core::fluid::layer::FluidLayer layer);

  /// The block's 16-bit light word, 0 where no light is held.
  orrvik_core::light::Light light_at(orrvik_core::BlockPos block) const;
  /// The sky channel (bits 12 to 15) of the block's light word, over 15.
  float fog_sky_at(orrvik_core::BlockPos block) const;

  /// Marks `pos` to be meshed again when a chunk is held there.
  void mark_dirty(orrvik_core::ChunkPos pos);
  const std::set<orrvik_core::ChunkPos>& dirty() const { return dirty_; }
  /// Takes the dirty chunk nearest to `centre` (squared chunk distance, then position order).
  std::optional<orrvik_core::ChunkPos> take_nearest_dirty(orrvik_core::ChunkPos centre);

  /// Chunks that hold a fluid layer.
  std::size_t fluid_chunks() const { return fluids_.size(); }
  const std::map<orrvik_core::ChunkPos, orrvik_core::Chunk>& chunks() const { return chunks_; }

  const orrvik_core::Chunk* chunk(const orrvik_core::ChunkPos& pos) const override;
  const orrvik_core::fluid::layer::FluidLayer* fluid_layer(
      const orrvik_core::ChunkPos& pos) const override;

 private:
  void mark_around(orrvik_core::ChunkPos pos);

  std::map<orrvik_core::ChunkPos, orrvik_core::Chunk> chunks_;
  std::map<orrvik_core::ChunkPos, orrvik_core::light::LightLayer> lights_;
  std::map<orrvik_core::ChunkPos, orrvik_core::fluid::layer::FluidLayer> fluids_;
  std::set<orrvik_core::ChunkPos> dirty_;
};

}  // namespace client::world
