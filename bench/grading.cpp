// The colour grade's bake (goal: `Grading::bake` at most 100 µs): the 16³ table filled on the
// processor alone, and the whole bake with its 16 KiB upload on a surfaceless EGL device.
// The grade alternates between two that differ by more than half an 8-bit step, so every
// call bakes; the steady case (a grade within the step) is the check alone.
// Measured on a machine loaded about 2.5 times over: 40 µs on the processor, 57 µs with the
// upload, 6 ns steady.
#include <benchmark/benchmark.h>

#include "client/render/gpu/egl.h"
#include "client/render/grading.h"

namespace bench_grading {

namespace {

namespace render = client::render;

const render::Grade kWarm{.exposure = 1.1f,
                          .tint = {1.05f, 0.98f, 0.9f},
                          .offset = {0.01f, 0, -0.01f},
                          .contrast = 1.1f,
                          .saturation = 0.9f,
                          .gamma = 1.2f};
const render::Grade kCool{.exposure = 0.9f,
                          .tint = {0.92f, 1.0f, 1.08f},
                          .offset = {0, 0, 0.02f},
                          .contrast = 0.95f,
                          .saturation = 1.1f,
                          .gamma = 0.9f};

void GradeBakeOnCpu(benchmark::State& state) {
  const render::Gpu none;
  render::grade::Grading grading(none);
  bool warm = false;
  for (auto _ : state) {
    warm = !warm;
    benchmark::DoNotOptimize(grading.bake(none, warm ? kWarm : kCool));
  }
}
BENCHMARK(GradeBakeOnCpu)->Unit(benchmark::kMicrosecond);

void GradeBakeWithUpload(benchmark::State& state) {
  render::gpu::EglInstance instance;
  auto opened = render::Gpu::open(instance, nullptr);
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  render::grade::Grading grading(*opened);
  bool warm = false;
  for (auto _ : state) {
    warm = !warm;
    benchmark::DoNotOptimize(grading.bake(*opened, warm ? kWarm : kCool));
  }
}
BENCHMARK(GradeBakeWithUpload)->Unit(benchmark::kMicrosecond);

void GradeSteady(benchmark::State& state) {
  const render::Gpu none;
  render::grade::Grading grading(none);
  grading.bake(none, kWarm);
  render::Grade drifting = kWarm;
  for (auto _ : state) {
    drifting.exposure = kWarm.exposure + 0.001f;
    benchmark::DoNotOptimize(grading.bake(none, drifting));
  }
}
BENCHMARK(GradeSteady)->Unit(benchmark::kNanosecond);

}  // namespace

}  // namespace bench_grading
