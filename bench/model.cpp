// Models: `load` of a file near the 2 MiB cap with 65,536 vertices and 64 joints (target at
// most 20 ms); `skinning_matrices_with` for 32 figures of 64 joints (at most 150 µs); the
// built-in `humanoid()` (at most 50 µs).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "core/model/animate.h"
#include "core/model/humanoid.h"
#include "core/model/ingest.h"
#include "tests/core/support/glb_builder.h"

namespace bench_model {

namespace {

using namespace orrvik_core::model;

// Joint numbers are stored in one byte each, so this count must stay at 256 or below.
constexpr std::size_t kJoints = 64;
// The most vertices 16-bit indices can address, 0 to 65,535. Positions and normals take 786,432
// bytes each, joints 262,144 and indices 196,602: 2,031,610 in all, about 64 KiB short of 2 MiB,
// so there is little room to grow any of them.
constexpr std::size_t kVertices = 65'536;
constexpr std::size_t kFigures = 32;

// 64 chained joints with inverse bind matrices; one primitive of 65,536 vertices with
// normals and joints, 98,301 16-bit indices; one clip turning every joint.
std::vector<std::uint8_t> big_model() {
  orrvik_test::GlbBuilder b;
  std::vector<std::size_t> nodes;
  std::vector<float> inverse_binds;
  for (std::size_t j = 0; j < kJoints; ++j) {
    nodes.push_back(b.node({{"name", "joint"}, {"translation", {0, 0.1f, 0}}}));
    // The parent is linked once its child exists, which makes joint j - 1 the parent of joint j.
    if (j > 0) b.doc["nodes"][j - 1]["children"] = {j};
    // Every joint, the root included, sits 0.1 above its parent, so joint j rests at 0.1 * (j + 1)
    // and its inverse bind moves down by as much: -0.1 for joint 0, -6.4 for joint 63. The matrix
    // is column-major, with y in its last column.
    const float y = -0.1f * static_cast<float>(j + 1);
    inverse_binds.insert(inverse_binds.end(), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, y, 0, 1});
  }
  b.skin(nodes)["inverseBindMatrices"] = b.floats(inverse_binds, "MAT4", 16);
  std::vector<float> positions, normals;
  std::vector<std::uint8_t> joints;
  for (std::size_t v = 0; v < kVertices; ++v) {
    // A flat grid 256 vertices wide: vertex 257 lies at (1, 1, 0).
    positions.insert(positions.end(),
                     {static_cast<float>(v % 256), static_cast<float>(v / 256), 0});
    normals.insert(normals.end(), {0, 0, 1});
    joints.insert(joints.end(), {static_cast<std::uint8_t>(v % kJoints), 0, 0, 0});
  }
  std::vector<std::uint16_t> indices;
  // 32,767 whole triangles. The indices wrap after the last vertex, so entry 65,536 names vertex 0
  // again.
  for (std::size_t i = 0; i < 98'301; ++i)
    indices.push_back(static_cast<std::uint16_t>(i % kVertices));
  b.primitive({{"POSITION", b.floats(positions, "VEC3", 3)},
               {"NORMAL", b.floats(normals, "VEC3", 3)},
               {"JOINTS_0", b.u8s(joints, "VEC4", 4)}},
              b.u16s(indices, "SCALAR", 1));
  std::vector<orrvik_test::GlbBuilder::Track> tracks;
  // Two keys, at 0 and 1 second, as x, y, z, w quaternions: from no rotation to about 45 degrees
  // around y.
  for (std::size_t j = 0; j < kJoints; ++j)
    tracks.push_back({j, "rotation", {0, 1}, {0, 0, 0, 1, 0, 0.38f, 0, 0.92f}});
  b.animation(tracks, "bend");
  return b.bytes();
}

void BM_LoadNearTheCap(benchmark::State& state) {
  const auto bytes = big_model();
  for (auto _ : state) {
    auto model = ingest::load(bytes, ingest::kClientModelLimits);
    // The vertex count is checked too, so that a load yielding a smaller model is not timed as a
    // success.
    if (!model || model->vertices.size() != kVertices) {
      state.SkipWithError("the model did not load");
      break;
    }
    benchmark::DoNotOptimize(model);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_LoadNearTheCap)->Unit(benchmark::kMillisecond);

void BM_SkinningThirtyTwoFigures(benchmark::State& state) {
  auto model = ingest::load(big_model(), ingest::kClientModelLimits);
  if (!model) {
    state.SkipWithError("the model did not load");
    return;
  }
  // The clip is borrowed from the model, which must outlive the rounds.
  const Clip& clip = model->clips.front();
  float time = 0;
  for (auto _ : state) {
    for (std::size_t f = 0; f < kFigures; ++f) {
      // Figures sample the clip 0.03 seconds apart, so they do not share one pose; the last runs
      // 0.93 ahead of the first. A round covers all 32.
      auto matrices = animate::skinning_matrices_with(model->skin, &clip, {},
                                                      time + 0.03f * static_cast<float>(f));
      benchmark::DoNotOptimize(matrices);
    }
    time += 0.016f;
  }
}
BENCHMARK(BM_SkinningThirtyTwoFigures)->Unit(benchmark::kMicrosecond);

void BM_Humanoid(benchmark::State& state) {
  for (auto _ : state) {
    auto model = humanoid::humanoid();
    benchmark::DoNotOptimize(model);
  }
}
BENCHMARK(BM_Humanoid)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace bench_model
