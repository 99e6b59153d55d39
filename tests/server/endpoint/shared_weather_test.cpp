/*
 * Checks how the server's shared state holds weather and sky data for connected players. A set
 * call fills a player's slot; the matching unsent call hands over the message and marks it sent,
 * so asking again yields nothing until a change is set. Forgetting clouds or removing a player
 * clears that memory. The sky part follows one domain table from a position derived from the seed
 * to a registered placement and then a sky set at run time, with the registry shared between the
 * test and the state.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/world/sky.h"
#include "server/endpoint/shared.h"
#include "tests/server/support/endpoint.h"

namespace orrvik_server::transport::endpoint {
namespace {

namespace atm = orrvik_core::atmosphere;
using testing::make_shared_state;
using testing::player;

atm::Clouds clouds(float cover) {
  atm::Clouds c;
  c.cover = cover;
  return c;
}

// A slot must tell "never set" from "set to nothing": the first nullopt is a message of its own,
// while the second equals the one sent and is dropped.
TEST(WeatherSlots, TheFirstSetAlwaysSendsOnce) {
  auto shared = make_shared_state();
  const PlayerUuid p = player(1);
  EXPECT_FALSE(shared->unsent_rainbow(p).has_value());
  shared->set_rainbow(p, std::nullopt);
  EXPECT_EQ(shared->unsent_rainbow(p), ServerMessage(ServerMessage::Rainbow{std::nullopt}));
  EXPECT_FALSE(shared->unsent_rainbow(p).has_value());
  shared->set_rainbow(p, std::nullopt);  // the value already sent
  EXPECT_FALSE(shared->unsent_rainbow(p).has_value());
}

TEST(WeatherSlots, OnlyTheLatestChangeIsSentAndRepeatsOfTheSentValueAreNot) {
  auto shared = make_shared_state();
  const PlayerUuid p = player(1);
  shared->set_clouds(p, clouds(0.5f));
  shared->set_clouds(p, clouds(0.5f));  // still unsent: one message
  EXPECT_EQ(shared->unsent_clouds(p), ServerMessage(ServerMessage::Clouds{clouds(0.5f)}));
  EXPECT_FALSE(shared->unsent_clouds(p).has_value());
  shared->set_clouds(p, clouds(0.5f));  // equal to the one sent
  EXPECT_FALSE(shared->unsent_clouds(p).has_value());
  shared->set_clouds(p, clouds(0.7f));
  // Replaces 0.7 before anybody asked for it, so 0.7 never becomes a message.
  shared->set_clouds(p, clouds(0.9f));
  EXPECT_EQ(shared->unsent_clouds(p), ServerMessage(ServerMessage::Clouds{clouds(0.9f)}));
  // Back to the sent value before the serve task asked: sent once more.
  shared->set_clouds(p, clouds(0.2f));
  shared->set_clouds(p, clouds(0.9f));
  EXPECT_EQ(shared->unsent_clouds(p), ServerMessage(ServerMessage::Clouds{clouds(0.9f)}));
  // A NaN never equals itself, so it is sent again.
  shared->set_clouds(p, clouds(NAN));
  EXPECT_TRUE(shared->unsent_clouds(p).has_value());
  shared->set_clouds(p, clouds(NAN));
  EXPECT_TRUE(shared->unsent_clouds(p).has_value());
}

TEST(WeatherSlots, ACloudMapDifferingInOneByteIsAChange) {
  auto shared = make_shared_state();
  const PlayerUuid p = player(1);
  atm::CloudMap map;
  map.size = 2;
  map.cover = {1, 2, 3, 4};
  map.darkness = {0, 0, 0, 0};
  shared->set_cloud_map(p, map);
  EXPECT_TRUE(shared->unsent_cloud_map(p).has_value());
  shared->set_cloud_map(p, map);
  EXPECT_FALSE(shared->unsent_cloud_map(p).has_value());
  // The last of four cover cells changes from 4 to 5 while size and darkness stay equal, so a
  // comparison that skips the cell contents would miss it.
  map.cover[3] = 5;
  shared->set_cloud_map(p, map);
  EXPECT_EQ(shared->unsent_cloud_map(p), ServerMessage(ServerMessage::CloudMap{map}));
}

TEST(WeatherSlots, ForgettingCloudsForgetsTheMapAndLeavingForgetsEverySlot) {
  auto shared = make_shared_state();
  const PlayerUuid p = player(1);
  atm::CloudMap map;
  shared->set_clouds(p, clouds(0.5f));
  shared->set_cloud_map(p, map);
  (void)shared->unsent_clouds(p);
  (void)shared->unsent_cloud_map(p);
  shared->forget_clouds(p);
  // The same 0.5 as before counts as a first set, because forgetting also dropped the record of
  // what was sent.
  shared->set_clouds(p, clouds(0.5f));
  shared->set_cloud_map(p, map);
  EXPECT_TRUE(shared->unsent_clouds(p).has_value());
  EXPECT_TRUE(shared->unsent_cloud_map(p).has_value());

  // These slots are filled but never asked for, so removal has to drop pending messages too, not
  // just the record of sent ones.
  shared->add_player(p, {});
  shared->set_sky_modifier(p, std::nullopt);
  shared->set_precipitation(p, std::nullopt);
  shared->set_rainbow(p, std::nullopt);
  shared->set_clouds(p, std::nullopt);
  shared->set_hud_values(p, "demo", {});
  shared->remove_player(p);
  EXPECT_FALSE(shared->unsent_sky_modifier(p).has_value());
  EXPECT_FALSE(shared->unsent_precipitation(p).has_value());
  EXPECT_FALSE(shared->unsent_rainbow(p).has_value());
  EXPECT_FALSE(shared->unsent_clouds(p).has_value());
  EXPECT_TRUE(shared->unsent_hud_values(p).empty());
}

TEST(SkyTables, FromTheSeedUntilTheRegistryComesThenItsPlacementsAndOverrides) {
  auto shared = make_shared_state();
  shared->seed = 77;
  EXPECT_EQ(shared->sky_revision(), 0u);
  EXPECT_FALSE(shared->has_runtime_sky("overworld"));
  const auto seeded = orrvik_core::sky::default_position(77);
  // Returns the table by value, as the message it is taken from is a temporary. std::get throws if
  // the message is of another kind, which fails the test.
  const auto table = [&](std::string_view domain) {
    return std::get<ServerMessage::SkyTable>(shared->sky_table_for(domain).value);
  };
  EXPECT_EQ(table("overworld").world_position, seeded);
  EXPECT_EQ(table("moon").world_position, seeded);
  EXPECT_EQ(table("moon").day_length_ticks, 24000u);
  EXPECT_EQ(shared->day_length_ticks, 24000u);

  // The test keeps its own pointer to the registry, so the sky it sets further down reaches the
  // shared state without a second set_domains.
  auto domains = std::make_shared<SharedDomains>();
  const orrvik_core::sky::UniversalPos placed{5, 6, 7};
  ASSERT_TRUE(domains->registry.register_domain("demo:moon", {.position = placed}));
  ASSERT_TRUE(shared->set_domains(domains));
  EXPECT_EQ(table("demo:moon").world_position, placed);
  EXPECT_EQ(table("overworld").world_position, seeded);  // no placement of its own
  EXPECT_FALSE(shared->has_runtime_sky("demo:moon"));

  orrvik_core::domain::DomainSky sky;
  sky.keyframes.resize(2);
  sky.cave_fog = {0.5f, 0.5f, 0.5f};
  {
    // The exclusive lock guards the registry write and is released at the end of this block,
    // before the state is queried again.
    std::unique_lock lock(domains->lock);
    ASSERT_TRUE(domains->registry.set_sky("demo:moon", sky));
  }
  EXPECT_TRUE(shared->has_runtime_sky("demo:moon"));
  EXPECT_GT(shared->sky_revision(), 0u);
  EXPECT_EQ(table("demo:moon").frames.size(), 2u);
  EXPECT_EQ(table("demo:moon").cave_fog, sky.cave_fog);
  EXPECT_EQ(table("overworld").frames.size(), 1u);  // the registered sky
}

}  // namespace
}  // namespace orrvik_server::transport::endpoint
