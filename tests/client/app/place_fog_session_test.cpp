/*
 * Checks that fog and column tints sent by the server reach the renderer at display positions and
 * stay right when the origin jumps. Chunk events go through the session's pump, teleports shift
 * the origin between them, and the tests then read what the renderer holds.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "client/app/app.h"
#include "client/net/events.h"
#include "client/render/place_fog.h"
#include "core/world/chunk.h"
#include "tests/client/app/event_session.h"

namespace client::app::place_fog_session_test {
namespace {

using orrvik_core::Chunk;
using orrvik_core::ChunkPos;
using Column = std::pair<std::int32_t, std::int32_t>;

net::Event::Chunk fogged_chunk(ChunkPos pos, std::uint16_t visibility) {
  orrvik_core::proto::ChunkFog fog;
  fog.visibility = visibility;
  return net::Event::Chunk{pos, std::make_unique<Chunk>(Chunk::filled(pos, 1)), {0, 0, 0}, fog};
}

TEST(PlaceFogSession, FogLiesUnderDisplayColumnsAndFollowsTheOriginJump) {
  event_test::EventSession session;
  App& app = *session.app;
  // Bound once as a reference to the live map, so later checks see what each pump and teleport did
  // to it.
  const auto& fogs = session.renderer->place_fog().fogs();
  ASSERT_TRUE(session.pump(fogged_chunk({4, -1, 7}, 20)));
  ASSERT_EQ(fogs.size(), 1u);
  EXPECT_TRUE(fogs.contains(Column{4, 7}));

  // The jump adds 3125 to x and z: column (4, 7) becomes (3129, 3132). Fog already held must move
  // too.
  app.teleport(false);
  ASSERT_EQ(fogs.size(), 1u);
  EXPECT_TRUE(fogs.contains(Column{3129, 3132}));

  // A chunk of the same column arriving after the jump lands on the moved fog, not beside it.
  ASSERT_TRUE(session.pump(fogged_chunk({4, 3, 7}, 9)));
  ASSERT_EQ(fogs.size(), 1u);
  EXPECT_EQ(fogs.at(Column{3129, 3132}).visibility, 9);

  app.teleport(true);
  ASSERT_EQ(fogs.size(), 1u);
  EXPECT_TRUE(fogs.contains(Column{4, 7}));
}

TEST(PlaceFogSession, ColumnTintsGoToTheRendererUnderDisplayPositions) {
  event_test::EventSession session;
  App& app = *session.app;
  ASSERT_TRUE(session.pump(fogged_chunk({4, -1, 7}, 20)));
  app.teleport(false);
  ASSERT_TRUE(session.pump(fogged_chunk({4, 3, 7}, 20)));
  // A log of handovers: the first entry keeps its old position and the jump adds none. Height is
  // not shifted, so y stays 3.
  EXPECT_EQ(session.renderer->tinted,
            (std::vector<ChunkPos>{ChunkPos{4, -1, 7}, ChunkPos{3129, 3, 3132}}));
}

}  // namespace
}  // namespace client::app::place_fog_session_test
