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

#include "bench/smoke.h"
#include "net/runtime/mutex.h"
#include "net/runtime/runtime.h"
#include "server/endpoint/chunk_request.h"
#include "server/transport/endpoint.h"
#include "server/transport/serve.h"
#include "tests/server/support/endpoint.h"
#include "tests/server/support/quic.h"
#include "tests/server/support/serve.h"

namespace {

using namespace orrvik_server;
using namespace std::chrono_literals;
namespace ep = transport::endpoint;
using orrvik_core::proto::ClientMessage;
using orrvik_core::proto::ServerMessage;

runtime::Runtime start_runtime(const char* name, std::size_t threads) {
  auto rt = runtime::Runtime::start(name, threads);
  if (!rt) throw std::runtime_error(rt.error().message());
  return std::move(*rt);
}

ep::SharedSetup bench_setup(std::uint32_t players, std::uint8_t view, std::uint8_t vertical) {
  ep::SharedSetup setup = testing::basic_setup();
  setup.max_players = players;
  setup.view_distance = view;
  setup.vertical_view_distance = vertical;
  setup.fingerprint = testing::test_cert().fingerprint;
  return setup;
}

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

/// A server on loopback running the real serve task, with the simulation's chunk answers.
struct LoopbackServer {
  explicit LoopbackServer(ep::SharedSetup setup)
      : shared(testing::make_shared_state(std::move(setup))),
        endpoint(testing::bind_server(server_rt, testing::short_server_config(30s))) {
    address = *endpoint.local_addr();
    loop = server_rt.handle().spawn(ep::accept_loop(
        server_rt.handle(), endpoint, [this] { return stop.load(); },
        ep::serve_fn(server_rt.handle(), shared)));
    simulation = std::thread([this] {
      while (!stop.load()) {
        for (auto& request : shared->take_chunk_requests()) {
          ep::Served served;
          served.bytes.assign(4096, 0x5A);
          (void)request.reply.send(std::move(served));
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~LoopbackServer() {
    stop = true;
    simulation.join();
    while (!loop.is_finished()) std::this_thread::sleep_for(1ms);
  }

  runtime::Runtime server_rt = start_runtime("bench-server", 2);
  runtime::Runtime client_rt = start_runtime("bench-client", 2);
  std::shared_ptr<ep::Shared> shared;
  transport::quic::Endpoint endpoint;
  transport::quic::SocketAddr address;
  std::atomic<bool> stop = false;
  runtime::Task loop;
  std::thread simulation;
};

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
