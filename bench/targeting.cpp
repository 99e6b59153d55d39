// What the player aims at, as each frame asks it over held chunks: the looked-at cell
// through open air to the end of the reach and onto the ground, and the selection outline
// of a ground block.
#include <benchmark/benchmark.h>

#include <numbers>
#include <set>
#include <vector>

#include "client/app/targeting.h"
#include "client/world/chunk_store.h"

namespace {

using client::app::Aim;
using orrvik_core::Chunk;
using orrvik_core::ChunkPos;
using orrvik_core::MaterialId;

constexpr MaterialId kStone = 5;
constexpr MaterialId kChest = 9;

/// Three by three by three chunks around the origin: air from y = 0 up, stone below.
struct Scene {
  client::world::ChunkStore store;
  client::predict::Predictor body;
  std::set<MaterialId> whole{kChest};
  std::vector<orrvik_core::proto::ToolDef> tools{
      {.id = "pick", .name = "Pick", .brush = "block", .default_ = true}};

  Scene() {
    for (std::int32_t x = -1; x <= 1; ++x) {
      for (std::int32_t y = -1; y <= 1; ++y) {
        for (std::int32_t z = -1; z <= 1; ++z) {
          const ChunkPos pos{x, y, z};
          store.insert(pos, Chunk::filled(pos, y < 0 ? kStone : orrvik_core::material::kAir));
        }
      }
    }
    body.position = {24.5f, 0.0f, 24.5f};  // standing on the stone
  }

  Aim aim(float pitch) const {
    return Aim{.chunks = &store,
               .body = &body,
               .yaw = 0.3f,
               .pitch = pitch,
               .tools = tools,
               .held_tool = 0,
               .whole = &whole,
               .dig_target = std::nullopt};
  }
};

void BM_LookingAtOpenAir(benchmark::State& state) {
  const Scene scene;
  const Aim aim = scene.aim(0.2f);  // a little upward: nothing within reach
  for (auto _ : state) {
    auto hit = client::app::looking_at(aim);
    if (hit) state.SkipWithError("hit in open air");
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_LookingAtOpenAir);

void BM_LookingAtTheGround(benchmark::State& state) {
  const Scene scene;
  const Aim aim = scene.aim(-std::numbers::pi_v<float> / 6);
  for (auto _ : state) {
    auto hit = client::app::looking_at(aim);
    if (!hit) state.SkipWithError("the ground was not hit");
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_LookingAtTheGround);

void BM_SelectionOfAGroundBlock(benchmark::State& state) {
  const Scene scene;
  const Aim aim = scene.aim(-std::numbers::pi_v<float> / 6);
  for (auto _ : state) {
    auto cells = client::app::selection(aim);
    if (cells.size() != 27) state.SkipWithError("not a whole stone block");
    benchmark::DoNotOptimize(cells);
  }
}
BENCHMARK(BM_SelectionOfAGroundBlock);

}  // namespace
