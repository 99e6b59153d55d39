/*
 * Runs the phases that end a tick and checks which chunks leave memory, when unsaved ones are
 * written and how the day clock moves. Each simulated tick builds a new Context and Working, while
 * carry_, control_ and the world last from tick to tick and hold the unload queue's effects, save
 * requests and unfinished saves. Unloading comes before saving, so a chunk that is unsaved when
 * its tick begins is refused even if the same tick writes it. The choice of chunks to unload is
 * also tested alone, by passing player centres straight to unload_candidates.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/base/little_endian.h"
#include "server/tick/context.h"
#include "server/tick/world_steps.h"
#include "tests/server/tick/world_fixture.h"

namespace orrvik_server::tick {
namespace {

using testing::water;
using TimeOfDay = orrvik_core::proto::ServerMessage::TimeOfDay;
using namespace std::chrono_literals;

class SavesPhaseTest : public testing::TickWorldTest {
 protected:
  /// The five closing phases, in their order.
  void close_tick(std::uint64_t tick) {
    Context c = context();
    Working working;
    // Clears the recorded counts, so that a look at them after the call sees this tick only.
    phases_.reset();
    unload_phase(c, world(), working, tick);
    save_chunks_phase(c, world(), working, tick);
    save_mod_state_phase(c, world(), working, tick);
    save_entities_phase(c, world(), working, tick);
    saving_phase(c, world(), working, tick);
  }
  /// A clean resident chunk.
  void clean(const ChunkPos& pos, std::string_view domain = "overworld") {
    // A new chunk starts out unsaved. The save that follows writes all unsaved chunks, not just
    // this one, so a test has to create the chunks it wants unsaved after its last call to clean.
    chunk(pos, 0, domain);
    (void)world().save_dirty_within(1h);
  }
  // Goes by whether the count was reported, not by its size: a save that finds nothing to write
  // still counts as one.
  bool saved_this_tick() const { return count("save chunks", "written").has_value(); }
};

TEST_F(SavesPhaseTest, PlayersKeepTheChunksOfTheirDomainWithinTheirViewPlusTwo) {
  struct Case {
    ChunkPos pos;
    const char* domain;
    bool kept;
  };
  // View distances 8 and 12: reaches 10 across and 14 up or down.
  const Case cases[] = {
      {{10, 0, 0}, "overworld", true},  {{10, 0, 1}, "overworld", false},
      {{0, 14, 0}, "overworld", true},  {{0, 15, 0}, "overworld", false},
      {{0, -14, 0}, "overworld", true}, {{6, 0, 8}, "overworld", true},
      {{0, 0, 0}, "nether", false},  // a player in another domain keeps nothing
  };
  // Across, the reach is a circle with its edge included: 6 and 8 give 36 + 64 = 100 = 10 * 10 and
  // stay, while 10 and 1 give 101 and go. Height is compared on its own against 14.
  for (const Case& c : cases) chunk(c.pos, 0, c.domain);
  const std::vector<std::pair<std::string, ChunkPos>> centres{{"overworld", {0, 0, 0}},
                                                              {"void", {0, 0, 0}}};
  const auto queued = unload_candidates(world(), centres, 8, 12);
  for (const Case& c : cases) {
    const bool in = std::ranges::find(queued, std::pair<std::string, ChunkPos>{c.domain, c.pos}) !=
                    queued.end();
    EXPECT_EQ(in, !c.kept) << c.domain << " " << c.pos.x << "," << c.pos.y << "," << c.pos.z;
  }
  // Domains in name order, chunks ascending.
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0].first, "nether");
  EXPECT_EQ(queued[1].second, (ChunkPos{0, 15, 0}));
  EXPECT_EQ(queued[2].second, (ChunkPos{10, 0, 1}));
}

TEST_F(SavesPhaseTest, AViewDistanceOf254Or255ReachesNoFurtherThan255) {
  chunk({255, 0, 0}, 0);
  chunk({256, 0, 0}, 0);
  const std::vector<std::pair<std::string, ChunkPos>> centres{{"overworld", {0, 0, 0}}};
  // 254 + 2 would be 256 and keep the second chunk, and in eight bits it would wrap to 0 and drop
  // both. Capped at 255, the reach keeps x = 255 and queues x = 256.
  for (const std::uint8_t view : {std::uint8_t{254}, std::uint8_t{255}}) {
    const auto queued = unload_candidates(world(), centres, view, view);
    ASSERT_EQ(queued.size(), 1u) << int{view};
    EXPECT_EQ(queued[0].second, (ChunkPos{256, 0, 0}));
  }
}

TEST_F(SavesPhaseTest, AnIdleWorldUnloadsAtMost32ChunksATick) {
  // There are no players, so all chunks may go: 40 in this row and two more above it make 42, of
  // which the last two are given something unsaved.
  for (int x = 0; x < 40; ++x) clean({x, 0, 0});
  clean({1, 5, 0});
  chunk({0, 5, 0}, 0);  // unsaved blocks
  {
    auto held = ponds_->write();
    fluid::Fluidics& state = (*held)->of("overworld");
    state.chunk_loaded({1, 5, 0}, {}, nullptr);
    // Chunks are 16 blocks wide, so block 16, 80, 0 lies in chunk 1, 5, 0, whose blocks are
    // already saved. Its fluid alone must hold it back.
    state.set({16, 80, 0}, water(5));  // unsaved fluid
  }
  close_tick(0);
  // The fluid is saved at the end of the tick; the blocks on the next periodic save.
  EXPECT_EQ(control_->unloaded_chunks.load(), 32u);
  EXPECT_EQ(control_->resident_chunks.load(), 42u - 32u);
  close_tick(1);
  // Tick 0 took the limit of 32, and tick 1 takes the remaining 8 clean ones.
  EXPECT_EQ(control_->unloaded_chunks.load(), 40u);
  // Both refused chunks left the queue and wait for the next rebuild.
  EXPECT_NE(world().resident("overworld", {0, 5, 0}), nullptr);
  EXPECT_NE(world().resident("overworld", {1, 5, 0}), nullptr);
  for (std::uint64_t tick = 2; tick < 20; ++tick) close_tick(tick);
  EXPECT_EQ(control_->unloaded_chunks.load(), 40u);
  // The queue is rebuilt on tick 20. Both chunks have been saved by then, so they are picked up
  // again and go.
  close_tick(20);
  EXPECT_EQ(control_->unloaded_chunks.load(), 42u);
  EXPECT_EQ(control_->resident_chunks.load(), 0u);
}

TEST_F(SavesPhaseTest, DirtyChunksAreSavedEvery40TicksAfterAnUnfinishedSaveAndOnRequest) {
  place_player(1, "overworld", {0, 0, 0});  // keeps its chunks resident
  chunk({0, 0, 0}, 0);
  // Tick 0 is a multiple of 40 and saves unasked; tick 1 is not.
  close_tick(0);
  EXPECT_TRUE(saved_this_tick());
  EXPECT_EQ(count("save chunks", "written"), 1u);
  EXPECT_EQ(count("save chunks", "left"), 0u);
  close_tick(1);
  EXPECT_FALSE(saved_this_tick());

  // A request between two periodic saves is served on the next tick, once.
  control_->save_requested = true;
  close_tick(5);
  EXPECT_TRUE(saved_this_tick());
  EXPECT_FALSE(control_->save_requested.load());
  close_tick(6);
  EXPECT_FALSE(saved_this_tick());

  // An unfinished save continues on every tick until nothing is left.
  carry_.incomplete_save = true;
  close_tick(7);
  EXPECT_TRUE(saved_this_tick());
  EXPECT_FALSE(carry_.incomplete_save);
  close_tick(8);
  EXPECT_FALSE(saved_this_tick());

  // A request raised on a saving tick stays for one save of its own.
  control_->save_requested = true;
  close_tick(40);
  EXPECT_TRUE(saved_this_tick());
  EXPECT_TRUE(control_->save_requested.load());
  close_tick(41);
  EXPECT_TRUE(saved_this_tick());
  EXPECT_FALSE(control_->save_requested.load());
  close_tick(42);
  EXPECT_FALSE(saved_this_tick());
}

TEST_F(SavesPhaseTest, TheDayClockWrapsIsSentEvery20TicksAndIsStoredEveryTick) {
  // Two ticks before the wrap at 24000: tick 0 gives 23999, tick 1 gives 0, and tick 20 ends at
  // 19. The clock is sent on ticks 0 and 20, after it has moved, as a fraction of the day.
  shared_->time_of_day = 23'998;
  (void)sent();
  close_tick(0);  // 23999
  close_tick(1);  // wraps to 0
  EXPECT_EQ(shared_->time_of_day.load(), 0u);
  for (std::uint64_t tick = 2; tick <= 20; ++tick) close_tick(tick);
  const auto days = sent_of<TimeOfDay>(sent());
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].first, std::nullopt);
  EXPECT_EQ(days[0].second.time, 23'999.0f / 24'000.0f);
  EXPECT_EQ(days[1].second.time, 19.0f / 24'000.0f);
  auto stored = world().db().meta("time_of_day");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  // The last periodic chunk save was on tick 0, so finding tick 20's value shows that the clock is
  // stored separately from it.
  EXPECT_EQ(orrvik_core::load_le<std::uint64_t>(**stored), 19u);
}

TEST_F(SavesPhaseTest, WithoutADayLengthTheClockStandsStillAndSendsZero) {
  auto setup = orrvik_server::testing::basic_setup();
  auto sky = std::make_shared<orrvik_server::testing::FakeSkyBook>();
  sky->day = 0;
  setup.skies = std::move(sky);
  setup.time_of_day = 777;
  shared_ = orrvik_server::testing::make_shared_state(std::move(setup));
  shared_->time_of_day = 777;
  // The old subscription belongs to the shared state just replaced, so without a new one the test
  // would not see what the phases send now.
  broadcasts_.emplace(shared_->subscribe_broadcast());
  close_tick(0);
  close_tick(1);
  EXPECT_EQ(shared_->time_of_day.load(), 777u);
  const auto days = sent_of<TimeOfDay>(sent());
  ASSERT_EQ(days.size(), 1u);
  // With a day length of 0 there is no fraction to work out, so 0 is sent in its place while the
  // stored 777 stays untouched.
  EXPECT_EQ(days[0].second.time, 0.0f);
}

}  // namespace
}  // namespace orrvik_server::tick
