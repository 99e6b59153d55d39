// A generated terrain chunk for meshing: rolling ground of stone, dirt, turf and sand, tufts
// of grass, a pond up to a sea level and a tree's leaves, with sun light falling off below
// the ground. The chunk at the origin has generated neighbours on the four sides and stone
// below; the mesher's benchmarks and its pinned-output test both mesh it.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>

#include "client/mesher/grid.h"
#include "client/world/chunk_store.h"
#include "client/world/chunk_views.h"
#include "core/fluid/fluid.h"

namespace client::mesher::terrain {

inline constexpr orrvik_core::MaterialId kStone = 1, kDirt = 2, kTurf = 3, kLeaves = 4, kGrass = 5,
                                         kSand = 6, kWater = 7;
inline constexpr std::int32_t kSea = 6;  // water fills every column up to this block row

/// The ground height of column (x, z): rolling hills from 3 to 11.
inline std::int32_t ground(std::int32_t x, std::int32_t z) {
  return 7 +
         static_cast<std::int32_t>(std::lround(2.5 * std::sin(x * 0.45) + 1.5 * std::cos(z * 0.6)));
}

/// One generated chunk at (cx, 0, cz) with its fluid and light layers.
struct Generated {
  orrvik_core::Chunk chunk;
  orrvik_core::fluid::layer::FluidLayer water;
  orrvik_core::light::LightLayer light;
};

inline Generated generate(std::int32_t cx, std::int32_t cz) {
  using orrvik_core::BlockPos;
  orrvik_core::ChunkAssembler assemble({cx, 0, cz}, 0);
  Generated out{orrvik_core::Chunk::filled({cx, 0, cz}, 0), {}, {}};
  for (std::uint32_t b = 0; b < orrvik_core::kChunkBlocks; ++b) {
    const BlockPos at = BlockPos::from_local_index(b);
    const std::int32_t wx = cx * 16 + at.x, wz = cz * 16 + at.z;
    const std::int32_t top = ground(wx, wz);
    const bool tree = cx == 0 && cz == 0 && at.x >= 10 && at.x <= 13 && at.z >= 2 && at.z <= 5;
    if (at.y < top - 3) {
      assemble.full(kStone);
    } else if (at.y < top) {
      assemble.full(at.y == top - 1 ? (top <= kSea ? kSand : kTurf) : kDirt);
    } else if (tree && at.y >= 12 && at.y <= 14) {
      assemble.full(kLeaves);
    } else if (at.y == top && top > kSea && (wx * 7 + wz * 3) % 4 == 0) {
      // Tufts of grass: the lower two cell rows of the block's middle column.
      orrvik_core::CellMaterials cells{};
      cells[4] = kGrass;
      cells[4 + 3] = kGrass;
      assemble.cells(cells);
    } else {
      assemble.keep();
    }
    if (at.y >= top && at.y <= kSea) {
      (void)out.water.set(at.x, at.y, at.z, orrvik_core::fluid::make_word(1, 27));
    }
    const std::uint16_t sun =
        at.y >= top ? 15 : static_cast<std::uint16_t>(std::max(0, 15 - 4 * (top - at.y)));
    out.light.set_at(b, static_cast<std::uint16_t>(sun << 12 | (tree ? 0x0300 : 0)));
  }
  out.chunk = std::move(assemble).finish();
  return out;
}

/// The chunk at the origin with generated neighbours on the four sides and stone below.
struct Terrain {
  world::ChunkStore store;
  Sight sight;

  Terrain() {
    sight.cutout.insert(kLeaves);
    sight.billboard.insert(kGrass);
    store.fluid_materials[1] = kWater;
    for (const auto& [cx, cz] : {std::pair{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}}) {
      Generated g = generate(cx, cz);
      store.insert({cx, 0, cz}, std::move(g.chunk));
      store.set_fluid({cx, 0, cz}, std::move(g.water));
      store.set_light({cx, 0, cz}, std::move(g.light));
    }
    store.insert({0, -1, 0}, orrvik_core::Chunk::filled({0, -1, 0}, kStone));
  }

  /// The grid of the chunk at `pos`, one of those held.
  SubNodeGrid grid(orrvik_core::ChunkPos pos = {}) const {
    const world::ChunkFluid fluid(store, pos);
    return SubNodeGrid::from_chunk_with_fluid(*store.chunk(pos), store.neighbours(pos), fluid,
                                              sight);
  }
};

}  // namespace client::mesher::terrain
