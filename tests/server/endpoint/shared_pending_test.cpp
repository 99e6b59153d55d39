/*
 * Exercises what the endpoint's shared state holds for clients until it is fetched, and the
 * broadcast channel. HUD values, badges, bursts, notices and entity messages wait in tables keyed
 * by player, and fetching them empties the table or marks the values as sent. Each bounded table
 * meets its limit in its own way: it refuses, drops silently or empties itself. Broadcasts reach
 * only those already subscribed, with materials turned into stored ids on the way out.
 */
#include <gtest/gtest.h>

#include "net/runtime/broadcast.h"
#include "server/endpoint/shared.h"
#include "tests/server/support/endpoint.h"

namespace orrvik_server::transport::endpoint {
namespace {

namespace hud = orrvik_core::hud::state;
using orrvik_core::particle::Badge;
using orrvik_core::particle::Burst;
using testing::make_shared_state;
using testing::player;

Burst burst(std::uint16_t count) {
  Burst b;
  b.count = count;
  return b;
}

hud::Value number(double v) {
  return hud::Value{hud::Number{v}};
}

ServerMessage chat(std::string text) {
  return ServerMessage(ServerMessage::Chat{{}, std::move(text)});
}

TEST(HudValues, OneMessagePerChangedModInModOrder) {
  auto shared = make_shared_state();
  const PlayerUuid p = player(1);
  EXPECT_TRUE(shared->unsent_hud_values(p).empty());
  // The mods are set in the order zeta, alpha and the values as b, a, so the sorted messages below
  // cannot come from insertion order.
  shared->set_hud_values(p, "zeta", {{"b", number(2)}, {"a", number(1)}});
  shared->set_hud_values(p, "alpha", {{"x", number(3)}});
  shared->set_hud_values(p, "alpha", {{"x", number(3)}});  // the same again: still one
  const auto first = shared->unsent_hud_values(p);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], ServerMessage(ServerMessage::HudValues{"alpha", {{"x", number(3)}}}));
  EXPECT_EQ(first[1],
            ServerMessage(ServerMessage::HudValues{"zeta", {{"a", number(1)}, {"b", number(2)}}}));
  EXPECT_TRUE(shared->unsent_hud_values(p).empty());
  // Only "c" goes out: "a" and "b" are gone from the mod's set, and "alpha" is not sent again
  // because it did not change.
  shared->set_hud_values(p, "zeta", {{"c", number(4)}});  // replaces the whole set
  EXPECT_EQ(shared->unsent_hud_values(p),
            (std::vector<ServerMessage>{ServerMessage::HudValues{"zeta", {{"c", number(4)}}}}));
  shared->forget_hud_values(p);
  EXPECT_TRUE(shared->unsent_hud_values(p).empty());
}

TEST(PendingTables, BadgesKeepOnePerEntityUpTo64) {
  auto shared = make_shared_state();
  const PlayerUuid p = player(1);
  // Queued from 64 down to 1, so the ascending order found below comes from the table itself.
  for (std::uint64_t e = 64; e > 0; --e) ASSERT_TRUE(shared->queue_badge(p, Badge{.entity = e}));
  EXPECT_FALSE(shared->queue_badge(p, Badge{.entity = 65}));
  // Allowed although the table is full, because entity 7 already has a badge and the number of
  // entries stays at 64.
  EXPECT_TRUE(shared->queue_badge(p, Badge{.entity = 7, .count = 3}));  // replaces
  const auto badges = shared->take_badges(p);
  ASSERT_EQ(badges.size(), 64u);
  EXPECT_EQ(badges.front().entity, 1u);  // ascending entity id
  // Index 6 holds entity 7, since the ids start at 1.
  EXPECT_EQ(badges[6].count, 3);
  EXPECT_TRUE(shared->take_badges(p).empty());
}

TEST(PendingTables, BurstsNoticesAndMessagesAreBounded) {
  auto shared = make_shared_state();
  const PlayerUuid p = player(1);
  for (std::uint16_t i = 0; i < 256; ++i) {
    ASSERT_TRUE(shared->queue_particles(p, burst(i)));
  }
  EXPECT_FALSE(shared->queue_particles(p, burst(999)));
  const auto bursts = shared->take_particles(p);
  ASSERT_EQ(bursts.size(), 256u);
  // The last burst is still the 256th one queued, so the refused burst pushed nothing out.
  EXPECT_EQ(bursts.back().count, 255);

  // One more than the 16 kept. `tell` reports nothing: "notice 16" is dropped silently and the
  // older ones stay.
  for (int i = 0; i < 17; ++i) shared->tell(p, "notice " + std::to_string(i));
  const auto notices = shared->take_notices(p);
  ASSERT_EQ(notices.size(), 16u);
  EXPECT_EQ(notices.front(), "notice 0");
  EXPECT_EQ(notices.back(), "notice 15");
  EXPECT_TRUE(shared->take_notices(p).empty());

  std::vector<ServerMessage> sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back(chat(std::to_string(i)));
  EXPECT_FALSE(shared->push_entity_messages(p, sixty));
  // True means the limit was passed. The 60 waiting messages go together with the new one, so the
  // caller must treat the player as having missed them all.
  EXPECT_TRUE(shared->push_entity_messages(p, chat("61st")));  // over: emptied whole
  EXPECT_TRUE(shared->take_entity_messages(p).empty());
  EXPECT_FALSE(shared->push_entity_messages(p, chat("again")));
  EXPECT_EQ(shared->take_entity_messages(p), (std::vector<ServerMessage>{chat("again")}));
}

TEST(PendingTables, LeavingKeepsWhatIsPending) {
  auto shared = make_shared_state();
  const PlayerUuid p = player(1);
  shared->add_player(p, {});
  shared->tell(p, "bye");
  (void)shared->queue_badge(p, Badge{.entity = 1});
  // Removes the body only; what is pending hangs on the player id and can still be fetched.
  shared->remove_player(p);
  EXPECT_EQ(shared->take_notices(p), (std::vector<std::string>{"bye"}));
  EXPECT_EQ(shared->take_badges(p).size(), 1u);
}

ServerMessage broadcast_edit(MaterialId material) {
  // Position and editor are fixed, so two of these messages differ only in their material.
  return ServerMessage(ServerMessage::BlockEdit{Edit{Edit::Block{{1, 2, 3}, material}}, player(2)});
}

TEST(Broadcast, BlockEditsLeaveWithStoredIds) {
  auto setup = testing::basic_setup();
  setup.material_map = testing::renumbering_map();
  auto shared = make_shared_state(std::move(setup));
  shared->broadcast(broadcast_edit(testing::kStone));  // nobody listens: dropped
  // Opened after the first broadcast on purpose: that message must not turn up here.
  auto rx = shared->subscribe_broadcast();
  shared->broadcast(broadcast_edit(testing::kStone));
  shared->broadcast_in("moon", broadcast_edit(0xFFFE));
  shared->broadcast(ServerMessage(ServerMessage::TimeOfDay{0.5f}));
  shared->broadcast(ServerMessage(
      ServerMessage::BlockEdit{Edit{Edit::Partial{{0, 0, 0}, testing::kDirt, 3}}, std::nullopt}));

  // Each call needs a waiting broadcast, since the result is dereferenced unchecked.
  const auto next = [&rx]() { return std::get<Broadcast>(*rx.try_recv()); };
  auto a = next();
  EXPECT_FALSE(a.domain.has_value());
  EXPECT_EQ(a.message, broadcast_edit(102));
  auto b = next();
  // `broadcast_in` names the domain, while a plain `broadcast` leaves it empty.
  EXPECT_EQ(b.domain, "moon");
  EXPECT_EQ(b.message, broadcast_edit(orrvik_core::material::kUnknown));
  EXPECT_EQ(next().message, ServerMessage(ServerMessage::TimeOfDay{0.5f}));
  // Partial edits have their material mapped too, dirt to 103; the cell mask 3 and the missing
  // editor pass unchanged.
  EXPECT_EQ(next().message, ServerMessage(ServerMessage::BlockEdit{
                                Edit{Edit::Partial{{0, 0, 0}, 103, 3}}, std::nullopt}));
  // Four broadcasts followed the subscription and four were read; the one sent earlier would show
  // up here as a fifth.
  EXPECT_FALSE(rx.try_recv().has_value());

  auto identity = make_shared_state();
  auto rx2 = identity->subscribe_broadcast();
  identity->broadcast(broadcast_edit(0xFFFE));
  EXPECT_EQ(std::get<Broadcast>(*rx2.try_recv()).message, broadcast_edit(0xFFFE));
}

}  // namespace
}  // namespace orrvik_server::transport::endpoint
