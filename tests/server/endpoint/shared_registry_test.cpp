/*
 * Checks who is registered on the shared state and what is known about them. Claiming a PlayerSlot
 * registers a name, creates a body and raises `online`; destroying the slot undoes this, unless a
 * newer claim for the same player has taken over. Tests that need only bodies call `add_player`
 * directly and adjust them through `bodies()->map`. The rest covers permission to fly, kicks sent
 * to subscribers and the domain registry.
 */
#include <gtest/gtest.h>

#include "net/runtime/broadcast.h"
#include "server/endpoint/shared.h"
#include "tests/server/support/endpoint.h"

namespace orrvik_server::transport::endpoint {
namespace {

using testing::basic_setup;
using testing::claimed;
using testing::make_shared_state;
using testing::player;

TEST(SharedRegistry, AClaimGivesANameAndABodyAtTheBottomCentreOfTheSpawnBlock) {
  auto ticks = std::make_shared<testing::FakeTicks>();
  ticks->now = 40;
  auto setup = basic_setup(ticks);
  setup.spawn = {17, -3, 2};
  auto shared = make_shared_state(std::move(setup));

  auto slot = claimed(shared, player(1), "Ada");
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(shared->online, 1u);
  EXPECT_TRUE(shared->is_online(player(1)));
  EXPECT_EQ(shared->online_players(),
            (std::vector<std::pair<PlayerUuid, std::string>>{{player(1), "Ada"}}));
  // Block (17, -3, 2) is local (1, 13, 2) in chunk (1, -1, 0).
  EXPECT_EQ(shared->player_chunk(player(1)), (ChunkPos{1, -1, 0}));
  const auto state = shared->player_state(player(1));
  ASSERT_TRUE(state.has_value());
  const auto& ps = std::get<ServerMessage::PlayerState>(state->value);
  EXPECT_EQ(ps.tick, 40u);  // the input queue starts at the control block's tick
  // Positions are relative to the chunk, three units to a block. Local block (1, 13, 2) gives x =
  // 1 * 3 + 1.5 = 4.5 and z = 2 * 3 + 1.5 = 7.5, the middle of the block, while y = 13 * 3 = 39 is
  // its floor.
  EXPECT_EQ(ps.pos, (std::array<float, 3>{4.5f, 39.0f, 7.5f}));
  EXPECT_EQ(shared->player_domain(player(1)), "overworld");
  const auto eye = shared->player_eye(player(1));
  ASSERT_TRUE(eye.has_value());
  EXPECT_EQ(eye->second, (std::array<float, 3>{4.5f, 39.0f + kEyeHeight, 7.5f}));
  // The box stands on the feet position: 0.9 to either side of 4.5 and 7.5, and 5.4 upwards from
  // 39.
  EXPECT_EQ(shared->body_boxes(),
            (std::vector<BodyBox>{{{1, -1, 0}, {3.6f, 39.0f, 6.6f}, {5.4f, 44.4f, 8.4f}}}));

  slot.reset();
  EXPECT_EQ(shared->online, 0u);
  EXPECT_FALSE(shared->is_online(player(1)));
  EXPECT_FALSE(shared->player_chunk(player(1)).has_value());
  // Without a body the domain falls back to "overworld", so this lookup still gives an answer when
  // the others come back empty.
  EXPECT_EQ(shared->player_domain(player(1)), "overworld");
}

// `online` counts slots, not players: two connections of one player make it 2 while the player
// list has a single entry. Dropping the older slot may lower the count but must leave the name,
// body and pending values, which now belong to the newer one.
TEST(SharedRegistry, ASecondClaimReplacesTheFirstAndTheOlderDropSparesIt) {
  auto shared = make_shared_state();
  auto first = claimed(shared, player(1), "Ada");
  ASSERT_TRUE(first.has_value());
  // Moves the first body elsewhere, so that finding "overworld" after the second claim proves the
  // body was replaced and not reused.
  shared->bodies()->map.at(player(1)).domain = "nether";
  shared->set_sky_modifier(player(1), std::nullopt);

  auto second = claimed(shared, player(1), "Ada 2");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(shared->online, 2u);
  EXPECT_EQ(shared->player_domain(player(1)), "overworld");  // a fresh body
  EXPECT_EQ(shared->online_players().front().second, "Ada 2");
  shared->set_rainbow(player(1), std::nullopt);

  first.reset();  // the older connection goes
  EXPECT_EQ(shared->online, 1u);
  EXPECT_TRUE(shared->is_online(player(1)));
  EXPECT_TRUE(shared->player_chunk(player(1)).has_value());
  // The outer optional says that a message is waiting; the nullopt set above is its content, so
  // clearing a rainbow is also something to send.
  EXPECT_TRUE(shared->unsent_rainbow(player(1)).has_value());  // the live player's slots stay

  second.reset();
  EXPECT_EQ(shared->online, 0u);
  EXPECT_FALSE(shared->is_online(player(1)));
  EXPECT_FALSE(shared->player_chunk(player(1)).has_value());
}

TEST(SharedRegistry, ThePlayerLimitIsReservedUnderTheLock) {
  auto setup = basic_setup();
  setup.max_players = 2;
  auto shared = make_shared_state(std::move(setup));
  auto a = claimed(shared, player(1), "a");
  auto b = claimed(shared, player(2), "b");
  // The refused claim must not keep a place: `online` stays at 2, and once `a` is gone the same
  // player gets in.
  auto c = PlayerSlot::claim(shared, player(3), "c");
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is<claim_error::Full>());
  EXPECT_EQ(c.error().message(), "the server is full (2 players)");
  EXPECT_FALSE(shared->is_online(player(3)));
  EXPECT_EQ(shared->online, 2u);
  a.reset();
  EXPECT_TRUE(PlayerSlot::claim(shared, player(3), "c").has_value());
}

// The bodies are added as 2, 1, 3 so that sorted output can be told from insertion order: index 2
// is player 3, the one moved to "Overworld". Lookups for a player without a body return nothing.
TEST(SharedRegistry, LookupsAcrossBodies) {
  auto shared = make_shared_state();
  shared->add_player(player(2), {0, 1, 0});
  shared->add_player(player(1), {0, 1, 0});
  shared->add_player(player(3), {0, 1, 0});
  shared->bodies()->map.at(player(3)).domain = "Overworld";
  EXPECT_EQ(shared->players_in("overworld"), 2u);
  EXPECT_EQ(shared->players_in("Overworld"), 1u);  // exact, case-sensitive
  const auto centres = shared->player_centres();
  ASSERT_EQ(centres.size(), 3u);
  EXPECT_EQ(centres[2].first, "Overworld");  // in player order
  EXPECT_EQ(shared->player_place(player(3)),
            (std::pair<std::string, ChunkPos>{"Overworld", {0, 0, 0}}));
  EXPECT_FALSE(shared->player_aim(player(9)).has_value());
  EXPECT_FALSE(shared->player_state(player(9)).has_value());
}

// Operator status decides only while a player has no abilities set. Afterwards the abilities do:
// operator 1 loses flight with both flags off, and player 2, no operator, gains it through `fly`.
TEST(SharedRegistry, MayFly) {
  auto setup = basic_setup();
  setup.operators = {player(1), player(3)};
  auto shared = make_shared_state(std::move(setup));
  EXPECT_TRUE(shared->may_fly(player(1)));   // an operator with no body
  EXPECT_FALSE(shared->may_fly(player(2)));  // nobody, no body
  shared->add_player(player(1), {0, 1, 0});
  shared->add_player(player(2), {0, 1, 0});
  shared->add_player(player(3), {0, 1, 0});
  EXPECT_TRUE(shared->may_fly(player(1)));  // no abilities: operators fly
  EXPECT_FALSE(shared->may_fly(player(2)));
  auto& bodies = shared->bodies()->map;
  bodies.at(player(1)).abilities =
      orrvik_core::ent::access::Abilities{.fly = false, .operator_fly = false};
  bodies.at(player(2)).abilities = orrvik_core::ent::access::Abilities{.fly = true};
  bodies.at(player(3)).abilities = orrvik_core::ent::access::Abilities{.operator_fly = true};
  EXPECT_FALSE(shared->may_fly(player(1)));
  EXPECT_TRUE(shared->may_fly(player(2)));
  EXPECT_TRUE(shared->may_fly(player(3)));
}

// The result tells whether anybody was subscribed, not whether the player exists: player 1 never
// joins here, and the same kick returns false before the subscription and true after it.
TEST(SharedRegistry, KickReachesSubscribersOnly) {
  auto shared = make_shared_state();
  EXPECT_FALSE(shared->kick(player(1), "bye"));
  auto kicks = shared->subscribe_kicks();
  EXPECT_TRUE(shared->kick(player(1), "bye"));
  const auto got = kicks.try_recv();
  ASSERT_TRUE(got.has_value());
  const auto& kick = std::get<Kick>(*got);
  EXPECT_EQ(kick.player, player(1));
  EXPECT_EQ(kick.reason, "bye");
}

// A second registry is refused and the first stays in place, so a pointer handed out earlier keeps
// matching what `domains()` returns.
TEST(SharedRegistry, TheDomainRegistryIsSetOnce) {
  auto shared = make_shared_state();
  EXPECT_EQ(shared->domains(), nullptr);
  auto domains = std::make_shared<SharedDomains>();
  EXPECT_TRUE(shared->set_domains(domains));
  EXPECT_FALSE(shared->set_domains(std::make_shared<SharedDomains>()));
  EXPECT_EQ(shared->domains(), domains);
}

}  // namespace
}  // namespace orrvik_server::transport::endpoint
