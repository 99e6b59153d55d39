/*
 * Checks `apply_transfer`, which moves an entity into another domain and answers whether it did.
 * Each call gets a scope over the same world, population, player state and script VM, and the
 * tests read the outcome back from these, from the log and from what the mod hooks noted. A
 * refusal by range, destination or hook must leave the entity in its old domain.
 */
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <set>

#include "core/base/log.h"
#include "server/adapters/transfer.h"
#include "server/ent/population.h"
#include "tests/server/adapters/fixture.h"
#include "tests/server/tick/mods_fixture.h"

namespace orrvik_server::adapters {
namespace {

using orrvik_core::ent::Entity;
using orrvik_core::ent::EntityId;
using orrvik_core::ent::Transform;
using orrvik_server::testing::player;

class TransferTest : public tick::testing::ModsTickTest {
 protected:
  TransferScope scope() {
    return TransferScope{world(), source_, population_, *shared_, generator_->script_vm()};
  }
  // The yaw and velocity are there for a transfer to clear. With no domain set, the entity is in
  // the overworld.
  EntityId spawn_at(double x, double y, double z) {
    Entity entity;
    entity.transform = Transform::from_world(x, y, z);
    entity.transform.yaw = 1.0f;
    entity.velocity = {1, 2, 3};
    return (*population_->write())->spawn(entity);
  }
  // The read handle is a temporary that ends with the statement, so the name, like the entity
  // below, is returned as a copy. `entity` dereferences the lookup unchecked and needs a living
  // id.
  std::string domain_of(EntityId id) { return std::string((*population_->read())->domain_of(id)); }
  Entity entity(EntityId id) { return *(*population_->read())->get(id); }

  ent::SharedPopulation population_ = ent::make_shared_population();
};

TEST_F(TransferTest, AnEntityMovesIntoTheDomainAtRest) {
  const EntityId id = spawn_at(1, 2, 3);
  EXPECT_FALSE(apply_transfer(scope(), "overworld", id, {5, 5, 5}));  // already there
  EXPECT_TRUE(apply_transfer(scope(), "nether", id, {-17.0, 32.0, 100.0 / 3.0}));
  EXPECT_EQ(domain_of(id), "nether");
  const Entity moved = entity(id);
  // A chunk spans 16 blocks and a block 3 cells. -17 rounds down to chunk -2, which starts at -32,
  // leaving 15 blocks or 45 cells; 32 is the very start of chunk 2.
  EXPECT_EQ(moved.transform.chunk, (orrvik_core::ChunkPos{-2, 2, 2}));
  EXPECT_EQ(moved.transform.local,
            (std::array<float, 3>{45.0f, 0.0f, static_cast<float>((100.0 / 3.0 - 32.0) * 3.0)}));
  EXPECT_EQ(moved.transform.yaw, 0.0f);
  EXPECT_EQ(moved.velocity, (orrvik_core::phys::Vec3{0, 0, 0}));
  EXPECT_NE(world().find_space("nether"), nullptr);  // its first chunk was made resident
  EXPECT_EQ(source_.generated, 1);
  {  // The chunk it left, in both domains, and the chunk it arrived in are all stored anew.
    const auto held = population_->read();
    const auto& dirty = (*held)->dirty();
    EXPECT_EQ(dirty.at("overworld"), (std::set<orrvik_core::ChunkPos>{{0, 0, 0}}));
    EXPECT_EQ(dirty.at("nether"), (std::set<orrvik_core::ChunkPos>{{0, 0, 0}, {-2, 2, 2}}));
  }  // released before the next transfer takes the population again

  EXPECT_FALSE(apply_transfer(scope(), "end", EntityId::of(id.index(), id.generation() + 1),
                              {0, 0, 0}));  // a stale id
}

TEST_F(TransferTest, DestinationsOutsideTheBodiesRangeAreDroppedSilently) {
  const EntityId id = spawn_at(0, 0, 0);
  orrvik_core::log::Capture log;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One bad axis is enough for a refusal. The range is lopsided: 60000 is out, while -60000 is
  // accepted at the end of the test.
  for (const std::array<double, 3>& pos :
       {std::array<double, 3>{60000.0, 0, 0}, std::array<double, 3>{0, -60001.0, 0},
        std::array<double, 3>{0, 0, nan},
        std::array<double, 3>{std::numeric_limits<double>::infinity(), 0, 0}}) {
    EXPECT_FALSE(apply_transfer(scope(), "nether", id, pos));
  }
  EXPECT_EQ(domain_of(id), "overworld");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(apply_transfer(scope(), "nether", id, {59999.0, -60000.0, 0}));
}

TEST_F(TransferTest, AnUnreachableDestinationAbandonsTheTransferWithAnError) {
  const EntityId id = spawn_at(0, 0, 0);
  // Makes the destination chunk unobtainable. The entity may change domain only once that chunk is
  // there, or it would be stranded in "void".
  world().voxelless.insert("void");
  orrvik_core::log::Capture log;
  EXPECT_FALSE(apply_transfer(scope(), "void", id, {0, 0, 0}));
  EXPECT_EQ(domain_of(id), "overworld");
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "error a transfer was abandoned: its destination could not be "
                             "reached: domain `void` holds no voxels; it takes entities and "
                             "nothing else domain=void"});
}

TEST_F(TransferTest, APlayersBodyGoesAlongWithItsEntity) {
  // The player's body in the shared state and its entity in the population are separate records,
  // which the transfer must move together.
  testing::place(*shared_, player(1), "overworld", {0, 0, 0});
  EntityId id;
  {
    auto write = population_->write();
    id = (*write)->sync_player(player(1), Transform{}, {}, 0, 0, true, 0, {});
  }
  {
    auto& bodies = *shared_->bodies();
    // The lock ends with this block, before `apply_transfer` changes the same map.
    std::lock_guard lock(bodies.mutex);
    bodies.map.at(player(1)).velocity = {1, 1, 1};
  }
  ASSERT_TRUE(apply_transfer(scope(), "nether", id, {20.0, 1.0, 2.0}));
  auto& bodies = *shared_->bodies();
  std::lock_guard lock(bodies.mutex);
  const auto& body = bodies.map.at(player(1));
  EXPECT_EQ(body.domain, "nether");
  EXPECT_EQ(body.chunk, (orrvik_core::ChunkPos{1, 0, 0}));
  EXPECT_EQ(body.position, (std::array<float, 3>{12.0f, 3.0f, 6.0f}));
  EXPECT_EQ(body.velocity, (std::array<float, 3>{0, 0, 0}));
}

TEST_F(TransferTest, DomainHooksSeeTheMoveAndMayRefuseIt) {
  load_mod(R"(
game.register_on_domain_exit(function(e)
  note("exit " .. e.from .. ">" .. e.to)
  return e.to ~= "jail"
end)
game.register_on_domain_enter(function(e)
  note("enter " .. e.to)
  if e.to == "broken" then error("boom") end
  return e.to ~= "vault"
end)
)");
  const EntityId id = spawn_at(0, 0, 0);
  orrvik_core::log::Capture log;
  EXPECT_FALSE(apply_transfer(scope(), "jail", id, {0, 0, 0}));
  EXPECT_FALSE(apply_transfer(scope(), "vault", id, {0, 0, 0}));
  // A refusal on exit ends the transfer, so "jail" has no enter note, while "vault" passes the
  // exit hook and is stopped by the enter hook.
  EXPECT_EQ(seen(), "exit overworld>jail;exit overworld>vault;enter vault");
  EXPECT_EQ(domain_of(id), "overworld");
  forget_seen();
  EXPECT_TRUE(apply_transfer(scope(), "nether", id, {0, 0, 0}));
  EXPECT_EQ(seen(), "exit overworld>nether;enter nether");
  (void)apply_transfer(scope(), "broken", id, {0, 0, 0});
  // The error raised for "broken" disables the mod and is logged once; the transfer's own answer
  // is not checked.
  EXPECT_EQ(failure_lines(log, "mod disabled after an on_domain_enter failure: ", "t"), 1u);
}

}  // namespace
}  // namespace orrvik_server::adapters
