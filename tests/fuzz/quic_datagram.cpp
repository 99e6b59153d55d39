// Arbitrary datagrams into the server role's packet path. An input is a sequence of
// datagrams, each a 2-byte big-endian length and that many bytes (what is left at the
// end is one more). The first goes to a fresh server endpoint as if it came from a
// client; every attempt it makes is accepted, and the rest follow to the same endpoint,
// reaching the connection ngtcp2 then holds. ngtcp2 parses them all; our layer must
// neither crash, hang nor leak.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "net/transport/quic.h"
#include "tests/fuzz/support/target.h"
#include "tests/server/support/quic.h"

namespace fuzz_quic_datagram {

using namespace orrvik_server;
using transport::quic::Endpoint;
using Datagrams = std::vector<std::span<const std::uint8_t>>;

Datagrams split(const std::uint8_t* data, std::size_t size) {
  Datagrams out;
  std::size_t at = 0;
  while (at < size) {
    if (size - at < 2) {
      out.emplace_back(data + at, size - at);
      break;
    }
    const std::size_t len = std::size_t{data[at]} << 8 | data[at + 1];
    at += 2;
    const std::size_t n = std::min(len, size - at);
    out.emplace_back(data + at, n);
    at += n;
  }
  return out;
}

/// Lets every task that is ready run up to its next wait.
asio::awaitable<void> settle() {
  for (int i = 0; i < 4; ++i)
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> accept_all(Endpoint& endpoint) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await endpoint.accept(transport::quic::Clock::now());
    if (!incoming) break;
    asio::co_spawn(
        executor,
        [](transport::quic::Incoming attempt) -> asio::awaitable<void> {
          (void)co_await std::move(attempt).accept();
        }(std::move(*incoming)),
        asio::detached);
  }
  co_await settle();
}

asio::awaitable<void> run(Datagrams datagrams, const transport::quic::ServerConfig& config) {
  auto endpoint = co_await Endpoint::server(testing::loopback_any(), config);
  if (!endpoint) co_return;
  // Answers go to the discard port of this host.
  const auto client = *transport::quic::SocketAddr::parse("127.0.0.1:9");
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    endpoint->inject(datagrams[i], client);
    if (i == 0) co_await accept_all(*endpoint);
  }
  co_await accept_all(*endpoint);
  endpoint->close(0, "done");
  co_await settle();
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  static const transport::quic::ServerConfig config =
      testing::short_server_config(std::chrono::milliseconds(200));
  asio::io_context context(1);
  asio::co_spawn(context, run(split(data, size), config),
                 [&context](std::exception_ptr) { context.stop(); });
  context.run();
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("quic_datagram", test_one_input);

}  // namespace fuzz_quic_datagram
