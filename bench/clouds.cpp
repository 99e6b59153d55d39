// The cloud deck: `prepare`'s host work each frame (goal 20 µs), and on llvmpipe the time a
// whole 1280 × 720 frame of the GPU renderer takes looking up into an overcast deck at each
// quality, so Low, Medium and High can be set against Off (run with LP_NUM_THREADS=4 for
// the figures the settings quote). Each frame is read back so its drawing is finished
// inside the timing; the read-back costs the same at every quality.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/smoke.h"
#include "client/render/cloud_deck.h"
#include "client/render/gpu/egl.h"
#include "client/render/gpu_renderer.h"
#include "client/render/uniforms.h"

namespace bench_clouds {

namespace {

namespace render = client::render;
namespace gpu = client::render::gpu;
using render::clouds::Quality;

orrvik_core::atmosphere::CloudLayer deck_layer() {
  orrvik_core::atmosphere::CloudLayer layer;
  layer.base = 120;
  layer.thickness = 32;
  layer.cell = 8;
  layer.detail = 2;
  layer.frequency = 0.01f;
  layer.towers = 0.5f;
  return layer;
}

orrvik_core::atmosphere::Clouds deck_state() {
  orrvik_core::atmosphere::Clouds state;
  state.cover = 0.6f;
  state.stratocumulus = 0.3f;
  state.altocumulus = 0.3f;
  return state;
}

void BM_CloudPrepare(benchmark::State& state) {
  render::Gpu gpu;
  if (state.range(0) != 0) {
    gpu::EglInstance instance;
    auto opened = render::Gpu::open(instance, nullptr);
    if (!opened) return state.SkipWithError(opened.error().message().c_str());
    gpu = *opened;
  }
  render::clouds::GpuPass pass(gpu, std::nullopt);
  pass.layer = deck_layer();
  pass.state = deck_state();
  pass.quality = Quality::Medium;
  render::clouds::FrameInputs in;
  in.view_projection = render::view_projection(
      {.chunk = {0, 4, 0}, .offset = {8, 8, 8}, .yaw = 0.3f, .pitch = 0.3f, .fov_y = 1.2f}, 1920,
      1080);
  in.width = 1920;
  in.height = 1080;
  in.pixel_angle = 1.2f / 1080;
  in.camera = {8, 72, 8};
  for (auto _ : state) {
    in.camera[0] += 0.01;
    pass.prepare(gpu, in);
    benchmark::DoNotOptimize(&pass.block());
  }
}
// 0: the host work alone; 1: with the block written to a device.
BENCHMARK(BM_CloudPrepare)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_DeckFrame(benchmark::State& state) {
  gpu::EglInstance instance;
  auto opened = render::Gpu::open(instance, nullptr);
  if (!opened) return state.SkipWithError(opened.error().message().c_str());
  render::Gpu gpu = *opened;
  const std::uint32_t width = orrvik_bench::smoke_sized(1280u, 128u);
  const std::uint32_t height = orrvik_bench::smoke_sized(720u, 72u);
  render::GpuRenderer r(gpu, 0, width, height);
  r.look.clouds.layer = deck_layer();
  r.look.clouds.deck = deck_state();
  r.look.clouds.seed = 11;
  r.look.clouds.quality = static_cast<Quality>(state.range(0));
  r.look.lighting_mode = render::kLightingClassic;
  auto frame = gpu.device->create_texture(
      {.label = "target",
       .width = width,
       .height = height,
       .format = gpu::TextureFormat::Rgba8UnormSrgb,
       .usage = gpu::kTextureRenderAttachment | gpu::kTextureBinding | gpu::kTextureCopySrc});
  auto view = gpu.device->create_view(frame);
  render::Camera camera{.chunk = {0, 4, 0},
                        .offset = {8, 8, 8},
                        .yaw = 0.3f,
                        .pitch = 0.35f,
                        .fov_y = 1.2f,
                        .near = 0.05f,
                        .far = 1000};
  // The driver compiles its shader variants on first use: one frame before the timing.
  r.render_into(view, camera, width, height);
  for (auto _ : state) {
    camera.yaw += 0.001f;
    r.render_into(view, camera, width, height);
    auto texels = gpu.queue->read_texture(*frame);
    if (!texels) return state.SkipWithError(texels.error().c_str());
    benchmark::DoNotOptimize(texels->data());
  }
}
// 0 Off, 1 Low, 2 Medium, 3 High.
BENCHMARK(BM_DeckFrame)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace bench_clouds
