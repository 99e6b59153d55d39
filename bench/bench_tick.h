// The tick's holdings for whole-tick benchmarks: a fresh world with a box of terrain chunks
// (or a flat floor) resident, stored and clean, the world services and a lease over the
// terrain, the players' bodies and the population, and no players, requests or mods until
// a benchmark adds them.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "bench/bench_world.h"
#include "core/world/chunk.h"
#include "server/endpoint/shared.h"
#include "server/plans/names.h"
#include "server/tick/context.h"
#include "server/tick/services.h"
#include "server/world/world.h"
#include "tests/server/support/endpoint.h"

namespace orrvik_bench {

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

class TickWorld {
 public:
  /// Opens the world with the endpoint's shared state made from `setup`, as the engine's
  /// start-up does; false when it cannot (the benchmark skips).
  bool open(orrvik_server::transport::endpoint::SharedSetup setup =
                orrvik_server::testing::basic_setup()) {
    namespace srv = orrvik_server;
    auto opened = srv::world::World::open(bench_.open(), 7);
    if (!opened) return false;
    held.shared = srv::testing::make_shared_state(std::move(setup));
    held.domains = std::make_shared<srv::transport::endpoint::SharedDomains>();
    held.services = srv::tick::Services::start(
        held.shared, held.domains,
        std::make_shared<const srv::plans::Names>(srv::plans::Names::Index{}));
    held.lease = srv::lease::Lease{}
                     .with_terrain({}, held.ponds)
                     .with_players(held.shared->bodies())
                     .with_population(held.services.population);
    held.world_slot.emplace(std::move(*opened));
    return true;
  }

  /// Makes the chunks from `low` up to (not including) `high` resident in the overworld,
  /// saved and no longer counted as newly arrived.
  void fill(orrvik_core::ChunkPos low, orrvik_core::ChunkPos high) {
    auto& world = *held.world_slot;
    for (std::int32_t x = low.x; x < high.x; ++x)
      for (std::int32_t y = low.y; y < high.y; ++y)
        for (std::int32_t z = low.z; z < high.z; ++z) {
          const orrvik_core::ChunkPos pos{x, y, z};
          (void)world.adopt_generated("overworld", pos, terrain_chunk(pos), {});
        }
    settle();
  }

  /// Makes the floor of `flat_floor` resident, saved and no longer counted as arrived.
  void floor(std::int32_t side, orrvik_core::MaterialId stone) {
    flat_floor(world(), side, stone);
    settle();
  }

  orrvik_server::world::World& world() { return *held.world_slot; }

  orrvik_server::tick::Holdings held;

 private:
  void settle() {
    auto& world = *held.world_slot;
    (void)world.save_dirty_within(std::chrono::hours(1));
    world.space_of("overworld").arrived.clear();
  }

  BenchWorld bench_;
};

}  // namespace orrvik_bench
