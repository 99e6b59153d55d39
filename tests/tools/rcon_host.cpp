// A small engine host for the console's script test: a real shared state with alice and
// bob online and carol known but offline, fixed tick figures, two mods, and the console
// on 127.0.0.1 with a port the system chooses. It prints one line of what the script
// needs and exits 0 once the console's `stop` has ended the listener.
//
// Usage: rcon_test_host <token>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "core/base/log.h"
#include "server/rcon/listener.h"
#include "net/runtime/broadcast.h"
#include "net/runtime/runtime.h"
#include "server/endpoint/shared.h"
#include "tests/server/support/console_engine.h"
#include "tests/server/support/endpoint.h"

namespace {

namespace rcon = orrvik_server::rcon;
namespace ep = orrvik_server::transport::endpoint;
using orrvik_server::SocketAddr;

std::string hex(const std::array<std::uint8_t, 32>& bytes) {
  ep::PlayerUuid as_uuid;
  as_uuid.bytes = bytes;
  return as_uuid.to_hex();
}

asio::awaitable<void> serve_console(orrvik_server::runtime::RuntimeHandle runtime,
                                    std::shared_ptr<const rcon::RconContext> context,
                                    std::shared_ptr<std::promise<SocketAddr>> bound,
                                    std::shared_ptr<std::promise<bool>> ended) {
  bool listening = false;
  const auto served = co_await rcon::serve(runtime, SocketAddr::v4({127, 0, 0, 1}, 0), context,
                                           [&](const SocketAddr& local) {
                                             listening = true;
                                             bound->set_value(local);
                                           });
  if (!listening) bound->set_value(SocketAddr{});
  if (!served) std::fprintf(stderr, "console failed: %s\n", served.error().message().c_str());
  ended->set_value(served.has_value());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: rcon_test_host <token>\n");
    return 2;
  }
  orrvik_core::log::init();
  auto runtime = orrvik_server::runtime::Runtime::start("orrvik-net", 2);
  if (!runtime) return 1;

  const auto players = orrvik_server::testing::known_players();
  auto shared = std::make_shared<ep::Shared>(orrvik_server::testing::basic_setup(),
                                             orrvik_server::testing::registry_of(players));
  std::vector<ep::PlayerSlot> slots;
  for (int i = 0; i < 2; ++i) {
    auto slot = ep::PlayerSlot::claim(shared, players[i].uuid(), players[i].name);
    if (!slot) return 1;
    slots.push_back(std::move(*slot));
  }
  auto kicks = shared->subscribe_kicks();  // stands for the players' connections
  auto engine = std::make_shared<orrvik_server::testing::TestEngine>(shared);
  engine->control->ticks = 600;
  engine->control->worst_tick_micros = 812;
  auto context = std::make_shared<rcon::RconContext>(rcon::RconContext{
      rcon::Token(argv[1]), {{"demo", "1.0.0", {}}, {"extra", "0.3.1", {}}}, engine, nullptr});

  auto bound = std::make_shared<std::promise<SocketAddr>>();
  auto ended = std::make_shared<std::promise<bool>>();
  auto bound_future = bound->get_future();
  auto ended_future = ended->get_future();
  runtime->handle().spawn(serve_console(runtime->handle(), context, bound, ended));
  const SocketAddr addr = bound_future.get();
  if (addr.port == 0) return 1;
  std::printf("port=%u alice=%s bob=%s key=%s\n", addr.port, players[0].uuid().to_hex().c_str(),
              players[1].uuid().to_hex().c_str(),
              hex(orrvik_core::testing::person(9).public_key().bytes()).c_str());
  std::fflush(stdout);

  const bool clean = ended_future.get();
  runtime->shutdown();
  return clean && engine->stop_requested() ? 0 : 1;
}
