// The tick's holdings for whole-tick benchmarks: a fresh world with a box of terrain chunks
// resident, stored and clean, and no players, requests or mods until a benchmark adds them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "bench/bench_world.h"
#include "server/endpoint/shared.h"
#include "server/tick/context.h"
#include "server/world/world.h"
#include "tests/server/support/endpoint.h"

namespace orrvik_bench {

class TickWorld {
 public:
  /// Opens the world; false when it cannot (the benchmark skips).
  bool open() {
    namespace srv = orrvik_server;
    auto opened = srv::world::World::open(bench_.open(), 7);
    if (!opened) return false;
    held.shared = srv::testing::make_shared_state();
    held.domains = std::make_shared<srv::transport::endpoint::SharedDomains>();
    held.lease =
        srv::lease::Lease{}.with_terrain({}, held.ponds).with_players(held.shared->bodies());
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
    (void)world.save_dirty_within(std::chrono::hours(1));
    world.space_of("overworld").arrived.clear();
  }

  orrvik_server::world::World& world() { return *held.world_slot; }

  orrvik_server::tick::Holdings held;

 private:
  BenchWorld bench_;
};

}  // namespace orrvik_bench
