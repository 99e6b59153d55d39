// The players phase: body steps with their fall, abilities and chunk changes, chunks that
// bodies met, joins with their stored inventory and leaves that save it, and inventories
// whose save failed kept until they can be stored.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <numbers>

#include "core/base/log.h"
#include "server/adapters/screens.h"
#include "server/containers/shared.h"
#include "server/ent/population.h"
#include "server/ent/mount.h"
#include "server/tick/players.h"
#include "server/world/hosted_vm.h"
#include "tests/server/tick/player_fixture.h"

namespace orrvik_server::tick::testing {
namespace {

namespace log = orrvik_core::log;
namespace phys = orrvik_core::phys;

// Calls the players phase directly, one call per simulated tick, so a test decides exactly which
// tick numbers occur and what changes between them. Joins, leaves and edits to a body are made
// between steps, and the step that follows acts on them.
class PlayersPhase : public PlayerTickTest {
 protected:
  void step(std::uint64_t tick) {
    // A fresh Working makes the joins, moves and dismounts read after a step belong to that tick
    // alone. carry_ is deliberately left as it was, since known players, pending inventories and
    // rides have to survive from one step to the next.
    working_ = Working{};
    players_phase(*context_, world(), working_, tick);
  }
  /// Makes saving inventories fail (or work again) on the world's own connection.
  void refuse_saves(bool refuse) {
    // A TEMP trigger exists only for the connection that created it, so it has to be made on the
    // one that does the saving. RAISE(ABORT) turns each insert into an error. Calls must alternate
    // between true and false: creating the trigger twice, or dropping it when absent, is itself an
    // SQL error.
    on_world(world(), refuse ? "CREATE TEMP TRIGGER refuse_players BEFORE INSERT ON players "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                             : "DROP TRIGGER refuse_players;");
  }
};

TEST_F(PlayersPhase, AJoiningPlayerGetsItsStoredInventoryAndJoinsTheJoinsList) {
  flat_floor();
  auto stored = shared_->fresh_slots();
  ASSERT_FALSE(stored.insert_within(orrvik_core::inventory::kMainView, Stack::of(kDirt, 40)));
  // Stored before the join, because the step that first sees the player is the one that reads the
  // row back.
  ASSERT_TRUE(world().save_player_slots(player(1), stored));

  join(player(1), "Ada");
  join(player(2), "Bo");
  step(1);
  EXPECT_EQ(units_of(player(1), kDirt), 40u);
  EXPECT_TRUE(shared_->take_inventory_dirty(player(1)));  // the serve task sends it
  EXPECT_EQ(shared_->slots_of(player(2)), std::nullopt);  // nothing stored: nothing restored
  const std::vector<std::pair<std::string, PlayerUuid>> joins = {{"Ada", player(1)},
                                                                 {"Bo", player(2)}};
  // Compared as a list, so the order counts too: Ada before Bo.
  EXPECT_EQ(working_.joins, joins);
  EXPECT_EQ(carry_.known_players, (std::set<PlayerUuid>{player(1), player(2)}));
  EXPECT_EQ(carry_.player_names.at(player(1)), "Ada");

  step(2);  // known now: no second join
  EXPECT_TRUE(working_.joins.empty());
}

TEST_F(PlayersPhase, ALeaveSavesTheInventoryAndForgetsIt) {
  flat_floor();
  join(player(1), "Ada");
  step(1);
  // Given after the step that handled the join, so the stack exists only in shared memory until
  // the step after the leave writes it.
  give(player(1), Stack::of(kStone, 30));
  leave(player(1));
  step(2);
  EXPECT_EQ(shared_->slots_of(player(1)), std::nullopt);
  EXPECT_TRUE(carry_.known_players.empty());
  EXPECT_TRUE(carry_.player_names.empty());
  EXPECT_EQ(stored_main(player(1)), std::vector<Stack>{Stack::of(kStone, 30)});
}

// Follows one inventory through its states: a refused save puts it in carry_.pending_inventories,
// later steps retry it, a rejoin takes it back out, and after a second leave a retry finally
// stores it.
TEST_F(PlayersPhase, AnInventoryWhoseSaveFailedIsKeptRetriedAndPreferredOnRejoin) {
  flat_floor();
  join(player(1), "Ada");
  step(1);
  give(player(1), Stack::of(kStone, 30));
  refuse_saves(true);
  {
    log::Capture capture;
    leave(player(1));
    step(2);
    // Only the first failure is logged. Later retries stay silent, or a database that keeps
    // refusing would add a line for each waiting player on each tick.
    EXPECT_EQ(capture.count("could not save an inventory: "), 1u);
    EXPECT_TRUE(capture.contains("player=" + player(1).to_hex()));
  }
  ASSERT_EQ(carry_.pending_inventories.size(), 1u);
  {
    log::Capture capture;
    step(3);  // retried, still refused: quiet
    EXPECT_EQ(capture.count("could not save an inventory"), 0u);
  }
  // Saves are still refused here, so the 1 cannot be a number of stored inventories: the entry is
  // still waiting after the call.
  EXPECT_EQ(retry_pending_inventories(world(), carry_), 1u);

  // Back before the save went through: the pending copy wins over the (absent) row.
  join(player(1), "Ada");
  // No insert has succeeded so far, so the 30 stone can come only from the pending copy. Taking it
  // also removes the entry; if it stayed, a later retry could write this old copy over what the
  // player has gathered since.
  step(4);
  EXPECT_EQ(units_of(player(1), kStone), 30u);
  EXPECT_TRUE(carry_.pending_inventories.empty());

  // Leaves again; the next tick's retry stores it once saves work.
  leave(player(1));
  // The trigger is still in place, so this leave fails like the first one and the entry is back.
  // Step 6 then stores it without the player being online.
  step(5);
  ASSERT_EQ(carry_.pending_inventories.size(), 1u);
  refuse_saves(false);
  step(6);
  EXPECT_TRUE(carry_.pending_inventories.empty());
  EXPECT_EQ(stored_main(player(1)), std::vector<Stack>{Stack::of(kStone, 30)});
}

TEST_F(PlayersPhase, TheStopSavesPendingInventoriesAndReportsThoseItCannot) {
  flat_floor();
  join(player(1));
  join(player(2));
  step(1);
  give(player(1), Stack::of(kStone, 5));
  give(player(2), Stack::of(kDirt, 6));
  refuse_saves(true);
  leave(player(1));
  leave(player(2));
  step(2);
  ASSERT_EQ(carry_.pending_inventories.size(), 2u);
  {
    log::Capture capture;
    // The attempt at the stop differs from the tick's retry in two ways: it logs each failure,
    // although these were already reported at the leave, and it empties the list whether or not
    // the save worked.
    save_pending_inventories_at_stop(world(), carry_);
    EXPECT_EQ(capture.count("could not save an inventory: "), 2u);
  }
  EXPECT_TRUE(carry_.pending_inventories.empty());

  refuse_saves(false);
  // Player 1 comes back with neither a row nor a pending copy, so it starts with nothing. That is
  // why exactly 7 stone are expected at the end, not 5 + 7 = 12.
  join(player(1));
  step(3);
  give(player(1), Stack::of(kStone, 7));
  leave(player(1));
  // Switched on after the leave but before step 4, the step that tries the save. The inventory is
  // therefore pending when the stop runs, now with saves working again.
  refuse_saves(true);
  step(4);
  refuse_saves(false);
  save_pending_inventories_at_stop(world(), carry_);
  EXPECT_EQ(stored_main(player(1)), std::vector<Stack>{Stack::of(kStone, 7)});
}

// Positions are in cells and falls in blocks, three cells to a block: a drop from y = 12 to the
// floor at 0 is 12 / 3 = 4 blocks.
TEST_F(PlayersPhase, AFallOfTwelveCellsLandsAsFourBlocksForOneTick) {
  flat_floor();
  join(player(1));
  with_body(player(1), [](ep::PlayerSim& b) {
    b.position = {1.5f, 12.0f, 1.5f};
    b.on_ground = false;
  });
  std::uint64_t tick = 1;
  // Ends at the landing or at tick 60, and the assertion after it tells the two apart. The loop
  // adds one after the landing step, so that step had the number tick - 1, which the sent state
  // must carry.
  for (; tick < 60 && !body(player(1)).on_ground; ++tick) step(tick);
  ASSERT_TRUE(body(player(1)).on_ground);
  // 2^-10 is about 0.00098, just inside the tolerance of 0.001.
  EXPECT_NEAR(body(player(1)).landed_fall, 4.0f, 1e-3f);  // bodies stop 2^-10 short
  // The fall collected in the air moves into landed_fall on landing and starts again from zero, so
  // the next fall does not include this one.
  EXPECT_EQ(body(player(1)).fall, 0.0f);
  // What a viewer's serve task sends is the body as the step left it.
  const auto state = shared_->player_state(player(1));
  ASSERT_TRUE(state.has_value());
  const auto& s = std::get<ServerMessage::PlayerState>(state->value);
  EXPECT_EQ(s.pos, body(player(1)).position);
  EXPECT_TRUE(s.on_ground);
  EXPECT_EQ(s.tick, tick - 1);
  // One more step clears landed_fall. Whatever acts on a landing has to read it in the tick of the
  // landing, and cannot count the same fall twice.
  step(tick);
  EXPECT_EQ(body(player(1)).landed_fall, 0.0f);
}

TEST_F(PlayersPhase, FlyingNeedsTheAbilityOrAnOperatorsDefault) {
  // With both chunks filled with 0 the body has nothing to stand on, so without flight it can only
  // sink and the jump has no ground to start from.
  chunk({0, 0, 0}, 0);
  chunk({0, -1, 0}, 0);
  const struct {
    std::uint8_t who;
    std::optional<orrvik_core::ent::access::Abilities> abilities;
    bool flies;
  } cases[] = {
      {1, std::nullopt, false},                                     // not an operator
      {9, std::nullopt, true},                                      // operator_fly defaults on
      {2, orrvik_core::ent::access::Abilities{.fly = true}, true},  // granted
      {9, orrvik_core::ent::access::Abilities{.operator_fly = false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.who));
    join(player(c.who));
    with_body(player(c.who), [&](ep::PlayerSim& b) {
      b.position = {20.0f, 20.0f, 20.0f};
      b.abilities = c.abilities;
      b.on_ground = false;
      b.velocity = {};
    });
    // Inputs are numbered by tick. The step must run under the number the input was queued with,
    // which is the one after the last input this body has taken.
    const std::uint64_t tick = body(player(c.who)).input.taken() + 1;
    ASSERT_TRUE(
        shared_->queue_input(player(c.who), tick, phys::Intent{.jump = true, .fly = true}, 0, 0));
    step(tick);
    // Strictly above 20 counts as flying, so a body that merely hangs in place would count as not
    // flying.
    EXPECT_EQ(body(player(c.who)).position[1] > 20.0f, c.flies);
    // The leave is carried out by the next case's step. Player 2's case lies between the two of
    // player 9, so player 9 has been fully removed before it joins again with other abilities.
    leave(player(c.who));
  }
}

TEST_F(PlayersPhase, AbilityScalesAreClampedAndNonFiniteOnesCountAsOne) {
  // Gravity 4 at most, so gravity 100 falls as fast as 4; a non-finite gravity as 1.
  chunk({0, 0, 0}, 0);
  chunk({0, -1, 0}, 0);
  // Returns how far a body falls in one tick from rest. Velocity is zeroed and no input is queued,
  // so gravity alone decides the result, and each call uses another player so that nothing carries
  // over.
  const auto first_drop = [&](std::uint8_t who, float gravity) {
    join(player(who));
    with_body(player(who), [&](ep::PlayerSim& b) {
      b.position = {20.0f, 20.0f, 20.0f};
      b.abilities = orrvik_core::ent::access::Abilities{.gravity = gravity};
      b.on_ground = false;
      b.velocity = {};
    });
    step(body(player(who)).input.taken() + 1);
    const float drop = 20.0f - body(player(who)).position[1];
    leave(player(who));
    return drop;
  };
  // Exact equality is fair here: once 100 is clamped to 4, both bodies go through the same
  // arithmetic from the same start.
  EXPECT_EQ(first_drop(1, 100.0f), first_drop(2, 4.0f));
  EXPECT_EQ(first_drop(3, std::numeric_limits<float>::quiet_NaN()), first_drop(4, 1.0f));
  // The lower bound is 0: a gravity of -1 leaves the body hanging and does not lift it.
  EXPECT_EQ(first_drop(5, -1.0f), 0.0f);
}

TEST_F(PlayersPhase, CrossingAChunkFaceMovesTheOriginAndTheEdgeOfTheWorldStopsTheBody) {
  flat_floor();
  chunk({1, 0, 0}, 0);
  // Gives the body a floor on the far side of the face, so that it still stands after crossing and
  // only x changes.
  chunk({1, -1, 0}, kStone);
  join(player(1));
  stand_at(player(1), {48.5f, 0.0f, 1.5f});
  step(1);
  auto b = body(player(1));
  // A chunk is 48 cells wide, so x = 48.5 in chunk 0 becomes 48.5 - 48 = 0.5 in chunk 1. The block
  // is counted across the whole world at three cells each: 48.5 / 3 = 16.2, which gives block 16.
  EXPECT_EQ(b.chunk, (ChunkPos{1, 0, 0}));
  EXPECT_NEAR(b.position[0], 0.5f, 1e-4f);
  EXPECT_EQ(b.last_block, (BlockPos{16, 0, 0}));
  ASSERT_EQ(working_.moves.size(), 1u);
  EXPECT_EQ(working_.moves[0].from, std::nullopt);  // the first block reported
  EXPECT_EQ(working_.moves[0].to, (BlockPos{16, 0, 0}));
  step(2);
  EXPECT_TRUE(working_.moves.empty());  // same block: no move

  // Chunk 3749 is the last one along x. Carrying 48.5 over would need chunk 3750, so the chunk
  // stays, the local position may remain at 48 or beyond, and the whole velocity is dropped.
  with_body(player(1), [](ep::PlayerSim& b) {
    b.chunk = {3749, 0, 0};
    b.position = {48.5f, 20.0f, 1.5f};
    b.velocity = {0.1f, 0.0f, 0.0f};
    b.on_ground = false;
  });
  step(3);
  b = body(player(1));
  EXPECT_EQ(b.chunk, (ChunkPos{3749, 0, 0}));
  EXPECT_GE(b.position[0], 48.0f);
  EXPECT_EQ(b.velocity, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
}

TEST_F(PlayersPhase, ChunksTwoBodiesMeetAreTriedOnce) {
  // No chunk is created in this test, so chunk 0,0,0, in which both bodies stand, does not exist
  // in the world.
  join(player(1));
  join(player(2));
  stand_at(player(1), {10.0f, 10.0f, 10.0f});
  stand_at(player(2), {12.0f, 10.0f, 10.0f});
  log::Capture capture;
  step(1);
  EXPECT_EQ(capture.count("a body met a chunk the world has never generated player=" +
                          player(1).short_form() + " domain=overworld pos=0,0,0"),
            1u);
  // Leaves the player out of the searched text. Together with the count above it shows that the
  // single line is player 1's and that player 2's body caused no second attempt in that tick.
  EXPECT_EQ(capture.count("a body met a chunk the world has never generated"), 1u);
}

TEST_F(PlayersPhase, AStoredChunkABodyMetIsReloaded) {
  flat_floor();
  // Unsaved blocks keep a chunk in memory, so the world is saved first. The zero left over shows
  // that nothing stands in the way of the unload.
  ASSERT_EQ(world().save_dirty_within(std::chrono::seconds(10)).left, 0u);
  ASSERT_TRUE(world().unload("overworld", {0, 0, 0}));
  join(player(1));
  stand_at(player(1), {10.0f, 3.0f, 10.0f});
  log::Capture capture;
  step(1);
  EXPECT_EQ(capture.count("a body met a chunk that had left memory; reloaded it player=" +
                          player(1).short_form() + " domain=overworld pos=0,0,0"),
            1u);
  EXPECT_NE(world().resident("overworld", {0, 0, 0}), nullptr);
}

TEST_F(PlayersPhase, MotionCodesFollowDigsPunchesSneakingAndSpeed) {
  flat_floor();
  join(player(1));
  stand_at(player(1), {10.0f, 0.0f, 10.0f});
  // The motion code is worked out in each step from the body and the tick number, so setting the
  // punch tick by hand and jumping straight to tick 107 is enough.
  with_body(player(1), [](ep::PlayerSim& b) { b.last_punch_tick = 100; });
  step(107);
  EXPECT_EQ(body(player(1)).motion, 3);  // 7 ticks after a punch: still swinging
  // The swing covers fewer than 8 ticks: 107 - 100 = 7 still shows it, 108 - 100 = 8 does not.
  step(108);
  EXPECT_EQ(body(player(1)).motion, 0);
  ASSERT_TRUE(shared_->queue_input(player(1), 109,
                                   phys::Intent{.walk = {1, 0}, .gait = phys::Gait::Sneak}, 0, 0));
  // The punch is 9 ticks old by now, so the swing no longer hides the code for sneaking.
  step(109);
  EXPECT_EQ(body(player(1)).motion, 5);
}

TEST_F(PlayersPhase, CrowdedBodiesArePushedApartSideways) {
  flat_floor();
  join(player(1));
  join(player(2));
  // Both bodies stand still without input and differ only in x, so any change in x is the push:
  // the left one goes further left and the right one further right.
  stand_at(player(1), {10.0f, 0.0f, 10.0f});
  stand_at(player(2), {10.2f, 0.0f, 10.0f});
  step(1);
  EXPECT_LT(body(player(1)).position[0], 10.0f);
  EXPECT_GT(body(player(2)).position[0], 10.2f);
}

// The hook runs in the same step that saves the leaver. Its error costs the mod its place, but
// must not cut the leave short, or the 4 stone would be lost.
TEST_F(PlayersPhase, AFailingLeaveHookIsLoggedAndTheInventoryStillSaved) {
  with_mod(R"(
game.register_on_player_leave(function(e)
  error("leave broke for " .. e.name)
end)
)");
  flat_floor();
  join(player(1), "Ada");
  step(1);
  give(player(1), Stack::of(kStone, 4));
  leave(player(1));
  orrvik_core::log::Capture capture;
  step(2);
  EXPECT_EQ(capture.count("mod disabled after an on_player_leave failure: "), 1u);
  EXPECT_TRUE(capture.contains("mod_id=hooks"));
  EXPECT_EQ(stored_main(player(1)), std::vector<Stack>{Stack::of(kStone, 4)});
}

/// A mod's creature with a body 1.8 wide and 2.7 tall, its feet at `local` of chunk 0.
orrvik_core::ent::Entity creature_at(std::array<float, 3> local) {
  orrvik_core::ent::Entity entity;
  entity.source = "t:herd";
  entity.transform.local = local;
  // The collider is optional and decides whether the entity takes part in the crowd. Tests below
  // remove it or give it an impossible size.
  entity.collider = phys::Shape{1.8f, 2.7f};
  return entity;
}

// Adds the entity population to the players phase, for what passes between the two: mirrors of the
// players' bodies, pushes in the crowd, and riding.
class PlayersWithEntities : public PlayersPhase {
 protected:
  /// The population between phases (the test runs on one thread; nothing else locks it).
  ent::Population& population() {
    // Only the reference leaves this function. The lock is released on return, so it is never held
    // while a step runs.
    auto lock = services_.population->write();
    EXPECT_TRUE(lock.has_value());
    return **lock;
  }
  orrvik_core::ent::EntityId spawn(std::array<float, 3> local) {
    return population().spawn(creature_at(local));
  }
  std::uint64_t next_tick(const PlayerUuid& who) { return body(who).input.taken() + 1; }
};

TEST_F(PlayersWithEntities, BodiesAreMirroredIntoThePopulationAndGoWhenThePlayerLeaves) {
  flat_floor();
  join(player(1));
  stand_at(player(1), {10.0f, 0.0f, 10.0f});
  with_body(player(1), [](ep::PlayerSim& b) { b.look = {0.25f, 0.125f}; });
  give(player(1), Stack::of(kDirt, 5));
  step(1);
  const auto& players = population().players();
  ASSERT_EQ(players.size(), 1u);
  const orrvik_core::ent::Entity* mirror = population().get(players.at(player(1)));
  ASSERT_NE(mirror, nullptr);
  EXPECT_EQ(mirror->transform.chunk, body(player(1)).chunk);
  EXPECT_EQ(mirror->transform.local, body(player(1)).position);
  // A look is given in full turns and an entity's angles in radians. 0.25 of a turn is pi / 2,
  // with its sign flipped for yaw; 0.125 of a turn is pi / 4 and keeps its sign as pitch.
  EXPECT_FLOAT_EQ(mirror->transform.yaw, -std::numbers::pi_v<float> / 2.0f);
  EXPECT_FLOAT_EQ(mirror->transform.pitch, std::numbers::pi_v<float> / 4.0f);
  EXPECT_EQ(mirror->hands.held, shared_->hands_of(player(1)).first);

  leave(player(1));
  step(2);
  EXPECT_TRUE(population().players().empty());
  // The entity itself has to go, not just the player's entry in the map, or a body without an
  // owner would stay behind in the population.
  EXPECT_EQ(population().entities().live(), 0u);
}

TEST_F(PlayersWithEntities, EntitiesWithABodyJoinTheCrowdButPlayersOwnEntitiesDoNot) {
  flat_floor();
  join(player(1));
  stand_at(player(1), {10.0f, 0.0f, 10.0f});
  step(1);  // the player's own entity now stands exactly where the body does
  // Puts the body back on exactly the spot of its mirror, the closest overlap there can be. If the
  // mirror counted as a neighbour, the exact comparison below would fail.
  stand_at(player(1), {10.0f, 0.0f, 10.0f});
  step(2);
  EXPECT_EQ(body(player(1)).position[0], 10.0f);  // its own mirror pushes nothing

  const auto cow = spawn({10.3f, 0.0f, 10.0f});
  // At 0.3 cells apart both sides give way: the push is written back to the creature in the
  // population as well as to the player's body.
  step(3);
  EXPECT_LT(body(player(1)).position[0], 10.0f);
  EXPECT_GT(population().get(cow)->transform.local[0], 10.3f);
  EXPECT_TRUE(population().dirty().contains("overworld"));  // its chunk is saved again

  // An entity without a body is not in the crowd.
  stand_at(player(1), {30.0f, 0.0f, 30.0f});
  auto ghost = creature_at({30.1f, 0.0f, 30.0f});
  ghost.collider.reset();
  const auto id = population().spawn(ghost);
  step(4);
  EXPECT_EQ(population().get(id)->transform.local[0], 30.1f);

  // Nor is one whose box is no number or of no usable size: it pushes nobody.
  const float unusable[] = {std::numeric_limits<float>::quiet_NaN(), 1e30f, 0.0f};
  for (std::size_t i = 0; i < std::size(unusable); ++i) {
    const float at = 10.0f + 10.0f * static_cast<float>(i);
    // The rounds use x = 10, 20 and 30, so each has its own creature 0.1 away. The one 1e30 wide
    // is still there in the third round, where it would overlap everybody if its size were
    // accepted.
    stand_at(player(1), {at, 0.0f, 40.0f});
    auto odd = creature_at({at + 0.1f, 0.0f, 40.0f});
    odd.collider = phys::Shape{unusable[i], 2.7f};
    const auto odd_id = population().spawn(odd);
    step(5 + i);
    EXPECT_EQ(body(player(1)).position[0], at) << unusable[i];
    EXPECT_EQ(population().get(odd_id)->transform.local[0], at + 0.1f) << unusable[i];
  }
}

TEST_F(PlayersWithEntities, ARiderDrivesItsMountAndEachWayOffIsOneDismount) {
  flat_floor();
  join(player(1));
  join(player(2));
  stand_at(player(1), {10.0f, 0.0f, 10.0f});
  stand_at(player(2), {30.0f, 0.0f, 30.0f});
  step(1);
  const auto horse = spawn({20.0f, 0.0f, 20.0f});
  const auto mule = spawn({40.0f, 0.0f, 40.0f});
  {
    // The engine's lock order: the population before the bodies.
    ent::Population& herd = population();
    auto& bodies = *shared_->bodies();
    // Boarding changes the entity and the rider's body together, so both are held. The braces end
    // this guard before the calls below, which work on the same bodies.
    std::lock_guard lock(bodies.mutex);
    ASSERT_TRUE(mount::board(herd, bodies.map, player(1), horse, {}).has_value());
    ASSERT_TRUE(mount::board(herd, bodies.map, player(2), mule, {}).has_value());
  }

  // Riding: the mount is driven, the rider has no physics step and no fall.
  with_body(player(1), [](ep::PlayerSim& b) { b.fall = 9.0f; });
  const std::uint64_t t = next_tick(player(1));
  ASSERT_TRUE(shared_->queue_input(player(1), t, phys::Intent{.walk = {0, 1}}, 0, 0));
  step(t);
  EXPECT_TRUE(population().driven().contains(horse));
  // Player 2 queued no input at all. Its mount still counts as driven, because having a rider is
  // enough.
  EXPECT_TRUE(population().driven().contains(mule));
  EXPECT_TRUE(body(player(1)).riding.has_value());
  EXPECT_EQ(body(player(1)).fall, 0.0f);
  EXPECT_TRUE(working_.dismounts.empty());
  ASSERT_NE(carry_.rides, nullptr);
  // These records outlive the tick. They are what still names the mount once a leaving rider's
  // body is gone.
  EXPECT_EQ(carry_.rides->rides().size(), 2u);

  // Sneaking off: exactly one event, and still no physics step this tick.
  const std::uint64_t u = next_tick(player(1));
  ASSERT_TRUE(shared_->queue_input(player(1), u, phys::Intent{.gait = phys::Gait::Sneak}, 0, 0));
  // The ride ends within this very step: the event, the cleared riding field and the horse no
  // longer being driven all show at once.
  step(u);
  ASSERT_EQ(working_.dismounts.size(), 1u);
  EXPECT_EQ(working_.dismounts[0].reason, orrvik_core::script::vm::DismountReason::Sneak);
  EXPECT_EQ(working_.dismounts[0].entity, horse.value);
  EXPECT_FALSE(body(player(1)).riding.has_value());
  EXPECT_FALSE(population().driven().contains(horse));

  // A rider who leaves: one "leave" event from the ride records.
  leave(player(2));
  step(u + 1);
  ASSERT_EQ(working_.dismounts.size(), 1u);
  EXPECT_EQ(working_.dismounts[0].player, player(2));
  EXPECT_EQ(working_.dismounts[0].reason, orrvik_core::script::vm::DismountReason::Leave);
  EXPECT_EQ(working_.dismounts[0].entity, mule.value);
  // The record went with its event, so a ride that has ended is not reported again.
  step(u + 2);
  EXPECT_TRUE(working_.dismounts.empty());
}

TEST_F(PlayersWithEntities, ALeaverGetsItsContainersClosedAndItsDialogsForgottenBeforeTheSave) {
  flat_floor();
  join(player(1));
  join(player(2));
  step(1);
  give(player(1), Stack::of(kStone, 30));
  containers::Shared chests(services_.containers, shared_);
  ASSERT_TRUE(chests.ensure("chest", 4));
  // Makes player 1 the chest's holder. Left in place after the leave, that would tie the chest to
  // somebody who is no longer there.
  ASSERT_TRUE(chests.open("chest", player(1)));
  ASSERT_EQ(chests.give("chest", std::nullopt, Stack::of(kDirt, 7)), 7u);
  // Both players see a dialog of the same name, so the checks at the end can show that only the
  // leaver's is forgotten.
  for (const int who : {1, 2}) {
    ASSERT_TRUE(services_.screens->show(orrvik_core::ui::host::ShowRequest{
        player(who).to_hex(), "t:form", orrvik_core::ui::tree::Tree{}, false, false}));
  }

  leave(player(1));
  step(2);
  {
    auto table = services_.containers->lock();
    ASSERT_TRUE(table.has_value());
    EXPECT_TRUE((*table)->held_by(player(1)).empty());
    const auto* chest = (*table)->find("chest");
    ASSERT_NE(chest, nullptr);
    // Closing clears the holder but keeps the chest and its contents: the 7 dirt stay inside and
    // do not end up in the leaver's saved inventory.
    EXPECT_FALSE(chest->holder.has_value());
  }
  EXPECT_EQ(chests.slots("chest").at(0), std::optional<Stack>(Stack::of(kDirt, 7)));
  EXPECT_EQ(stored_main(player(1)), std::vector<Stack>{Stack::of(kStone, 30)});
  EXPECT_EQ(services_.screens->owner_of(player(1), "t:form"), std::nullopt);
  EXPECT_EQ(services_.screens->owner_of(player(2), "t:form"), std::optional<std::string>("t"));
}

}  // namespace
}  // namespace orrvik_server::tick::testing

namespace orrvik_server::tick::testing {

TEST_F(PlayersPhase, TheGroundsFrictionReachesTheBodyStep) {
  flat_floor();
  join(player(1));
  // Shared by both runs, because input numbers must keep rising: the first slide uses ticks 1 to
  // 20, the second 21 to 40.
  std::uint64_t tick = 1;
  // How far the body slides in the ten ticks after it stops walking.
  const auto slide = [&] {
    // Each run starts from the same spot and walks for the same ten ticks, so the two distances
    // differ only through the ground.
    stand_at(player(1), {10.0f, 0.0f, 10.0f});
    for (int i = 0; i < 10; ++i, ++tick) {
      EXPECT_TRUE(shared_->queue_input(player(1), tick, phys::Intent{.walk = {1, 0}}, 0, 0));
      step(tick);
    }
    const float stopped_at = body(player(1)).position[0];
    for (int i = 0; i < 10; ++i, ++tick) {
      EXPECT_TRUE(shared_->queue_input(player(1), tick, phys::Intent{}, 0, 0));
      step(tick);
    }
    return body(player(1)).position[0] - stopped_at;
  };
  const float on_stone = slide();
  const std::vector<phys::Friction> icy = {{kStone, 0.1f}};
  // Changed between two steps of the same world: the phase is handed the context on each call, so
  // the new friction counts from the next step.
  context_->second_physics = icy;
  const float on_ice = slide();
  // Asks for a fifth more distance, so that a tiny difference from rounding cannot pass for an
  // effect of the friction.
  EXPECT_GT(on_ice, on_stone * 1.2f) << on_stone << " " << on_ice;
}

}  // namespace orrvik_server::tick::testing
