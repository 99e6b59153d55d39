// Preparing a frame's skinned figures on a surfaceless EGL context: posing every figure,
// building the instance records and the joint palette and writing both buffers. Goals:
// 32 humanoids within 100 µs, 32 figures of a 64-joint model within 200 µs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/offscreen.h"
#include "bench/smoke.h"
#include "client/render/device.h"
#include "client/render/gpu/egl.h"
#include "client/render/gpu/gpu.h"
#include "client/render/skinned.h"
#include "core/model/humanoid.h"

namespace bench_skinned {

namespace {

namespace gpu = client::render::gpu;
namespace skinned = client::render::skinned;
namespace model = orrvik_core::model;
using client::render::Gpu;

/// A chain of `joints` joints (arms named as the carry bends want), each with a looping
/// rotation channel in one clip "walk".
model::Model chain_model(std::size_t joints) {
  model::Model m;
  model::Clip walk{.name = "walk", .channels = {}, .duration = 1.0f};
  for (std::size_t i = 0; i < joints; ++i) {
    model::Joint j;
    j.name = std::to_string(i);
    if (i == 1) j.name = "arm.r";
    if (i == 2) j.name = "arm.l";
    j.rest.translation = {0, 0.5f, 0};
    if (i > 0) j.parent = static_cast<std::uint8_t>(i - 1);
    m.skin.joints.push_back(j);
    model::Channel c{.times = {0, 0.5f, 1},
                     .values = {},
                     .path = model::ChannelPath::Rotation,
                     .joint = static_cast<std::uint8_t>(i)};
    for (const float angle : {0.0f, 0.4f, 0.0f}) {
      c.values.insert(c.values.end(), {std::sin(angle / 2), 0, 0, std::cos(angle / 2)});
    }
    walk.channels.push_back(std::move(c));
    m.vertices.push_back({.position = {0, 0.5f * float(i), 0},
                          .joints = {static_cast<std::uint8_t>(i), 0, 0, 0}});
  }
  m.clips.push_back(std::move(walk));
  return m;
}

/// 32 figures walking out of step, every other one carrying something in each hand.
std::vector<skinned::Figure> crowd() {
  std::vector<skinned::Figure> out;
  for (int i = 0; i < 32; ++i) {
    out.push_back({.light = {1, 0, 0, 0},
                   .position = {float(i % 8), 0, float(i / 8)},
                   .yaw = 0.2f * float(i),
                   .clock = 0.13f * float(i),
                   .tint = {1, 1, 1},
                   .gait = std::uint8_t(i % 3),
                   .main_hand = i % 2 == 0,
                   .off_hand = i % 2 == 0});
  }
  return out;
}

void prepare(benchmark::State& state, model::Model figure) {
  Gpu gpu = orrvik_bench::open_gpu(state);
  if (gpu.device == nullptr) return;
  skinned::Skinned s(gpu, std::move(figure));
  const auto figures = crowd();
  for (auto _ : state) {
    s.prepare(gpu, figures);
    benchmark::DoNotOptimize(s.prepared());
  }
}

void PrepareHumanoids(benchmark::State& state) {
  prepare(state, model::humanoid::humanoid());
}
BENCHMARK(PrepareHumanoids)->Unit(benchmark::kMicrosecond);

void PrepareModel64Joints(benchmark::State& state) {
  prepare(state, chain_model(64));
}
BENCHMARK(PrepareModel64Joints)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace bench_skinned
