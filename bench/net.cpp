// Network foundations: frames written and read on a memory stream from 16 bytes to
// 1 MiB, the bounded channel's send and receive, and broadcast fan-out to 64 receivers.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <thread>
#include <vector>

#include "net/runtime/broadcast.h"
#include "net/runtime/channel.h"
#include "net/runtime/runtime.h"
#include "net/transport/frame.h"
#include "tests/net/support/memory_stream.h"

namespace bench_net {

namespace {

using namespace orrvik_server;
using namespace orrvik_server::runtime;

/// A message that is only bytes, so that the frame size is what the benchmark asks for.
struct Blob {
  std::vector<std::uint8_t> bytes;
  static constexpr orrvik_core::Fields<&Blob::bytes> fields{};
};

Blob blob_of(std::size_t encoded) {
  const std::size_t varint = encoded >= 16384 + 3 ? 3 : encoded >= 128 + 2 ? 2 : 1;
  return Blob{std::vector<std::uint8_t>(encoded - varint, 0x5A)};
}

/// Runs `body` as a coroutine on the benchmark's own thread, so that no thread handoff
/// is measured.
template <class Body>
void run_here(Body body) {
  asio::io_context context(1);
  asio::co_spawn(context, std::move(body), asio::detached);
  context.run();
}

void BM_FrameWrite(benchmark::State& state) {
  const Blob blob = blob_of(static_cast<std::size_t>(state.range(0)));
  run_here([&]() -> asio::awaitable<void> {
    testing::MemoryWriter writer;
    writer.bytes.reserve(blob.bytes.size() + 16);
    for (auto _ : state) {
      writer.bytes.clear();
      auto written = co_await transport::frame::write(writer, blob);
      benchmark::DoNotOptimize(written);
    }
  });
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FrameWrite)->RangeMultiplier(16)->Range(16, 1 << 20);

void BM_FrameRead(benchmark::State& state) {
  const Blob blob = blob_of(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> stream;
  run_here([&]() -> asio::awaitable<void> {
    testing::MemoryWriter writer;
    (void)co_await transport::frame::write(writer, blob);
    stream = std::move(writer.bytes);
  });
  run_here([&]() -> asio::awaitable<void> {
    testing::MemoryReader reader({});
    for (auto _ : state) {
      reader.reset(stream);
      auto read = co_await transport::frame::read<Blob>(reader);
      benchmark::DoNotOptimize(read);
    }
  });
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FrameRead)->RangeMultiplier(16)->Range(16, 1 << 20);

// One task fills the channel and empties it again: the cost of the two ends themselves.
void BM_ChannelSendRecv(benchmark::State& state) {
  constexpr int kBatch = 64;
  run_here([&]() -> asio::awaitable<void> {
    auto [tx, rx] = channel<int>(co_await asio::this_coro::executor, kBatch);
    for (auto _ : state) {
      for (int i = 0; i < kBatch; ++i) co_await tx.send(i);
      for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(co_await rx.recv());
    }
  });
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ChannelSendRecv);

// A sender task and a receiver task on different threads, through 64 places.
void BM_ChannelAcrossThreads(benchmark::State& state) {
  constexpr int kItems = 20'000;
  auto runtime = Runtime::start("bench-net", 2);
  for (auto _ : state) {
    runtime->run_blocking([](RuntimeHandle handle) -> asio::awaitable<void> {
      auto [tx, rx] = channel<int>(co_await asio::this_coro::executor, 64);
      handle.spawn([](ChannelSender<int> tx) -> asio::awaitable<void> {
        for (int i = 0; i < kItems; ++i) co_await tx.send(i);
      }(std::move(tx)));
      while (co_await rx.recv()) {
      }
    }(runtime->handle()));
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ChannelAcrossThreads)->UseRealTime();

// One send reaching 64 receivers, each taking it without waiting.
void BM_BroadcastFanOut(benchmark::State& state) {
  constexpr int kReceivers = 64;
  auto [tx, first] = broadcast<std::vector<std::uint8_t>>(1024);
  std::vector<BroadcastReceiver<std::vector<std::uint8_t>>> receivers;
  receivers.push_back(std::move(first));
  for (int r = 1; r < kReceivers; ++r) receivers.push_back(tx.subscribe());
  const std::vector<std::uint8_t> item(64, 0x11);  // about a block edit's size
  for (auto _ : state) {
    tx.send(item);
    for (auto& rx : receivers) benchmark::DoNotOptimize(rx.try_recv());
  }
  state.SetItemsProcessed(state.iterations() * kReceivers);
}
BENCHMARK(BM_BroadcastFanOut);

// 64 receiver tasks waiting on their own, woken across threads for every item.
void BM_BroadcastFanOutToTasks(benchmark::State& state) {
  constexpr int kReceivers = 64;
  constexpr int kItems = 1000;
  auto runtime = Runtime::start("bench-net", 4);
  for (auto _ : state) {
    auto [tx, first] = broadcast<int>(1024);
    std::atomic<int> finished = 0;
    std::vector<BroadcastReceiver<int>> receivers;
    receivers.push_back(std::move(first));
    for (int r = 1; r < kReceivers; ++r) receivers.push_back(tx.subscribe());
    for (auto& rx : receivers) {
      runtime->handle().spawn(
          [](BroadcastReceiver<int> rx, std::atomic<int>& finished) -> asio::awaitable<void> {
            while ((co_await rx.recv()).index() != 2) {
            }
            finished.fetch_add(1, std::memory_order_release);
          }(std::move(rx), finished));
    }
    for (int i = 0; i < kItems; ++i) tx.send(i);
    { auto gone = std::move(tx); }
    while (finished.load(std::memory_order_acquire) != kReceivers) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kReceivers * kItems);
}
BENCHMARK(BM_BroadcastFanOutToTasks)->UseRealTime();

}  // namespace

}  // namespace bench_net
