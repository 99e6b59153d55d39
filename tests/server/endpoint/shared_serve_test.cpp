// A stand-in serve task on the runtime drives the shared state the way a connection
// does: claim, passes that drain the player's pending state and the broadcast channel,
// a chunk request answered by the "simulation" (the test's own thread), then the drop.
#include <gtest/gtest.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

#include "net/runtime/broadcast.h"
#include "net/runtime/oneshot.h"
#include "server/endpoint/chunk_request.h"
#include "server/endpoint/shared.h"
#include "tests/server/support/endpoint.h"
#include "tests/net/support/runtime.h"

namespace orrvik_server::transport::endpoint {
namespace {

using testing::player;
using namespace std::chrono_literals;

/// What the stand-in serve task wrote, as frames.
struct Sent {
  // Returns a copy made under the lock, so the test can search the frames while the serve task
  // goes on adding.
  std::vector<ServerMessage> frames() const {
    std::lock_guard lock(mutex);
    return list;
  }
  void add(ServerMessage message) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(message));
  }
  // Mutable because the const `frames()` has to lock it too.
  mutable std::mutex mutex;
  std::vector<ServerMessage> list;
};

/// One pass of the serve task over its player's pending state, in the serve order.
void pass(Shared& shared, const PlayerUuid& p, runtime::BroadcastReceiver<Broadcast>& items,
          Sent& sent) {
  // Empties the channel before the per-player state. An item without a domain is meant for
  // everyone; one with a domain is passed on only if the player is there at this moment, and is
  // otherwise consumed unsent.
  while (auto item = items.try_recv()) {
    const auto* b = std::get_if<Broadcast>(&*item);
    if (b != nullptr && (!b->domain || *b->domain == shared.player_domain(p))) sent.add(b->message);
  }
  if (auto m = shared.dig_progress(p)) sent.add(std::move(*m));
  for (auto& m : shared.take_entity_messages(p)) sent.add(std::move(m));
  for (auto& m : shared.unsent_hud_values(p)) sent.add(std::move(m));
  using Unsent = std::optional<ServerMessage> (Shared::*)(const PlayerUuid&);
  // These getters share one signature, so a table of member pointers lets a single loop send
  // whichever of them has something new.
  const Unsent weather[] = {&Shared::unsent_sky_modifier, &Shared::unsent_precipitation,
                            &Shared::unsent_rainbow, &Shared::unsent_cloud_map,
                            &Shared::unsent_clouds};
  for (const Unsent unsent : weather) {
    if (auto m = (shared.*unsent)(p)) sent.add(std::move(*m));
  }
  // Notices travel as chat frames with an empty sender, which tells them from what a player said.
  for (auto& text : shared.take_notices(p)) {
    sent.add(ServerMessage(ServerMessage::Chat{std::nullopt, std::move(text)}));
  }
  for (auto& m : particle_messages(shared.take_particles(p))) sent.add(std::move(m));
  for (auto& badge : shared.take_badges(p)) sent.add(ServerMessage(ServerMessage::Badge{badge}));
  // The flag is taken before the inventory is read. A change that lands in between sets it again
  // and goes out with the next pass; read first and cleared after, that change would be lost.
  if (shared.take_inventory_dirty(p)) {
    ServerMessage::Inventory inventory;
    for (const Stack& s : shared.inventory_of(p)) inventory.stacks.push_back(shared.wire_stack(s));
    sent.add(ServerMessage(std::move(inventory)));
  }
}

// `sent` and `stop` are held by reference across suspensions, so the caller has to keep both alive
// until this coroutine has finished.
asio::awaitable<void> serve(std::shared_ptr<Shared> shared, PlayerUuid p, Sent& sent,
                            std::atomic<bool>& stop, runtime::OneshotSender<bool> joined) {
  // Subscribes before claiming and before reporting `joined`, so a broadcast made once the test
  // knows of the join cannot be missed.
  auto items = shared->subscribe_broadcast();
  // The slot lives in the coroutine frame: the player is registered until this function ends, and
  // leaving it is what releases the claim.
  auto slot = PlayerSlot::claim(shared, p, "Ada");
  if (!slot) {
    joined.send(false);
    co_return;
  }
  shared->ensure_inventory(p);
  joined.send(true);
  auto answer = shared->request_chunk_at("overworld", {0, 0, 0}, std::nullopt);
  if (answer) {
    // The answer has two layers: the outer one is empty when no reply came, the inner one when the
    // reply carries no chunk. A frame is written only if both hold a value. Until then the task is
    // suspended here and makes no passes.
    if (auto served = co_await answer->recv(); served && *served) {
      sent.add(
          ServerMessage(ServerMessage::Chunk{{0, 0, 0}, (*served)->bytes, (*served)->tint, {}}));
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop.load()) {
    pass(*shared, p, items, sent);
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // One more pass after the loop picks up what was queued between the last pass and the moment
  // `stop` was seen.
  pass(*shared, p, items, sent);
}

template <class M>
std::vector<M> of_kind(const std::vector<ServerMessage>& frames) {
  // Copies the frames of one kind in the order they were sent, so a test can check count and order
  // without regard to other kinds in between.
  std::vector<M> out;
  for (const auto& f : frames) {
    if (const auto* m = std::get_if<M>(&f.value)) out.push_back(*m);
  }
  return out;
}

TEST(ServeTask, ClaimsReceivesEachPendingThingOnceAndDrops) {
  auto setup = testing::basic_setup();
  // With this map stone's id changes to 102 on the way out, which lets the checks below tell a
  // translated id from the one used inside.
  setup.material_map = testing::renumbering_map();
  auto shared = testing::make_shared_state(std::move(setup));
  auto rt = orrvik_server::testing::start_runtime(2);
  const PlayerUuid p = player(1);
  Sent sent;
  std::atomic<bool> stop = false;
  auto [joined_tx, joined_rx] = runtime::oneshot<bool>();
  auto [done_tx, done_rx] = runtime::oneshot<bool>();
  // The lambda captures nothing and gets all it needs as parameters: those are copied into the
  // coroutine frame, whereas captures would vanish with the temporary lambda after the spawn.
  rt.handle().spawn([](std::shared_ptr<Shared> shared, PlayerUuid p, Sent& sent,
                       std::atomic<bool>& stop, runtime::OneshotSender<bool> joined,
                       runtime::OneshotSender<bool> done) -> asio::awaitable<void> {
    co_await serve(std::move(shared), p, sent, stop, std::move(joined));
    // Sent only after `serve` has returned and its slot is destroyed, so a test that waits for
    // `done` can check the drop without a race.
    done.send(true);
  }(shared, p, sent, stop, std::move(joined_tx), std::move(done_tx)));
  // Waits for the claim before anything is queued, so the values set below belong to a registered
  // player.
  ASSERT_EQ(rt.block_on(joined_rx.recv()), std::optional<bool>(true));
  EXPECT_TRUE(shared->is_online(p));
  EXPECT_EQ(shared->online, 1u);

  // The simulation's side.
  shared->tell(p, "hello");
  shared->set_hud_values(p, "demo", {{"hp", {orrvik_core::hud::state::Number{3}}}});
  shared->set_rainbow(p, std::nullopt);
  shared->set_precipitation(p, orrvik_core::atmosphere::Precipitation{});
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(shared->queue_particles(p, {}));
  shared->credit(p, {Stack::of(testing::kStone, 27)});
  shared->broadcast(
      ServerMessage(ServerMessage::BlockEdit{Edit{Edit::Block{{1, 2, 3}, testing::kStone}}, p}));
  shared->broadcast_in("moon", ServerMessage(ServerMessage::TimeOfDay{0.25f}));  // elsewhere
  shared->broadcast_in("overworld", ServerMessage(ServerMessage::TimeOfDay{0.5f}));
  // The chunk answer last: the task makes its passes only after it, so everything above
  // is pending at its first pass.
  ASSERT_TRUE(
      orrvik_server::testing::eventually([&] { return shared->queued_chunk_requests() == 1; }));
  auto requests = shared->take_chunk_requests();
  ASSERT_EQ(requests.size(), 1u);
  Served served;
  served.bytes = {9, 9};
  EXPECT_TRUE(requests[0].reply.send(served));

  // The inventory is the last thing a pass writes, so once it appears the first pass is complete
  // and the frames before it are in the list.
  ASSERT_TRUE(orrvik_server::testing::eventually([&] {
    return of_kind<ServerMessage::Inventory>(sent.frames()).size() == 1 &&
           of_kind<ServerMessage::TimeOfDay>(sent.frames()).size() == 1;
  }));
  std::this_thread::sleep_for(20ms);  // a few more passes: nothing is sent twice
  stop = true;
  ASSERT_EQ(rt.block_on(done_rx.recv()), std::optional<bool>(true));
  EXPECT_FALSE(shared->is_online(p));
  EXPECT_EQ(shared->online, 0u);
  EXPECT_FALSE(shared->player_chunk(p).has_value());

  // Taken after the task has ended, so the counts below are final.
  const auto frames = sent.frames();
  EXPECT_EQ(of_kind<ServerMessage::Chunk>(frames).size(), 1u);
  EXPECT_EQ(of_kind<ServerMessage::Chunk>(frames)[0].blob, (std::vector<std::uint8_t>{9, 9}));
  const auto chats = of_kind<ServerMessage::Chat>(frames);
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].text, "hello");
  EXPECT_FALSE(chats[0].from.has_value());
  EXPECT_EQ(of_kind<ServerMessage::HudValues>(frames).size(), 1u);
  EXPECT_EQ(of_kind<ServerMessage::Rainbow>(frames).size(), 1u);
  EXPECT_EQ(of_kind<ServerMessage::Precipitation>(frames).size(), 1u);
  const auto particles = of_kind<ServerMessage::Particles>(frames);
  // 256 queued bursts are split into frames of 64, which makes 4.
  ASSERT_EQ(particles.size(), 4u);
  for (const auto& m : particles) EXPECT_EQ(m.bursts.size(), 64u);
  const auto inventory = of_kind<ServerMessage::Inventory>(frames);
  ASSERT_EQ(inventory.size(), 1u);
  EXPECT_EQ(inventory[0].stacks.at(0).material, 102);  // the stored id
  const auto edits = of_kind<ServerMessage::BlockEdit>(frames);
  ASSERT_EQ(edits.size(), 1u);
  // Broadcast edits are translated as well: stone went in and 102 comes out.
  EXPECT_EQ(edits[0].edit, (Edit{Edit::Block{{1, 2, 3}, 102}}));
  EXPECT_EQ(edits[0].by, p);
  // The frame that arrived is the "overworld" one; the 0.25 sent to "moon" was filtered out in the
  // pass.
  EXPECT_EQ(of_kind<ServerMessage::TimeOfDay>(frames)[0].time, 0.5f);
}

}  // namespace
}  // namespace orrvik_server::transport::endpoint
