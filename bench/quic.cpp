// QUIC on loopback: the throughput of one stream, the time of a whole handshake, and the
// heap an idle connection holds. Client and server run in this one process, on runtimes
// of their own.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "net/runtime/runtime.h"
#include "net/transport/frame.h"
#include "net/transport/quic.h"
#include "tests/server/support/quic.h"

namespace bench_quic {

namespace {

using namespace orrvik_server;
using namespace std::chrono_literals;
namespace quic = transport::quic;

// Throws instead of returning an error, so that `Loopback` can use it directly as a member
// initialiser.
runtime::Runtime start(const char* name, std::size_t threads) {
  auto rt = runtime::Runtime::start(name, threads);
  if (!rt) throw std::runtime_error(rt.error().message());
  return std::move(*rt);
}

/// Accepts every attempt; each connection's stream is read to its end and counted.
asio::awaitable<void> sink_server(quic::Endpoint endpoint, runtime::RuntimeHandle rt,
                                  std::atomic<std::uint64_t>* received) {
  // Ends once `accept` yields nothing. Each attempt gets a coroutine of its own, so a slow
  // handshake or a long stream does not hold up the next client.
  for (;;) {
    auto incoming = co_await endpoint.accept();
    if (!incoming) co_return;
    // The attempt and the counter are passed as parameters, not captured: parameters are kept in
    // the coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement.
    rt.spawn(
        [](quic::Incoming attempt, std::atomic<std::uint64_t>* count) -> asio::awaitable<void> {
          auto connection = co_await std::move(attempt).accept();
          if (!connection) co_return;
          auto stream = co_await connection->accept_bi();
          if (!stream) co_return;
          // Allocated only after a stream has been accepted, so a connection without one does not
          // carry these 256 KiB.
          std::vector<std::uint8_t> buffer(256 * 1024);
          for (;;) {
            auto got = co_await stream->recv.read_some(buffer);
            // An error and a read of zero bytes, the end of the stream, both stop the counting.
            if (!got || *got == 0) break;
            // Relaxed order is enough because the total is the only thing handed over. The add
            // must come before the notify, or a woken waiter could find the old value and sleep
            // again.
            count->fetch_add(*got, std::memory_order_relaxed);
            count->notify_all();
          }
          (void)co_await connection->closed();
        }(std::move(*incoming), received));
  }
}

// Declaration order matters: the endpoints are bound on runtimes started above them, and
// `received` is initialised before the constructor body hands its address to `sink_server`.
struct Loopback {
  runtime::Runtime server_rt = start("bench-server", 2);
  runtime::Runtime client_rt = start("bench-client", 2);
  quic::Endpoint server = testing::bind_server(server_rt, testing::short_server_config(30s));
  quic::Endpoint client = testing::bind_client(client_rt);
  std::atomic<std::uint64_t> received = 0;

  Loopback() { server_rt.handle().spawn(sink_server(server, server_rt.handle(), &received)); }

  // Blocks the calling thread until the attempt succeeds or fails. A failure is thrown, so callers
  // need no check of their own.
  quic::Connection connect() {
    auto connection =
        client_rt.block_on(client.connect(*server.local_addr(), testing::pinned_client_config()));
    if (!connection) throw std::runtime_error(connection.error().message());
    return std::move(*connection);
  }
};

void BM_QuicStreamThroughput(benchmark::State& state) {
  Loopback loop;
  auto connection = loop.connect();
  auto stream = connection.open_bi();
  if (!stream) {
    state.SkipWithError("no stream");
    return;
  }
  const std::vector<std::uint8_t> chunk(64 * 1024, 0x5A);
  // 32 MiB, which is 512 writes of the 64 KiB chunk. Keep it a multiple of the chunk size, or the
  // send loop overshoots and `sent` no longer matches what was written.
  constexpr std::size_t kPerIteration = 32u << 20;
  std::uint64_t sent = 0;
  for (auto _ : state) {
    // The coroutine may take references because `run_blocking` does not return before it has
    // finished.
    loop.client_rt.run_blocking(
        [](quic::SendStream& send,
           const std::vector<std::uint8_t>& bytes) -> asio::awaitable<void> {
          for (std::size_t done = 0; done < kPerIteration; done += bytes.size()) {
            if (!co_await transport::frame::write_all(send, bytes)) co_return;
          }
        }(stream->send, chunk));
    // `received` is never reset, so the target is cumulative too: 32 MiB after the first
    // iteration, 64 MiB after the second.
    sent += kPerIteration;
    // An iteration ends when the server has read everything, not when the client has handed it
    // over. `wait` returns at once if the total has moved on from `seen`, so an update between the
    // load and the wait is not missed.
    for (auto seen = loop.received.load(); seen < sent; seen = loop.received.load()) {
      loop.received.wait(seen);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(sent));
  connection.close(0, "done");
}
// The transfer runs on the runtimes' threads, so wall time is used; this thread mostly sleeps and
// its CPU time would make the rate look far too high.
BENCHMARK(BM_QuicStreamThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuicHandshake(benchmark::State& state) {
  Loopback loop;
  for (auto _ : state) {
    auto connection = loop.connect();
    // The close call is kept out of the handshake's time.
    state.PauseTiming();
    connection.close(0, "done");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_QuicHandshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

/// Heap held per idle connection, both ends counted (client and server live here).
void BM_QuicIdleConnectionMemory(benchmark::State& state) {
  constexpr int kConnections = 200;
  double per_pair = 0;
  for (auto _ : state) {
    Loopback loop;
    (void)loop.connect();  // warm up: first-use allocations of the libraries
    const auto before = mallinfo2().uordblks;
    // Both vectors outlive the second reading, so connections and streams are still held when it
    // is taken. Their own storage counts towards the figure.
    std::vector<quic::Connection> open;
    std::vector<quic::BiStream> streams;
    for (int i = 0; i < kConnections; ++i) {
      open.push_back(loop.connect());
      auto stream = open.back().open_bi();
      if (stream) streams.push_back(std::move(*stream));
    }
    std::this_thread::sleep_for(100ms);  // let both ends settle
    const auto after = mallinfo2().uordblks;
    // Growth of 10,240,000 bytes, for example, gives 51,200 per pair. The warm-up connection was
    // made before the first reading and is not among the 200.
    per_pair = static_cast<double>(after - before) / kConnections;
  }
  state.counters["heap_bytes_per_connection_pair"] = per_pair;
}
// One iteration suffices, as the result is the counter; the reported time includes the 100 ms
// sleep.
BENCHMARK(BM_QuicIdleConnectionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bench_quic
