// The client's reach: connecting to the loopback engine and pinning its certificate in a
// fresh known-hosts file (the median and 99th percentile of 100 connections), and listing
// the local-network worlds from a full table of 50, which the front menu does every frame.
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

#include "bench/smoke.h"
#include "client/discovery.h"
#include "client/net/connect.h"
#include "core/proto/discover.h"
#include "server/handle/server_handle.h"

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

}  // namespace
