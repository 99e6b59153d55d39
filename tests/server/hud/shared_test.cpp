// The HUD service: values and notices for online players, and the operator test.
#include "server/hud/shared.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/server/support/endpoint.h"

namespace orrvik_server::hud {
namespace {

namespace ep = transport::endpoint;
namespace state = orrvik_core::hud::state;
using orrvik_core::proto::ServerMessage;
using testing::player;

using Values = std::map<std::string, state::Value, std::less<>>;

state::Value number(double v) {
  return state::Value{state::Number{v}};
}

class HudServiceTest : public ::testing::Test {
 protected:
  HudServiceTest() {
    ep::SharedSetup setup = testing::basic_setup();
    // The operators are fixed in the setup, before the shared state is built from it.
    setup.operators = {player(7)};
    endpoint_ = testing::make_shared_state(std::move(setup));
    service_.emplace(endpoint_);
  }

  // Declared before service_, so the service is destroyed first, while the endpoint it was built
  // on still exists.
  std::shared_ptr<ep::Shared> endpoint_;
  std::optional<Shared> service_;
};

TEST_F(HudServiceTest, ValuesReachOnlinePlayersOncePerChange) {
  const Values values{{"hp", number(3)}, {"name", state::Value{state::Text{"x"}}}};
  // false means that the player is offline; the values are dropped, not queued.
  EXPECT_FALSE(service_->set_hud("demo", player(1), values));
  // The player counts as online for as long as this slot is held.
  auto slot = testing::claimed(endpoint_, player(1), "one");
  ASSERT_TRUE(slot);
  EXPECT_TRUE(endpoint_->unsent_hud_values(player(1)).empty());  // nothing kept for later

  EXPECT_TRUE(service_->set_hud("demo", player(1), values));
  // Reading takes the messages out, so each later check sees just what was queued since the
  // previous one.
  const auto sent = endpoint_->unsent_hud_values(player(1));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], ServerMessage(ServerMessage::HudValues{
                         "demo", {{"hp", number(3)}, {"name", state::Value{state::Text{"x"}}}}}));

  // The same set again sends nothing; a changed one replaces the whole set.
  EXPECT_TRUE(service_->set_hud("demo", player(1), values));
  EXPECT_TRUE(endpoint_->unsent_hud_values(player(1)).empty());
  // "name" is missing from the new set and so from the message too, because a set replaces the
  // earlier one instead of merging with it.
  EXPECT_TRUE(service_->set_hud("demo", player(1), {{"hp", number(4)}}));
  EXPECT_EQ(endpoint_->unsent_hud_values(player(1)),
            (std::vector<ServerMessage>{ServerMessage::HudValues{"demo", {{"hp", number(4)}}}}));
  // NaN is never equal to itself: set twice, it is sent twice.
  for (int round = 0; round < 2; ++round) {
    // The change test compares values, and NaN differs from NaN, so each round looks like a
    // change.
    EXPECT_TRUE(service_->set_hud("demo", player(1), {{"hp", number(std::nan(""))}}));
    EXPECT_EQ(endpoint_->unsent_hud_values(player(1)).size(), 1u) << round;
  }
}

TEST_F(HudServiceTest, OperatorsAreOperatorsOnlineOrNot) {
  // Player 7 has not claimed a slot, so being an operator does not depend on being online.
  EXPECT_TRUE(service_->is_operator(player(7)));
  EXPECT_FALSE(service_->is_operator(player(1)));
  auto slot = testing::claimed(endpoint_, player(1), "one");
  EXPECT_FALSE(service_->is_operator(player(1)));
}

TEST_F(HudServiceTest, ChatReachesOnlyPlayersWhoAreOnline) {
  auto slot = testing::claimed(endpoint_, player(1), "one");
  ASSERT_TRUE(slot);
  EXPECT_TRUE(service_->chat_to(player(1), "hello"));
  EXPECT_EQ(endpoint_->take_notices(player(1)), std::vector<std::string>{"hello"});
  slot.reset();  // the player left
  EXPECT_FALSE(service_->chat_to(player(1), "bye"));
  // The refused notice is not kept for a later visit.
  EXPECT_TRUE(endpoint_->take_notices(player(1)).empty());
}

}  // namespace
}  // namespace orrvik_server::hud
