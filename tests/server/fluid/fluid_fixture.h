// Shared set-up of the fluid tests: a resident world over a fresh database with stone and
// dirt registered, helpers that make chunks resident and write blocks into them, and a
// fluid registry with water (id 1) and oil (id 2).
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "core/fluid/fluid.h"
#include "server/fluid/ponds.h"
#include "tests/server/world/world_fixture.h"

namespace orrvik_server::fluid::testing {

using orrvik_core::BlockValue;
using orrvik_core::Chunk;
using orrvik_core::fluid::make_word;

inline constexpr FluidId kWater = 1;
inline constexpr FluidId kOil = 2;

/// `cells` cells of water.
inline Fluid water(std::uint32_t cells) {
  return make_word(kWater, cells);
}

/// Water (waterlogs at 14, never evaporates) and oil, both at tick rate 1.
inline Fluids two_fluids() {
  Fluids fluids;
  orrvik_core::fluid::Registered water;
  water.name = "t:water";
  water.waterlogs_at = 14;
  (void)fluids.register_fluid(water);
  orrvik_core::fluid::Registered oil;
  oil.name = "t:oil";
  oil.waterlogs_at = 14;
  (void)fluids.register_fluid(oil);
  return fluids;
}

class FluidTest : public world::testing::WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    world_.emplace(open_resident());
  }
  void TearDown() override {
    world_.reset();
    WorldTest::TearDown();
  }

  world::World& world() { return *world_; }

  /// Makes the chunk resident, every block `fill`.
  void chunk(const ChunkPos& pos, MaterialId fill, std::string_view domain = "overworld") {
    ASSERT_TRUE(world().adopt_generated(domain, pos, Chunk::filled(pos, fill), FluidLayer{}));
  }
  /// Writes one block of a resident chunk.
  void put(const BlockPos& pos, const BlockValue& value, std::string_view domain = "overworld") {
    Chunk* chunk = world().resident(domain, pos.chunk());
    ASSERT_NE(chunk, nullptr);
    chunk->set_block_local(pos.local(), value);
  }
  /// Air in chunk (0, 0, 0) over a stone chunk (0, -1, 0): a flat floor at y = -1.
  void flat_floor() {
    chunk({0, 0, 0}, 0);
    chunk({0, -1, 0}, stone_);
  }

  std::optional<world::World> world_;
};

}  // namespace orrvik_server::fluid::testing
