// A server on loopback for the benchmarks: the real accept loop and serve task over QUIC
// on their own runtime, a client runtime beside it, and a thread in the simulation's place
// that answers every chunk request at once with 4 KiB.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "net/runtime/runtime.h"
#include "server/endpoint/chunk_request.h"
#include "server/transport/endpoint.h"
#include "server/transport/serve.h"
#include "tests/server/support/endpoint.h"
#include "tests/server/support/quic.h"
#include "tests/server/support/serve.h"

namespace orrvik_bench {

inline orrvik_server::runtime::Runtime start_runtime(const char* name, std::size_t threads) {
  auto rt = orrvik_server::runtime::Runtime::start(name, threads);
  if (!rt) throw std::runtime_error(rt.error().message());
  return std::move(*rt);
}

/// The test set-up for `players` at most, with the given view distances granted.
inline orrvik_server::transport::endpoint::SharedSetup bench_setup(std::uint32_t players,
                                                                   std::uint8_t view,
                                                                   std::uint8_t vertical) {
  namespace testing = orrvik_server::testing;
  auto setup = testing::basic_setup();
  setup.max_players = players;
  setup.view_distance = view;
  setup.vertical_view_distance = vertical;
  setup.fingerprint = testing::test_cert().fingerprint;
  return setup;
}

struct LoopbackServer {
  explicit LoopbackServer(orrvik_server::transport::endpoint::SharedSetup setup)
      : shared(orrvik_server::testing::make_shared_state(std::move(setup))),
        endpoint(orrvik_server::testing::bind_server(
            server_rt, orrvik_server::testing::short_server_config(std::chrono::seconds(30)))) {
    namespace ep = orrvik_server::transport::endpoint;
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
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~LoopbackServer() {
    stop = true;
    simulation.join();
    while (!loop.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  orrvik_server::runtime::Runtime server_rt = start_runtime("bench-server", 2);
  orrvik_server::runtime::Runtime client_rt = start_runtime("bench-client", 2);
  std::shared_ptr<orrvik_server::transport::endpoint::Shared> shared;
  orrvik_server::transport::quic::Endpoint endpoint;
  orrvik_server::transport::quic::SocketAddr address;
  std::atomic<bool> stop = false;
  orrvik_server::runtime::Task loop;
  std::thread simulation;
};

}  // namespace orrvik_bench
