/*
 * Checks the registry that gives each fluid name a small id. Ids count up from 1 in registration
 * order and stop at 15, since a block has four id bits and 0 is not a fluid. Ordinary fluids and
 * placeholders draw from the same sequence and the same set of names, and a refused registration
 * leaves the registry as it was.
 */
#include "core/fluid/registry.h"

#include <gtest/gtest.h>

#include <bit>

namespace orrvik_core::fluid {
namespace {

// The material and waterlogs_at set here differ from the values a placeholder gets (0 and 1).
Registered named(std::string name) {
  Registered r;
  r.name = std::move(name);
  r.material = 9;
  r.waterlogs_at = 14;
  return r;
}

TEST(Fluids, IdsFollowRegistrationOrderUpToFifteen) {
  Fluids fluids;
  for (int i = 1; i <= 15; ++i) {
    EXPECT_EQ(fluids.register_fluid(named("mod:f" + std::to_string(i))).value(), i);
  }
  EXPECT_EQ(fluids.id_of("mod:f15"), 15);
  EXPECT_EQ(fluids.get(15)->name, "mod:f15");
  EXPECT_EQ(fluids.get(16), nullptr);
  EXPECT_EQ(fluids.get(0), nullptr);

  // Compared at the end of the test to show that neither refusal, for being full or for a
  // duplicate, changed anything.
  const Fluids before = fluids;
  const auto full = fluids.register_fluid(named("x"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is<RegisterError::Full>());
  EXPECT_EQ(full.error().message(),
            "cannot register x: only 15 fluids fit in a block's four id bits");
  // A duplicate is reported as such even when the registry is full.
  const auto dup = fluids.register_placeholder("mod:f3");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "a fluid named mod:f3 is already registered");
  EXPECT_EQ(fluids, before);
}

TEST(Fluids, DuplicatesAreRefusedByExactName) {
  Fluids fluids;
  ASSERT_TRUE(fluids.register_fluid(named("mod:water")));
  const auto again = fluids.register_fluid(named("mod:water"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<RegisterError::Duplicate>());
  EXPECT_EQ(again.error().message(), "a fluid named mod:water is already registered");
  // The id is 2, not 3, because the refused duplicate used none up.
  EXPECT_EQ(fluids.register_fluid(named("mod:Water")).value(), 2);  // byte-wise comparison
  EXPECT_EQ(fluids.id_of("mod:lava"), std::nullopt);
}

TEST(Fluids, PlaceholdersTakeTheNextIdWithPlaceholderValues) {
  Fluids fluids;
  ASSERT_TRUE(fluids.register_fluid(named("mod:water")));
  ASSERT_TRUE(fluids.register_fluid(named("mod:lava")));
  EXPECT_EQ(fluids.register_placeholder("old:tar").value(), 3);
  EXPECT_TRUE(fluids.is_placeholder(3));
  EXPECT_FALSE(fluids.is_placeholder(2));
  EXPECT_EQ(fluids.id_of("old:tar"), 3);

  const Registered& p = *fluids.get(3);
  EXPECT_EQ(p.name, "old:tar");
  EXPECT_EQ(p.material, 0);
  EXPECT_EQ(p.tick_rate, 1);
  EXPECT_EQ(p.waterlogs_at, 1u);
  EXPECT_EQ(p.evaporates, 0u);
  // Comparing the bits demands exactly the float 0.72f, with no tolerance.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(p.opacity), std::bit_cast<std::uint32_t>(0.72f));
  EXPECT_EQ(p.color_r, 255);
  EXPECT_EQ(p.color_g, 255);
  EXPECT_EQ(p.color_b, 255);
  EXPECT_EQ(p.light_falloff, 0);
  EXPECT_TRUE(p.washes);

  // A copy is independent of the original.
  Fluids copy = fluids;
  ASSERT_TRUE(copy.register_placeholder("old:pitch"));
  // Index 0 holds id 1, so ids are one ahead of positions in registered.
  copy.registered[0].name = "changed";
  EXPECT_EQ(fluids.registered.size(), 3u);
  EXPECT_EQ(fluids.registered[0].name, "mod:water");
  // Id 4 exists only in the copy; an id that is not registered is answered with false.
  EXPECT_FALSE(fluids.is_placeholder(4));
}

}  // namespace
}  // namespace orrvik_core::fluid
