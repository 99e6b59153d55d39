/*
 * Checks the registry that pairs material names with numeric ids. A fresh registry already holds
 * two reserved names, so the first name a test registers gets id 2, and ids then rise by one for
 * each new name. Refusals come back as typed errors with exact messages, and each test builds its
 * own registry because ids depend on what was registered before.
 */
#include "core/world/material.h"

#include <gtest/gtest.h>

namespace orrvik_core::material {
namespace {

TEST(MaterialRegistry, StartsWithTheReservedNames) {
  const Registry reg;
  EXPECT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg.id_of("engine:air"), kAir);
  EXPECT_EQ(reg.id_of("engine:unknown"), kUnknown);
  EXPECT_EQ(reg.name_of(1), "engine:unknown");
  EXPECT_EQ(reg.name_of(2), std::nullopt);
  EXPECT_EQ(reg.id_of("Engine:air"), std::nullopt);
}

TEST(MaterialRegistry, ReservedNamesAreRefused) {
  Registry reg;
  for (const char* name : {"engine:air", "engine:unknown"}) {
    const auto r = reg.register_name(name);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<material_registry_error::Reserved>());
    EXPECT_EQ(r.error().message(),
              std::string("`") + name + "` is reserved by the engine and cannot be registered");
  }
  EXPECT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg.register_name("engine:stone"), MaterialId{2});  // other engine names are fine
}

TEST(MaterialRegistry, RegistersInOrderAndRepeatsReturnTheSameId) {
  Registry reg;
  EXPECT_EQ(reg.register_name("base:stone"), MaterialId{2});
  EXPECT_EQ(reg.register_name("base:dirt"), MaterialId{3});
  EXPECT_EQ(reg.register_name("base:stone"), MaterialId{2});
  EXPECT_EQ(reg.size(), 4u);
  EXPECT_EQ(reg.names()[3], "base:dirt");
  const MaterialRegistry& lookup = reg;
  EXPECT_EQ(lookup.id_of("base:dirt"), MaterialId{3});
}

TEST(MaterialRegistry, ExhaustsAt65536) {
  Registry reg;
  // The reserved pair counts towards the limit, so the loop starts at 2 and its last pass hands
  // out id 65535.
  for (std::size_t i = 2; i < kMaxMaterials; ++i) {
    ASSERT_EQ(reg.register_name("m:" + std::to_string(i)), static_cast<MaterialId>(i));
  }
  const auto full = reg.register_name("m:one-more");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is<material_registry_error::Exhausted>());
  EXPECT_EQ(full.error().message(), "material id space exhausted at 65536 entries");
  EXPECT_EQ(reg.size(), kMaxMaterials);
  // A full registry still answers for a name it holds, and a reserved name is reported as
  // reserved, not as exhaustion.
  EXPECT_EQ(reg.register_name("m:65535"), MaterialId{65535});
  EXPECT_EQ(reg.register_name("engine:air").error().message(),
            "`engine:air` is reserved by the engine and cannot be registered");
}

}  // namespace
}  // namespace orrvik_core::material
