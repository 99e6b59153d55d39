// Whole-tick benchmarks' start: the simulation's holdings over a fresh bench world, set up
// as the engine's start-up does (without mods), and a flat floor of resident chunks.
#pragma once

#include <cstdint>
#include <memory>

#include "bench/bench_world.h"
#include "core/world/chunk.h"
#include "server/endpoint/shared.h"
#include "server/plans/names.h"
#include "server/tick/context.h"
#include "server/tick/services.h"
#include "server/world/world.h"
#include "tests/server/support/endpoint.h"

namespace orrvik_bench {

/// Opens `files`' world (seed 7) into `held`'s slot with the endpoint's shared state made
/// from `setup`, an empty domain registry, the world services and a lease over the
/// terrain, the players' bodies and the population; false when the world does not open.
inline bool open_holdings(
    orrvik_server::tick::Holdings& held, BenchWorld& files,
    orrvik_server::transport::endpoint::SharedSetup setup = orrvik_server::testing::basic_setup()) {
  using namespace orrvik_server;
  auto opened = world::World::open(files.open(), 7);
  if (!opened) return false;
  held.shared = testing::make_shared_state(std::move(setup));
  held.domains = std::make_shared<transport::endpoint::SharedDomains>();
  held.services = tick::Services::start(
      held.shared, held.domains, std::make_shared<const plans::Names>(plans::Names::Index{}));
  held.lease = lease::Lease{}
                   .with_terrain({}, held.ponds)
                   .with_players(held.shared->bodies())
                   .with_population(held.services.population);
  held.world_slot.emplace(std::move(*opened));
  return true;
}

/// Stone chunks at y = -1 under air chunks at y = 0, x and z from 0 to `side` - 1: a
/// floor whose top is at block height 0. Aborts when a chunk is refused.
inline void flat_floor(orrvik_server::world::World& world, std::int32_t side,
                       orrvik_core::MaterialId stone) {
  using orrvik_core::Chunk;
  for (std::int32_t x = 0; x < side; ++x) {
    for (std::int32_t z = 0; z < side; ++z) {
      if (!world.adopt_generated("overworld", {x, -1, z}, Chunk::filled({x, -1, z}, stone), {}) ||
          !world.adopt_generated("overworld", {x, 0, z}, Chunk::filled({x, 0, z}, 0), {})) {
        std::abort();
      }
    }
  }
}

}  // namespace orrvik_bench
