/*
 * Calls serve_chunk_requests by hand on the test's own thread and checks what it answers,
 * broadcasts, counts and parks. Requests are queued on the endpoint state with request_chunk_at, a
 * serving call handles them, and the answers are then taken from the one-shot receivers without
 * waiting. One fixture serves from a resident world without a pool; the other hands missing chunks
 * to a worker pool over the terrain test mod. Lights, ponds, world and control belong to the
 * fixture, so what one serving call leaves there is seen by the next.
 */
#include "server/tick/serving.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/fluid/codec.h"
#include "net/runtime/broadcast.h"
#include "server/endpoint/fatal.h"
#include "server/endpoint/shared.h"
#include "tests/server/support/endpoint.h"
#include "tests/server/support/worker_setup.h"
#include "tests/server/world/world_fixture.h"

namespace orrvik_server::handle {
namespace {

using orrvik_core::proto::ServerMessage;
using namespace std::chrono_literals;

class ServingTest : public world::testing::ResidentTest {
 protected:
  // The lights and ponds are shared pointers, so a test that poisons or reads them through its own
  // member acts on the same locks the serving call uses.
  Serving serving() {
    return Serving{.shared = *shared_,
                   .world = world(),
                   .source = source_,
                   .has_vm = false,
                   .lights = lights_,
                   .ponds = ponds_,
                   .control = control_};
  }
  // Call it only after the serving call that should answer, as it does not wait. No answer at all
  // fails the test here; an answer that holds nothing comes back as nullopt, for the caller to
  // judge.
  std::optional<ep::Served> answer(runtime::OneshotReceiver<std::optional<ep::Served>>& rx) {
    auto got = rx.try_recv();
    EXPECT_TRUE(got.has_value()) << "no answer";
    return got ? std::move(*got) : std::nullopt;
  }

  std::shared_ptr<ep::Shared> shared_ = orrvik_server::testing::make_shared_state();
  light::SharedLights lights_ = std::make_shared<orrvik_core::PoisonableRw<light::Lights>>();
  fluid::SharedPonds ponds_ = std::make_shared<orrvik_core::PoisonableRw<fluid::Ponds>>();
  sim::Control control_;
};

TEST_F(ServingTest, AStoneChunkIsDarkOnceItsDomainIsLitAndItsLightReachesTheDomainFirst) {
  source_.fill = stone_;  // generated on the tick: no pool
  auto broadcasts = shared_->subscribe_broadcast();
  auto rx = shared_->request_chunk_at("overworld", {0, 0, 0}, std::nullopt);
  ASSERT_TRUE(rx.has_value());

  Serving s = serving();
  Parked parked;
  // With no pool the missing chunk is generated inside this call, so its answer is ready on return
  // and nothing is deferred.
  const sim::ServeStats stats = serve_chunk_requests(s, nullptr, parked);
  EXPECT_EQ(stats.chunks, 1u);
  EXPECT_EQ(stats.deferred, 0u);
  EXPECT_EQ(control_->chunks_lit.load(), 1u);

  auto light = broadcasts.try_recv();
  ASSERT_TRUE(light.has_value());
  const auto* item = std::get_if<ep::Broadcast>(&*light);
  ASSERT_NE(item, nullptr);
  // The light goes out under the name of its domain, not to everybody.
  EXPECT_EQ(item->domain, std::optional<std::string>("overworld"));
  ASSERT_TRUE(std::holds_alternative<ServerMessage::ChunkLight>(item->message.value));

  auto served = answer(*rx);
  ASSERT_TRUE(served.has_value());
  EXPECT_FALSE(served->dark);  // the domain had no light yet: not looked up
  EXPECT_EQ(served->tint, (std::array<std::uint8_t, 3>{128, 128, 128}));
  EXPECT_EQ(served->fluid, orrvik_core::fluid::codec::encode({}));
  EXPECT_FALSE(served->bytes.empty());

  // Served again: its light is broadcast again, not relit.
  auto again = shared_->request_chunk_at("overworld", {0, 0, 0}, std::nullopt);
  // The chunk is resident and its domain lit by now, so this answer can look the light up and
  // reports the stone chunk as dark.
  serve_chunk_requests(s, nullptr, parked);
  EXPECT_TRUE(broadcasts.try_recv().has_value());
  // The counter runs on across calls: 1 after two calls means that the second lit nothing.
  EXPECT_EQ(control_->chunks_lit.load(), 1u);
  auto second = answer(*again);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->dark);
}

TEST_F(ServingTest, AnAirChunkIsNotDarkAndAStoredFluidComesWithIt) {
  chunk({0, 0, 0}, 0);
  orrvik_core::fluid::layer::FluidLayer pool;
  // 27 cells is a whole block, 3 x 3 x 3.
  pool.set(1, 1, 1, orrvik_core::fluid::make_word(1, 27));
  // The pool is written to the store only, so it can reach the answer only if serving loads it
  // from there.
  ASSERT_TRUE(world().db().save_chunk_fluid_in("overworld", {0, 0, 0}, pool).has_value());
  auto rx = shared_->request_chunk_at("overworld", {0, 0, 0}, std::nullopt);
  Serving s = serving();
  Parked parked;
  serve_chunk_requests(s, nullptr, parked);
  auto served = answer(*rx);
  ASSERT_TRUE(served.has_value());
  EXPECT_FALSE(served->dark);
  EXPECT_EQ(served->fluid, orrvik_core::fluid::codec::encode(pool));
  auto ponds = ponds_->read();
  ASSERT_TRUE(ponds.has_value());
  // Serving a chunk also has to enter it as resident in the ponds of its domain.
  EXPECT_TRUE((*ponds)->find("overworld")->resident.contains({0, 0, 0}));
}

TEST_F(ServingTest, APoisonedLightingLockStopsTheSimulation) {
  try {
    // The exception leaves this scope while the write guard is still held, which is what poisons
    // the lock.
    auto held = lights_->write();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  auto rx = shared_->request_chunk_at("overworld", {0, 0, 0}, std::nullopt);
  Serving s = serving();
  Parked parked;
  // Caught by hand so that the text can be checked too: it names the lock that failed.
  try {
    serve_chunk_requests(s, nullptr, parked);
    FAIL() << "no fatal error";
  } catch (const sim::Fatal& fatal) {
    EXPECT_STREQ(fatal.what(), "lighting lock");
  }
}

TEST(ServingBudget, StopsWhenTheMeanCostWouldReachThirtyMilliseconds) {
  // A duration is built from seconds and nanoseconds, so n stays below 1000 here; the largest used
  // is 500.
  constexpr auto ms = [](std::uint32_t n) { return sim::Duration{0, n * 1'000'000}; };
  // 14 answers of 2 ms each: 28 ms spent, the next would reach 30 ms.
  EXPECT_TRUE(serving_budget_spent(ms(28), ms(28), 14));
  // 13 answers in 26 ms cost 2 ms each, and 26 + 2 = 28 ms stays below 30 ms.
  EXPECT_FALSE(serving_budget_spent(ms(26), ms(26), 13));
  // Before the first answer nothing stops the call.
  EXPECT_FALSE(serving_budget_spent(ms(500), ms(0), 0));
}

}  // namespace
}  // namespace orrvik_server::handle

namespace orrvik_server::handle {
namespace {

// Serving through a real generation pool over the terrain test mod.
class PoolServingTest : public orrvik_core::persist::testing::WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    const std::vector<std::string> terrain_only{"terrain"};
    auto vm = orrvik_server::testing::tick_vm(orrvik_server::testing::kGenMods, terrain_only);
    // Generated chunks carry the VM's block ids, so the registry must give every name the same id.
    // The check also fails if the names are not listed in id order.
    for (const auto& [name, id] : vm->vm().registered_blocks())
      ASSERT_EQ(registry_.register_name(name), id);
    // Built before the VM is moved into source_ below.
    const auto spec = orrvik_server::testing::worker_spec(*vm, orrvik_server::testing::kGenMods,
                                                          terrain_only);
    auto pool = worldgen::Pool::start(spec, 1);
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    pool_.emplace(std::move(*pool));
    source_.emplace(std::move(vm));
    auto world = world::World::open(open_ok(), 7);
    ASSERT_TRUE(world.has_value());
    world_.emplace(std::move(*world));
  }
  void TearDown() override {
    // The world uses the store opened through the base fixture, so it goes before the base is torn
    // down.
    world_.reset();
    WorldFixture::TearDown();
  }

  Serving serving() {
    return Serving{.shared = *shared_,
                   .world = *world_,
                   .source = *source_,
                   .has_vm = true,
                   .lights = lights_,
                   .ponds = ponds_,
                   .control = control_};
  }

  std::optional<worldgen::Pool> pool_;
  std::optional<world::Generator> source_;
  std::optional<world::World> world_;
  std::shared_ptr<ep::Shared> shared_ = orrvik_server::testing::make_shared_state();
  light::SharedLights lights_ = std::make_shared<orrvik_core::PoisonableRw<light::Lights>>();
  fluid::SharedPonds ponds_ = std::make_shared<orrvik_core::PoisonableRw<fluid::Ponds>>();
  sim::Control control_;
};

TEST_F(PoolServingTest, TwoRequestsForOneMissingChunkWaitForOneJobAndBothAreAnswered) {
  auto first = shared_->request_chunk_at("overworld", {0, 0, 0}, std::nullopt);
  auto second = shared_->request_chunk_at("overworld", {0, 0, 0}, std::nullopt);
  auto summary = shared_->request_chunk_at("overworld", {0, 0, 0}, std::uint8_t{1});
  Serving s = serving();
  Parked parked;
  sim::ServeStats stats = serve_chunk_requests(s, &*pool_, parked);
  // to_workers counts requests, in_flight counts jobs: three requests for one chunk wait on a
  // single job.
  EXPECT_EQ(stats.to_workers, 3u);
  EXPECT_EQ(stats.chunks, 0u);
  EXPECT_EQ(pool_->in_flight(), 1u);

  std::uint64_t back = 0;
  const auto deadline = sim::Clock::now() + 30s;
  // A finished job is picked up only by a later serving call, so the test keeps calling until one
  // comes back; the deadline keeps a stuck worker from hanging it.
  while (back == 0 && sim::Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    back += serve_chunk_requests(s, &*pool_, parked).back;
  }
  ASSERT_EQ(back, 1u);
  for (auto* rx : {&*first, &*second, &*summary}) {
    auto got = rx->try_recv();
    // The outer value says that an answer came, the inner one that it holds a chunk or summary.
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_FALSE((*got)->bytes.empty());
  }
  EXPECT_NE(world_->resident("overworld", {0, 0, 0}), nullptr);  // a chunk request adopted it
  EXPECT_TRUE(parked.requests.empty());
}

}  // namespace
}  // namespace orrvik_server::handle
