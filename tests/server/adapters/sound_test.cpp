/*
 * Checks which players are told of sounds, loops, clock changes, particle bursts and badges. Each
 * test starts from the same four players, calls `Earshot` or `Sprayer`, and compares the returned
 * number of players reached with what waits in the per-player lists of the shared state. Taking a
 * list empties it, so the order of calls and takes matters. Sounds and loops ignore domains, while
 * bursts and badges stay within one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/proto/server.h"
#include "server/adapters/earshot.h"
#include "server/adapters/sprayer.h"
#include "server/ent/population.h"
#include "tests/server/adapters/fixture.h"
#include "tests/server/support/endpoint.h"

namespace orrvik_server::adapters {
namespace {

namespace ep = transport::endpoint;
using orrvik_core::particle::Badge;
using orrvik_core::particle::Burst;
using orrvik_core::proto::ServerMessage;
using orrvik_core::sound::LoopRequest;
using orrvik_core::sound::Sound;
using orrvik_server::testing::make_shared_state;
using orrvik_server::testing::player;
using testing::place;

/// Four players: 1 at the origin of the overworld, 2 five blocks away (3, 4, 0), 3 at the
/// origin of "nether", 4 far away at (1000, 0, 0).
std::shared_ptr<ep::Shared> four_players(
    ep::SharedSetup setup = orrvik_server::testing::basic_setup()) {
  auto shared = make_shared_state(std::move(setup));
  place(*shared, player(1), "overworld", {0, 0, 0});
  place(*shared, player(2), "overworld", {3, 4, 0});
  place(*shared, player(3), "nether", {0, 0, 0});
  place(*shared, player(4), "overworld", {1000, 0, 0});
  return shared;
}

/// How many messages each of the four players has waiting (the lists are emptied).
std::array<std::size_t, 4> waiting(ep::Shared& shared) {
  std::array<std::size_t, 4> counts{};
  // Players are numbered from 1 and the array from 0: slot 0 is player 1.
  for (std::uint8_t i = 0; i < 4; ++i)
    counts[i] = shared.take_entity_messages(player(i + 1)).size();
  return counts;
}

Sound sound_at(std::array<double, 3> pos, float radius) {
  return Sound{std::uint64_t{7}, "demo:ping", pos, radius, 1.0f, std::nullopt};
}

TEST(Earshot, SoundsReachEveryDomainWithinTheRadiusBoundaryIncluded) {
  // A sound carries no domain, so player 3 in "nether" hears it too. Player 2 is sqrt(9 + 16) = 5
  // blocks away, inside a radius of 5 and outside one of 4.99.
  auto shared = four_players();
  Earshot earshot(shared);
  EXPECT_EQ(earshot.play(sound_at({0, 0, 0}, 5.0f)), 3u);  // 1, 2 (on the edge) and 3
  EXPECT_EQ(waiting(*shared), (std::array<std::size_t, 4>{1, 1, 1, 0}));
  EXPECT_EQ(earshot.play(sound_at({0, 0, 0}, 4.99f)), 2u);
  EXPECT_EQ(waiting(*shared), (std::array<std::size_t, 4>{1, 0, 1, 0}));

  // Naming a player narrows the audience without lifting the radius: player 4 gets nothing, and
  // player 2 is reached alone although 1 and 3 are nearer.
  Sound only = sound_at({0, 0, 0}, 5.0f);
  only.player = player(4);  // out of reach
  EXPECT_EQ(earshot.play(only), 0u);
  only.player = player(2);
  EXPECT_EQ(earshot.play(only), 1u);
  const ServerMessage played = ServerMessage::PlaySound{"demo:ping", {0, 0, 0}, 5.0f, 1.0f, 7};
  EXPECT_EQ(shared->take_entity_messages(player(2)), std::vector<ServerMessage>{played});
}

TEST(Earshot, LoopsReachByRadiusOrEverywhereAndStopsReachAnyDistance) {
  auto shared = four_players();
  Earshot earshot(shared);
  LoopRequest loop{"l1", "demo:hum", {0, 0, 0}, 1.0f, 0.5f, 20, false, std::nullopt};
  EXPECT_EQ(earshot.start_loop(loop), 2u);  // the two players at an origin
  const auto sent = shared->take_entity_messages(player(1));
  const ServerMessage started =
      ServerMessage::StartLoop{"l1", "demo:hum", {0, 0, 0}, 1.0f, 0.5f, false, 20};
  EXPECT_EQ(sent, std::vector<ServerMessage>{started});
  (void)waiting(*shared);

  // `everywhere` drops the distance test, but a name still limits the audience: four players, then
  // player 4 alone.
  loop.everywhere = true;
  EXPECT_EQ(earshot.start_loop(loop), 4u);
  loop.player = player(4);
  EXPECT_EQ(earshot.start_loop(loop), 1u);
  loop.everywhere = false;
  EXPECT_EQ(earshot.start_loop(loop), 0u);  // named and out of reach
  (void)waiting(*shared);

  // Distance plays no part in a stop, so the far player 4 is told by the first and the third call,
  // hence its two equal messages below.
  EXPECT_EQ(earshot.stop_loop("l1", 10, player(4)), 1u);
  EXPECT_EQ(earshot.stop_loop("l1", 10, player(9)), 0u);  // not online
  EXPECT_EQ(earshot.stop_loop("l1", 10, std::nullopt), 4u);
  EXPECT_EQ(shared->take_entity_messages(player(4)),
            (std::vector<ServerMessage>{ServerMessage::StopLoop{"l1", 10},
                                        ServerMessage::StopLoop{"l1", 10}}));
}

// A push that overflows a pending list empties it, this message with it: that player was
// not reached, whichever walk pushed.
TEST(Earshot, AnOverflowingPendingListIsNotCounted) {
  auto shared = four_players();
  Earshot earshot(shared);
  // Fills player 1's list, which must be empty at the start, exactly to its limit. Each push here
  // still fits and answers false; the next one, made by the call under test, overflows.
  auto fill = [&] {
    for (std::size_t i = 0; i < ep::kPendingMessageLimit; ++i)
      ASSERT_FALSE(shared->push_entity_messages(player(1), ServerMessage::StopLoop{"x", 0}));
  };
  Sound only = sound_at({0, 0, 0}, 1.0f);
  only.player = player(1);
  const Sound near = sound_at({0, 0, 0}, 5.0f);
  LoopRequest loop{"l", "demo:rain", {0, 0, 0}, 5.0f, 1.0f, 0, false, std::nullopt};
  LoopRequest everywhere = loop;
  everywhere.everywhere = true;
  everywhere.player = player(1);
  const std::pair<const char*, std::function<std::uint32_t()>> cases[] = {
      {"play, named", [&] { return earshot.play(only); }},
      {"play, near", [&] { return earshot.play(near); }},
      {"start_loop, near", [&] { return earshot.start_loop(loop); }},
      {"start_loop, everywhere, named", [&] { return earshot.start_loop(everywhere); }},
      {"stop_loop, all", [&] { return earshot.stop_loop("l", 0, std::nullopt); }},
      {"stop_loop, named", [&] { return earshot.stop_loop("l", 0, player(1)); }},
  };
  // Player 1 overflows in each case and drops out of the count: a radius of 5 covers players 1, 2
  // and 3 and gives 2, a stop for all four gives 3, and calls naming player 1 give 0.
  const std::uint32_t expected[] = {0, 2, 2, 0, 3, 0};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    fill();
    EXPECT_EQ(cases[i].second(), expected[i]) << cases[i].first;
    EXPECT_TRUE(shared->take_entity_messages(player(1)).empty()) << cases[i].first;
    (void)waiting(*shared);
  }
  // The clock still moves; the overflowed player is simply not told.
  fill();
  EXPECT_TRUE(earshot.set_time_of_day(0.5f));
  EXPECT_EQ(waiting(*shared), (std::array<std::size_t, 4>{0, 1, 1, 1}));
}

TEST(Earshot, TimeOfDayIsTheClockOverTheDay) {
  auto shared = four_players();  // a day of 24000 ticks
  Earshot earshot(shared);
  shared->time_of_day = 6000;
  EXPECT_EQ(earshot.time_of_day(), 0.25f);

  // Whole days are dropped and the rest is scaled, rounding down: -0.25 and 2.75 both become 0.75
  // of a day, 18000 ticks. 0.999999 comes to about 23999.98 and must give 23999, since 24000 would
  // lie outside the day.
  const std::pair<float, std::uint64_t> cases[] = {
      {1.0f, 0}, {0.5f, 12000}, {-0.25f, 18000}, {2.75f, 18000}, {0.0f, 0}, {0.999999f, 23999}};
  for (const auto& [time, clock] : cases) {
    EXPECT_TRUE(earshot.set_time_of_day(time)) << time;
    EXPECT_EQ(shared->time_of_day.load(), clock) << time;
  }
  EXPECT_TRUE(earshot.set_time_of_day(0.5f));
  // Player 3's list is taken here, which is why it counts 0 just below while the others hold 7:
  // six sets from the table and the one above.
  EXPECT_EQ(shared->take_entity_messages(player(3)).back(),
            ServerMessage(ServerMessage::TimeOfDay{0.5f}));
  EXPECT_EQ(waiting(*shared), (std::array<std::size_t, 4>{7, 7, 0, 7}));  // every set told all

  // Values that are not finite are refused: the clock keeps the 12000 of the last accepted set and
  // nobody is told.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    EXPECT_FALSE(earshot.set_time_of_day(bad));
  }
  EXPECT_EQ(shared->time_of_day.load(), 12000u);
  EXPECT_EQ(waiting(*shared), (std::array<std::size_t, 4>{0, 0, 0, 0}));
}

TEST(Earshot, WithoutADayCycleTheClockStandsStill) {
  auto setup = orrvik_server::testing::basic_setup();
  auto skies = std::make_shared<orrvik_server::testing::FakeSkyBook>();
  // A day of 0 ticks leaves nothing to divide by, so reading answers 0 and setting is refused. The
  // sky book must be in the setup before the state is built from it.
  skies->day = 0;
  setup.skies = skies;
  auto shared = four_players(std::move(setup));
  Earshot earshot(shared);
  EXPECT_EQ(earshot.time_of_day(), 0.0f);
  EXPECT_FALSE(earshot.set_time_of_day(0.5f));
  EXPECT_EQ(waiting(*shared), (std::array<std::size_t, 4>{0, 0, 0, 0}));
}

// The count of 3 does not show in the answer of `emit`, which counts players: one player reached
// gives 1.
Burst burst_at(std::array<double, 3> pos) {
  Burst b;
  b.pos = pos;
  b.count = 3;
  return b;
}

TEST(Sprayer, BurstsReachThePlayersOfTheirDomainWithinReach) {
  auto shared = four_players();
  Sprayer sprayer(shared, ent::make_shared_population());
  EXPECT_EQ(sprayer.emit("overworld", burst_at({0, 0, 0}), 0.0f, std::nullopt), 1u);
  EXPECT_EQ(shared->take_particles(player(1)).size(), 1u);
  EXPECT_TRUE(shared->take_particles(player(3)).empty());  // same spot, another domain
  EXPECT_EQ(sprayer.emit("overworld", burst_at({0, 0, 0}), 5.0f, std::nullopt), 2u);
  EXPECT_EQ(sprayer.emit("nether", burst_at({0, 0, 0}), 5.0f, std::nullopt), 1u);
  EXPECT_EQ(sprayer.emit("overworld", burst_at({0, 0, 0}), 5.0f, player(4)), 0u);
  EXPECT_EQ(sprayer.emit("overworld", burst_at({0, 0, 0}), 5.0f, player(2)), 1u);
  // Domain names must match exactly, case included.
  EXPECT_EQ(sprayer.emit("Overworld", burst_at({0, 0, 0}), 5.0f, std::nullopt), 0u);

  // `queue_particles` answers false once it has no room, which ends the loop whatever the earlier
  // bursts left in the list.
  while (shared->queue_particles(player(1), burst_at({0, 0, 0}))) {
  }
  // Player 1's queue is full: only player 2 counts.
  EXPECT_EQ(sprayer.emit("overworld", burst_at({0, 0, 0}), 5.0f, std::nullopt), 1u);
}

TEST(Sprayer, BadgesFollowTheirLivingEntityAndItsDomain) {
  auto shared = four_players();
  auto population = ent::make_shared_population();
  Sprayer sprayer(shared, population);
  orrvik_core::ent::Entity entity;
  entity.transform = orrvik_core::ent::Transform::from_world(3, 4, 0);
  orrvik_core::ent::EntityId id;
  {
    // The write handle lives in this block alone, so it is gone before `show_over` needs the same
    // population.
    auto write = population->write();
    ASSERT_TRUE(write.has_value());
    id = (*write)->spawn(entity);
  }
  Badge badge;
  badge.entity = id.value;
  // No domain entry: the overworld. Players 1 and 2 lie within 5 blocks of it.
  EXPECT_EQ(sprayer.show_over(badge, 5.0f, std::nullopt), 2u);
  EXPECT_EQ(sprayer.show_over(badge, 0.0f, std::nullopt), 1u);  // player 2 stands on it
  EXPECT_EQ(sprayer.show_over(badge, 5.0f, player(1)), 1u);
  // Two of the calls above reached player 2, yet one badge waits: repeats for the same entity do
  // not pile up.
  EXPECT_EQ(shared->take_badges(player(2)).size(), 1u);  // one per entity

  {
    auto write = population->write();
    (*write)->set_domain(id, "nether");
  }
  // The entity kept its position, 5 blocks from the origin, so a radius of 6 reaches player 3.
  // Players 1 and 2 are within 6 blocks too, but now in the wrong domain.
  EXPECT_EQ(sprayer.show_over(badge, 6.0f, std::nullopt), 1u);  // player 3

  Badge stale = badge;
  // The index is right and the entity still alive, so the generation alone makes the id stale.
  // Player 3 is well within 100 blocks, which rules out distance as the cause.
  stale.entity = orrvik_core::ent::EntityId::of(id.index(), id.generation() + 1).value;
  EXPECT_EQ(sprayer.show_over(stale, 100.0f, std::nullopt), 0u);
  {
    auto write = population->write();
    ASSERT_TRUE((*write)->despawn(id).has_value());
  }
  EXPECT_EQ(sprayer.show_over(badge, 100.0f, std::nullopt), 0u);
  Badge beyond;
  beyond.entity = orrvik_core::ent::EntityId::of(500, 0).value;
  EXPECT_EQ(sprayer.show_over(beyond, 100.0f, std::nullopt), 0u);
}

}  // namespace
}  // namespace orrvik_server::adapters
