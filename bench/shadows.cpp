// The per-frame refit of the sun's shadow cascades (goal: `Shadows::update` at most 10 µs):
// the fit alone on the processor, and the whole update with its three 64-byte buffer writes
// on a surfaceless EGL device. The camera turns a little every frame so nothing is cached.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "client/render/gpu/egl.h"
#include "client/render/shadows.h"
#include "client/render/uniforms.h"

namespace bench_shadows {

namespace {

namespace render = client::render;

const client::math::Vec3 kSun{0.3f, -0.8f, 0.4f};

void FitCascades(benchmark::State& state) {
  render::Camera camera{.yaw = 0.4f, .pitch = -0.2f, .fov_y = 1.2f, .near = 0.05f};
  for (auto _ : state) {
    camera.yaw += 1e-4f;
    auto fit = render::fit_cascades(camera, kSun, 16.0f / 9, 2048);
    benchmark::DoNotOptimize(fit);
  }
}
BENCHMARK(FitCascades)->Unit(benchmark::kMicrosecond);

void ShadowsUpdate(benchmark::State& state) {
  render::gpu::EglInstance instance;
  auto opened = render::Gpu::open(instance, nullptr);
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  render::Shadows shadows(*opened, 1024);
  render::Camera camera{.yaw = 0.4f, .pitch = -0.2f, .fov_y = 1.2f, .near = 0.05f};
  for (auto _ : state) {
    camera.yaw += 1e-4f;
    benchmark::DoNotOptimize(shadows.update(*opened, camera, kSun, 16.0f / 9));
  }
}
BENCHMARK(ShadowsUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace bench_shadows
