/*
 * Checks the per-block rules that light spreading rests on, then the locked state that holds the
 * lighting of the domains. A Lit reads blocks, fluid and light layers together, and its writes add
 * the chunks they change to the Touched set it was given. Compaction takes such a set afterwards
 * and returns chunks of a single light word to uniform storage. The last test reads through Shared
 * while writers come and go on the same lock, including one that fails.
 */
#include "server/light/lights.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "server/fluid/ponds.h"
#include "tests/server/light/light_fixture.h"

namespace orrvik_server::light {
namespace {

using orrvik_core::CellMaterials;
using orrvik_core::fluid::make_word;
using testing::BlockValue;
using testing::kBlueLamp;
using testing::kGlass;
using testing::kGreenLamp;
using testing::kRedLamp;
using testing::kSmoky;
using testing::LightTest;
using testing::test_tables;

// Bits 0 to 2, 9 to 11 and 18 to 20: the lowest three cells of each group of nine.
constexpr std::uint32_t kLowerCells = 0x01C0E07;  // the bottom layer of cells

/// A domain's fluid: water (id 1) drawn as the green lamp, taking 5 levels of light.
fluid::Fluidics glowing_water() {
  orrvik_core::fluid::Fluids fluids;
  orrvik_core::fluid::Registered water;
  water.name = "t:water";
  water.material = kGreenLamp;
  water.light_falloff = 5;
  (void)fluids.register_fluid(water);
  return fluid::Fluidics(fluids);
}

TEST_F(LightTest, FacesOfSeeThroughBlocks) {
  chunk({0, 0, 0}, 0);
  put({1, 1, 1}, BlockValue::Full{kGlass});
  put({2, 1, 1}, BlockValue::Partial{kGlass, kLowerCells});
  put({3, 1, 1}, BlockValue::Full{stone_});
  Touched touched;
  Lit lit(lighting_, touched, dry_, world().find_space("overworld"), {0, 0, 0});
  // One bit for each of the six faces, set where light may pass: 63 is open all round.
  EXPECT_EQ(lit.faces({1, 1, 1}), 63);
  EXPECT_EQ(lit.faces({2, 1, 1}), 63 & ~(1 << 2));  // its own cells close the bottom
  EXPECT_EQ(lit.faces({3, 1, 1}), 0);
  EXPECT_EQ(lit.faces({0, 0, 0}), 63);
  // No value rather than 0, so that a missing chunk can be told from an opaque block.
  EXPECT_EQ(lit.faces({40, 0, 0}), std::nullopt);  // not resident
}

TEST_F(LightTest, FalloffAndEmissionCombineBlockAndFluid) {
  chunk({0, 0, 0}, 0);
  const BlockPos air{1, 1, 1}, partial{2, 1, 1}, whole{3, 1, 1}, mixed{4, 1, 1}, lamp{5, 1, 1};
  put(partial, BlockValue::Partial{kSmoky, kLowerCells});
  put(whole, BlockValue::Full{kSmoky});
  CellMaterials cells{};
  cells[0] = kRedLamp;
  cells[26] = kBlueLamp;
  put(mixed, BlockValue::Mixed{cells});
  put(lamp, BlockValue::Partial{kRedLamp, kLowerCells});

  fluid::Fluidics water = glowing_water();
  for (const BlockPos p : {air, partial, lamp}) (void)water.set(p, make_word(1, 9));
  Touched touched;
  Lit wet(lighting_, touched, water, world().find_space("overworld"), {0, 0, 0});
  EXPECT_EQ(wet.falloff(air), 5);
  EXPECT_EQ(wet.falloff(partial), 5);  // a material's falloff counts only for whole blocks
  EXPECT_EQ(wet.falloff(whole), 3);
  EXPECT_EQ(wet.emission(mixed), 0x0F0F);
  // Red 15 from the lamp joins green 10 from the water. Unlike falloff, a material's emission
  // counts for a partial block too.
  EXPECT_EQ(wet.emission(lamp), 0x0FA0);
  EXPECT_EQ(wet.emission({6, 1, 1}), 0);

  // The same blocks seen without fluid: the water's 5 levels and its green are gone.
  Lit dry(lighting_, touched, dry_, world().find_space("overworld"), {0, 0, 0});
  EXPECT_EQ(dry.falloff(air), 0);
  EXPECT_EQ(dry.emission(lamp), 0x0F00);
}

TEST_F(LightTest, SetLightTouchesOnlyOnChangeAndCompactRestoresUniform) {
  chunk({0, 0, 0}, 0);
  (void)light({0, 0, 0});
  // Light can be stored for a chunk that is not resident; set_light needs only this entry.
  lighting_.layers.emplace(ChunkPos{1, 0, 0}, LightLayer{});
  Touched touched;
  {
    Lit lit(lighting_, touched, dry_, world().find_space("overworld"), {0, 0, 0});
    lit.set_light({3, 3, 3}, 0xF000);   // the word already there
    lit.set_light({40, 0, 0}, 0x1000);  // a chunk without an entry
    EXPECT_TRUE(touched.empty());
    lit.set_light({3, 3, 3}, 0x1000);
    lit.set_light({16, 0, 0}, 0x0001);
    EXPECT_EQ(lit.light({3, 3, 3}), 0x1000);
  }
  EXPECT_EQ(touched, (Touched{{0, 0, 0}, {1, 0, 0}}));
  EXPECT_FALSE(lighting_.layers.at({0, 0, 0}).is_uniform());
  // Writing the old word back straight into the layer makes all its blocks equal again, but the
  // storage stays expanded until compact is given this chunk.
  lighting_.layers.at({0, 0, 0}).set(3, 3, 3, 0xF000);
  lighting_.compact({});
  EXPECT_FALSE(lighting_.layers.at({0, 0, 0}).is_uniform());
  // A listed chunk without a layer, here (9, 9, 9), is passed over.
  lighting_.compact({{0, 0, 0}, {9, 9, 9}});
  EXPECT_TRUE(lighting_.layers.at({0, 0, 0}).is_uniform());
}

TEST(LightsState, DomainsCopyTheTablesAndScriptsReadWithoutCreatingThem) {
  auto lights = std::make_shared<orrvik_core::PoisonableRw<Lights>>(Lights(test_tables()));
  Shared reader(lights);
  EXPECT_EQ(reader.light_at("overworld", {1, 2, 3}), 0);
  EXPECT_TRUE((*lights->read())->domains.empty());
  {
    auto held = lights->write();
    Lighting& first = (*held)->of("overworld");
    // A second call finds the same domain and does not replace it with a fresh copy of the tables.
    EXPECT_EQ(&(*held)->of("overworld"), &first);
    EXPECT_EQ(first.tables.emission, test_tables().emission);
    EXPECT_TRUE(first.any_emission && first.any_see_through && first.any_falloff);
    first.layers.emplace(ChunkPos{0, 0, 0}, LightLayer(LightLayer::Uniform{0x1234}));
  }
  EXPECT_EQ(reader.light_at("overworld", {1, 2, 3}), 0x1234);
  EXPECT_EQ(reader.light_at("overworld", {16, 2, 3}), 0);  // unlit chunk
  try {
    auto held = lights->write();
    throw std::runtime_error("writer fails");
  } catch (const std::runtime_error&) {
  }
  // The exception left while the write guard was held, which poisons the lock. The reader then
  // answers 0, although 0x1234 was stored before.
  EXPECT_EQ(reader.light_at("overworld", {1, 2, 3}), 0);
}

}  // namespace
}  // namespace orrvik_server::light
