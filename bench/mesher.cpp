// Meshing one chunk of the client: a generated terrain chunk (ground with grass, a pond and a
// tree's leaves) from the cell grid to the finished mesh, the grid alone, its culling alone,
// the 3D chequer of cells that is the worst case the frame budget must split, and the chunk
// store's work list over 10,000 dirty chunks. The terrain runs report quads and vertex bytes
// per chunk. Each mesh is made in the memory the last one left, as the meshing driver keeps
// it between jobs.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/smoke.h"
#include "client/mesher/cull.h"
#include "client/mesher/grid.h"
#include "client/mesher/mesh.h"
#include "client/mesher/shade.h"
#include "client/world/chunk_store.h"
#include "client/world/chunk_views.h"
#include "tests/client/mesher/terrain.h"

namespace bench_mesher {

namespace {

using client::mesher::Mesh;
using client::mesher::Sight;
using client::mesher::SubNodeGrid;
using client::mesher::terrain::kStone;
using client::mesher::terrain::Terrain;
using client::world::ChunkStore;
using orrvik_core::BlockPos;
using orrvik_core::Chunk;
using orrvik_core::ChunkPos;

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
  client::mesher::Scratch spent;
  for (auto _ : state) {
    const SubNodeGrid grid = terrain.grid();
    mesh = client::mesher::mesh_chunk(grid, client::world::ChunkLight(terrain.store, {}), spent);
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

// The six face directions' culling of a terrain chunk alone, in one scratch.
void TerrainChunkCull(benchmark::State& state) {
  const Terrain terrain;
  const SubNodeGrid grid = terrain.grid();
  client::mesher::Scratch scratch = client::mesher::Scratch::new_(grid);
  for (auto _ : state) {
    for (int face = 0; face < 6; ++face) {
      client::mesher::cull_face(grid, face / 2, (face & 1) != 0, scratch);
      benchmark::DoNotOptimize(scratch.faced);
    }
  }
}
BENCHMARK(TerrainChunkCull)->Unit(benchmark::kMicrosecond);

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
  client::mesher::Scratch spent;
  for (auto _ : state) {
    const client::world::ChunkFluid fluid(store, {});
    const SubNodeGrid grid =
        SubNodeGrid::from_chunk_with_fluid(*store.chunk({}), store.neighbours({}), fluid, sight);
    mesh = client::mesher::mesh_chunk(grid, client::world::ChunkLight(store, {}), spent);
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

}  // namespace bench_mesher
