// A small in-memory world for physics and path tests: chunks and fluid layers in maps,
// served through the same source interface as the server's resident world and the
// client's chunk store.
#pragma once

#include <map>
#include <stdexcept>

#include "core/world/block.h"
#include "core/world/chunk.h"
#include "core/fluid/layer.h"
#include "core/phys/chunk_source.h"

namespace orrvik_core::testing {

class ChunkMap final : public phys::ChunkSource {
 public:
  std::map<ChunkPos, Chunk> chunks;                     // present chunks
  std::map<ChunkPos, fluid::layer::FluidLayer> fluids;  // fluid layers by chunk

  const Chunk* chunk(const ChunkPos& pos) const override {
    const auto it = chunks.find(pos);
    return it == chunks.end() ? nullptr : &it->second;
  }
  const fluid::layer::FluidLayer* fluid_layer(const ChunkPos& pos) const override {
    const auto it = fluids.find(pos);
    return it == fluids.end() ? nullptr : &it->second;
  }

  /// Makes every chunk from `lo` to `hi` (inclusive) present and all air.
  void add_air(ChunkPos lo, ChunkPos hi) {
    for (std::int32_t x = lo.x; x <= hi.x; ++x) {
      for (std::int32_t y = lo.y; y <= hi.y; ++y) {
        for (std::int32_t z = lo.z; z <= hi.z; ++z) {
          chunks.insert_or_assign(ChunkPos{x, y, z}, Chunk::filled({x, y, z}, material::kAir));
        }
      }
    }
  }

  /// Writes block `at` (world coordinates) of a present chunk.
  void set_block(BlockPos at, const BlockValue& value) {
    chunks.at(at.chunk()).set_block_local(at.local(), value);
  }
  /// Fills the box of blocks from `lo` to `hi` (inclusive) with `value`.
  void fill(BlockPos lo, BlockPos hi, const BlockValue& value) {
    for (std::int32_t x = lo.x; x <= hi.x; ++x) {
      for (std::int32_t y = lo.y; y <= hi.y; ++y) {
        for (std::int32_t z = lo.z; z <= hi.z; ++z) set_block({x, y, z}, value);
      }
    }
  }
  /// Writes one cell (world cell coordinates).
  void set_cell(SubNodePos at, MaterialId m) {
    if (!chunks.at(at.chunk()).set_subnode(at, m)) throw std::logic_error("cell outside chunk");
  }
  /// Writes the fluid word of block `at`.
  void set_fluid(BlockPos at, fluid::Fluid word) {
    const BlockPos l = at.local();
    fluids[at.chunk()].set(static_cast<std::uint32_t>(l.x), static_cast<std::uint32_t>(l.y),
                           static_cast<std::uint32_t>(l.z), word);
  }
};

/// Materials of the test worlds: stone blocks, a plant that bodies pass through, and ice.
inline constexpr MaterialId kStone = 2;
inline constexpr MaterialId kPlant = 3;
inline constexpr MaterialId kIce = 4;
/// Feet resting on a floor whose top is cell 3: 2^-10 above it.
inline constexpr float kRestOnFloor = 3.0f + 0.0009765625f;

/// The cells of a block's bottom layer, as a partial block's mask.
inline constexpr std::uint32_t kBottomCells = 0x1c0e07;
/// The bottom two layers.
inline constexpr std::uint32_t kLowerTwoThirds = 0x1c0e07 | (0x1c0e07 << 3);

}  // namespace orrvik_core::testing
