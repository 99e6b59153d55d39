// Commands as the client messages they become, and the values events carry that are built
// on the client side (the sky of a table).
#include "client/net/events.h"

#include <gtest/gtest.h>

namespace client::net {
namespace {

namespace cm = proto::client_message;

// Nearly every command has one message of its own. `Dig` has two, starting with a position and
// cancelling without one, while `Leave` and `Impair` have none and give `nullopt`.
TEST(CommandMessage, EachCommandBecomesItsClientMessage) {
  const orrvik_core::SubNodePos at{};
  // Whole messages are compared. Fields of one type get different values, as with 8 and 4 in
  // `ViewDistance`, so swapping them would show; fields left out must keep their defaults.
  const struct {
    Command command;
    std::optional<proto::ClientMessage> expected;
  } cases[] = {
      {Command::Chat{"hello"}, proto::ClientMessage{cm::Chat{"hello"}}},
      {Command::Input{.seq = 7, .yaw = 0.25f},
       proto::ClientMessage{cm::PlayerInput{.seq = 7, .yaw = 0.25f}}},
      {Command::SetSetting{"m:s", 2}, proto::ClientMessage{cm::SetSetting{"m:s", 2}}},
      {Command::Dig{at}, proto::ClientMessage{cm::StartDig{at}}},
      {Command::Dig{std::nullopt}, proto::ClientMessage{cm::CancelDig{}}},
      {Command::Punch{42}, proto::ClientMessage{cm::Punch{42}}},
      {Command::SwapOffhand{3}, proto::ClientMessage{cm::SwapOffhand{3}}},
      {Command::ViewDistance{8, 4}, proto::ClientMessage{cm::ViewDistance{8, 4}}},
      {Command::SelectSlot{5}, proto::ClientMessage{cm::SelectSlot{5}}},
      {Command::SelectTool{std::string("m:pick")},
       proto::ClientMessage{cm::SelectTool{std::string("m:pick")}}},
      {Command::Use{std::nullopt}, proto::ClientMessage{cm::Use{std::nullopt}}},
      {Command::Action{"m:jump", true}, proto::ClientMessage{cm::Action{"m:jump", true}}},
      {Command::Leave{}, std::nullopt},
      {Command::Impair{{.delay_ms = 5}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The index of the command's variant names the failing row.
    SCOPED_TRACE(c.command.value.index());
    EXPECT_EQ(to_client_message(c.command), c.expected);
  }
}

TEST(ClientSky, KeepsTheTableAndTakesTheCaveFog) {
  std::vector<proto::SkyFrame> frames(2);
  // Makes the two frames differ, so that a reordered or repeated frame would be noticed.
  frames[1].time = 0.5f;
  const sky::Sky sky = sky::Sky::new_(24000, frames, {1, -2, 3}).with_cave_fog({0.1f, 0.2f, 0.3f});
  EXPECT_EQ(sky.day_length_ticks(), 24000u);
  EXPECT_EQ(sky.frames(), frames);
  // The negative coordinate checks that the sign survives.
  EXPECT_EQ(sky.world_position(), (orrvik_core::sky::UniversalPos{1, -2, 3}));
  EXPECT_EQ(sky.cave_fog(), (std::array<float, 3>{0.1f, 0.2f, 0.3f}));
}

}  // namespace
}  // namespace client::net
