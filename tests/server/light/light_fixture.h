// Shared set-up of the light tests: the resident world of the world tests with light tables
// for a few test materials, and helpers that light chunks and read a block's channels.
#pragma once

#include <gtest/gtest.h>

#include "server/light/lights.h"
#include "tests/server/world/world_fixture.h"

namespace orrvik_server::light::testing {

using orrvik_core::BlockValue;

inline constexpr MaterialId kGlass = 4;      // see-through
inline constexpr MaterialId kRedLamp = 5;    // red 15
inline constexpr MaterialId kBlueLamp = 6;   // blue 15
inline constexpr MaterialId kSmoky = 7;      // see-through, falloff 3
inline constexpr MaterialId kGreenLamp = 8;  // green 10
inline constexpr Light kSun = 0xF000;

inline LightTables test_tables() {
  LightTables t;
  t.emission.assign(9, 0);
  t.emission[kRedLamp] = 0x0F00;
  t.emission[kBlueLamp] = 0x000F;
  t.emission[kGreenLamp] = 0x00A0;
  t.see_through.assign(9, 0);
  t.see_through[kGlass] = 1;
  t.see_through[kSmoky] = 1;
  t.falloff.assign(9, 0);
  t.falloff[kSmoky] = 3;
  return t;
}

class LightTest : public world::testing::ResidentTest {
 protected:
  /// Lights the resident chunk `pos` without fluid.
  Touched light(const ChunkPos& pos) {
    return lighting_.chunk_loaded_with_fluid("overworld", world(), pos, dry_);
  }
  /// Writes a block and relights around it.
  Touched edit(const BlockPos& pos, const BlockValue& value) {
    put(pos, value);
    return lighting_.edited_with_fluid("overworld", world(), pos, dry_);
  }
  /// The chunk's layer, which must exist.
  const LightLayer& layer(const ChunkPos& pos) {
    const auto found = lighting_.layers.find(pos);
    EXPECT_NE(found, lighting_.layers.end());
    return found->second;
  }

  Lighting lighting_{test_tables()};
  Dry dry_;
};

}  // namespace orrvik_server::light::testing
