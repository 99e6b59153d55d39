// A socket address (IPv4 or IPv6 with a port) as configuration files and logs write it:
// "0.0.0.0:47811", "[::1]:47812". Kept free of Asio so records can hold one; the
// network code turns it into an endpoint where it binds.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orrvik_server {

struct SocketAddr {
  bool v6 = false;                      // which family `bytes` holds
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4 bytes, network order
  std::uint16_t port = 0;

  /// IPv4 "a.b.c.d:port" (decimal octets without leading zeros) or IPv6 "[addr]:port";
  /// none for anything else (no host names, no scope ids, no missing port).
  static std::optional<SocketAddr> parse(std::string_view text);
  static SocketAddr v4(std::array<std::uint8_t, 4> octets, std::uint16_t port);

  /// The standard text form: "127.0.0.1:9000", "[::1]:9000", "[::ffff:127.0.0.1]:9000".
  std::string text() const;
  /// An IPv4 address in 127.0.0.0/8 or exactly the IPv6 address ::1 (a v4-mapped
  /// loopback is not: it is an IPv6 socket reachable from outside when the stack maps).
  bool is_loopback() const;

  auto operator<=>(const SocketAddr&) const = default;
};

}  // namespace orrvik_server
