// Server messages to events: payloads decoded off the main thread or turned into one
// warning naming them, the clamps, and the rows the session keeps for itself.
#include "client/net/dispatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/fluid/codec.h"
#include "core/light/codec.h"
#include "core/persist/codec.h"
#include "core/persist/idmap.h"
#include "core/rules/lod.h"

namespace client::net {
namespace {

namespace proto = orrvik_core::proto;
namespace sm = proto::server_message;
using proto::ServerMessage;

// Takes the message by value so that a test can pass a temporary. Tests that look at the message
// afterwards call `dispatch` on a named one instead.
Routed run(ServerMessage message) {
  return dispatch(message);
}

// The reference points into `routed`, which must outlive it; this is why most tests name the
// result first. Another route throws here, and another kind of event throws from `std::get`, so a
// wrong result ends the test with an error.
template <class E>
const E& event_of(const Routed& routed) {
  const Event* event = std::get_if<Event>(&routed);
  if (event == nullptr) throw std::runtime_error("no event");
  return std::get<E>(event->value);
}

TEST(Dispatch, HandshakeLeftoversAreIgnoredAndContentIsLeftToTheSession) {
  EXPECT_TRUE(std::holds_alternative<route::Ignored>(run(sm::Greeting{})));
  EXPECT_TRUE(std::holds_alternative<route::Ignored>(run(sm::ModList{})));
  EXPECT_TRUE(std::holds_alternative<route::Ignored>(run(sm::TaggedBytes{})));
  // Named variables, because `update` is read again after dispatch.
  ServerMessage show{sm::ShowDialog{"m:f", {}, true}};
  ServerMessage update{sm::UpdateDialog{"m:f", {}, true}};
  EXPECT_TRUE(std::holds_alternative<route::ForSession>(dispatch(show)));
  EXPECT_TRUE(std::holds_alternative<route::ForSession>(dispatch(update)));
  // Left as it was for the session to handle.
  EXPECT_EQ(std::get<sm::UpdateDialog>(update.value).form, "m:f");
  // A fresh copy for each round, since `dispatch` needs a message it may change. The index printed
  // on failure tells which kind was routed wrongly.
  for (ServerMessage m : {ServerMessage{sm::Challenge{}}, ServerMessage{sm::ContentSlice{}},
                          ServerMessage{sm::Disconnect{}}, ServerMessage{sm::MaterialTable{}},
                          ServerMessage{sm::SoundTable{}}, ServerMessage{sm::HudScriptTable{}},
                          ServerMessage{sm::FontTable{}}, ServerMessage{sm::PictureTable{}},
                          ServerMessage{sm::ModelTable{}}, ServerMessage{sm::CloseDialog{}}}) {
    EXPECT_TRUE(std::holds_alternative<route::ForSession>(dispatch(m))) << m.value.index();
  }
}

TEST(Dispatch, AChunkDecodesWithItsTintAndFog) {
  const orrvik_core::ChunkPos pos{1, -2, 3};
  const auto chunk = orrvik_core::Chunk::filled(pos, 7);
  // The identity map keeps material ids as they are, so material 7 is 7 in the blob too.
  const auto blob = orrvik_core::persist::codec::encode_chunk(
                        chunk, orrvik_core::persist::MaterialMap::identity())
                        .value();
  const auto routed = run(sm::Chunk{pos, blob, {1, 2, 3}, proto::ChunkFog{}});
  const auto& event = event_of<Event::Chunk>(routed);
  EXPECT_EQ(event.pos, pos);
  const auto identity = orrvik_core::persist::MaterialMap::identity();
  // Chunks are compared by encoding the decoded one again: the same blob means that nothing was
  // lost on the way.
  EXPECT_EQ(orrvik_core::persist::codec::encode_chunk(*event.chunk, identity).value(), blob);
  EXPECT_EQ(event.tint, (std::array<std::uint8_t, 3>{1, 2, 3}));
  EXPECT_TRUE(event.fog.has_value());
}

TEST(Dispatch, PayloadsThatDoNotDecodeBecomeOneWarningNamingThePosition) {
  const orrvik_core::ChunkPos pos{4, 0, -5};
  const std::string at = "ChunkPos { x: 4, y: 0, z: -5 }";
  namespace codec = orrvik_core::persist::codec;
  // The end of each expected text comes from the codec's own error, so rewording a codec error
  // does not break this test; the wording around it is what is fixed here. Light and fluid fail on
  // empty payloads, the horizon on a single byte.
  const struct {
    ServerMessage message;
    std::string text;
  } cases[] = {
      // The blob names dictionary 7, which a client never has.
      {sm::Chunk{pos, {1, 7, 0, 0}, {}, {}},
       "the server sent a chunk at " + at + " that would not decode: " +
           codec::CodecError(codec::codec_error::MissingDictionary{7}).message()},
      {sm::ChunkLight{pos, {}}, "the server sent light for " + at + " that would not decode: " +
                                    orrvik_core::light::codec::decode({}).error().message()},
      {sm::ChunkFluid{pos, {}}, "the server sent fluid for " + at + " that would not decode: " +
                                    orrvik_core::fluid::codec::decode({}).error().message()},
      {sm::ChunkSummary{pos, {9}},
       "the server sent a horizon at " + at + " that would not decode: " +
           orrvik_core::lod::codec::decode(std::vector<std::uint8_t>{9}).error().message()},
  };
  for (const auto& c : cases) {
    // The table is const, and `dispatch` needs a message it may change.
    ServerMessage message = c.message;
    EXPECT_EQ(event_of<Event::Warning>(dispatch(message)).text, c.text);
  }
}

TEST(Dispatch, LightDecodesIntoABoxedLayer) {
  const orrvik_core::light::layer::LightLayer layer;
  const auto routed = run(sm::ChunkLight{{0, 1, 0}, orrvik_core::light::codec::encode(layer)});
  const auto& event = event_of<Event::ChunkLight>(routed);
  // The event holds a pointer, so the layers themselves are compared, not their addresses.
  EXPECT_EQ(*event.light, layer);
}

TEST(Dispatch, AbilitiesAreClampedAndGainAnAlwaysTrueFlag) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Speed is held to 0 to 16 and gravity to 0 to 4: a speed of 20 becomes 16 and a gravity of 9
  // becomes 4. A value that is not finite takes 1 instead of the nearest bound, so an infinite
  // speed gives 1, not 16. Values in range pass unchanged.
  const struct {
    float speed, gravity, want_speed, want_gravity;
  } cases[] = {
      {nan, 9, 1, 4},     {-3, 0.5f, 0, 0.5f}, {20, -1, 16, 0}, {INFINITY, -INFINITY, 1, 1},
      {2.5f, 4, 2.5f, 4},
  };
  for (const auto& c : cases) {
    // `fly`, `sprint` and `operator_fly` get values that differ, so a flag put into the wrong slot
    // of the result would show.
    const auto got = clamp_abilities({.fly = true,
                                      .speed = c.speed,
                                      .operator_fly = false,  // the sky keys refused
                                      .sprint = true,
                                      .gravity = c.gravity});
    EXPECT_EQ(got.speed, c.want_speed);
    EXPECT_EQ(got.gravity, c.want_gravity);
    // May fly, the always-true slot, may sprint, then the wire's wind_sky.
    EXPECT_EQ(got.flags, (std::array<bool, 4>{true, true, true, false}));
  }
}

TEST(Dispatch, TheLaterHudValueOfANameWins) {
  namespace hud = orrvik_core::hud::state;
  const hud::Value one{hud::Number{1.0}}, two{hud::Number{2.0}}, flag{hud::Flag{true}};
  // Three pairs with two names: `a` is 1, then `b` is true, then `a` is 2. Two entries remain, and
  // `a` holds 2.
  const auto routed = run(sm::HudValues{"m", {{"a", one}, {"b", flag}, {"a", two}}});
  const auto& event = event_of<Event::HudValues>(routed);
  EXPECT_EQ(event.mod_id, "m");
  ASSERT_EQ(event.values.size(), 2u);
  EXPECT_EQ(event.values.at("a"), two);
}

TEST(Dispatch, ABlockEditIsTheSameWhoeverMadeIt) {
  proto::Edit edit;
  // Copies the edit out within the same statement, because the routed message it lies in is a
  // temporary.
  const auto mine = event_of<Event::BlockEdit>(run(sm::BlockEdit{edit, std::nullopt})).edit;
  const auto theirs =
      event_of<Event::BlockEdit>(run(sm::BlockEdit{edit, orrvik_core::identity::PlayerUuid{}}))
          .edit;
  // One edit came without a player and one with a player id; the edit handed on does not depend on
  // it.
  EXPECT_EQ(mine, theirs);
}

TEST(Dispatch, TheSkyTableBecomesAReadySky) {
  sm::SkyTable table{24000, std::vector<proto::SkyFrame>(3), {5, 6, 7}, {0.1f, 0.2f, 0.3f}};
  // Passes a copy, so `table` is still whole for the comparison below.
  const auto routed = run(table);
  const auto& event = event_of<Event::Sky>(routed);
  // The expected sky is built in two steps because `new_` does not take the cave fog. Leaving out
  // the second step would lose it without an error.
  EXPECT_EQ(event.sky,
            sky::Sky::new_(24000, table.frames, {5, 6, 7}).with_cave_fog(table.cave_fog));
}

TEST(Dispatch, ACloudMapIsSharedAndAnAbsentOneClears) {
  // The map differs from a default one in its size, so an event carrying an empty map would not
  // compare equal.
  orrvik_core::atmosphere::CloudMap map;
  map.size = 2;
  const auto shared = run(sm::CloudMap{map});
  EXPECT_EQ(*event_of<Event::CloudMap>(shared).map, map);
  const auto cleared = run(sm::CloudMap{std::nullopt});
  // An absent map still produces an event, with a null pointer in it. Were it ignored, the
  // receiver would go on showing the old clouds.
  EXPECT_EQ(event_of<Event::CloudMap>(cleared).map, nullptr);
}

}  // namespace
}  // namespace client::net
