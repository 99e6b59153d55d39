// The session's meshing driver and horizon over generated terrain: `remesh` with four terrain
// chunks dirty, end to end from the store's work list to the renderer's hand-over (the
// stand-in renderer, so without the upload; each job in the scratch memory the driver keeps
// between jobs, as in the game), and the horizon of one level-1 summary of the
// same terrain, with the mesh alone beside it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/client_session.h"
#include "client/app/app.h"
#include "client/app/horizon.h"
#include "client/net/connection.h"
#include "tests/client/mesher/terrain.h"

namespace bench_client_remesh {

namespace {

namespace app = client::app;
namespace terrain = client::mesher::terrain;
using orrvik_core::ChunkPos;
using orrvik_core::MaterialId;

using orrvik_bench::session;

/// Generated terrain columns around the origin (3 × 3), stone below, the terrain's sight.
void hold_terrain(app::App& a) {
  a.sight.cutout.insert(terrain::kLeaves);
  a.sight.billboard.insert(terrain::kGrass);
  a.chunks.fluid_materials[1] = terrain::kWater;
  for (std::int32_t cz = -1; cz <= 1; ++cz) {
    for (std::int32_t cx = -1; cx <= 1; ++cx) {
      terrain::Generated g = terrain::generate(cx, cz);
      a.chunks.insert({cx, 0, cz}, std::move(g.chunk));
      a.chunks.set_fluid({cx, 0, cz}, std::move(g.water));
      a.chunks.set_light({cx, 0, cz}, std::move(g.light));
      a.chunks.insert({cx, -1, cz}, orrvik_core::Chunk::filled({cx, -1, cz}, terrain::kStone));
    }
  }
}

void RemeshFourTerrainChunks(benchmark::State& state) {
  auto link = client::net::Connection::in_process();
  app::App a = session(std::move(link.connection));
  hold_terrain(a);
  while (a.chunks.dirty().size() + a.chunks.edited().size() > 0 || a.mesh_job) a.remesh();
  const std::vector<ChunkPos> four{{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {-1, 0, 0}};
  std::size_t handed = 0;
  for (auto _ : state) {
    for (const ChunkPos& p : four) a.chunks.mark_dirty(p);
    handed += a.remesh();
  }
  // One mesh handed over, end to end; the budget may leave some of the four to the next
  // round, where they count again.
  state.counters["meshes"] = static_cast<double>(handed);
  state.counters["per_mesh"] = benchmark::Counter(
      static_cast<double>(handed), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(RemeshFourTerrainChunks)->Unit(benchmark::kMicrosecond);

/// The level-1 summary of generated column (0, 0): ground, the pond's water up to the sea.
orrvik_core::lod::Summary terrain_summary() {
  std::vector<MaterialId> samples(16 * 16 * 16, 0);
  for (std::int32_t z = 0; z < 16; ++z) {
    for (std::int32_t y = 0; y < 16; ++y) {
      for (std::int32_t x = 0; x < 16; ++x) {
        const std::int32_t top = terrain::ground(x, z);
        const MaterialId m = y < top - 3          ? terrain::kStone
                             : y < top            ? terrain::kDirt
                             : y <= terrain::kSea ? terrain::kWater
                                                  : 0;
        samples[static_cast<std::size_t>(x + 16 * y + 256 * z)] = m;
      }
    }
  }
  return *orrvik_core::lod::Summary::from_parts(1, std::move(samples));
}

void HorizonOfALevelOneSummary(benchmark::State& state) {
  auto link = client::net::Connection::in_process();
  app::App a = session(std::move(link.connection));
  a.chunks.fluid_materials[1] = terrain::kWater;
  const orrvik_core::lod::Summary summary = terrain_summary();
  for (auto _ : state) {
    // Storing it again is what makes it stale; its copy is part of the figure.
    a.chunks.set_summary({20, 0, 0}, summary);
    a.build_horizon();
  }
}
BENCHMARK(HorizonOfALevelOneSummary)->Unit(benchmark::kMicrosecond);

void SummaryMeshLevelOne(benchmark::State& state) {
  client::world::ChunkStore store;
  store.fluid_materials[1] = terrain::kWater;
  store.set_summary({20, 0, 0}, terrain_summary());
  client::mesher::Mesh mesh;
  for (auto _ : state) {
    mesh = app::summary_mesh(store, {20, 0, 0}, *store.summary({20, 0, 0}));
    benchmark::DoNotOptimize(mesh);
  }
  state.counters["quads"] = static_cast<double>(mesh.opaque.size() + mesh.fluid.size() / 4);
}
BENCHMARK(SummaryMeshLevelOne)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace bench_client_remesh
