// Fluid, light and level-of-detail costs: light flooding and removal over a 3×3×3 block of
// chunks, one fluid solver pass over 1,000 scheduled positions, the summaries of a chunk,
// and the fluid, light and summary payload codecs.
#include <benchmark/benchmark.h>

#include "core/fluid/codec.h"
#include "core/light/codec.h"
#include "core/rules/lod.h"
#include "tests/core/support/fluid_world.h"
#include "tests/core/support/lit_world.h"

namespace bench_fluidlight {

namespace {

using namespace orrvik_core;
using light::propagate::Queue;

constexpr MaterialId kStone = 2;
constexpr MaterialId kLamp = 3;

// Chunks (-1..1)³ with a stone floor at y = -8 and a few lamps standing on it.
testing::LitWorld lit_terrain() {
  testing::LitWorld world;
  world.hold({-1, -1, -1}, {1, 1, 1});
  world.emits[kLamp] = 0x0E00;  // red 14
  for (std::int32_t z = -16; z < 32; ++z)
    for (std::int32_t x = -16; x < 32; ++x) world.place({x, -8, z}, kStone);
  for (const BlockPos lamp : {BlockPos{0, -7, 0}, BlockPos{20, -7, 5}, BlockPos{-10, -7, 25}}) {
    world.place(lamp, kLamp);
  }
  return world;
}

// Sunlight into the top layer of the box, then every lamp, flooded to the end.
void light_everything(testing::LitWorld& world) {
  Queue queue;
  for (std::int32_t z = -16; z < 32; ++z) {
    for (std::int32_t x = -16; x < 32; ++x) {
      world.set_light({x, 31, z}, 0xF000);
      queue.push_back({x, 31, z});
    }
  }
  for (const BlockPos lamp : {BlockPos{0, -7, 0}, BlockPos{20, -7, 5}, BlockPos{-10, -7, 25}}) {
    light::propagate::seed_emission(world, lamp, queue);
  }
  light::propagate::flood(world, queue);
}

void dark(testing::LitWorld& world) {
  for (auto& [pos, held] : world.chunks) held.light = light::LightLayer{};
}

void BM_LightFloodSunAndLamps(benchmark::State& state) {
  auto world = lit_terrain();
  for (auto _ : state) {
    state.PauseTiming();
    dark(world);
    state.ResumeTiming();
    light_everything(world);
    benchmark::DoNotOptimize(world.writes);
  }
  state.counters["blocks"] = static_cast<double>(world.chunks.size() * kChunkBlocks);
}
BENCHMARK(BM_LightFloodSunAndLamps)->Unit(benchmark::kMillisecond);

// A lamp in the dark box: its light floods out, then the lamp goes and its light is removed.
void BM_LightLampFloodAndRemove(benchmark::State& state) {
  auto world = lit_terrain();
  const BlockPos lamp{0, -7, 0};
  for (auto _ : state) {
    state.PauseTiming();
    dark(world);
    world.place(lamp, kLamp);
    state.ResumeTiming();
    Queue queue;
    light::propagate::seed_emission(world, lamp, queue);
    light::propagate::flood(world, queue);
    world.place(lamp, material::kAir);
    world.set_light(lamp, 0);
    light::propagate::remove(world, lamp, light::propagate::kRed, 14, queue);
    light::propagate::flood(world, queue);
    benchmark::DoNotOptimize(world.writes);
  }
}
BENCHMARK(BM_LightLampFloodAndRemove)->Unit(benchmark::kMicrosecond);

// Removal alone, in a box lit by the sun and three lamps.
void BM_LightRemoveLampInLitBox(benchmark::State& state) {
  auto lit = lit_terrain();
  light_everything(lit);
  const BlockPos lamp{20, -7, 5};
  for (auto _ : state) {
    state.PauseTiming();
    auto world = lit;
    state.ResumeTiming();
    world.place(lamp, material::kAir);
    world.set_light(lamp, 0);
    Queue refill;
    light::propagate::remove(world, lamp, light::propagate::kRed, 14, refill);
    light::propagate::flood(world, refill);
    benchmark::DoNotOptimize(world.writes);
  }
}
BENCHMARK(BM_LightRemoveLampInLitBox)->Unit(benchmark::kMicrosecond);

// One pass: 1,000 positions deferred over ten ticks are taken when due, and each moves half of
// its fluid one block along +x, touching both blocks.
void BM_FluidSolverPass(benchmark::State& state) {
  testing::FluidWorld start;
  std::vector<BlockPos> positions;
  for (std::int32_t i = 0; i < 1000; ++i) {
    const BlockPos p{(i % 25) * 2 - 24, (i / 25) % 8, i / 200 * 3};
    start.set_fluid(p, fluid::make_word(1, 20));
    positions.push_back(p);
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto world = start;
    fluid::solver::Solver solver;
    for (std::size_t i = 0; i < positions.size(); ++i) solver.defer(i % 10, positions[i]);
    state.ResumeTiming();
    std::vector<fluid::solver::Flow> flows;
    for (const auto& due : solver.take_due(9)) {
      for (const BlockPos& p : due) {
        const BlockPos east{p.x + 1, p.y, p.z};
        fluid::solver::transfer(world, p, east, 1, fluid::amount_of(world.fluid(p)) / 2, true,
                                flows, solver.washed);
        solver.touch(p);
        solver.touch(east);
      }
    }
    benchmark::DoNotOptimize(flows.data());
  }
}
BENCHMARK(BM_FluidSolverPass)->Unit(benchmark::kMicrosecond);

// A pond: the lower half of the chunk full, a sloping surface layer of varied amounts.
fluid::layer::FluidLayer pond() {
  std::vector<fluid::Fluid> words(kChunkBlocks, 0);
  for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
    const BlockPos p = BlockPos::from_local_index(i);
    if (p.y < 7) words[i] = fluid::make_word(1, 27);
    if (p.y == 7) words[i] = fluid::make_word(1, 1 + static_cast<std::uint32_t>(p.x + p.z) % 27);
  }
  return fluid::layer::FluidLayer::from_blocks(words);
}

// The light of the centre chunk of the lit box: sunlit air above the floor, lamp light below.
light::LightLayer lit_chunk() {
  auto world = lit_terrain();
  light_everything(world);
  return world.chunks.at({0, 0, 0}).light;
}

// A terrain chunk: stone below y = 6, a layer of slabs and mixed rubble at y = 6, a pond
// above part of it.
struct Terrain {
  Chunk chunk = Chunk::filled({0, 0, 0}, material::kAir);
  fluid::layer::FluidLayer water;
  fluid::Fluids fluids;
};

Terrain terrain_chunk() {
  Terrain t;
  fluid::Registered water;
  water.name = "bench:water";
  water.material = 9;
  t.fluids.register_fluid(water).value();
  CellMaterials rubble{};
  for (std::size_t i = 0; i < 12; ++i) rubble[i] = static_cast<MaterialId>(2 + i % 3);
  for (std::int32_t z = 0; z < 16; ++z) {
    for (std::int32_t x = 0; x < 16; ++x) {
      for (std::int32_t y = 0; y < 6; ++y) t.chunk.set_block_local({x, y, z}, block::Full{kStone});
      t.chunk.set_block_local({x, 6, z}, (x + z) % 3 == 0
                                             ? BlockValue{block::MixedCells{rubble}}
                                             : BlockValue{block::Partial{kStone, 0x1C0E07}});
      for (std::int32_t y = 7; y < 10 && x < 8; ++y) {
        t.water.set(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                    static_cast<std::uint32_t>(z), fluid::make_word(1, y == 9 ? 10 : 27));
      }
    }
  }
  return t;
}

// All five levels of one chunk.
void BM_SummaryChainPerChunk(benchmark::State& state) {
  const Terrain t = terrain_chunk();
  for (auto _ : state) {
    auto chain = lod::Summary::chain_wet(t.chunk, t.water, t.fluids);
    benchmark::DoNotOptimize(chain.data());
  }
}
BENCHMARK(BM_SummaryChainPerChunk)->Unit(benchmark::kMicrosecond);

// The payloads of all five levels of one chunk, and reading them back.
void BM_SummaryPayloadsPerChunk(benchmark::State& state) {
  const Terrain t = terrain_chunk();
  const auto chain = lod::Summary::chain_wet(t.chunk, t.water, t.fluids);
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& s : chain) {
      const auto payload = lod::codec::encode(s);
      bytes += payload.size();
      auto back = lod::codec::decode(payload);
      benchmark::DoNotOptimize(back);
    }
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SummaryPayloadsPerChunk)->Unit(benchmark::kMicrosecond);

// Encoding and decoding one layer with a payload codec.
template <class Layer, class Bytes>
void BM_PayloadEncode(benchmark::State& state, Layer (*make)(), Bytes (*encode)(const Layer&)) {
  const Layer layer = make();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto out = encode(layer);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}

template <class Layer, class Bytes, class Decoded>
void BM_PayloadDecode(benchmark::State& state, Layer (*make)(), Bytes (*encode)(const Layer&),
                      Decoded (*decode)(std::span<const std::uint8_t>)) {
  const auto bytes = encode(make());
  for (auto _ : state) {
    auto layer = decode(bytes);
    benchmark::DoNotOptimize(layer);
  }
}

BENCHMARK_CAPTURE(BM_PayloadEncode, fluid_pond, &pond, &fluid::codec::encode);
BENCHMARK_CAPTURE(BM_PayloadDecode, fluid_pond, &pond, &fluid::codec::encode,
                  &fluid::codec::decode);
BENCHMARK_CAPTURE(BM_PayloadEncode, light_lit_chunk, &lit_chunk, &light::codec::encode);
BENCHMARK_CAPTURE(BM_PayloadDecode, light_lit_chunk, &lit_chunk, &light::codec::encode,
                  &light::codec::decode);

}  // namespace

}  // namespace bench_fluidlight
