// Chunk mesh uploads on llvmpipe, offscreen: `set_chunk` of a 2,000-quad mesh replacing the
// chunk's previous one (goal: at most 100 µs of CPU time), which after the first upload
// takes its buffers back from the pool (counter `created`).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/smoke.h"
#include "client/render/chunk_meshes.h"
#include "client/render/device.h"
#include "client/render/gpu/egl.h"
#include "client/render/gpu/gpu.h"

namespace bench_render_chunks {

namespace {

using client::render::Gpu;
namespace mesher = client::mesher;

void SetChunkOf2000Quads(benchmark::State& state) {
  client::render::gpu::EglInstance instance;
  auto opened = Gpu::open(instance, nullptr);
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  client::render::ChunkMeshes meshes(*opened);
  mesher::Mesh mesh;
  for (int i = 0; i < 2000; ++i) {
    mesher::Quad q;
    q.axis = static_cast<std::uint8_t>(i % 3);
    q.slice = static_cast<std::uint8_t>(i % 16);
    q.u_start = static_cast<std::uint8_t>(i % 15);
    q.v_start = static_cast<std::uint8_t>((i / 15) % 15);
    q.u_size = 1;
    q.v_size = 1;
    q.positive = static_cast<std::uint8_t>(i & 1);
    q.material = static_cast<std::uint16_t>(i % 50);
    (i % 10 == 0 ? mesh.cutout : mesh.opaque).push_back(q);
  }
  std::int32_t x = 0;
  for (auto _ : state) meshes.set_chunk({x++ % 64, 0, 0}, mesh);
  state.counters["created"] = static_cast<double>(meshes.pool().created());
}
BENCHMARK(SetChunkOf2000Quads)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace bench_render_chunks
