// Meshing one chunk of the client: a generated terrain chunk (ground with grass, a pond and a
// tree's leaves) from the cell grid to the finished mesh, the grid alone, the 3D chequer of
// cells that is the worst case the frame budget must split, and the chunk store's work list
// over 10,000 dirty chunks. The terrain runs report quads and vertex bytes per chunk.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "bench/smoke.h"
#include "client/mesher/grid.h"
#include "client/mesher/mesh.h"
#include "client/mesher/shade.h"
#include "client/world/chunk_store.h"
#include "client/world/chunk_views.h"
#include "core/fluid/fluid.h"

namespace {

using client::mesher::Mesh;
using client::mesher::Sight;
using client::mesher::SubNodeGrid;
using client::world::ChunkStore;
using orrvik_core::BlockPos;
using orrvik_core::Chunk;
using orrvik_core::ChunkPos;

constexpr orrvik_core::MaterialId kStone = 1, kDirt = 2, kTurf = 3, kLeaves = 4, kGrass = 5,
                                  kSand = 6, kWater = 7;
constexpr std::int32_t kSea = 6;  // water fills every column up to this block row

/// The ground height of column (x, z): rolling hills from 3 to 11.
std::int32_t ground(std::int32_t x, std::int32_t z) {
  return 7 +
         static_cast<std::int32_t>(std::lround(2.5 * std::sin(x * 0.45) + 1.5 * std::cos(z * 0.6)));
}

/// One generated chunk at (cx, 0, cz) with its fluid and light layers.
struct Generated {
  Chunk chunk;
  orrvik_core::fluid::layer::FluidLayer water;
  orrvik_core::light::LightLayer light;
};

Generated generate(std::int32_t cx, std::int32_t cz) {
  orrvik_core::ChunkAssembler assemble({cx, 0, cz}, 0);
  Generated out{Chunk::filled({cx, 0, cz}, 0), {}, {}};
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
  ChunkStore store;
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
    store.insert({0, -1, 0}, Chunk::filled({0, -1, 0}, kStone));
  }

  SubNodeGrid grid() const {
    const client::world::ChunkFluid fluid(store, {});
    return SubNodeGrid::from_chunk_with_fluid(*store.chunk({}), store.neighbours({}), fluid, sight);
  }
};

void report(benchmark::State& state, const Mesh& mesh) {
  const std::size_t quads = mesh.opaque.size() + mesh.see_through.size() + mesh.cutout.size();
  state.counters["quads"] = static_cast<double>(quads);
  std::size_t faces = 0;
  for (const auto* list : {&mesh.opaque, &mesh.see_through, &mesh.cutout}) {
    for (const client::mesher::Quad& q : *list) faces += std::size_t{q.u_size} * q.v_size;
  }
  state.counters["faces"] = static_cast<double>(faces);
  state.counters["fluid_quads"] = static_cast<double>(mesh.fluid.size() / 4);
  state.counters["vertex_bytes"] =
      static_cast<double>(quads * 4 * sizeof(client::mesher::ChunkVertex) +
                          mesh.fluid.size() * sizeof(client::mesher::FluidVertex));
}

void TerrainChunkGridToFinish(benchmark::State& state) {
  const Terrain terrain;
  Mesh mesh;
  for (auto _ : state) {
    const SubNodeGrid grid = terrain.grid();
    mesh = client::mesher::mesh_chunk(grid, client::world::ChunkLight(terrain.store, {}));
    benchmark::DoNotOptimize(mesh);
  }
  report(state, mesh);
}
BENCHMARK(TerrainChunkGridToFinish)->Unit(benchmark::kMicrosecond);

void TerrainChunkGridAlone(benchmark::State& state) {
  const Terrain terrain;
  for (auto _ : state) {
    SubNodeGrid grid = terrain.grid();
    benchmark::DoNotOptimize(grid);
  }
}
BENCHMARK(TerrainChunkGridAlone)->Unit(benchmark::kMicrosecond);

void ChequerChunkGridToFinish(benchmark::State& state) {
  ChunkStore store;
  orrvik_core::ChunkAssembler assemble({0, 0, 0}, 0);
  for (std::uint32_t b = 0; b < orrvik_core::kChunkBlocks; ++b) {
    const BlockPos at = BlockPos::from_local_index(b);
    orrvik_core::CellMaterials cells{};
    for (std::uint32_t i = 0; i < orrvik_core::kCellsPerBlock; ++i) {
      const auto o = orrvik_core::cell_offset(i);
      cells[i] = (at.x * 3 + o.x + at.y * 3 + o.y + at.z * 3 + o.z) % 2 == 0 ? kStone : 0;
    }
    assemble.cells(cells);
  }
  store.insert({}, std::move(assemble).finish());
  store.set_light({},
                  orrvik_core::light::LightLayer{orrvik_core::light::LightLayer::Uniform{0xF000}});
  const Sight sight;
  Mesh mesh;
  for (auto _ : state) {
    const client::world::ChunkFluid fluid(store, {});
    const SubNodeGrid grid =
        SubNodeGrid::from_chunk_with_fluid(*store.chunk({}), store.neighbours({}), fluid, sight);
    mesh = client::mesher::mesh_chunk(grid, client::world::ChunkLight(store, {}));
    benchmark::DoNotOptimize(mesh);
  }
  report(state, mesh);
}
BENCHMARK(ChequerChunkGridToFinish)->Unit(benchmark::kMillisecond);

void TakeDirtyOverTenThousand(benchmark::State& state) {
  const std::int32_t side = orrvik_bench::smoke_sized(22, 4);  // 22³ = 10,648 chunks
  ChunkStore store;
  for (std::int32_t z = 0; z < side; ++z) {
    for (std::int32_t y = 0; y < side; ++y) {
      for (std::int32_t x = 0; x < side; ++x) store.insert({x, y, z}, Chunk::filled({x, y, z}, 0));
    }
  }
  state.counters["dirty"] = static_cast<double>(store.dirty().size());
  for (auto _ : state) {
    const client::world::DirtyTake take = store.take_dirty({side / 2, side / 2, side / 2}, 4);
    benchmark::DoNotOptimize(take);
    for (const ChunkPos& pos : take.positions) store.mark_dirty(pos);  // the same set again
  }
}
BENCHMARK(TakeDirtyOverTenThousand)->Unit(benchmark::kMicrosecond);

}  // namespace
