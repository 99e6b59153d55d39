// The mesher's views of the store around one chunk: its light (`ChunkLight`) and its fluid
// (`ChunkFluid`). Both take the 27 chunks' entries around the chunk once, when the view is
// made, and answer every block lookup from them exactly as the store itself would; they
// borrow from the store and stay valid while it is not modified.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "client/mesher/grid.h"
#include "client/world/chunk_store.h"

namespace client::world {

/// The entries `lookup` gives for the 27 chunks around `pos` (itself included), index
/// (dx + 1) + 3·(dy + 1) + 9·(dz + 1).
template <class T, class Lookup>
std::array<const T*, 27> around(orrvik_core::ChunkPos pos, Lookup lookup) {
  std::array<const T*, 27> out{};
  for (std::int32_t dz = -1; dz <= 1; ++dz) {
    for (std::int32_t dy = -1; dy <= 1; ++dy) {
      for (std::int32_t dx = -1; dx <= 1; ++dx) {
        out[static_cast<std::size_t>((dx + 1) + 3 * (dy + 1) + 9 * (dz + 1))] =
            lookup(offset_by(pos, {dx, dy, dz}));
      }
    }
  }
  return out;
}

/// Which of the 27 chunks around holds block (x, y, z) of the chunk's own block coordinates
/// (−16..31), or nothing for blocks further away.
inline std::optional<std::size_t> around_index(std::int32_t x, std::int32_t y, std::int32_t z) {
  const std::int32_t cx = x >> 4, cy = y >> 4, cz = z >> 4;
  if (cx < -1 || cx > 1 || cy < -1 || cy > 1 || cz < -1 || cz > 1) return std::nullopt;
  return static_cast<std::size_t>((cx + 1) + 3 * (cy + 1) + 9 * (cz + 1));
}

/// The store's light around one chunk, for corner shading and sprite light.
class ChunkLight {
 public:
  ChunkLight(const ChunkStore& store, orrvik_core::ChunkPos pos);

  /// The light word of block (x, y, z) in the chunk's block coordinates; 0 without a layer.
  orrvik_core::light::Light light(std::int32_t x, std::int32_t y, std::int32_t z) const {
    if (const auto at = around_index(x, y, z)) {
      const auto* layer = layers_[*at];
      return layer == nullptr ? 0 : layer->get(x & 15, y & 15, z & 15);
    }
    return store_.light_at(world_block(x, y, z));
  }
  /// `light` of every block of the window around the chunk (blocks −1..16 on each axis), by
  /// window index: whole rows of each layer at a time instead of one lookup per block.
  void window(std::span<orrvik_core::light::Light, mesher::kWindowBytes> out) const;

 private:
  orrvik_core::BlockPos world_block(std::int32_t x, std::int32_t y, std::int32_t z) const;

  const ChunkStore& store_;
  orrvik_core::ChunkPos pos_;
  std::array<const orrvik_core::light::LightLayer*, 27> layers_;
};

/// The store's fluid around one chunk, as the cell grid reads it.
class ChunkFluid final : public mesher::FluidFill {
 public:
  ChunkFluid(const ChunkStore& store, orrvik_core::ChunkPos pos);

  bool any() const override;
  std::optional<mesher::FluidAt> fill(std::int32_t x, std::int32_t y,
                                      std::int32_t z) const override;
  void fills(std::span<mesher::FluidAt, orrvik_core::kChunkBlocks> out) const override;
  bool blocked(std::int32_t x, std::int32_t y, std::int32_t z) const override;
  void shell(std::span<mesher::FluidAt, mesher::kWindowBytes> fills,
             std::span<std::uint8_t, mesher::kWindowBytes> blocked) const override;

 private:
  /// The fluid word of block (x, y, z) in the chunk's block coordinates; 0 without a layer.
  orrvik_core::fluid::Fluid word(std::int32_t x, std::int32_t y, std::int32_t z) const;
  /// `fill` of the block whose word is `w` with `above` the word of the block over it.
  std::optional<mesher::FluidAt> fill_of(orrvik_core::fluid::Fluid w,
                                         orrvik_core::fluid::Fluid above) const;
  /// `fill` of block (x, y, z) of a chunk around, at `local` in that chunk's `words`: the
  /// block above is read from them too unless it lies in the chunk above.
  std::optional<mesher::FluidAt> fill_in(std::span<const orrvik_core::fluid::Fluid> words,
                                         std::uint32_t local, std::int32_t x, std::int32_t y,
                                         std::int32_t z) const {
    const orrvik_core::fluid::Fluid above =
        (y & 15) != 15 ? words[local + 16] : word(x, y + 1, z);
    return fill_of(words[local], above);
  }

  const ChunkStore& store_;
  orrvik_core::ChunkPos pos_;
  std::array<const orrvik_core::fluid::layer::FluidLayer*, 27> fluids_;
  std::array<const orrvik_core::Chunk*, 27> chunks_;
};

}  // namespace client::world
