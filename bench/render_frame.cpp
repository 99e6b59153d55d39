// The renderer's per-frame host work: the lists and instance records for 4,000 stored chunk
// meshes (goal 0.5 ms), filling the uniform block (goal 5 µs), and the buffer pool's churn
// over 10,000 remeshes, which after warm-up should allocate nothing (counter `created_after`).
// It allocates nothing while remeshes keep their size class. Sizes jittered ±10 % around a
// class boundary flip a slot between two classes at random, and a slot in the upper class
// cannot use the lower buffer it gave back; the number of slots in an upper class at once is
// a random walk, and each new record of it costs one buffer, kept for good. Those records
// come ever more rarely, so the count converges: 9 creations in the 10,000 after a warm-up of
// 5,000, 3 after 50,000, none after 500,000 (every count seen before had its buffers by then).
// The boxes of a held item whose 16 × 16 picture is opaque throughout: 256 boxes (goal 20 µs).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench/smoke.h"
#include "client/render/buffer_pool.h"
#include "client/render/uniforms.h"
#include "client/render/visibility.h"

namespace bench_render_frame {

namespace {

using namespace client::render;

void ListsForStoredMeshes(benchmark::State& state) {
  // 4,000 chunks: a 40 × 10 × 10 block around the camera, about half in view.
  std::vector<ListedChunk> chunks;
  for (int x = -20; x < 20; ++x)
    for (int y = -5; y < 5; ++y)
      for (int z = -5; z < 5; ++z) chunks.push_back({{x, y, z}, 0});
  ColumnTints tints;
  for (int x = -20; x < 20; ++x)
    for (int z = -5; z < 5; ++z)
      tints.set({x, 0, z}, {120, 140, static_cast<std::uint8_t>(x & 255)});
  const Camera cam{.chunk = {0, 0, 0},
                   .offset = {8, 8, 8},
                   .yaw = 0.3f,
                   .pitch = -0.2f,
                   .fov_y = 1.2f,
                   .near = 0.05f,
                   .far = 1000};
  const Frustum view = Frustum::from_matrix(view_projection(cam, 1920, 1080));
  const std::optional<std::array<Frustum, 3>> cascades{{view, view, view}};
  // Argument 1: every chunk in view and a caster, the most records a frame can write.
  Frustum all;
  for (auto& p : all.planes) p = {0, 0, 0, 1};
  const Frustum& volume = state.range(0) ? all : view;
  FrameLists lists;
  for (auto _ : state) {
    build_lists(lists, chunks, cam.chunk, cam.offset, volume, cascades, tints);
    benchmark::DoNotOptimize(lists.records.data());
  }
  state.counters["records"] = static_cast<double>(lists.records.size());
}
BENCHMARK(ListsForStoredMeshes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void FillGlobals(benchmark::State& state) {
  Globals g{};
  FrameScene scene;
  scene.flicker_count = 16;
  const GlobalsInputs in;
  Camera cam{.yaw = 0.4f, .pitch = 0.1f, .fov_y = 1.2f};
  for (auto _ : state) {
    cam.yaw += 1e-4f;
    fill_globals(g, cam, 1920, 1080, scene, in);
    benchmark::DoNotOptimize(&g);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(FillGlobals)->Unit(benchmark::kNanosecond);

void BoxesOfAFullItem(benchmark::State& state) {
  TexelMask full;
  full.fill(0xFFFF);
  const ItemLook look{.occupancy = 0,
                      .tile = {0.25f, 0.5f, 0.5f, 0.75f},
                      .item = true,
                      .mask = full,
                      .cell_tiles = {}};
  const Mat4 held{0.3f, 0.1f, 0, 0, -0.1f, 0.3f, 0, 0, 0, 0, 0.3f, 0, 1, 2, 3, 1};
  for (auto _ : state) {
    auto boxes = boxes_of(held, look, 0.35f);
    benchmark::DoNotOptimize(boxes.data());
  }
}
BENCHMARK(BoxesOfAFullItem)->Unit(benchmark::kMicrosecond);

struct FakeBuffer {
  std::uint64_t size = 0;
};

void PoolRemeshChurn(benchmark::State& state) {
  const int remeshes = orrvik_bench::smoke_sized(10'000, 200);
  const int warm_up = static_cast<int>(state.range(0));
  struct Mesh {
    FakeBuffer opaque;
    std::optional<std::pair<FakeBuffer, std::uint32_t>> fluid, glass, sprites, cutout;
  };
  std::uint64_t after = 0;
  for (auto _ : state) {
    BasicBufferPool<FakeBuffer> pool;
    std::vector<Mesh> meshes(256);
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::uint64_t> size(1000, 60'000);
    auto create = [](std::uint64_t c) { return FakeBuffer{c}; };
    const int spread = static_cast<int>(state.range(1));
    std::uniform_int_distribution<int> jitter(-spread, spread);
    std::vector<std::uint64_t> base(meshes.size());
    for (std::size_t i = 0; i < meshes.size(); ++i) {
      base[i] = size(rng);
      meshes[i].opaque = pool.take(base[i], create);
      meshes[i].cutout = {{pool.take(base[i] / 4, create), 0}};
    }
    // Each remesh of a slot is within ±spread % of its first size.
    auto remesh = [&](int r) {
      const std::size_t i = r % meshes.size();
      pool.give_mesh(std::move(meshes[i]));
      meshes[i] = {};
      const std::uint64_t bytes = base[i] * (100 + jitter(rng)) / 100;
      meshes[i].opaque = pool.take(bytes, create);
      meshes[i].cutout = {{pool.take(bytes / 4, create), 0}};
    };
    for (int r = 0; r < warm_up; ++r) remesh(r);
    const std::uint64_t warm = pool.created();
    for (int r = 0; r < remeshes; ++r) remesh(r);
    after = pool.created() - warm;
  }
  state.counters["created_after"] = static_cast<double>(after);
}
// Arguments: warm-up remeshes, size spread in percent.
BENCHMARK(PoolRemeshChurn)
    ->Args({5000, 0})
    ->Args({5000, 10})
    ->Args({50000, 10})
    ->Args({500000, 10})
    ->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bench_render_frame
