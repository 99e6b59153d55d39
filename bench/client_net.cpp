// The client's reach: connecting to the loopback engine and pinning its certificate in a
// fresh known-hosts file (the median and 99th percentile of 100 connections), listing
// the local-network worlds from a full table of 50, which the front menu does every frame,
// reassembling a 16 MiB asset from 64 KiB slices (with the peak resident memory), and
// dispatching Chunk messages into decoded chunks. The join time against the real server
// is printed by the end-to-end client (tests/tools/net_client.cpp).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include <fstream>
#include <random>

#include "bench/bench_world.h"
#include "bench/smoke.h"
#include "client/discovery.h"
#include "client/net/connect.h"
#include "client/net/dispatch.h"
#include "client/net/pending.h"
#include "core/base/frame.h"
#include "core/modload/content.h"
#include "core/persist/codec.h"
#include "core/persist/idmap.h"
#include "core/proto/discover.h"
#include "server/handle/server_handle.h"

namespace bench_client_net {

namespace {

namespace fs = std::filesystem;
using client::discovery::Discovery;
using client::discovery::Found;

struct TempDir {
  TempDir()
      : path(fs::temp_directory_path() /
             ("orrvik_bench_client_net_" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

void BM_ConnectAndPin(benchmark::State& state) {
  TempDir dir;
  orrvik_server::handle::Settings settings;
  settings.world_path = dir.path / "world";
  auto engine = orrvik_server::handle::ServerHandle::start(settings);
  if (!engine) return state.SkipWithError("the engine did not start");
  auto runtime = client::net::start_runtime();
  if (!runtime) return state.SkipWithError("no runtime");
  const auto server = *client::net::quic::SocketAddr::parse(engine->local_addr().text());
  const fs::path known_hosts = dir.path / "data" / "known-hosts";
  const int connections = orrvik_bench::smoke_sized(100, 3);
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < connections; ++i) {
      fs::remove(known_hosts);
      const auto begun = std::chrono::steady_clock::now();
      auto connected = runtime->block_on(client::net::connect(server, known_hosts));
      const auto took = std::chrono::steady_clock::now() - begun;
      if (!connected || !connected->pinned_now) return state.SkipWithError("no connection");
      ms.push_back(std::chrono::duration<double, std::milli>(took).count());
    }
    std::sort(ms.begin(), ms.end());
  }
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  client::net::stop_runtime(*runtime);
  orrvik_server::handle::ServerHandle::stop(std::move(*engine));
}
BENCHMARK(BM_ConnectAndPin)->Iterations(1)->Unit(benchmark::kMillisecond);

// A full table, every world fresh: what a menu frame asks for.
void BM_DiscoveryWorlds(benchmark::State& state) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  timeval timeout{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  auto discovery = Discovery::listening_on(fd);
  if (!discovery) return state.SkipWithError("no listener");
  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  for (std::uint16_t port = 1; port <= client::discovery::kMaxSenders; ++port) {
    const orrvik_core::discover::Beacon beacon{"World " + std::to_string(port % 7), 90, port, 3,
                                               10};
    const auto bytes = *beacon.encode();
    ::sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr),
             sizeof addr);
  }
  ::close(sender);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (discovery->worlds().size() < client::discovery::kMaxSenders &&
         std::chrono::steady_clock::now() < until) {
  }
  if (discovery->worlds().size() != client::discovery::kMaxSenders) {
    return state.SkipWithError("not every beacon arrived");
  }
  for (auto _ : state) {
    auto worlds = discovery->worlds();
    benchmark::DoNotOptimize(worlds.data());
  }
}
BENCHMARK(BM_DiscoveryWorlds);

/// The peak resident set of the process in MiB.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// One asset of 16 MiB (1 MiB in the smoke run) of mixed bytes, sent as compressed 64 KiB
// slices, reassembled, hashed and stored in a fresh cache.
void BM_AcceptSlice(benchmark::State& state) {
  TempDir dir;
  const std::size_t total = orrvik_bench::smoke_sized<std::size_t>(16u << 20, 1u << 20);
  constexpr std::size_t kSlice = 64u << 10;
  std::vector<std::uint8_t> asset(total);
  std::mt19937 rng(3);
  for (auto& b : asset) b = static_cast<std::uint8_t>(rng() % 16);  // compresses a little
  const client::net::Hash hash = orrvik_core::content::hash_bytes(asset);
  std::vector<std::vector<std::uint8_t>> slices;
  for (std::size_t at = 0; at < total; at += kSlice) {
    slices.push_back(
        orrvik_core::persist::compress_frame(std::span(asset).subspan(at, kSlice)).value());
  }
  asset = {};
  auto cache = client::cache::ContentCache::open(dir.path / "content");
  if (!cache) return state.SkipWithError("no cache");
  for (auto _ : state) {
    client::net::Pending pending;
    pending.requested.emplace(hash, client::net::Asker::Materials);
    client::net::SliceResult last;
    for (std::size_t i = 0; i < slices.size(); ++i) {
      last = client::net::accept_slice(pending, *cache, hash, i * kSlice, total, slices[i]);
    }
    if (!std::holds_alternative<client::net::slice::Complete>(last)) {
      return state.SkipWithError("the asset did not complete");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_AcceptSlice)->Unit(benchmark::kMillisecond);

// Chunk messages of terrain as the server sends them, dispatched into decoded chunks.
void BM_DispatchChunk(benchmark::State& state) {
  const orrvik_core::ChunkPos pos{1, 2, 3};
  const auto blob = orrvik_core::persist::codec::encode_chunk(
      orrvik_bench::terrain_chunk(pos), orrvik_core::persist::MaterialMap::identity());
  if (!blob) return state.SkipWithError("the chunk did not encode");
  namespace sm = orrvik_core::proto::server_message;
  for (auto _ : state) {
    orrvik_core::proto::ServerMessage message{sm::Chunk{pos, *blob, {1, 2, 3}, std::nullopt}};
    auto routed = client::net::dispatch(message);
    const auto* event = std::get_if<client::net::Event>(&routed);
    if (event == nullptr || !std::holds_alternative<client::net::Event::Chunk>(event->value)) {
      return state.SkipWithError("the chunk did not decode");
    }
    benchmark::DoNotOptimize(event);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchChunk);

}  // namespace

}  // namespace bench_client_net
