// The per-frame host work of the blob, lightning and particle passes, each with its one
// queue write to a device on a surfaceless EGL context (argument 1) or without a device
// (argument 0): particle `set` of 8,192 sprites over 16 pictures (goal 1 ms), `strokes` and
// `set` for 3,072 segments (goal 0.5 ms), `set_blobs` of 4,096 tiles (goal 0.3 ms).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "client/render/blob.h"
#include "client/render/gpu/egl.h"
#include "client/render/lightning.h"
#include "client/render/particle.h"
#include "core/world/lightning.h"

namespace bench_render_passes {

namespace {

namespace render = client::render;
namespace gpu = client::render::gpu;

/// A device when `on`, else none; false when one was asked for and cannot be had.
bool open_gpu(benchmark::State& state, render::Gpu& out) {
  if (state.range(0) == 0) return true;
  gpu::EglInstance instance;
  auto opened = render::Gpu::open(instance, nullptr);
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return false;
  }
  out = *opened;
  return true;
}

void BM_ParticleSet(benchmark::State& state) {
  render::Gpu gpu;
  if (!open_gpu(state, gpu)) return;
  render::particle::GpuPass pass(gpu, std::nullopt);
  std::mt19937 random(7);
  std::vector<render::particle::Sprite> sprites(render::particle::kCapacity);
  for (auto& s : sprites) {
    s.position = {float(random() % 64), float(random() % 64), float(random() % 64)};
    s.size = 0.2f;
    s.colour = {1, 1, 1};
    s.alpha = 1;
    // 16 pictures and no picture, shuffled.
    const std::uint32_t k = random() % 17;
    if (k < 16) {
      render::Hash h{};
      h[0] = std::uint8_t(k * 13);
      h[31] = std::uint8_t(k);
      s.picture = h;
    }
  }
  for (auto _ : state) {
    pass.set(sprites);
    benchmark::DoNotOptimize(pass.batches().data());
  }
  state.counters["batches"] = double(pass.batches().size());
}
BENCHMARK(BM_ParticleSet)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_LightningStrokesAndSet(benchmark::State& state) {
  render::Gpu gpu;
  if (!open_gpu(state, gpu)) return;
  render::lightning::GpuPass pass(gpu, std::nullopt);
  // 16 bolts of 192 segments: 3,072 in all.
  orrvik_core::lightning::Lightning bolt;
  bolt.colour = {1, 1, 1};
  bolt.width = 1;
  bolt.ticks = 100;
  std::vector<orrvik_core::lightning::Segment> path(192);
  for (std::size_t i = 0; i < path.size(); ++i) {
    path[i] = {{0, -float(i), 0}, {0.5f, -float(i + 1), 0}, i < 64 ? 1.0f : 0.4f};
  }
  std::vector<render::lightning::Stroke> strokes;
  for (auto _ : state) {
    strokes.clear();
    for (int b = 0; b < 16; ++b) {
      render::lightning::strokes(bolt, path, {float(b) * 10, 100, 50}, 1.0f, strokes);
    }
    pass.set(strokes);
    benchmark::DoNotOptimize(pass.records().data());
  }
  state.counters["segments"] = double(pass.count());
}
BENCHMARK(BM_LightningStrokesAndSet)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SetBlobs(benchmark::State& state) {
  render::Gpu gpu;
  if (!open_gpu(state, gpu)) return;
  render::Blobs blobs(gpu, {}, gpu::TextureFormat::Rgba8UnormSrgb);
  std::vector<render::BlobTile> tiles(render::kBlobCapacity);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    tiles[i] = {.offset = {0.1f, 0.2f},
                .position = {float(i % 64), 0.02f, float(i / 64)},
                .half_size = 1.0f / 6,
                .alpha = 0.5f,
                .falloff = 0.15f};
  }
  for (auto _ : state) {
    blobs.set(tiles);
    benchmark::DoNotOptimize(blobs.instances().data());
  }
}
BENCHMARK(BM_SetBlobs)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace bench_render_passes
