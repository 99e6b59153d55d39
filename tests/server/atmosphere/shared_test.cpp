// The weather service: standing settings for online players, and flashes and bolts told
// by domain and distance.
#include "server/atmosphere/shared.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tests/server/support/endpoint.h"

namespace orrvik_server::atmosphere {
namespace {

namespace ep = transport::endpoint;
namespace atm = orrvik_core::atmosphere;
using orrvik_core::ChunkPos;
using orrvik_core::proto::ServerMessage;
using testing::player;

class AtmosphereTest : public ::testing::Test {
 protected:
  /// Puts player `n` online in `domain` with its feet at chunk `chunk`, `cells` inside.
  void place(std::uint8_t n, std::string_view domain, ChunkPos chunk,
             std::array<float, 3> cells = {}) {
    auto slot = testing::claimed(endpoint_, player(n), "p");
    ASSERT_TRUE(slot.has_value());
    slots_.push_back(std::move(*slot));
    std::lock_guard lock(endpoint_->bodies()->mutex);
    ep::PlayerSim& body = endpoint_->bodies()->map.at(player(n));
    body.domain = std::string(domain);
    body.chunk = chunk;
    body.position = cells;
  }
  /// How many messages player `n` was handed, taking them.
  std::size_t told(std::uint8_t n) { return endpoint_->take_entity_messages(player(n)).size(); }

  static FlashRequest flash_at(std::array<double, 3> centre, float reach) {
    return {.domain = "overworld",
            .flash = {.intensity = 1, .colour = {1, 1, 1}, .attack_ticks = 2, .decay_ticks = 3},
            .centre = centre,
            .reach = reach,
            .target = std::nullopt};
  }

  std::shared_ptr<ep::Shared> endpoint_ = testing::make_shared_state();
  Shared service_{endpoint_};
  std::vector<ep::PlayerSlot> slots_;  // the online players
};

TEST_F(AtmosphereTest, AFlashReachesItsBoundaryAndNoFurther) {
  place(1, "overworld", {16, 0, 0});                   // exactly 256 blocks east of the origin
  place(2, "overworld", {0, 0, -16}, {0, 0, -0.03f});  // 256.01 blocks north
  place(3, "overworld", {10, 10, 10});                 // 160 blocks on each axis: ~277 away
  place(4, "overworld", {0, 0, 0}, {3, 3, 3});         // one block from the origin on each axis
  const FlashRequest request = flash_at({0, 0, 0}, 256);
  EXPECT_EQ(service_.flash(request), 2u);
  EXPECT_EQ(endpoint_->take_entity_messages(player(1)),
            std::vector<ServerMessage>{ServerMessage::Flash{request.flash}});
  EXPECT_EQ(told(2), 0u);
  EXPECT_EQ(told(3), 0u);
  EXPECT_EQ(told(4), 1u);
}

TEST_F(AtmosphereTest, OnlyPlayersOfTheDomainAndTheTargetAreTold) {
  place(1, "overworld", {0, 0, 0});
  place(2, "overworld", {0, 0, 0});
  place(3, "ship/a", {0, 0, 0});
  place(4, "overworld/x", {0, 0, 0});
  FlashRequest request = flash_at({1, 1, 1}, 10);
  request.domain = "ship";
  EXPECT_EQ(service_.flash(request), 0u);  // the domain must match exactly

  request.domain = "overworld";
  request.target = player(2);
  EXPECT_EQ(service_.flash(request), 1u);
  EXPECT_EQ(told(1), 0u);
  EXPECT_EQ(told(2), 1u);

  // A target narrows and never widens: in another domain, or offline, nobody is told.
  request.target = player(3);
  EXPECT_EQ(service_.flash(request), 0u);
  request.target = player(9);
  EXPECT_EQ(service_.flash(request), 0u);
  request.target.reset();
  EXPECT_EQ(service_.flash(request), 2u);
  for (std::uint8_t n : {1, 2, 3, 4}) EXPECT_EQ(told(n), n <= 2 ? 1u : 0u) << int(n);
}

TEST_F(AtmosphereTest, ABoltIsToldByItsUpperEnd) {
  place(1, "overworld", {0, 0, 0});
  LightningRequest request{.domain = "overworld",
                           .bolt = {.from = {0, 300, 0}, .to = {0, 0, 0}, .seed = 5, .ticks = 4},
                           .reach = 256,
                           .target = std::nullopt};
  EXPECT_EQ(service_.lightning(request), 0u);  // the lower end touches the player: no matter
  request.bolt.from = {0, 200, 0};
  EXPECT_EQ(service_.lightning(request), 1u);
  EXPECT_EQ(endpoint_->take_entity_messages(player(1)),
            std::vector<ServerMessage>{ServerMessage::Lightning{request.bolt}});
}

TEST_F(AtmosphereTest, SettersReachOnlinePlayersOncePerChange) {
  const atm::Clouds clouds{};
  EXPECT_FALSE(service_.set_rainbow(player(1), atm::Rainbow{}));
  EXPECT_FALSE(service_.set_clouds(player(1), clouds));
  place(1, "overworld", {0, 0, 0});
  EXPECT_EQ(endpoint_->unsent_rainbow(player(1)), std::nullopt);  // nothing kept for later

  EXPECT_TRUE(service_.set_clouds(player(1), clouds));
  EXPECT_TRUE(endpoint_->unsent_clouds(player(1)).has_value());
  EXPECT_TRUE(service_.set_clouds(player(1), clouds));
  EXPECT_EQ(endpoint_->unsent_clouds(player(1)), std::nullopt);  // the same again: not sent

  EXPECT_TRUE(service_.set_sky_modifier(player(1), atm::SkyModifier{}));
  EXPECT_TRUE(service_.set_precipitation(player(1), atm::Precipitation{}));
  EXPECT_TRUE(service_.set_rainbow(player(1), std::nullopt));
  EXPECT_TRUE(service_.set_cloud_map(player(1), atm::CloudMap{}));
  EXPECT_TRUE(endpoint_->unsent_sky_modifier(player(1)).has_value());
  EXPECT_TRUE(endpoint_->unsent_precipitation(player(1)).has_value());
  EXPECT_TRUE(endpoint_->unsent_rainbow(player(1)).has_value());
  EXPECT_TRUE(endpoint_->unsent_cloud_map(player(1)).has_value());
}

}  // namespace
}  // namespace orrvik_server::atmosphere
