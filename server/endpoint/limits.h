// What a peer may hold of the server before it has proved anything, and how long a peer
// may make no progress: the connection caps and the two timeouts, with their defaults.
// Every other bound of what a peer can grow is listed in server/transport/ledger.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orrvik_server::transport::endpoint {

/// A connection whose client has not signed in by then is closed: the sign-in is two
/// small messages, and a silent connection must not hold its place for the idle timeout.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{10'000};
/// A client whose stream takes none of what is written for this long is disconnected:
/// a player who stops reading would otherwise hold its queues and send buffer for good.
inline constexpr std::chrono::milliseconds kSendStallTimeout{30'000};
/// Connections held at once beyond the player limit: clients signing in or fetching
/// content before they join.
inline constexpr std::size_t kSpareConnections = 256;
/// Connections from one address that have not signed in yet: a few clients behind one
/// router sign in together, a flood from one host is refused before its handshake.
inline constexpr std::size_t kHandshakesPerAddress = 16;
/// Largest frame before the client has signed in: Hello (a key and a 32-byte name) and
/// the signed answer are under 100 bytes each.
inline constexpr std::uint32_t kHandshakeFrameBytes = 1024;

/// The caps and timeouts of one engine's connections (tests shorten the timeouts).
struct PeerLimits {
  std::chrono::milliseconds handshake_timeout = kHandshakeTimeout;
  std::chrono::milliseconds send_stall_timeout = kSendStallTimeout;
  /// Connections held at once, attempts in their QUIC handshake included; 0: the player
  /// limit plus `kSpareConnections`.
  std::size_t max_connections = 0;
  std::size_t handshakes_per_address = kHandshakesPerAddress;
};

/// The connection cap `limits` gives a server of `max_players`.
constexpr std::size_t connection_cap(const PeerLimits& limits, std::uint32_t max_players) {
  return limits.max_connections != 0 ? limits.max_connections
                                     : std::size_t{max_players} + kSpareConnections;
}

}  // namespace orrvik_server::transport::endpoint
