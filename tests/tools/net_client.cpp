// A headless client for the end-to-end test of the client's network session: opens a
// `client::net::Connection` to a running server and prints its events, one line each:
//   net_client ADDR DATA_DIR SEED
// ADDR is the server's address, DATA_DIR holds the content cache ("content") and the
// known-hosts file ("known-hosts"), SEED the player's key seed (64 hex digits). Once
// joined and 8 chunks have arrived (or 20 s after joining) it sends `Command::Leave` and
// prints the rest until the channel closes; "join took N ms" gives the time from opening
// to `Event::Joined`. Exits 0 when the last event was Closed "you left", else 1.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "client/net/connection.h"
#include "client/trust.h"
#include "tests/tools/seed.h"

namespace {

using namespace std::chrono_literals;
namespace net = client::net;
using Clock = std::chrono::steady_clock;

using orrvik_tools::parse_seed;

/// One line for an event, or none for the kinds this program does not report.
std::optional<std::string> line_of(const net::Event& event) {
  return std::visit(
      [](const auto& e) -> std::optional<std::string> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, net::Event::Connected>) {
          return fmt::format("Connected {} pinned={}", e.address, e.newly_pinned);
        } else if constexpr (std::is_same_v<E, net::Event::AtlasReady>) {
          return fmt::format("AtlasReady materials={} textures={}", e.materials.size(),
                             e.textures.size());
        } else if constexpr (std::is_same_v<E, net::Event::Joined>) {
          return std::string("Joined");
        } else if constexpr (std::is_same_v<E, net::Event::Chunk>) {
          return fmt::format("Chunk {} {} {}", e.pos.x, e.pos.y, e.pos.z);
        } else if constexpr (std::is_same_v<E, net::Event::Sounds>) {
          return fmt::format("Sounds {}", e.sounds.size());
        } else if constexpr (std::is_same_v<E, net::Event::Warning>) {
          return "Warning: " + e.text;
        } else if constexpr (std::is_same_v<E, net::Event::Closed>) {
          return "Closed: " + e.text;
        } else {
          return std::nullopt;
        }
      },
      event.value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: net_client ADDR DATA_DIR SEED\n");
    return 2;
  }
  const auto address = client::net::quic::SocketAddr::parse(argv[1]);
  const auto seed = parse_seed(argv[3]);
  if (!address || !seed) {
    std::fprintf(stderr, "net_client: bad address or seed\n");
    return 2;
  }
  const std::filesystem::path data = argv[2];
  auto cache = client::cache::ContentCache::open(data / "content");
  if (!cache) {
    std::fprintf(stderr, "net_client: %s\n", cache.error().message().c_str());
    return 1;
  }

  const auto opened_at = Clock::now();
  auto connection =
      net::Connection::open_impaired(*address, orrvik_core::identity::Identity::from_seed(*seed),
                                     "netclient", std::move(*cache), data / "known-hosts", {});
  if (!connection) {
    std::fprintf(stderr, "net_client: %s\n", connection.error().message().c_str());
    return 1;
  }

  std::optional<Clock::time_point> joined_at;
  int chunks = 0;
  bool left = false;
  std::string last;
  const auto give_up = Clock::now() + 60s;
  for (;;) {
    auto event = connection->poll();
    if (!event) {
      if (event.error() == orrvik_server::runtime::RecvError::Closed) break;
      if (Clock::now() > give_up) {
        std::fprintf(stderr, "net_client: the session did not end in time\n");
        return 1;
      }
      if (!left && joined_at && (chunks >= 8 || Clock::now() - *joined_at > 20s)) {
        connection->send(net::Command::Leave{});
        left = true;
      }
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (std::holds_alternative<net::Event::Joined>(event->value)) {
      joined_at = Clock::now();
      std::printf("join took %lld ms\n",
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(*joined_at - opened_at)
                          .count()));
    }
    if (std::holds_alternative<net::Event::Chunk>(event->value)) ++chunks;
    if (auto line = line_of(*event)) {
      std::printf("%s\n", line->c_str());
      std::fflush(stdout);
      last = *line;
    } else {
      last = fmt::format("event {}", event->value.index());
    }
  }
  std::move(*connection).shutdown();
  return last == "Closed: you left" ? 0 : 1;
}
