/*
 * Checks how a player's ability record becomes the message the client gets, and that one change
 * leads to one message. `announced_abilities` turns a record and the operator flag into the
 * announced values. `unsent_abilities` collects what has not been told yet and marks it as told,
 * and `send_unsent_abilities` puts such records on the players' pending lists. They share the
 * `abilities_sent` flag on the body, so code that changes `abilities` must clear that flag too.
 * The last test covers the domain an entity can be seen from.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/proto/server.h"
#include "server/adapters/abilities.h"
#include "server/ent/population.h"
#include "tests/server/adapters/fixture.h"
#include "tests/server/support/endpoint.h"

namespace orrvik_server::adapters {
namespace {

namespace ep = transport::endpoint;
using orrvik_core::ent::access::Abilities;
using orrvik_core::proto::AbilitiesDef;
using orrvik_core::proto::ServerMessage;
using orrvik_server::testing::player;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Flight is told when the record's `fly` is set, or when the player is an operator and
// `operator_fly` is set. A finite scale is cut to its range: speed 40 becomes 16, gravity -1
// becomes 0 and 4.5 becomes 4. A value that is not finite falls back to 1 instead of the nearest
// bound, so gravity at plus infinity gives 1, not 4.
TEST(Abilities, TheAnnouncedRecordFoldsOperatorFlightAndClampsTheScales) {
  struct Case {
    std::optional<Abilities> record;
    bool is_operator;
    bool fly;
    float speed;
    float gravity;
    bool sprint;
  };
  const Case cases[] = {
      {std::nullopt, false, false, 1.0f, 1.0f, true},  // the defaults
      {std::nullopt, true, true, 1.0f, 1.0f, true},    // operators may fly by default
      {Abilities{.fly = false, .operator_fly = false}, true, false, 1.0f, 1.0f, true},
      {Abilities{.fly = true, .operator_fly = false}, false, true, 1.0f, 1.0f, true},
      {Abilities{.fly = false, .operator_fly = true}, false, false, 1.0f, 1.0f, true},
      {Abilities{.speed = 40.0f, .gravity = -1.0f}, false, false, 16.0f, 0.0f, true},
      {Abilities{.speed = kNaN, .gravity = kInf}, false, false, 1.0f, 1.0f, true},
      {Abilities{.speed = -kInf, .sprint = false, .gravity = 4.5f}, false, false, 1.0f, 4.0f,
       false},
      {Abilities{.speed = 0.25f, .gravity = 2.0f}, false, false, 0.25f, 2.0f, true},
      {Abilities{.wind_sky = false}, true, true, 1.0f, 1.0f, true},  // the sky keys refused
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const AbilitiesDef told = announced_abilities(c.record, c.is_operator);
    EXPECT_EQ(told.fly, c.fly) << i;
    EXPECT_EQ(told.speed, c.speed) << i;
    EXPECT_EQ(told.gravity, c.gravity) << i;
    EXPECT_EQ(told.sprint, c.sprint) << i;
    // The slot named for operator flight carries the sky keys.
    EXPECT_EQ(told.operator_fly, c.record.value_or(Abilities{}).wind_sky) << i;
  }
}

TEST(Abilities, EachPlayerIsToldOnceUntilTheRecordChanges) {
  auto setup = orrvik_server::testing::basic_setup();
  setup.operators = {player(2)};
  auto shared = orrvik_server::testing::make_shared_state(std::move(setup));
  // Player 3 is placed first, yet player 2 comes first in the result, so the order of placing does
  // not matter.
  testing::place(*shared, player(3), "overworld", {0, 0, 0});
  testing::place(*shared, player(2), "nether", {0, 0, 0});

  const auto first = unsent_abilities(*shared);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].first, player(2));  // player order
  EXPECT_TRUE(first[0].second.fly);
  EXPECT_EQ(first[1].first, player(3));
  EXPECT_FALSE(first[1].second.fly);
  // Collecting alone marks both as told, although nothing was queued; that is why player 2 gets no
  // message further down.
  EXPECT_TRUE(unsent_abilities(*shared).empty());

  {
    auto& bodies = *shared->bodies();
    std::lock_guard lock(bodies.mutex);
    bodies.map.at(player(3)).abilities = Abilities{.fly = true, .speed = 2.0f};
    bodies.map.at(player(3)).abilities_sent = false;  // what a changing script leaves
  }
  send_unsent_abilities(*shared);
  // `operator_fly` is true here because it carries `wind_sky`, which the new record leaves at its
  // default.
  const ServerMessage told =
      ServerMessage::Abilities{AbilitiesDef{.fly = true, .speed = 2.0f, .operator_fly = true}};
  EXPECT_EQ(shared->take_entity_messages(player(3)), std::vector<ServerMessage>{told});
  EXPECT_TRUE(shared->take_entity_messages(player(2)).empty());
  send_unsent_abilities(*shared);
  EXPECT_TRUE(shared->take_entity_messages(player(3)).empty());
}

TEST(Abilities, AnAnnouncementLostToAFullListGoesOutNextTime) {
  auto shared = orrvik_server::testing::make_shared_state(orrvik_server::testing::basic_setup());
  testing::place(*shared, player(3), "overworld", {0, 0, 0});
  // Fill the pending list to its limit: the announcement overflows it.
  for (int i = 0; i < 60; ++i)
    ASSERT_FALSE(shared->push_entity_messages(player(3), ServerMessage::SelectedSlot{1}));
  // The overflow drops the 60 waiting messages along with the announcement, so the list is empty.
  // The record must stay unsent after such a loss, or the second call would have nothing to queue.
  send_unsent_abilities(*shared);
  EXPECT_TRUE(shared->take_entity_messages(player(3)).empty());
  send_unsent_abilities(*shared);
  const auto told = shared->take_entity_messages(player(3));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ServerMessage::Abilities>(told[0].value));
  send_unsent_abilities(*shared);
  EXPECT_TRUE(shared->take_entity_messages(player(3)).empty());
}

TEST(EntityVisibility, AnEntityIsSeenOnlyFromItsOwnDomain) {
  ent::Population population;
  // An entity whose domain was not set counts as being in "overworld". Names are compared with
  // case, so "Overworld" does not match.
  const auto plain = population.spawn(orrvik_core::ent::Entity{});
  const auto moved = population.spawn(orrvik_core::ent::Entity{});
  population.set_domain(moved, "nether");
  EXPECT_TRUE(entity_in_domain(population, plain, "overworld"));
  EXPECT_FALSE(entity_in_domain(population, plain, "nether"));
  EXPECT_FALSE(entity_in_domain(population, plain, "Overworld"));
  EXPECT_TRUE(entity_in_domain(population, moved, "nether"));
  EXPECT_FALSE(entity_in_domain(population, moved, "overworld"));
}

}  // namespace
}  // namespace orrvik_server::adapters
