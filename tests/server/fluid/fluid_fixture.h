// Shared set-up of the fluid tests: the resident world of the world tests and a fluid
// registry with water (id 1) and oil (id 2).
#pragma once

#include <gtest/gtest.h>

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

/// The resident world of the fluid tests.
using FluidTest = world::testing::ResidentTest;

}  // namespace orrvik_server::fluid::testing
