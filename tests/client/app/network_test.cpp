// The drain loop and the rules of the world, the player, the sky and the set-aside sounds,
// driven through an in-process connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/app/app.h"
#include "client/net/connection.h"
#include "client/net/events.h"
#include "core/base/log.h"
#include "core/world/chunk.h"
#include "tests/client/app/event_session.h"

namespace client::app {
namespace network_test {

using event_test::EventSession;
using net::Event;
using orrvik_core::BlockPos;
using orrvik_core::Chunk;
using orrvik_core::ChunkPos;
using namespace std::chrono_literals;

namespace proto = orrvik_core::proto;

// The soak test relies on its edits writing other numbers than this one, so that an untouched
// block can be told from a written one.
constexpr orrvik_core::MaterialId kStone = 1;
// The 16-digit pattern repeats four times, so the two cuts the Connected test expects can be read
// straight off: 12 digits in the status line, 16 in the pinning notice.
constexpr const char* kFingerprint =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The tick becomes the app's input counter and the operator flag arrives as fly_allowed. The seed
// is fixed at 77, the number the join test looks for in both the app and the renderer's catalog.
Event::Joined joined_at(BlockPos spawn, std::uint64_t tick = 500, bool fly = false) {
  proto::server_message::Joined j;
  j.spawn = spawn;
  j.tick = tick;
  j.seed = 77;
  j.operator_ = fly;
  return Event::Joined{j};
}

// The three tint values differ so that swapped channels would show. The fog stays empty, and a
// test that needs one sets it on the returned event. The event owns its chunk through a
// unique_ptr, so a named event has to be moved into the session.
Event::Chunk stone_chunk(ChunkPos pos) {
  return Event::Chunk{pos, std::make_unique<Chunk>(Chunk::filled(pos, kStone)), {1, 2, 3}, {}};
}

// One word stands for the light of the whole chunk, so the result does not depend on which block
// inside it a test looks up.
Event::ChunkLight light(ChunkPos pos, std::uint16_t word) {
  using orrvik_core::light::LightLayer;
  return Event::ChunkLight{pos,
                           std::make_unique<LightLayer>(LightLayer(LightLayer::Uniform{word}))};
}

// Fills in nothing but the id, which is what the ordering test uses to tell one sound from
// another.
Event::PlaySound sound(std::string id) {
  proto::server_message::PlaySound s;
  s.sound = std::move(id);
  return Event::PlaySound{s};
}

// Returns an optional so that filled slots and std::nullopt can stand side by side in one slot
// list.
std::optional<orrvik_core::proto::StackDef> stack(orrvik_core::MaterialId material) {
  proto::StackDef s;
  s.material = material;
  return s;
}

TEST(PumpNetwork, AnEmptyQueueReturnsTrueAndChangesNothing) {
  EventSession session;
  session.renderer->calls.clear();  // what creation did
  EXPECT_TRUE(session.app->pump_network());
  EXPECT_TRUE(session.app->notices.empty());
  EXPECT_TRUE(session.renderer->calls.empty());
  EXPECT_TRUE(session.sent().empty());
  EXPECT_EQ(session.app->status_line, "connecting\u2026");
}

// The closing event is applied, its reason becoming a notice, and then the loop returns false. The
// chunk and the chat line behind it must not touch the app, or a finished session would go on
// changing.
TEST(PumpNetwork, StopsRightAfterClosedLeavingLaterEventsQueued) {
  EventSession session;
  EXPECT_FALSE(session.pump(Event::Warning{"slow server"}, Event::Closed{"kicked"},
                            stone_chunk({0, 0, 0}), Event::Chat{{}, "after"}));
  EXPECT_EQ(session.app->notices,
            (std::vector<std::string>{"slow server", "disconnected: kicked"}));
  EXPECT_TRUE(session.app->chunks.chunks().empty());
  EXPECT_TRUE(session.app->chat.lines().empty());

  // The events behind the end are still there, in order, for whoever polls next.
  auto next = session.app->connection->poll();
  // An ASSERT rather than an EXPECT, because the next line dereferences the result and a missing
  // event must end the test here.
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(std::holds_alternative<Event::Chunk>(next->value));
  next = session.app->connection->poll();
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(std::holds_alternative<Event::Chat>(next->value));
}

// What was queued before the sender went away is still applied first, so the warning comes ahead
// of the made-up reason. Without that reason the player would be dropped with no explanation.
TEST(PumpNetwork, ANetworkSideGoneWithoutItsCloseEndsTheSessionWithAReason) {
  EventSession session;
  session.queue(Event::Warning{"slow server"});
  session.events.reset();  // the sending side dropped, no closing event
  EXPECT_FALSE(session.app->pump_network());
  EXPECT_EQ(session.app->notices,
            (std::vector<std::string>{"slow server", "disconnected: the connection ended"}));
}

// The status line is set on both paths, while the notice appears only for a first pin. The three
// bytes at the end of the expected notice are the UTF-8 form of the ellipsis that marks the cut
// fingerprint.
TEST(PumpNetwork, ConnectedNamesTheServerAndTellsOfAFirstPin) {
  struct Case {
    bool first_pin;
    std::vector<std::string> notices;
  };
  for (const Case& c :
       {Case{false, {}}, Case{true,
                              {"first connection to 127.0.0.1:30000: pinned certificate "
                               "0123456789abcdef\xE2\x80\xA6"}}}) {
    EventSession session;
    ASSERT_TRUE(session.pump(Event::Connected{"127.0.0.1:30000", kFingerprint, c.first_pin}));
    EXPECT_EQ(session.app->status_line, "127.0.0.1:30000 0123456789ab");
    EXPECT_EQ(session.app->notices, c.notices);
  }
}

TEST(PumpNetwork, ChatIsLoggedAndShownAtTheSessionClock) {
  EventSession session;
  // The capture has to exist before the pump, since the line is logged while the event is applied.
  orrvik_core::log::Capture capture;
  ASSERT_TRUE(session.pump(Event::Chat{{}, "hello there"}));
  ASSERT_EQ(session.app->chat.lines().size(), 1u);
  EXPECT_EQ(session.app->chat.lines()[0].text, "hello there");
  // The fade time is counted from the session's own clock, not the wall clock, which is why it can
  // be compared exactly.
  EXPECT_EQ(session.app->chat.lines()[0].fade_at, session.now + client::chat::kFullStrength);
  EXPECT_EQ(capture.count("info hello there"), 1u);
}

TEST(PumpNetwork, JoiningPlacesTheCameraAndAsksForTheSettingsRadii) {
  config::Config config;
  config.view_distance = 40;  // as written: the server decides what it grants
  config.vertical_view_distance = 20;
  EventSession session(config);
  ASSERT_TRUE(session.pump(joined_at({-1, 64, 17}, 500, true)));
  const App& app = *session.app;

  // The split into chunks rounds down, not towards zero: block -1 lies in chunk -1 at local 15, 64
  // in chunk 4 at local 0, and 17 in chunk 1 at local 1.
  EXPECT_EQ(app.camera.chunk, (ChunkPos{-1, 4, 1}));
  // Half a block is added on x and z to reach the middle of the block, and 2 on y: 15 + 0.5, 0 + 2
  // and 1 + 0.5.
  EXPECT_EQ(app.camera.offset, (std::array<float, 3>{15.5f, 2.0f, 1.5f}));
  EXPECT_TRUE(app.joined);
  EXPECT_TRUE(app.fly_allowed);
  // Input numbering continues from the server tick in the join, and the predictor must start from
  // the same number, or the two would disagree about which inputs were already applied.
  EXPECT_EQ(app.input_seq, 500u);
  EXPECT_EQ(app.world_seed, 77u);
  EXPECT_EQ(session.renderer->catalogs, (std::vector<std::uint64_t>{77}));
  ASSERT_TRUE(app.predictor.has_value());
  EXPECT_EQ(app.predictor->last_input, 500u);
  EXPECT_EQ(app.predictor->chunk, (ChunkPos{-1, 4, 1}));

  // Reading the sent commands also takes them away, which is why the count after the second join
  // is 1 again and not 2.
  auto asked = session.sent_of<net::Command::ViewDistance>();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].horizontal, 40);
  EXPECT_EQ(asked[0].vertical, 20);

  // A second join repeats the whole step.
  ASSERT_TRUE(session.pump(joined_at({0, 0, 0}, 900)));
  EXPECT_EQ(session.app->camera.chunk, (ChunkPos{0, 0, 0}));
  EXPECT_EQ(session.app->camera.offset, (std::array<float, 3>{0.5f, 2.0f, 0.5f}));
  EXPECT_EQ(session.app->predictor->last_input, 900u);
  // This join came without the operator flag, so the permission from the first one must be
  // withdrawn and not merely left alone.
  EXPECT_FALSE(session.app->fly_allowed);
  EXPECT_EQ(session.sent_of<net::Command::ViewDistance>().size(), 1u);
}

TEST(PumpNetwork, JoiningAtTheEdgesOfTheWorldKeepsTheOffsetInsideTheChunk) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  // The y values -2 and 14 are the awkward ones. Both have local height 14, and 14 + 2 = 16 is no
  // longer inside the chunk, so the camera has to carry over into the next chunk up with offset 0.
  for (const BlockPos& spawn : {BlockPos{kMin, kMin, kMin}, BlockPos{kMax, kMax, kMax},
                                BlockPos{-16, -2, 15}, BlockPos{kMax, 14, kMin}}) {
    EventSession session;
    ASSERT_TRUE(session.pump(joined_at(spawn)));
    for (const float offset : session.app->camera.offset) {
      EXPECT_GE(offset, 0.0f);
      // The upper bound is strict: an offset of 16 already belongs to the next chunk.
      EXPECT_LT(offset, 16.0f);
    }
    // 16 × chunk + offset is the spawn point, to the precision of the f32 offset.
    const auto& cam = session.app->camera;
    // The sum is done in doubles, because a 32-bit float cannot hold a value such as 2147483647.5.
    // Height is left out here, since it carries the extra 2 and may have moved to the next chunk.
    EXPECT_EQ(16.0 * cam.chunk.x + cam.offset[0], spawn.x + 0.5);
    EXPECT_EQ(16.0 * cam.chunk.z + cam.offset[2], spawn.z + 0.5);
  }
}

// The horizontal distance is held to 1..32 and the vertical to 1..16. The log line depends on the
// horizontal number alone: 8/0 logs nothing although the vertical 0 is raised to 1, while 6/12
// logs although the vertical is just what was asked.
TEST(PumpNetwork, ViewDistanceIsKeptInRangeAndACapIsLogged) {
  struct Case {
    std::uint8_t h, v;
    std::uint8_t want_h, want_v;
    bool logged;
  };
  for (const Case& c :
       {Case{0, 0, 1, 1, true}, Case{40, 20, 32, 16, true}, Case{8, 8, 8, 8, false},
        Case{8, 0, 8, 1, false}, Case{6, 12, 6, 12, true}, Case{255, 255, 32, 16, true}}) {
    SCOPED_TRACE(::testing::Message() << int(c.h) << "/" << int(c.v));
    EventSession session;  // the settings ask 8 and 12
    orrvik_core::log::Capture capture;
    ASSERT_TRUE(session.pump(Event::ViewDistance{c.h, c.v}));
    EXPECT_EQ(session.app->view_distance, c.want_h);
    EXPECT_EQ(session.app->vertical_view_distance, c.want_v);
    // The line carries the number as the server sent it, before it is brought into range: for
    // 40/20 it says granted=40 while the app keeps 32.
    const std::string line =
        "info the server capped the view distance asked=8 granted=" + std::to_string(int(c.h));
    EXPECT_EQ(capture.count(line), c.logged ? 1u : 0u);
    // The looser search makes sure no second line with other numbers was written beside the
    // expected one, and none at all in the quiet cases.
    EXPECT_EQ(capture.count("capped"), c.logged ? 1u : 0u);
  }
}

TEST(PumpNetwork, ADomainChangeClearsTheWorldCopyEntitiesParticlesAndBoltsOnly) {
  EventSession session;
  App& app = *session.app;
  ASSERT_TRUE(session.pump(joined_at({0, 64, 0})));
  // The renderer is told positions with this offset added, while the chunk store keeps the
  // server's own positions. A non-zero offset makes a mix-up of the two visible in the removal
  // list below.
  app.rebase_offset = {3125, 0, 3125};
  app.stride = 2.0f;
  app.horizon.beyond_fog = {ChunkPos{9, 9, 9}};
  proto::EntityDef entity;
  entity.id = 4;
  orrvik_core::particle::Badge badge;
  // The count must not be zero, because a badge with count zero is a request to remove it.
  badge.entity = 4;
  badge.count = 2;
  badge.seconds = 10;
  orrvik_core::lightning::Lightning bolt;
  bolt.ticks = 10;
  orrvik_core::atmosphere::Flash flash;
  flash.decay_ticks = 100;
  orrvik_core::particle::Burst burst;
  burst.count = 5;
  burst.lifetime = 10;
  ASSERT_TRUE(session.pump(stone_chunk({2, 0, 0}), stone_chunk({-1, 0, 0}),
                           Event::EntitiesSpawned{{entity}}, Event::Badge{badge},
                           Event::Lightning{bolt}, Event::Flash{flash}, Event::Particles{{burst}},
                           Event::HoverLines{{{1, "line"}}}));
  ASSERT_EQ(app.particles.particles.size(), 5u);
  // The random state is noted after the burst has drawn from it, so the later comparison shows
  // that clearing the particles does not restart the generator.
  const auto random_state = app.particles.state;
  // A velocity is set by hand so that the reset has something to undo.
  app.predictor->velocity = {1, 2, 3};
  const auto body_chunk = app.predictor->chunk;
  // Clears the record of the uploads made so far, leaving what the domain change itself causes.
  session.renderer->calls.clear();

  orrvik_core::log::Capture capture;
  ASSERT_TRUE(session.pump(Event::DomainChanged{"nether"}));

  EXPECT_EQ(app.entering, "nether");
  EXPECT_EQ(app.stride, 0.0f);
  EXPECT_TRUE(app.chunks.chunks().empty());
  EXPECT_TRUE(app.horizon.beyond_fog.empty());
  EXPECT_TRUE(app.entities.all().empty());
  EXPECT_TRUE(app.particles.particles.empty());
  EXPECT_EQ(app.particles.state, random_state);
  EXPECT_TRUE(app.weather.bolts.live.empty());
  // In ascending position order, in render space.
  EXPECT_EQ(session.renderer->removed, (std::vector<ChunkPos>{{3124, 0, 3125}, {3127, 0, 3125}}));
  EXPECT_EQ(capture.count("info moved to another domain domain=nether"), 1u);
  // The motion is reset, the place kept.
  EXPECT_EQ(app.predictor->velocity, (orrvik_core::phys::Vec3{0, 0, 0}));
  EXPECT_EQ(app.predictor->chunk, body_chunk);
  // What stays.
  EXPECT_EQ(app.badges.size(), 1u);
  EXPECT_EQ(app.weather.flashes.live.size(), 1u);
  EXPECT_EQ(app.hover_lines.size(), 1u);
  EXPECT_EQ(app.chunks.tint_at(2, 0), std::nullopt);  // the store clears its tints itself

  // The first summary or chunk after it ends the entering, whatever its position.
  ASSERT_TRUE(session.pump(Event::ChunkSummary{{100, 0, 100}, nullptr}));
  EXPECT_EQ(app.entering, std::nullopt);
}

TEST(PumpNetwork, AChunkIsTintedFoggedAndStored) {
  EventSession session;
  proto::ChunkFog fog;
  fog.visibility = 3;
  auto chunk = stone_chunk({4, -1, 7});
  chunk.fog = fog;
  // Marks the session as still entering a domain, to show that a full chunk ends that state just
  // as a summary does.
  session.app->entering = "somewhere";
  ASSERT_TRUE(session.pump(std::move(chunk)));
  EXPECT_EQ(session.app->entering, std::nullopt);
  // Tint and fog belong to a column, so both are looked up by x and z alone, 4 and 7, and the
  // chunk's height of -1 plays no part.
  EXPECT_EQ(session.app->chunks.tint_at(4, 7), (std::array<std::uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(session.renderer->chunk_tints, (std::vector<std::array<std::uint8_t, 3>>{{1, 2, 3}}));
  const auto& fogs = session.renderer->place_fog().fogs();
  ASSERT_EQ(fogs.size(), 1u);
  EXPECT_EQ(fogs.begin()->first, (std::pair<std::int32_t, std::int32_t>{4, 7}));
  EXPECT_NE(session.app->chunks.chunk({4, -1, 7}), nullptr);
}

TEST(PumpNetwork, AGoneChunkLeavesTheRendererOnlyWhenItWasHeld) {
  EventSession session;
  App& app = *session.app;
  app.rebase_offset = {3125, 0, 3125};
  // The second position was not stored as a chunk. It must still leave this set when its gone
  // event comes, but the renderer must not be asked to remove something it was not given.
  app.horizon.beyond_fog = {ChunkPos{1, 0, 1}, ChunkPos{5, 5, 5}};
  ASSERT_TRUE(session.pump(stone_chunk({1, 0, 1}), Event::ChunkGone{{1, 0, 1}},
                           Event::ChunkGone{{5, 5, 5}}));
  // Just the held chunk is removed, in render space: 1 + 3125 = 3126.
  EXPECT_EQ(session.renderer->removed, (std::vector<ChunkPos>{{3126, 0, 3126}}));
  EXPECT_TRUE(app.horizon.beyond_fog.empty());
  EXPECT_TRUE(app.chunks.chunks().empty());
}

TEST(PumpNetwork, ServerSlotSelectionGoesThroughHold) {
  EventSession session;
  App& app = *session.app;
  // With no hotbar there are zero slots, so even slot 3 is out of range and is ignored.
  ASSERT_TRUE(session.pump(Event::SlotSelected{3}));  // no hotbar yet
  EXPECT_EQ(app.selected_slot, 0u);
  ASSERT_TRUE(session.pump(Event::ViewContents{"player:main", {}, {}}));
  ASSERT_EQ(app.hotbar.size(), 9u);

  // The hotbar has slots 0 to 8, so 9 is the first number past its end.
  ASSERT_TRUE(session.pump(Event::SlotSelected{9}));
  EXPECT_EQ(app.selected_slot, 0u);
  EXPECT_TRUE(session.sent().empty());

  ASSERT_TRUE(session.pump(Event::SlotSelected{3}));
  EXPECT_EQ(app.selected_slot, 3u);
  auto selected = session.sent_of<net::Command::SelectSlot>();
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].slot, 3);

  // The same slot again, and slots past the wire's range, change nothing and send nothing.
  for (const std::size_t slot : {std::size_t{3}, std::size_t{65536}, std::size_t{70000},
                                 std::numeric_limits<std::size_t>::max()}) {
    app.hold(slot);
    EXPECT_EQ(app.selected_slot, 3u);
  }
  EXPECT_TRUE(session.sent().empty());
  // hold() checks the wire's range and not the hotbar's length; the check against the hotbar
  // belongs to the handling of the server's event. Hence 65535, the largest 16-bit value, is
  // accepted here.
  app.hold(65535);
  EXPECT_EQ(app.selected_slot, 65535u);
  EXPECT_EQ(session.sent_of<net::Command::SelectSlot>()[0].slot, 65535);
}

// Views are stored under their names, but the hotbar is a copy taken from one of them. Four slots
// are padded with empty ones up to nine, and a longer view is cut to its first nine.
TEST(PumpNetwork, OnlyTheExactMainViewRebuildsTheHotbar) {
  EventSession session;
  App& app = *session.app;
  ASSERT_TRUE(session.pump(
      Event::ViewContents{"player:main", {stack(1), std::nullopt, stack(3), stack(4)}, {}}));
  ASSERT_EQ(app.hotbar.size(), 9u);
  EXPECT_EQ(app.hotbar[0]->material, 1);
  EXPECT_FALSE(app.hotbar[1].has_value());
  EXPECT_EQ(app.hotbar[3]->material, 4);
  for (std::size_t i = 4; i < 9; ++i) EXPECT_FALSE(app.hotbar[i].has_value());

  // The last name is \"player:main\" plus a zero byte, 12 characters in all. The explicit length
  // keeps that byte, so a comparison that stopped at the first zero would wrongly take it for the
  // main view.
  for (const std::string& other : {std::string("Player:main"), std::string("player:main2"),
                                   std::string("player:mai"), std::string("player:main\0", 12)}) {
    ASSERT_TRUE(session.pump(Event::ViewContents{other, {stack(20)}, stack(21)}));
    EXPECT_EQ(app.hotbar[0]->material, 1) << other;
  }
  // The near-miss views are still stored, with their carried stack; they just do not reach the
  // hotbar.
  EXPECT_EQ(app.views.at("Player:main").carried->material, 21);

  // More than nine slots: the hotbar keeps nine.
  std::vector<std::optional<proto::StackDef>> many(40, stack(5));
  ASSERT_TRUE(session.pump(Event::ViewContents{"player:main", many, {}}));
  EXPECT_EQ(app.hotbar.size(), 9u);
  EXPECT_EQ(app.views.at("player:main").slots.size(), 40u);
}

TEST(PumpNetwork, TheHeldToolIsTheFirstFlaggedOne) {
  struct Case {
    std::vector<bool> flags;
    std::size_t held;
  };
  for (const Case& c :
       {Case{{false, false, false}, 0}, Case{{false, false, true, false, true}, 2}, Case{{}, 0}}) {
    EventSession session;
    // Starts from an index that no case expects, so a result of 0 must have been written by the
    // event and is not just left over.
    session.app->held_tool = 7;
    std::vector<proto::ToolDef> tools;
    for (const bool flag : c.flags) {
      proto::ToolDef tool;
      tool.default_ = flag;
      tools.push_back(tool);
    }
    ASSERT_TRUE(session.pump(Event::Tools{tools}));
    EXPECT_EQ(session.app->held_tool, c.held);
    EXPECT_EQ(session.app->tools.size(), c.flags.size());
  }
}

// Being allowed to fly or to wind the sky does not change what is going on, but losing the
// permission ends it at once. Otherwise the app would stay in a state the server no longer grants.
TEST(PumpNetwork, AbilitiesTakeAwayFlyingAndTheWoundSky) {
  EventSession session;
  App& app = *session.app;
  app.flying = true;
  app.sky_wound = true;
  ASSERT_TRUE(session.pump(Event::Abilities{2.0f, 0.5f, {true, true, false, true}}));
  EXPECT_TRUE(app.flying);
  EXPECT_TRUE(app.sky_wound);
  EXPECT_TRUE(app.fly_allowed);
  EXPECT_FALSE(app.abilities.sprint);
  EXPECT_TRUE(app.abilities.wind_sky);
  EXPECT_EQ(app.abilities.speed, 2.0f);
  EXPECT_EQ(app.abilities.gravity, 0.5f);

  ASSERT_TRUE(session.pump(Event::Abilities{1.0f, 1.0f, {false, true, true, false}}));
  EXPECT_FALSE(app.flying);
  EXPECT_FALSE(app.sky_wound);
  EXPECT_FALSE(app.fly_allowed);
  EXPECT_TRUE(app.abilities.sprint);
  EXPECT_FALSE(app.abilities.wind_sky);
}

TEST(PumpNetwork, FluidsSetTheTableAndRemeshOnlyWhenFluidIsHeld) {
  EventSession session;
  App& app = *session.app;
  ASSERT_TRUE(session.pump(stone_chunk({0, 0, 0}), stone_chunk({3, 0, 0})));
  // Storing the two chunks marked them for meshing. That set is emptied first, so a chunk found in
  // it later can only have been put there by the fluid table.
  app.chunks.take_dirty({0, 0, 0}, 100);
  ASSERT_TRUE(app.chunks.dirty().empty());

  proto::FluidDef water{.id = 2,
                        .name = "water",
                        .material = 9,
                        .color_r = 255,
                        .color_g = 0,
                        .color_b = 51,
                        .opacity = 0.5f};
  // The table has room for ids 0 to 15, so 16 is the first id that must not be written into it.
  proto::FluidDef outside{.id = 16,
                          .name = "odd",
                          .material = 11,
                          .color_r = 0,
                          .color_g = 0,
                          .color_b = 0,
                          .opacity = 0.25f};
  // Repeats id 2 with every other field changed, to show that the later definition wins in the
  // table.
  proto::FluidDef again{.id = 2,
                        .name = "water2",
                        .material = 10,
                        .color_r = 0,
                        .color_g = 255,
                        .color_b = 0,
                        .opacity = 0.75f};
  ASSERT_TRUE(session.pump(Event::Fluids{{water, outside, again}}));
  // The renderer's opacities go by material, not by fluid id, so all three definitions arrive in
  // list order, including the one replaced in the table.
  EXPECT_EQ(session.renderer->fluid_opacities,
            (std::vector<std::pair<std::uint16_t, float>>{{9, 0.5f}, {11, 0.25f}, {10, 0.75f}}));
  EXPECT_EQ(app.chunks.fluid_materials[2], 10);
  // Colour bytes are divided by 255, so 0, 255, 0 becomes 0, 1, 0.
  EXPECT_EQ(app.chunks.fluid_colours[2], (std::array<float, 3>{0.0f, 1.0f, 0.0f}));
  EXPECT_EQ(app.chunks.fluid_opacity[2], 0.75f);
  // Ids without a definition hold the defaults: material 0, white, and an opacity of 0.72.
  for (std::size_t id : {0u, 1u, 3u, 15u}) {
    EXPECT_EQ(app.chunks.fluid_materials[id], 0);
    EXPECT_EQ(app.chunks.fluid_colours[id], (std::array<float, 3>{1.0f, 1.0f, 1.0f}));
    EXPECT_EQ(app.chunks.fluid_opacity[id], 0.72f);
  }
  // Both held chunks are plain stone, so a new fluid table changes nothing about their meshes and
  // no work is queued.
  EXPECT_TRUE(app.chunks.dirty().empty());

  // A fluid id of 16 only reaches the renderer; the table is reset from scratch each time.
  ASSERT_TRUE(session.pump(Event::Fluids{{outside}}));
  EXPECT_EQ(app.chunks.fluid_materials[2], 0);
  EXPECT_TRUE(app.chunks.dirty().empty());
}

TEST(PumpNetwork, ParticlesAreLitFromTheLightWhereTheyStart) {
  struct Case {
    std::array<double, 3> pos;
    std::array<float, 3> colour;
    float sky;
  };
  // Chunk (0, 0, 0) holds a light of sky 5, red 15, green 1, blue 0 at a daylight of 0.5:
  // each channel at least 5/15 × 0.5, then at least 0.12.
  const float day = 5.0f / 15.0f * 0.5f;
  for (const Case& c : {
           Case{{1.5, 2.5, 3.5}, {1.0f, day, day}, 5.0f / 15.0f},
           Case{{-0.1, 2.0, 2.0}, {0.12f, 0.12f, 0.12f}, 1.0f},    // a chunk not held
           Case{{17.0, 2.0, 2.0}, {0.12f, 0.12f, 0.12f}, 1.0f},    // held, without light
           Case{{NAN, 1.0, 1.0}, {1.0f, day, day}, 5.0f / 15.0f},  // NaN counts as 0
           Case{{1e300, -1e300, INFINITY}, {0.12f, 0.12f, 0.12f}, 1.0f},
       }) {
    EventSession session;
    App& app = *session.app;
    app.sky_light = 0.5f;
    ASSERT_TRUE(
        session.pump(stone_chunk({0, 0, 0}), stone_chunk({1, 0, 0}), light({0, 0, 0}, 0x5F10)));
    orrvik_core::particle::Burst burst;
    burst.pos = c.pos;
    burst.count = 1;
    burst.lifetime = 1;
    // Full white, so the particle's final colour is the light itself.
    burst.colour = {255, 255, 255, 255};
    ASSERT_TRUE(session.pump(Event::Particles{{burst}}));
    ASSERT_EQ(app.particles.particles.size(), 1u);
    const auto& p = app.particles.particles[0];
    EXPECT_FLOAT_EQ(p.colour[0], c.colour[0]);
    EXPECT_FLOAT_EQ(p.colour[1], c.colour[1]);
    EXPECT_FLOAT_EQ(p.colour[2], c.colour[2]);
    EXPECT_FLOAT_EQ(p.sky, c.sky);
  }
}

// The length is held to 0..30 seconds, with NaN counting as 0, and added to the session time: at 7
// s, a length of 45 expires at 37 s and one of 2.5 at 9.5 s.
TEST(PumpNetwork, BadgesLastAtMostThirtySecondsAndCountZeroRemoves) {
  EventSession session;
  App& app = *session.app;
  session.now += 7s;  // session time 7 s
  struct Case {
    float seconds;
    std::chrono::nanoseconds lasts;
  };
  for (const Case& c : {Case{45.0f, 30s}, Case{2.5f, 2500ms}, Case{-3.0f, 0s}, Case{NAN, 0s},
                        Case{INFINITY, 30s}}) {
    orrvik_core::particle::Badge badge;
    badge.entity = 9;
    badge.count = 1;
    badge.seconds = c.seconds;
    ASSERT_TRUE(session.pump(Event::Badge{badge}));
    // All cases use the same entity, so a new badge replaces the one before it and the count stays
    // at 1.
    ASSERT_EQ(app.badges.count(9), 1u);
    EXPECT_EQ(app.badges.at(9).expiry, 7s + c.lasts) << c.seconds;
  }
  // The count is left at its default of zero, which turns this badge into a removal.
  orrvik_core::particle::Badge gone;
  gone.entity = 9;
  ASSERT_TRUE(session.pump(Event::Badge{gone}));
  EXPECT_TRUE(app.badges.empty());
  gone.entity = 10;  // no badge there: nothing happens
  ASSERT_TRUE(session.pump(Event::Badge{gone}));
  EXPECT_TRUE(app.badges.empty());
}

// Time is a fraction of a day and keeps its part within 0..1: 1.25 gives 0.25, and -0.25 gives
// 0.75 by counting back from the end of the day. Values that are not finite become 0, as they
// would otherwise spoil later sky calculations.
TEST(PumpNetwork, TimeOfDayWrapsAndIsIgnoredWhileTheSkyIsWound) {
  struct Case {
    float given;
    float time;
  };
  for (const Case& c : {Case{1.25f, 0.25f}, Case{-0.25f, 0.75f}, Case{NAN, 0.0f},
                        Case{INFINITY, 0.0f}, Case{0.5f, 0.5f}}) {
    EventSession session;
    ASSERT_TRUE(session.pump(Event::TimeOfDay{c.given}));
    EXPECT_EQ(session.app->sky.time(), c.time) << c.given;
  }
  // While the player winds the sky by hand, the server's time must not pull it back, so the time
  // stays at its starting 0.
  EventSession wound;
  wound.app->sky_wound = true;
  ASSERT_TRUE(wound.pump(Event::TimeOfDay{0.4f}));
  EXPECT_EQ(wound.app->sky.time(), 0.0f);
}

TEST(PumpNetwork, ANewSkyRebuildsTheStarsOnlyWhenTheWorldMovedAmongThem) {
  EventSession session;
  auto sky_at = [](std::int64_t x) {
    return Event::Sky{sky::Sky::new_(24000, {}, orrvik_core::sky::UniversalPos{x, 0, 0})};
  };
  // The new sky has the position the app started with, so the stars already built still fit and
  // the rebuild is spared.
  ASSERT_TRUE(session.pump(Event::TimeOfDay{0.3f}, sky_at(0)));
  EXPECT_EQ(session.renderer->count("stars::rebuild"), 0u);
  EXPECT_EQ(session.app->sky.time(), 0.0f);  // a new sky starts at midnight
  ASSERT_TRUE(session.pump(sky_at(5)));
  EXPECT_EQ(session.renderer->count("stars::rebuild"), 1u);
  EXPECT_EQ(session.renderer->stars().position.x, 5);
  EXPECT_EQ(session.app->sky.day_length_ticks(), 24000u);
}

// Starts, stops and single sounds share one list. Keeping them in separate lists would lose their
// order, and a stop could then be handled before the start it belongs to.
TEST(PumpNetwork, SoundEventsAreSetAsideInOrder) {
  EventSession session;
  proto::server_message::StartLoop loop;
  loop.id = "rain";
  ASSERT_TRUE(session.pump(sound("a"), Event::LoopStarted{loop}, sound("b"),
                           Event::LoopStopped{"rain", 5}, sound("c")));
  const auto& deferred = session.app->deferred_events;
  ASSERT_EQ(deferred.size(), 5u);
  std::vector<std::string> order;
  for (const auto& e : deferred) {
    if (const auto* s = std::get_if<Event::PlaySound>(&e.value)) order.push_back(s->sound.sound);
    if (std::holds_alternative<Event::LoopStarted>(e.value)) order.push_back("start");
    if (std::holds_alternative<Event::LoopStopped>(e.value)) order.push_back("stop");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "start", "b", "stop", "c"}));
}

TEST(PumpNetwork, EntityEventsReachTheMirrorAtSessionTime) {
  EventSession session;
  session.now += 2s;
  proto::EntityDef a;
  a.id = 1;
  proto::EntityDef b;
  b.id = 2;
  // Entity 99 was not spawned. Its despawn must pass without effect and must not keep entity 1 in
  // the same list from being removed.
  ASSERT_TRUE(session.pump(Event::EntitiesSpawned{{a, b}}, Event::EntitiesDespawned{{1, 99}}));
  ASSERT_EQ(session.app->entities.all().size(), 1u);
  EXPECT_NE(session.app->entities.find(2), nullptr);
}

TEST(PumpNetwork, PlayerStateBeforeJoiningOnlyMovesTheInputCounter) {
  EventSession session;
  proto::server_message::PlayerState state;
  state.tick = 100;
  ASSERT_TRUE(session.pump(Event::PlayerState{state}));
  EXPECT_FALSE(session.app->predictor.has_value());
  // The counter becomes tick + 4, here 100 + 4, even though there is no body yet to apply inputs
  // to.
  EXPECT_EQ(session.app->input_seq, 104u);  // caught up to four inputs ahead
  EXPECT_EQ(session.app->server_tick, 100u);
  EXPECT_TRUE(session.sent().empty());
}

TEST(PumpNetwork, PlayerStateAfterJoiningSnapsTheBody) {
  EventSession session;
  ASSERT_TRUE(session.pump(joined_at({0, 64, 0}, 10)));
  // Throws away the view distance request made by the join, so the last check sees nothing but
  // what the player state caused.
  session.sent();
  proto::server_message::PlayerState state;
  state.tick = 8;
  state.chunk = {0, 4, 0};
  state.pos = {10, 3, 10};
  ASSERT_TRUE(session.pump(Event::PlayerState{state}));
  const auto& p = *session.app->predictor;
  EXPECT_EQ(p.chunk, (ChunkPos{0, 4, 0}));
  // The join left the counter at 10 and the state asks for 8 + 4 = 12, so it moves forward by two
  // inputs.
  EXPECT_EQ(session.app->input_seq, 12u);
  EXPECT_TRUE(session.sent().empty());  // catch-up inputs are not sent
}

// Every variant, default-built (boxed payloads absent), in variant order with the closing
// event last: each is applied by its rule and the call ends on the close.
template <std::size_t... I>
void queue_every_variant(EventSession& session, std::index_sequence<I...>) {
  (session.queue(std::variant_alternative_t<I, Event::Value>{}), ...);
}

TEST(PumpNetwork, EveryVariantHasARuleAndTheCloseComesLast) {
  EventSession session;
  constexpr std::size_t kVariants = std::variant_size_v<Event::Value>;
  // Adding an event kind stops the build here, a reminder to give it a rule. The test also needs
  // the closing event to stay the last alternative, since whatever is queued behind it would not
  // be applied.
  static_assert(kVariants == 59);
  queue_every_variant(session, std::make_index_sequence<kVariants>{});
  EXPECT_FALSE(session.app->pump_network());
  const App& app = *session.app;
  EXPECT_TRUE(app.joined);
  // One for each of the three sound kinds: a played sound, a loop started and a loop stopped.
  EXPECT_EQ(app.deferred_events.size(), 3u);
  EXPECT_EQ(app.hotbar.size(), 0u);  // the view had no name
  // The default close has an empty reason, so nothing follows the colon.
  EXPECT_EQ(app.notices.back(), "disconnected: ");
  EXPECT_EQ(session.sent_of<net::Command::ViewDistance>().size(), 1u);
  EXPECT_FALSE(app.connection->poll().has_value());
}

// Events of any kind before joining, repeated joins and extreme values leave a session
// that still pumps and stays within its own limits.
TEST(PumpNetwork, HostileStreamsKeepTheSessionWhole) {
  EventSession session;
  App& app = *session.app;
  orrvik_core::particle::Burst wild;
  wild.pos = {NAN, INFINITY, -INFINITY};
  // Far more particles than may live at once matter here together with a position that is no
  // number: the limit has to hold whatever the burst asks for.
  wild.count = 60000;
  wild.lifetime = 1;
  orrvik_core::particle::Badge badge;
  badge.entity = std::numeric_limits<std::uint64_t>::max();
  badge.count = 255;
  badge.seconds = std::numeric_limits<float>::max();
  proto::server_message::PlayerState state;
  // The lead of four inputs does not fit on top of this tick: 2^64 - 3 + 4 wraps round to 1. The
  // state is sent both before and after joining, so both paths meet it.
  state.tick = std::numeric_limits<std::uint64_t>::max() - 2;
  // The chunk, light and fluid events carry null pointers, so a handler has to check its payload
  // before using it.
  ASSERT_TRUE(session.pump(
      Event::SlotSelected{65535}, Event::ChunkGone{{0, 0, 0}}, Event::DomainChanged{""},
      Event::BlockEdit{proto::Edit{proto::Edit::Block{{1, 1, 1}, 3}}}, Event::Particles{{wild}},
      Event::Badge{badge}, Event::ViewDistance{255, 255}, Event::TimeOfDay{-INFINITY},
      Event::PlayerState{state}, Event::ChunkLight{{0, 0, 0}, nullptr},
      Event::ChunkFluid{{0, 0, 0}, nullptr}, Event::Chunk{{0, 0, 0}, nullptr, {}, {}},
      joined_at({0, 0, 0}), joined_at({std::numeric_limits<std::int32_t>::max(), 0, 0}),
      Event::PlayerState{state}, Event::DigProgress{{1, 2, 3}, NAN}));
  EXPECT_TRUE(app.joined);
  EXPECT_EQ(app.view_distance, 32);
  EXPECT_EQ(app.vertical_view_distance, 16);
  EXPECT_LE(app.particles.particles.size(), particles::kMaxLive);
  // The session clock has not moved, so the longest allowed badge ends at exactly 30 s.
  EXPECT_EQ(app.badges.at(badge.entity).expiry, 30s);
  EXPECT_EQ(app.sky.time(), 0.0f);
  EXPECT_EQ(session.sent_of<net::Command::ViewDistance>().size(), 2u);
  EXPECT_TRUE(app.pump_network());
}

// The whole queue is applied in one call, in order, however long it is.
TEST(PumpNetwork, SoakOfAHundredThousandSmallEventsIsAppliedInOrder) {
  EventSession session;
  App& app = *session.app;
  ASSERT_TRUE(session.pump(stone_chunk({0, 0, 0})));
  constexpr int kEvents = 100'000;
  for (int i = 0; i < kEvents; ++i) {
    if (i % 2 == 0) {
      session.queue(Event::Chat{{}, "line " + std::to_string(i)});
    } else {
      // Each edit writes its own number into one of 16 blocks: the last write must win.
      const auto material = static_cast<orrvik_core::MaterialId>(i % 4000 + 1);
      session.queue(Event::BlockEdit{proto::Edit{proto::Edit::Block{{i % 16, 0, 0}, material}}});
    }
  }
  // A frame applies its budget of events: enough frames apply them all.
  const int frames = kEvents / static_cast<int>(kPumpWorkUnits) + 1;
  const auto start = std::chrono::steady_clock::now();
  for (int frame = 0; frame < frames; ++frame) ASSERT_TRUE(app.pump_network());
  const auto took = std::chrono::steady_clock::now() - start;
  // The time is printed for the reader and not checked, so a slow machine cannot fail the test.
  std::printf("pump_network applied %d events in %d frames, %.1f ms\n", kEvents, frames,
              std::chrono::duration<double, std::milli>(took).count());

  const auto& lines = app.chat.lines();
  ASSERT_FALSE(lines.empty());
  // Chat lines have even numbers, so the last one is 99998.
  EXPECT_EQ(lines.back().text, "line " + std::to_string(kEvents - 2));
  for (std::size_t k = 1; k < lines.size(); ++k) {
    // Skips the five characters of \"line \" to compare the numbers. Strictly rising numbers show
    // that no line was repeated or swapped.
    ASSERT_LT(std::stoi(lines[k - 1].text.substr(5)), std::stoi(lines[k].text.substr(5)));
  }
  // Replays the edits in a plain array, where a later write replaces an earlier one. The edits
  // have odd indexes, so the even blocks keep 0 here, meaning untouched. Block 15 is last written
  // by i = 99999, and 99999 % 4000 + 1 = 4000.
  std::array<orrvik_core::MaterialId, 16> want{};
  for (int i = 1; i < kEvents; i += 2) {
    want[i % 16] = static_cast<orrvik_core::MaterialId>(i % 4000 + 1);
  }
  const Chunk& chunk = *app.chunks.chunk({0, 0, 0});
  for (int x = 0; x < 16; ++x) {
    const auto expected = want[x] == 0 ? kStone : want[x];
    // A block is three sub-nodes wide, so block x begins at sub-node 3x; block 5, for example, is
    // read at 15.
    EXPECT_EQ(chunk.get_subnode(orrvik_core::SubNodePos{x * 3, 0, 0}), expected) << x;
  }
  // Empty means the queue is drained while the sending side still exists, which is a different
  // answer from a connection that has ended.
  EXPECT_TRUE(app.connection->poll().error() == orrvik_server::runtime::RecvError::Empty);
}

}  // namespace network_test
}  // namespace client::app
