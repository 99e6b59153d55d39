// Many threads on one shared state at once: claims and drops (two threads per player, so
// claims replace each other), queue pushes, per-player tables and lookups, while a
// "simulation" thread drains. Small enough for every run; meant for ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "server/endpoint/shared.h"
#include "tests/server/support/endpoint.h"

namespace orrvik_server::transport::endpoint {
namespace {

using testing::player;

constexpr int kThreads = 8;
// Must stay divisible by 4, as the workers split the players into four groups: 64 gives 16 each.
constexpr int kPlayers = 64;
constexpr int kRounds = 60;

TEST(SharedStress, ClaimsDropsAndQueuesKeepEveryCount) {
  auto setup = testing::basic_setup();
  setup.max_players = 2 * kPlayers;  // every claim fits: two threads share each player
  auto shared = testing::make_shared_state(std::move(setup));
  std::atomic<std::uint64_t> chats_accepted = 0;
  std::atomic<std::uint64_t> edits_accepted = 0;
  std::atomic<bool> done = false;

  // Plain integers are enough: the simulation thread alone touches them until it is joined, and
  // this thread only afterwards.
  std::uint64_t chats_drained = 0;
  std::uint64_t edits_drained = 0;
  std::thread simulation([&] {
    while (!done.load()) {
      chats_drained += shared->drain_chat().size();
      edits_drained += shared->drain_edits().size();
      for (const auto& dig : shared->digs_in_progress()) {
        (void)shared->advance_dig(dig.player, 1, testing::kStone, 0.5f);
      }
      (void)shared->players_in("overworld");
      (void)shared->chunks_in_flight_per_client();
      std::this_thread::yield();
    }
  });

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // Threads t and t + 4 serve the same 16 players.
      const int first = (t % 4) * (kPlayers / 4);
      for (int round = 0; round < kRounds; ++round) {
        // Sixty rounds over 16 players go round three times and then 12 more. Thread 5 works on
        // the second group, so its round 17 picks number 16 + 1 = 17. Every player is thus
        // visited, which the inventory count at the end relies on.
        const auto p = player(static_cast<std::uint8_t>(first + round % (kPlayers / 4)));
        // The slot is dropped at the end of each round, possibly after the partner thread has
        // replaced the claim, so both ways of dropping run against each other.
        auto slot = testing::claimed(shared, p, t < 4 ? "first" : "second");
        ASSERT_TRUE(slot.has_value());
        shared->ensure_inventory(p);
        // Counts what the queue accepted, not what was tried, so the totals can be compared with
        // what was drained.
        chats_accepted += shared->queue_chat(p, "hi") ? 1 : 0;
        edits_accepted += shared->queue_edit(p, Edit{Edit::Block{{round, 0, 0}, 2}}) ? 1 : 0;
        (void)shared->queue_input(p, 1 + static_cast<std::uint64_t>(round % 60), {}, 0.1f, 0.2f);
        shared->set_dig(p, SubNodePos{round, 0, 0});
        shared->tell(p, "notice");
        shared->set_rainbow(p, std::nullopt);
        shared->set_hud_values(p, "demo", {});
        (void)shared->give(p, orrvik_core::inventory::kMainView, std::nullopt,
                           Stack::of(testing::kStone, 1));
        (void)shared->dig_progress(p);
        (void)shared->unsent_rainbow(p);
        (void)shared->take_notices(p);
        (void)shared->take_inventory_dirty(p);
        (void)shared->is_online(p);
        (void)shared->online_players();
      }
    });
  }
  // The workers are joined first, so draining goes on against live pushes to the end. Only then is
  // the simulation stopped, and the last two drains collect what it left behind.
  for (auto& w : workers) w.join();
  done = true;
  simulation.join();
  chats_drained += shared->drain_chat().size();
  edits_drained += shared->drain_edits().size();

  EXPECT_EQ(chats_drained, chats_accepted.load());
  EXPECT_EQ(edits_drained, edits_accepted.load());
  // 8 threads times 60 rounds make 480 chats, few enough to fit the queue even if nothing were
  // drained in the meantime.
  EXPECT_EQ(chats_accepted.load(), std::uint64_t{kThreads} * kRounds);  // never full here
  EXPECT_EQ(shared->online, 0u);
  EXPECT_TRUE(shared->online_players().empty());
  EXPECT_TRUE(shared->bodies()->map.empty());
  // Inventories outlast the slots, and the two threads of a player share one: 64 remain, not 128.
  EXPECT_EQ(shared->all_inventories().size(), std::size_t{kPlayers});
}

// Eight threads with four players each make 32 joiners for 13 places. The numbers t * 4 + k are
// all different, so no claim replaces another and each success takes up a place.
TEST(SharedStress, ConcurrentJoinersNeverExceedTheLimit) {
  constexpr std::uint32_t kLimit = 13;
  auto setup = testing::basic_setup();
  setup.max_players = kLimit;
  auto shared = testing::make_shared_state(std::move(setup));
  std::atomic<std::uint32_t> joined = 0;
  std::atomic<std::uint32_t> peak = 0;
  std::barrier holding(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<PlayerSlot> slots;
      for (int k = 0; k < 4; ++k) {
        auto slot = PlayerSlot::claim(shared, player(static_cast<std::uint8_t>(t * 4 + k)), "x");
        if (slot) slots.push_back(std::move(*slot));
        std::uint32_t now = shared->online.load();
        std::uint32_t seen = peak.load();
        // Raises `peak` to `now` unless it is already as high. A failed exchange reloads `seen`:
        // with now = 9 and seen = 7, another thread storing 10 makes seen 10 and ends the loop.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
      }
      joined += static_cast<std::uint32_t>(slots.size());
      // No slot is released before all threads have finished claiming. Otherwise a freed place
      // could admit a further joiner, and the sum would exceed 13 although the limit held.
      holding.arrive_and_wait();  // every slot is held at once here
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(joined.load(), kLimit);
  EXPECT_LE(peak.load(), kLimit);
  // Each thread's slots are destroyed as its lambda ends, so after the joins nothing may remain
  // registered.
  EXPECT_EQ(shared->online, 0u);
  EXPECT_TRUE(shared->online_players().empty());
}

}  // namespace
}  // namespace orrvik_server::transport::endpoint
