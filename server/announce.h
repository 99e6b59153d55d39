// The local-network announcer: a thread named "orrvik-announce" that sends the beacon of a
// hosted world once a second to the addresses its owner chose (the client passes the
// limited broadcast address and the discovery port), with the live count of players.
// Starting it never fails the game server: each failure logs a warning and gives no
// announcer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orrvik_server::announce {

/// The thread's name.
inline constexpr const char* kThreadName = "orrvik-announce";

/// Where beacons go: an IP address in text form ("255.255.255.255", "127.0.0.1", "::1")
/// and a UDP port. The socket is IPv4: an IPv6 address, or one that does not parse, fails
/// to send every cycle (logged at DEBUG) while the others still receive beacons.
struct Destination {
  std::string ip;
  std::uint16_t port = 0;
};

/// What the announcer reads of the endpoint: the live count of players online, through a
/// handle that keeps its owner (the endpoint's shared state) alive as long as the thread
/// runs, and the player limit, read once at start.
struct Players {
  std::shared_ptr<const std::atomic<std::uint32_t>> online;
  std::uint32_t limit = 0;
};

/// How the thread waits between beacons: `steps` sleeps of `step`, the stop flag looked at
/// before each. The default sends about once a second and notices a stop within 50 ms.
struct Pacing {
  std::chrono::milliseconds step{50};
  unsigned steps = 20;
  std::function<void()> after_pass = {};  // tests: runs after each sending pass; none by default
};

class Announcer {
 public:
  /// Checks the name (a refused name logs WARN "not announcing this world on the network"
  /// with `err`), opens an IPv4 UDP socket on 0.0.0.0 port 0 with broadcast allowed (WARN
  /// "could not open a socket to announce on" / "could not broadcast; not announcing") and
  /// starts the thread (WARN "could not start the announcer"). Nothing on any failure, with
  /// everything built so far released. The thread sends protocol 90, `game_port`, the
  /// players online and the limit, each capped at 65535, to every destination in order.
  static std::optional<Announcer> start_to(std::string name, std::uint16_t game_port,
                                           Players players, std::vector<Destination> destinations,
                                           Pacing pacing = {});

  Announcer(Announcer&& other) noexcept;
  Announcer& operator=(Announcer&& other) noexcept;
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;
  /// Runs `shutdown`.
  ~Announcer();

  /// Raises the stop flag and joins the thread (WARN "the announcer thread panicked" when
  /// its body threw). Returns within about one step plus one sending pass; later calls do
  /// nothing.
  void shutdown();
  /// `shutdown`, consuming the announcer.
  void stop() &&;

 private:
  struct Flags;
  Announcer(std::shared_ptr<Flags> flags, std::thread thread);

  std::shared_ptr<Flags> flags_;       // stop flag and panic mark, shared with the thread
  std::optional<std::thread> thread_;  // absent once joined
};

}  // namespace orrvik_server::announce
