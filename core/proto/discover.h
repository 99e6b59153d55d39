// The local-network beacon: the small UDP datagram a server open to the local network sends
// once a second, and the name rule both ends apply. Shared by the announcer and the client's
// discovery listener.
//
//   offset  size  field
//   0       8     magic: "ORRVIKd" then 0x01 (compared as one unit)
//   8       4     protocol, u32 LE
//   12      2     game_port, u16 LE (the server's QUIC port)
//   14      2     players online, u16 LE
//   16      2     max_players, u16 LE
//   18      1     N: name length in bytes
//   19      N     name, UTF-8, 1 to 48 bytes, no surrounding white space
//
// A datagram is exactly 19 + N bytes (20 to 67 when valid); anything under 19 or over 512
// bytes is refused before a field is read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace orrvik_core::discover {

/// The first eight bytes of every beacon.
inline constexpr std::array<std::uint8_t, 8> kMagic = {'O', 'R', 'R', 'V', 'I', 'K', 'd', 0x01};
/// Bytes before the name.
inline constexpr std::size_t kHeaderBytes = 19;
/// Longest name, in UTF-8 bytes.
inline constexpr std::size_t kMaxNameBytes = 48;
/// Largest datagram a listener receives (and decodes at all).
inline constexpr std::size_t kMaxDatagramBytes = 512;
/// The UDP port discovery listeners receive beacons on.
inline constexpr std::uint16_t kDiscoveryPort = 47812;

namespace beacon_error {
/// The server name is empty, too long or holds a control or bidirectional character.
struct InvalidName {
  std::string message() const;
};
}  // namespace beacon_error

struct BeaconError : ErrorOf<beacon_error::InvalidName> {
  using ErrorOf::ErrorOf;
};

/// The name with White_Space trimmed from both ends when the rest is well-formed UTF-8 of 1
/// to 48 bytes without U+0000–U+001F, U+007F–U+009F, U+200E, U+200F, U+202A–U+202E or
/// U+2066–U+2069; nothing otherwise.
std::optional<std::string> check_name(std::string_view name);

/// One beacon in memory.
struct Beacon {
  std::string name;             // server name shown to players
  std::uint32_t protocol = 0;   // game protocol version
  std::uint16_t game_port = 0;  // the game server's UDP port
  std::uint16_t players = 0;    // players online
  std::uint16_t max_players = 0;

  /// The datagram, with the trimmed name. Errors: `InvalidName` when `check_name` refuses
  /// the name.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, BeaconError> encode() const;
  /// The beacon of one datagram, or nothing when: it is under 19 or over 512 bytes; the
  /// magic differs; its length is not 19 + N; the name is not UTF-8, or `check_name`
  /// refuses it or would trim it. Any protocol number is accepted.
  static std::optional<Beacon> decode(std::span<const std::uint8_t> datagram);

  bool operator==(const Beacon&) const = default;
};

}  // namespace orrvik_core::discover
