// A chunk store with the material classes the mesher tests use, and the stages run over it.
#pragma once

#include <cstdint>
#include <vector>

#include "client/mesher/grid.h"
#include "client/mesher/mesh.h"
#include "client/mesher/shade.h"
#include "client/world/chunk_store.h"
#include "client/world/chunk_views.h"
#include "core/fluid/fluid.h"

namespace client::mesher::fixture {

using orrvik_core::BlockPos;
using orrvik_core::Chunk;
using orrvik_core::ChunkPos;
using orrvik_core::MaterialId;

inline constexpr MaterialId kStone = 1;
inline constexpr MaterialId kDirt = 2;
inline constexpr MaterialId kGlass = 3;    // see-through
inline constexpr MaterialId kLeaves = 4;   // cutout
inline constexpr MaterialId kGrass = 5;    // billboard
inline constexpr MaterialId kFern = 6;     // billboard, crossed
inline constexpr MaterialId kLantern = 7;  // modelled
inline constexpr MaterialId kTorch = 8;    // listed, meshed as opaque
inline constexpr MaterialId kWater = 9;    // fluid 1's material
inline constexpr MaterialId kLava = 10;    // fluid 2's material

/// A light source that answers one word everywhere.
struct EvenLight {
  std::uint16_t word = 0xF000;
  std::uint16_t light(std::int32_t, std::int32_t, std::int32_t) const { return word; }
};

struct MesherFixture {
  world::ChunkStore store;
  Sight sight;

  MesherFixture() {
    sight.see_through.insert(kGlass);
    sight.cutout.insert(kLeaves);
    sight.billboard.insert(kGrass);
    sight.billboard.insert(kFern);
    sight.crossed.insert(kFern);
    sight.modelled.insert(kLantern);
    sight.listed.insert(kTorch);
    store.fluid_materials[1] = kWater;
    store.fluid_materials[2] = kLava;
  }

  /// The chunk at `pos`, made air first when absent.
  Chunk& at(ChunkPos pos) {
    if (store.chunk(pos) == nullptr) store.insert(pos, Chunk::filled(pos, 0));
    return const_cast<Chunk&>(*store.chunk(pos));
  }
  /// A whole block of `m` at world block `b`.
  void block(BlockPos b, MaterialId m) {
    at(b.chunk()).set_block_local(b.local(), orrvik_core::BlockValue::Full{m});
  }
  /// One cell of `m` at world cell (x, y, z).
  void cell(std::int32_t x, std::int32_t y, std::int32_t z, MaterialId m) {
    const orrvik_core::SubNodePos c{x, y, z};
    (void)at(c.chunk()).set_subnode(c, m);
  }
  /// `amount` cells of fluid `id` at world block `b`.
  void fluid(BlockPos b, orrvik_core::fluid::FluidId id, std::uint32_t amount) {
    const ChunkPos pos = b.chunk();
    orrvik_core::fluid::layer::FluidLayer layer;
    if (const auto* held = store.fluid_layer(pos)) layer = *held;
    const BlockPos l = b.local();
    (void)layer.set(static_cast<std::uint32_t>(l.x), static_cast<std::uint32_t>(l.y),
                    static_cast<std::uint32_t>(l.z), orrvik_core::fluid::make_word(id, amount));
    store.set_fluid(pos, std::move(layer));
  }
  /// The same uniform light word in the chunk at `pos` and the 26 around it.
  void light_around(ChunkPos pos, std::uint16_t word) {
    for (std::int32_t dz = -1; dz <= 1; ++dz) {
      for (std::int32_t dy = -1; dy <= 1; ++dy) {
        for (std::int32_t dx = -1; dx <= 1; ++dx) {
          store.set_light(
              {pos.x + dx, pos.y + dy, pos.z + dz},
              orrvik_core::light::LightLayer{orrvik_core::light::LightLayer::Uniform{word}});
        }
      }
    }
  }

  SubNodeGrid grid(ChunkPos pos = {}) {
    const world::ChunkFluid fluid(store, pos);
    return SubNodeGrid::from_chunk_with_fluid(at(pos), store.neighbours(pos), fluid, sight);
  }
  Mesh mesh(const SubNodeGrid& g, ChunkPos pos = {}) {
    return mesh_chunk(g, world::ChunkLight(store, pos));
  }
};

/// Quads in all three quad lists.
inline std::size_t quad_count(const Mesh& m) {
  return m.opaque.size() + m.see_through.size() + m.cutout.size();
}

/// The number of faces the quads cover.
inline std::size_t face_area(const std::vector<Quad>& quads) {
  std::size_t area = 0;
  for (const Quad& q : quads) area += std::size_t{q.u_size} * q.v_size;
  return area;
}

/// A chunk whose cells alternate stone and air in all three directions.
inline Chunk chequer(ChunkPos pos) {
  orrvik_core::ChunkAssembler assemble(pos, 0);
  for (std::uint32_t b = 0; b < orrvik_core::kChunkBlocks; ++b) {
    const BlockPos at = BlockPos::from_local_index(b);
    orrvik_core::CellMaterials cells{};
    for (std::uint32_t i = 0; i < orrvik_core::kCellsPerBlock; ++i) {
      const auto o = orrvik_core::cell_offset(i);
      cells[i] = ((at.x * 3 + o.x + at.y * 3 + o.y + at.z * 3 + o.z) % 2 == 0) ? kStone : 0;
    }
    assemble.cells(cells);
  }
  return std::move(assemble).finish();
}

}  // namespace client::mesher::fixture
