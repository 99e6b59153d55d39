#include <gtest/gtest.h>

#include <chrono>

#include "core/base/log.h"
#include "core/fluid/codec.h"
#include "server/tick/serving.h"
#include "server/tick/context.h"
#include "server/tick/world_steps.h"
#include "tests/server/tick/world_fixture.h"

namespace orrvik_server::tick {
namespace {

using orrvik_core::fluid::layer::FluidLayer;
using testing::kLamp;
using testing::water;
using ChunkLight = orrvik_core::proto::ServerMessage::ChunkLight;
using namespace std::chrono_literals;

class LightPhaseTest : public testing::TickWorldTest {
 protected:
  void light(std::uint64_t tick = 0) {
    Context c = context();
    Working working;
    light_phase(c, world(), working, tick);
  }
  /// Stores a chunk of `fill` and lets it go, so that the next load reads it back.
  void stored(const ChunkPos& pos, MaterialId fill, std::string_view domain = "overworld") {
    if (world().resident(domain, pos) == nullptr) chunk(pos, fill, domain);
    (void)world().save_dirty_within(1h);
    ASSERT_TRUE(world().unload(domain, pos));
  }
  std::vector<ChunkPos> lit_sent(std::string_view domain) {
    std::vector<ChunkPos> out;
    for (const auto& [in, m] : sent_of<ChunkLight>(sent())) {
      if (in == std::optional<std::string>(domain)) out.push_back(m.pos);
    }
    return out;
  }
};

TEST(LightBudget, TheNextChunkIsLitWhileTheProjectionStaysWithinEightMilliseconds) {
  constexpr auto ns = [](std::uint64_t n) {
    return sim::Duration::from_chrono(std::chrono::nanoseconds(n));
  };
  struct Case {
    std::uint64_t elapsed;
    std::uint64_t lit;
    bool spent;
  };
  const Case cases[] = {
      {500'000'000, 0, false},                         // the first chunk is always lit
      {4'000'000, 1, false},                           // 4 + 4 = 8 ms: not over
      {4'000'001, 1, true},    {6'000'000, 3, false},  // 6 + 2 = 8 ms
      {7'000'000, 3, true},                            // 7 + 2.33 ms
  };
  for (const Case& c : cases) {
    EXPECT_EQ(light_budget_spent(ns(c.elapsed), c.lit), c.spent) << c.elapsed << " / " << c.lit;
  }
}

// The serving lap answers a request with the blob, the stored fluid and the tint, after
// the chunk's light went to its whole domain; the light phase of the same tick then finds
// the chunk lit and held and does nothing more with it.
TEST_F(LightPhaseTest, ARequestedChunkArrivesWithBlobFluidAndTintAfterItsDomainsLight) {
  stored({0, 0, 0}, 0);
  FluidLayer pool;
  pool.set(2, 3, 4, water(27));
  ASSERT_TRUE(world().db().save_chunk_fluid_in("overworld", {0, 0, 0}, pool).has_value());
  auto reply = shared_->request_chunk_at("overworld", {0, 0, 0}, std::nullopt);
  ASSERT_TRUE(reply.has_value());

  handle::Serving serving{.shared = *shared_,
                          .world = world(),
                          .source = generator_,
                          .has_vm = false,
                          .lights = lights_,
                          .ponds = ponds_,
                          .control = control_};
  handle::serving_lap(serving, nullptr, carry_.parked, carry_.lag, 0, phases_);
  EXPECT_EQ(lit_sent("overworld"), (std::vector<ChunkPos>{{0, 0, 0}}));
  auto served = reply->try_recv();
  ASSERT_TRUE(served.has_value() && served->has_value());
  EXPECT_FALSE((*served)->bytes.empty());
  EXPECT_EQ((*served)->fluid, orrvik_core::fluid::codec::encode(pool));
  EXPECT_EQ((*served)->tint, (std::array<std::uint8_t, 3>{128, 128, 128}));
  EXPECT_EQ(control_->chunks_lit.load(), 1u);

  light();
  EXPECT_EQ(count("light", "arrived"), 1u);
  EXPECT_EQ(control_->chunks_lit.load(), 1u);  // not lit again
  EXPECT_TRUE(world().space_of("overworld").arrived.empty());
  EXPECT_EQ(control_->light_layers.load(), 1u);
}

TEST_F(LightPhaseTest, ArrivalsTakeInTheirStoredFluidAndSendTheirLightToTheirOwnDomain) {
  chunk({0, 0, 0}, 0, "nether");
  put({8, 8, 8}, orrvik_core::BlockValue{orrvik_core::block::Full{kLamp}}, "nether");
  stored({0, 0, 0}, 0, "nether");
  stored({1, 0, 0}, 0, "nether");
  FluidLayer pool;
  pool.set(0, 0, 0, water(9));
  ASSERT_TRUE(world().db().save_chunk_fluid_in("nether", {1, 0, 0}, pool).has_value());
  for (const ChunkPos pos : {ChunkPos{0, 0, 0}, ChunkPos{1, 0, 0}}) {
    ASSERT_TRUE(world().load_stored("nether", pos).value());
  }
  (void)sent();
  light();
  EXPECT_EQ(count("light", "arrived"), 2u);
  // On a loaded machine the second chunk may wait for the next tick's budget.
  for (std::uint64_t tick = 1; tick < 4 && !world().space_of("nether").arrived.empty(); ++tick) {
    light(tick);
  }

  EXPECT_EQ(control_->chunks_lit.load(), 2u);
  EXPECT_EQ(control_->light_layers.load(), 2u);
  const auto lit = lit_sent("nether");
  EXPECT_NE(std::ranges::find(lit, ChunkPos{0, 0, 0}), lit.end());
  EXPECT_NE(std::ranges::find(lit, ChunkPos{1, 0, 0}), lit.end());
  EXPECT_TRUE(lit_sent("overworld").empty());
  {
    auto ponds = ponds_->read();
    const fluid::Fluidics* nether = (*ponds)->find("nether");
    ASSERT_NE(nether, nullptr);
    EXPECT_EQ(nether->at({16, 0, 0}), water(9));
    EXPECT_TRUE(nether->resident.contains({0, 0, 0}));
  }
  // The lamp's red lights the air around it.
  {
    auto lights = lights_->read();
    EXPECT_NE((*lights)->find("nether")->at({9, 8, 8}) & 0x0F00, 0);
  }
  EXPECT_TRUE(has_part("light", "relight"));
  EXPECT_TRUE(has_part("light", "broadcast"));
  EXPECT_TRUE(has_part("light", "fluid load"));
}

TEST_F(LightPhaseTest, AChunkWhoseFluidCannotBeReadIsLitButNotHeld) {
  stored({0, 0, 0}, 0);
  exec("INSERT INTO chunk_fluid (domain, x, y, z, data) VALUES ('overworld', 0, 0, 0, x'FFFF')");
  ASSERT_TRUE(world().load_stored("overworld", {0, 0, 0}).value());
  orrvik_core::log::Capture log;
  light();
  EXPECT_EQ(log.count("could not load the fluid for a chunk: "), 1u);
  EXPECT_EQ(control_->chunks_lit.load(), 1u);
  auto ponds = ponds_->read();
  const fluid::Fluidics* state = (*ponds)->find("overworld");
  EXPECT_TRUE(state == nullptr || !state->resident.contains({0, 0, 0}));
}

TEST_F(LightPhaseTest, LightingStopsAtTheBudgetAndTheRestWaitsForTheNextTick) {
  // Enough open-air chunks that lighting them all takes well over 8 ms: a lamp in each, so
  // that every chunk floods its red through thousands of blocks (open air alone is lit
  // with a few face comparisons).
  constexpr int kSide = 20;
  for (int x = 0; x < kSide; ++x) {
    for (int z = 0; z < kSide; ++z) {
      chunk({x, 0, z}, 0);
      put({16 * x + 8, 8, 16 * z + 8}, orrvik_core::BlockValue{orrvik_core::block::Full{kLamp}});
    }
  }
  constexpr std::uint64_t kAll = kSide * kSide;
  light(0);
  const std::uint64_t first = control_->chunks_lit.load();
  EXPECT_GE(first, 1u);
  ASSERT_LT(first, kAll) << "lighting was fast enough to fit every chunk";
  EXPECT_EQ(count("light", "arrived"), kAll);
  EXPECT_EQ(world().space_of("overworld").arrived.size(), kAll - first);

  phases_.reset();
  light(1);
  EXPECT_EQ(count("light", "arrived"), kAll - first);  // counted again
  EXPECT_GT(control_->chunks_lit.load(), first);
}

}  // namespace
}  // namespace orrvik_server::tick
