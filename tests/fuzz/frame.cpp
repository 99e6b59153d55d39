// Arbitrary bytes as a connection's stream, read frame after frame in pieces of varying
// size: never a crash, an over-read or an allocation past the frame limit; every frame
// that reads is consumed whole and its message survives encoding again.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/proto/client.h"
#include "net/transport/frame.h"
#include "tests/fuzz/support/target.h"
#include "tests/net/support/memory_stream.h"

namespace fuzz_frame {

using namespace orrvik_server;
using orrvik_core::proto::ClientMessage;

asio::awaitable<void> read_all(testing::MemoryReader& reader, const std::uint8_t* stream) {
  for (;;) {
    const std::size_t start = reader.consumed();
    auto message = co_await transport::frame::read<ClientMessage>(reader);
    if (!message) co_return;
    const std::size_t end = reader.consumed();
    const std::uint32_t declared = transport::frame::declared_length(
        std::span<const std::uint8_t, transport::frame::kHeaderBytes>(stream + start, 4));
    if (end - start != transport::frame::kHeaderBytes + declared) std::abort();
    const auto again = orrvik_core::proto::encode(*message);
    if (!again) std::abort();
    // Compared encoded: a NaN in a float field is never equal to itself.
    const auto back = orrvik_core::proto::decode<ClientMessage>(*again);
    if (!back) std::abort();
    const auto twice = orrvik_core::proto::encode(*back);
    if (!twice || *twice != *again) std::abort();
  }
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks how much each read may return (0: all there is).
  const std::size_t chunk = data[0] == 0 ? size : data[0];
  testing::MemoryReader reader(std::vector<std::uint8_t>(data + 1, data + size), chunk);
  asio::io_context context(1);
  asio::co_spawn(context, read_all(reader, data + 1), asio::detached);
  context.run();
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("frame", test_one_input);

}  // namespace fuzz_frame
