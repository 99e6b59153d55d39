// The entity population's tick: timed tints and the physics step of 1,000 entities on a
// floor of 8 × 8 resident chunks, alone in their domain and beside 1,000 more entities of
// another domain, and the saving list of every chunk they occupy; and one tick of every
// occupied domain at once for 1,000 to 100,000 entities spread over 1 to 8 domains.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_tick.h"
#include "bench/bench_world.h"
#include "server/ent/population.h"
#include "server/world/world.h"

namespace bench_population {

namespace {

using orrvik_core::ChunkPos;
using orrvik_server::ent::Entity;
using orrvik_server::ent::PhysicsTables;
using orrvik_server::ent::Population;
using orrvik_server::world::World;

constexpr orrvik_core::MaterialId kPopulationStone = 2;
constexpr std::int32_t kPopulationSide = 8;  // chunks along x and z

/// Air chunks at y = 0 over stone chunks at y = -1, x and z 0 .. 7.
World population_ground(orrvik_bench::BenchWorld& files) {
  auto opened = World::open(files.open(), 1);
  if (!opened) std::abort();
  World world = std::move(*opened);
  orrvik_bench::flat_floor(world, kPopulationSide, kPopulationStone);
  return world;
}

/// `count` creatures standing on the floor, half of them walking, every tenth tinted.
std::vector<Entity> herd(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> cell(4.0f, 44.0f);
  std::uniform_real_distribution<float> direction(-1.0f, 1.0f);
  std::vector<Entity> entities;
  for (std::size_t i = 0; i < count; ++i) {
    Entity entity;
    entity.source = "bench:herd";
    entity.transform.chunk = {static_cast<std::int32_t>(rng() % kPopulationSide), 0,
                              static_cast<std::int32_t>(rng() % kPopulationSide)};
    entity.transform.local = {cell(rng), 0.0f, cell(rng)};
    entity.collider = orrvik_core::phys::Shape{1.8f, 2.7f};
    entity.on_ground = true;
    if (i % 2 == 0) entity.drive.walk = {direction(rng), direction(rng)};
    if (i % 10 == 0) entity.flash = orrvik_core::ent::TintFlash{60000, 60000, {255, 0, 0}};
    entities.push_back(std::move(entity));
  }
  return entities;
}

/// Brings `entities` into `domain`, one batch per chunk as the light phase does.
void bring_in(Population& population, std::string_view domain, std::vector<Entity> entities) {
  std::map<ChunkPos, std::vector<Entity>> batches;
  for (Entity& entity : entities) {
    batches[entity.transform.chunk].push_back(std::move(entity));
  }
  for (auto& [chunk, batch] : batches) population.chunk_loaded(domain, chunk, std::move(batch));
}

/// A population of `count` overworld creatures and `elsewhere` creatures of "moon".
Population populated(std::size_t count, std::size_t elsewhere) {
  Population population;
  bring_in(population, "overworld", herd(count, 7));
  bring_in(population, "moon", herd(elsewhere, 8));
  return population;
}

void run_ticks(benchmark::State& state, std::size_t elsewhere) {
  orrvik_bench::BenchWorld files;
  const World world = population_ground(files);
  Population population = populated(1000, elsewhere);
  for (auto _ : state) {
    population.tick("overworld", world, nullptr, PhysicsTables{});
    benchmark::DoNotOptimize(population.dirty());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_PopulationTick1000(benchmark::State& state) {
  run_ticks(state, 0);
}
BENCHMARK(BM_PopulationTick1000)->Unit(benchmark::kMicrosecond);

void BM_PopulationTick1000BesideAnotherDomain(benchmark::State& state) {
  run_ticks(state, 1000);
}
BENCHMARK(BM_PopulationTick1000BesideAnotherDomain)->Unit(benchmark::kMicrosecond);

// Arguments: entities, domains. Each domain holds an equal share, all on the same floor
// (a domain other than the overworld reads it as having no resident chunk). One walk of
// the store per step kind whatever the number of domains: on the development machine
// about 0.3, 3 and 30 ms for 1,000, 10,000 and 100,000 entities, in 1 domain or in 8.
void BM_PopulationTickDomains(benchmark::State& state) {
  orrvik_bench::BenchWorld files;
  const World world = population_ground(files);
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto domains = static_cast<std::size_t>(state.range(1));
  Population population;
  for (std::size_t d = 0; d < domains; ++d) {
    const std::string name = d == 0 ? std::string("overworld") : fmt::format("d{}", d);
    bring_in(population, name, herd(count / domains, static_cast<unsigned>(d)));
  }
  const auto dry = [](std::string_view) -> const orrvik_server::fluid::Fluidics* {
    return nullptr;
  };
  for (auto _ : state) {
    population.tick_occupied(world, dry, PhysicsTables{});
    benchmark::DoNotOptimize(population.dirty());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_PopulationTickDomains)
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Args({1000, 8})
    ->Args({10000, 8})
    ->Args({100000, 8})
    ->Unit(benchmark::kMillisecond);

// Every chunk of the floor marked, then listed with copies of its entities.
void BM_PopulationTakeDirty1000(benchmark::State& state) {
  Population population = populated(1000, 0);
  for (auto _ : state) {
    state.PauseTiming();
    for (std::int32_t x = 0; x < kPopulationSide; ++x) {
      for (std::int32_t z = 0; z < kPopulationSide; ++z)
        population.dirty_chunk("overworld", {x, 0, z});
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(population.take_dirty());
  }
}
BENCHMARK(BM_PopulationTakeDirty1000)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace bench_population
