// The serve task: how many in-world messages its handling takes per second for 1 and 64
// players sending movement input (the locks, the session and the queues, no network),
// the time from Hello to the last content table over loopback QUIC, and how many chunks
// per second one client filling a view of 12 receives over loopback QUIC, with a thread
// in the simulation's place answering every chunk request at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "bench/loopback.h"
#include "bench/smoke.h"
#include "net/runtime/mutex.h"

namespace bench_serve {

namespace {

using namespace orrvik_server;
using namespace std::chrono_literals;
namespace ep = transport::endpoint;
using orrvik_core::proto::ClientMessage;
using orrvik_core::proto::ServerMessage;

using orrvik_bench::bench_setup;
using orrvik_bench::LoopbackServer;

/// One message through the task's handling: the locks, the session, then what follows.
ep::Outbox handle(ep::Shared& shared, ep::ServeState& state, const ClientMessage& message) {
  const bool was_in_world = state.session().phase() == orrvik_core::session::Phase::InWorld;
  orrvik_core::session::Response response;
  {
    auto registry = shared.identities().lock_blocking();
    std::shared_lock allowed(shared.allowlist_lock);
    response = state.decide(message, *registry, shared.allowlist);
  }
  return state.settle(message, std::move(response), was_in_world);
}

void join_state(ep::Shared& shared, ep::ServeState& state, std::uint8_t who) {
  const auto identity = testing::person(who);
  const auto greeted = handle(shared, state, testing::hello(identity, "P"));
  const auto& challenge = std::get<ServerMessage::Challenge>(greeted.messages.at(1).value);
  (void)handle(shared, state, testing::answer(identity, challenge, shared.fingerprint));
  (void)handle(shared, state, ClientMessage{ClientMessage::JoinWorld{}});
}

/// Movement input from every player in turn, one round per 20 Hz tick; the simulation's
/// part (taking the inputs) runs outside the timing.
void BM_ServeInput(benchmark::State& bench) {
  const auto players = static_cast<std::size_t>(bench.range(0));
  auto shared = testing::make_shared_state(bench_setup(static_cast<std::uint32_t>(players), 2, 1));
  std::vector<std::unique_ptr<ep::ServeState>> states;
  for (std::size_t i = 0; i < players; ++i) {
    states.push_back(std::make_unique<ep::ServeState>(shared));
    join_state(*shared, *states.back(), static_cast<std::uint8_t>(i + 1));
  }
  ClientMessage::PlayerInput input;
  input.movement = {1.0f, 0.0f, 0.5f};
  input.flags = orrvik_core::proto::kInputJump;
  std::uint64_t seq = 0;
  for (auto _ : bench) {
    ++seq;
    input.seq = seq;
    for (auto& state : states)
      benchmark::DoNotOptimize(handle(*shared, *state, ClientMessage{input}));
    // Input queues refuse inputs more than 64 ahead of the last taken.
    if (seq % 32 == 0) {
      bench.PauseTiming();
      std::lock_guard lock(shared->bodies()->mutex);
      for (auto& [player, body] : shared->bodies()->map) (void)body.input.take(seq);
      bench.ResumeTiming();
    }
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * players));
}
BENCHMARK(BM_ServeInput)->Arg(1)->Arg(64);

void BM_HelloToLastContentTable(benchmark::State& bench) {
  LoopbackServer server(bench_setup(8, 2, 1));
  const auto identity = testing::person(1);
  for (auto _ : bench) {
    bench.PauseTiming();
    testing::WireClient client(server.client_rt, server.address);
    bench.ResumeTiming();
    if (!client.write(testing::hello(identity, "Ada"))) bench.SkipWithError("hello");
    const auto challenge = client.read_until<ServerMessage::Challenge>(2);
    if (!challenge) bench.SkipWithError("challenge");
    if (!client.write(testing::answer(identity, *challenge, testing::test_cert().fingerprint))) {
      bench.SkipWithError("answer");
    }
    if (!client.read_until<ServerMessage::ModelTable>(15)) bench.SkipWithError("tables");
    bench.PauseTiming();
    (void)client.write(ClientMessage{ClientMessage::Disconnect{}});
    while (client.read()) {
    }
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_HelloToLastContentTable)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Chunks of 4 KiB each to one client with a view of 12 (vertical 8), the simulation
/// answering at once: the serve task's pace, 11 requests in flight collected every tick.
void BM_ChunksToOneClient(benchmark::State& bench) {
  const std::size_t kChunks = orrvik_bench::smoke_sized<std::size_t>(660, 20);
  for (auto _ : bench) {
    bench.PauseTiming();
    LoopbackServer server(bench_setup(8, 12, 8));
    testing::WireClient client(server.client_rt, server.address);
    if (!client.join(testing::person(1), "Ada")) bench.SkipWithError("join");
    bench.ResumeTiming();
    for (std::size_t i = 0; i < kChunks; ++i) {
      if (!client.read_until<ServerMessage::Chunk>()) {
        bench.SkipWithError("chunk");
        break;
      }
    }
    bench.PauseTiming();
    (void)client.write(ClientMessage{ClientMessage::Disconnect{}});
    while (client.read()) {
    }
    bench.ResumeTiming();
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * kChunks));
}
BENCHMARK(BM_ChunksToOneClient)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orrvik_bench::smoke_sized(2, 1))
    ->UseRealTime();

}  // namespace

}  // namespace bench_serve
