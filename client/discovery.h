// The local-network discovery listener: hears the beacons that servers open to the local
// network send every second (core/proto/discover.h) and keeps a small table of who was
// heard and when, for the front menu's list of local worlds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/poisonable.h"
#include "net/socket_addr.h"

namespace client::discovery {

/// Fixed values of the listener.
inline constexpr std::chrono::milliseconds kReceiveTimeout{200};
inline constexpr std::size_t kMaxSenders = 50;
/// A world is listed this long after its last beacon.
inline constexpr std::chrono::milliseconds kFreshFor{3500};
inline constexpr std::string_view kThreadName = "orrvik-discovery";

/// One world heard on the local network.
struct Found {
  std::string name;                // the world name from the beacon
  orrvik_server::SocketAddr addr;  // the beacon's sender with the announced game port
  std::uint16_t players = 0;       // players online, as announced
  std::uint16_t max_players = 0;   // player limit, as announced
  bool compatible = false;         // the beacon speaks this client's protocol version

  bool operator==(const Found&) const = default;
};

class Discovery {
 public:
  using Clock = std::chrono::steady_clock;
  /// Where the listener and `worlds` read the time (a seam for tests).
  using Now = std::function<Clock::time_point()>;

  /// An entry of the table: what was heard and when.
  struct Heard {
    Found found;
    Clock::time_point at;
  };
  using Table = std::map<orrvik_server::SocketAddr, Heard>;

  /// Listens on UDP 0.0.0.0:47812 (address reuse on, receive timeout `kReceiveTimeout`).
  /// None, with nothing logged, when the socket or the thread cannot be set up.
  [[nodiscard]] static std::optional<Discovery> start();
  /// Listens on `socket`, a bound UDP socket whose receive timeout is set (taken over,
  /// closed on failure too), reading the time from `now`. None when the thread cannot be
  /// started.
  [[nodiscard]] static std::optional<Discovery> listening_on(int socket, Now now = Clock::now);

  Discovery(Discovery&&) noexcept = default;
  Discovery& operator=(Discovery&&) noexcept;
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;
  /// Stops the listener and waits for it (at most about one receive timeout).
  ~Discovery();

  /// The worlds heard within the last `kFreshFor`, sorted by name (bytes), then by address
  /// and port. Empty when the table was poisoned.
  std::vector<Found> worlds() const;

 private:
  struct Listener;
  struct Shared {
    orrvik_core::Poisonable<Table> table;
    std::atomic<bool> stop = false;
    Now now;
  };
  Discovery(std::shared_ptr<Shared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}
  void stop();

  std::shared_ptr<Shared> shared_;  // the table and the stop flag, shared with the thread
  std::thread thread_;              // the listening thread; joined by `stop`
};

/// Enters one received beacon (already decoded) from `from` into `table` at `now`: a known
/// sender is refreshed; a new one takes a free place, or with `kMaxSenders` entries the
/// place of the entry silent longest when that one has been silent over `kFreshFor`
/// (otherwise the beacon is dropped). Exposed for tests and the benchmark.
void enter(Discovery::Table& table, const Found& found, Discovery::Clock::time_point now);

}  // namespace client::discovery
