// A GPU device for the benchmarks, on a surfaceless EGL context.
#pragma once

#include <benchmark/benchmark.h>

#include "client/render/device.h"
#include "client/render/gpu/egl.h"

namespace orrvik_bench {

/// The device, or none with the benchmark stopped by the reason.
inline client::render::Gpu open_gpu(benchmark::State& state) {
  client::render::gpu::EglInstance instance;
  auto opened = client::render::Gpu::open(instance, nullptr);
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return {};
  }
  return *opened;
}

}  // namespace orrvik_bench
