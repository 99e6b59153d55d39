/*
 * Checks the queues that carry player requests and mod writes to the simulation, driving one
 * shared state from a single thread. The usual pattern is push, look at the returned bool, then
 * drain and compare: false means refused, and a drain hands over what was accepted and leaves the
 * queue empty. Chunk requests work differently: a push yields a receiver for the answer, and a
 * take hands out a limited batch instead of the whole queue. Movement input is kept with the
 * player's body, so it needs one, and the chunk budget follows the number of bodies.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/log.h"
#include "server/endpoint/chunk_request.h"
#include "server/endpoint/shared.h"
#include "tests/server/support/endpoint.h"

namespace orrvik_server::transport::endpoint {
namespace {

using testing::kLowerThird;
using testing::kSlab;
using testing::kStatue;
using testing::kStone;
using testing::make_shared_state;
using testing::player;

Edit block_edit(MaterialId m, BlockPos at = {1, 2, 3}) {
  return Edit{Edit::Block{at, m}};
}

// The loop pushes targets 0 to 4094, one entry short of the bound, so the two pushes after it fall
// on either side of it. A refused push leaves no trace: the drain ends at target 4095.
TEST(RequestQueues, TheEntryPastTheBoundIsRefusedAndGone) {
  auto shared = make_shared_state();
  for (std::size_t i = 0; i + 1 < kQueueLimit; ++i) {
    ASSERT_TRUE(shared->queue_punch(player(1), i));
  }
  EXPECT_TRUE(shared->queue_punch(player(1), 4095));   // the 4096th still fits
  EXPECT_FALSE(shared->queue_punch(player(1), 4096));  // the 4097th does not
  const auto punches = shared->drain_punches();
  ASSERT_EQ(punches.size(), kQueueLimit);
  EXPECT_EQ(punches.front().target, 0u);
  EXPECT_EQ(punches.back().target, 4095u);
  EXPECT_TRUE(shared->drain_punches().empty());
  EXPECT_TRUE(shared->queue_punch(player(1), 1));  // room again after the drain
}

// The queues are filled before the first drain, so an entry in the wrong queue, or a drain that
// emptied a neighbour, would show in a later comparison. Player 2 uses before player 1 to show
// that arrival decides the order, not the player number.
TEST(RequestQueues, EachQueueKeepsItsArrivalOrderAndItsPlayer) {
  auto shared = make_shared_state();
  EXPECT_TRUE(shared->queue_edit(player(1), block_edit(kStone)));
  EXPECT_TRUE(shared->queue_use(player(2), SubNodePos{1, 2, 3}));
  // A use without a target is a valid entry and comes out as nullopt, not dropped.
  EXPECT_TRUE(shared->queue_use(player(1), std::nullopt));
  EXPECT_TRUE(shared->queue_chat(player(1), "hi"));
  EXPECT_TRUE(shared->queue_setting(player(2), "demo:speed", 2));
  EXPECT_TRUE(shared->queue_dialog_event(player(1), "form", {}));
  PlacementRequest placement;
  placement.player = player(3);
  placement.material = kStone;
  EXPECT_TRUE(shared->queue_placement(placement));
  EXPECT_EQ(shared->drain_edits(), (std::vector<QueuedEdit>{{player(1), block_edit(kStone)}}));
  EXPECT_EQ(shared->drain_uses(),
            (std::vector<QueuedUse>{{player(2), SubNodePos{1, 2, 3}}, {player(1), std::nullopt}}));
  EXPECT_EQ(shared->drain_chat(), (std::vector<QueuedChat>{{player(1), "hi"}}));
  EXPECT_EQ(shared->drain_settings(), (std::vector<QueuedSetting>{{player(2), "demo:speed", 2}}));
  EXPECT_EQ(shared->drain_dialog_events().size(), 1u);
  EXPECT_EQ(shared->drain_placements().front().player, player(3));
  EXPECT_TRUE(shared->drain_edits().empty());
}

// The bool is part of the queued action and has no say in acceptance: false goes in like true. The
// single entry in the drain shows that the two refused names left nothing behind.
TEST(RequestQueues, OnlyRegisteredActionsAreQueued) {
  auto shared = make_shared_state();
  EXPECT_FALSE(shared->queue_action(player(1), "demo:fly", true));
  EXPECT_FALSE(shared->queue_action(player(1), "demo:Jump", true));  // byte for byte
  EXPECT_TRUE(shared->queue_action(player(1), "demo:jump", false));
  EXPECT_EQ(shared->drain_actions(), (std::vector<QueuedAction>{{player(1), "demo:jump", false}}));
}

// A whole material may be written only in its complete shape. Naming it as a plain block is
// accepted and turned into that shape, while a part of it, a single cell or a merge is refused
// with a warning.
TEST(RequestQueues, SeedsKeepWholeMaterialsWhole) {
  orrvik_core::log::Capture log;
  auto shared = make_shared_state();
  const BlockPos at{1, 2, 3};
  struct Case {
    const char* what;
    Edit edit;
    std::optional<Edit> queued;  // none: refused
    const char* warning;
  };
  // A shape is a mask with a bit per cell: `| (1u << 26)` adds one cell to the slab's shape and `&
  // ~1u` takes the cell of bit 0 away, so both miss the exact shape by one bit. The single cell
  // (3, 6, 9) is block (1, 2, 3) times three, the lowest corner of the same block.
  const Case cases[] = {
      {"a plain material as it is", block_edit(kStone), block_edit(kStone), nullptr},
      {"a full-shaped whole material as it is", block_edit(kStatue), block_edit(kStatue), nullptr},
      {"a shaped whole block becomes its shape", block_edit(kSlab),
       Edit{Edit::Partial{at, kSlab, kLowerThird}}, nullptr},
      {"the exact shape", Edit{Edit::Partial{at, kSlab, kLowerThird}},
       Edit{Edit::Partial{at, kSlab, kLowerThird}}, nullptr},
      {"one cell more", Edit{Edit::Partial{at, kSlab, kLowerThird | (1u << 26)}}, std::nullopt,
       "a mod asked to write part of a whole material"},
      {"one cell less", Edit{Edit::Partial{at, kSlab, kLowerThird & ~1u}}, std::nullopt,
       "a mod asked to write part of a whole material"},
      {"one cell", Edit{Edit::SubNode{{3, 6, 9}, kSlab}}, std::nullopt,
       "a mod asked to write one cell of a whole material"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shared->queue_seed("moon", c.edit), c.queued.has_value());
    // Draining inside the loop empties the queue for the next case, so a seed left from an earlier
    // case cannot satisfy a later comparison.
    const auto seeds = shared->drain_seeds();
    if (c.queued) {
      // The expected write is `queued`, not `edit`: the slab goes in as a Block and must come out
      // as a Partial with its lower-third mask.
      EXPECT_EQ(seeds, (std::vector<QueuedSeed>{{"moon", Seed{Seed::Write{*c.queued}}}}));
    } else {
      EXPECT_TRUE(seeds.empty());
      EXPECT_TRUE(log.contains(std::string("warning ") + c.warning));
      EXPECT_TRUE(log.contains(fmt::format("material={}", kSlab)));
    }
  }
  EXPECT_FALSE(shared->queue_merge("moon", at, kSlab, 1));
  EXPECT_TRUE(log.contains("a mod asked to merge a whole material into a block"));
  // Stone is not whole, so its merge is accepted. The drain below holds this one alone, as the
  // slab's merge was refused before it reached the queue.
  EXPECT_TRUE(shared->queue_merge("moon", at, kStone, 5));
  EXPECT_EQ(shared->drain_seeds(),
            (std::vector<QueuedSeed>{{"moon", Seed{Seed::Merge{kStone, at, 5}}}}));
  // The same through the plans' interface.
  plans::EditQueue& queue = *shared;
  EXPECT_TRUE(queue.is_whole(kSlab));
  EXPECT_FALSE(queue.is_whole(kStone));
  // The statue fills its block and was accepted as a plain block above, yet it cannot be merged:
  // being whole decides, not the shape.
  EXPECT_FALSE(queue.queue_merge("moon", at, kStatue, 1));
}

// Look and movement are judged separately: a look is taken when its tick is newer than that of the
// last look, whatever the input queue decides. With the clock at 100, tick 105 sets the look, 103
// leaves it alone and 300 replaces it although its movement is refused.
TEST(RequestQueues, MovementInputTakesTheLookEvenWhenRefused) {
  auto ticks = std::make_shared<testing::FakeTicks>();
  ticks->now = 100;
  auto shared = make_shared_state(testing::basic_setup(ticks));
  const orrvik_core::phys::Intent intent{.jump = true};
  EXPECT_FALSE(shared->queue_input(player(1), 101, intent, 1, 2));  // no body
  shared->add_player(player(1), {0, 1, 0});
  EXPECT_TRUE(shared->queue_input(player(1), 105, intent, 0.5f, 0.25f));
  EXPECT_EQ(shared->player_aim(player(1))->look, (std::array<float, 2>{0.5f, 0.25f}));
  // Older than the last look: the look stays, the queue still gets the input.
  EXPECT_TRUE(shared->queue_input(player(1), 103, intent, 9, 9));
  EXPECT_EQ(shared->player_aim(player(1))->look, (std::array<float, 2>{0.5f, 0.25f}));
  // The two pending inputs are ticks 105 and 103; the one sent before the body existed was not
  // kept for later.
  EXPECT_EQ(shared->bodies()->map.at(player(1)).input.pending().size(), 2u);
  // Too far ahead: refused, but the look is newer and is taken.
  EXPECT_FALSE(shared->queue_input(player(1), 300, intent, -1, -2));
  EXPECT_EQ(shared->player_aim(player(1))->look, (std::array<float, 2>{-1, -2}));
}

// ---- Chunk requests ----

std::vector<std::pair<ChunkPos, std::optional<std::uint8_t>>> keys(
    const std::vector<ChunkRequest>& requests) {
  // Leaves out the domain and the reply sender, so a batch can be compared with a plain list of
  // literals.
  std::vector<std::pair<ChunkPos, std::optional<std::uint8_t>>> out;
  for (const auto& r : requests) out.emplace_back(r.position, r.summary);
  return out;
}

// The bound counts requests not yet taken: x = 0 to 511 fill it, and x = 512 gets no receiver at
// all.
TEST(ChunkRequests, TheQueueHolds512) {
  auto shared = make_shared_state();
  std::vector<runtime::OneshotReceiver<std::optional<Served>>> answers;
  for (std::int32_t i = 0; i < 511; ++i) {
    auto answer = shared->request_chunk_at("overworld", {i, 0, 0}, std::nullopt);
    ASSERT_TRUE(answer.has_value());
    answers.push_back(std::move(*answer));
  }
  // This receiver is discarded at once, yet its request still counts towards the 512 below.
  EXPECT_TRUE(shared->request_chunk_at("overworld", {511, 0, 0}, std::nullopt).has_value());
  EXPECT_FALSE(shared->request_chunk_at("overworld", {512, 0, 0}, std::nullopt).has_value());
  EXPECT_EQ(shared->queued_chunk_requests(), 512u);
}

// A take hands out at most 22 requests and leaves the rest queued, so 30 split into 22 and 8. The
// receivers are thrown away here, which does not stop the requests from coming out.
TEST(ChunkRequests, ThirtyChunksComeOutAs22Then8InArrivalOrder) {
  auto shared = make_shared_state();
  for (std::int32_t i = 0; i < 30; ++i) (void)shared->request_chunk_at("d", {i, 0, 0}, {});
  const auto first = shared->take_chunk_requests();
  const auto second = shared->take_chunk_requests();
  ASSERT_EQ(first.size(), 22u);
  ASSERT_EQ(second.size(), 8u);
  for (std::int32_t i = 0; i < 22; ++i) EXPECT_EQ(first[i].position.x, i);
  for (std::int32_t i = 0; i < 8; ++i) EXPECT_EQ(second[i].position.x, 22 + i);
  EXPECT_EQ(first[0].domain, "d");
  EXPECT_TRUE(shared->take_chunk_requests().empty());
}

// A take carries at most five summaries, but those held back do not block the whole chunks behind
// them. With summaries 0 to 9 ahead of chunks 100 to 102, the first batch is 0 to 4 plus the three
// chunks, eight in all although 22 would fit.
TEST(ChunkRequests, SummariesPastTheFifthWaitInTheirOrder) {
  auto shared = make_shared_state();
  for (std::int32_t i = 0; i < 10; ++i) (void)shared->request_chunk_at("d", {i, 0, 0}, 2);
  for (std::int32_t i = 0; i < 3; ++i) (void)shared->request_chunk_at("d", {100 + i, 0, 0}, {});
  using Key = std::pair<ChunkPos, std::optional<std::uint8_t>>;
  EXPECT_EQ(keys(shared->take_chunk_requests()), (std::vector<Key>{{{0, 0, 0}, 2},
                                                                   {{1, 0, 0}, 2},
                                                                   {{2, 0, 0}, 2},
                                                                   {{3, 0, 0}, 2},
                                                                   {{4, 0, 0}, 2},
                                                                   {{100, 0, 0}, std::nullopt},
                                                                   {{101, 0, 0}, std::nullopt},
                                                                   {{102, 0, 0}, std::nullopt}}));
  EXPECT_EQ(keys(shared->take_chunk_requests()),
            (std::vector<Key>{
                {{5, 0, 0}, 2}, {{6, 0, 0}, 2}, {{7, 0, 0}, 2}, {{8, 0, 0}, 2}, {{9, 0, 0}, 2}}));
}

// Requests handed back keep their own order and go ahead of one that arrived in the meantime: 0
// and 1 return in front of 2. Handing back an empty list changes nothing.
TEST(ChunkRequests, RequeuedRequestsGoInFrontBeyondTheBound) {
  auto shared = make_shared_state();
  (void)shared->request_chunk_at("d", {0, 0, 0}, {});
  (void)shared->request_chunk_at("d", {1, 0, 0}, {});
  auto taken = shared->take_chunk_requests();          // a, b
  (void)shared->request_chunk_at("d", {2, 0, 0}, {});  // c
  shared->requeue_chunk_requests(std::move(taken));
  shared->requeue_chunk_requests({});
  EXPECT_EQ(shared->queued_chunk_requests(), 3u);
  const auto again = shared->take_chunk_requests();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].position.x, 0);
  EXPECT_EQ(again[1].position.x, 1);
  EXPECT_EQ(again[2].position.x, 2);
}

TEST(ChunkRequests, AnswersAndDroppedRequestsReachTheAsker) {
  auto shared = make_shared_state();
  auto answered = shared->request_chunk_at("d", {0, 0, 0}, {});
  auto dropped = shared->request_chunk_at("d", {1, 0, 0}, {});
  ASSERT_TRUE(answered && dropped);
  auto taken = shared->take_chunk_requests();
  Served served;
  served.bytes = {1, 2};
  EXPECT_TRUE(taken[0].reply.send(served));
  // Destroying the requests destroys their reply senders. The answer already sent stays readable,
  // while the unanswered asker sees Closed and so need not wait for ever.
  taken.clear();
  const auto got = answered->try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::optional<Served>(served));
  EXPECT_EQ(dropped->try_recv(), std::unexpected(runtime::RecvError::Closed));
}

// The figures match 11 divided by the number of bodies, rounded down, but not below 2: two bodies
// get 5 each, three get 3, and eight get 2 where the division would give 1. No bodies counts as
// one.
TEST(ChunkRequests, TheBudgetIsSharedAmongBodies) {
  auto shared = make_shared_state();
  const std::pair<int, std::size_t> table[] = {{0, 11}, {1, 11}, {2, 5}, {3, 3},
                                               {4, 2},  {5, 2},  {8, 2}};
  int bodies = 0;
  // Bodies are only ever added, numbered from 1 up, so the rows of the table must stay in rising
  // order of players.
  for (const auto& [players, budget] : table) {
    while (bodies < players) shared->add_player(player(static_cast<std::uint8_t>(++bodies)), {});
    EXPECT_EQ(shared->chunks_in_flight_per_client(), budget) << players << " players";
  }
}

}  // namespace
}  // namespace orrvik_server::transport::endpoint
