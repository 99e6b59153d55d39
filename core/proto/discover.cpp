/*
 * Checks server names and converts beacons to and from their datagram bytes. Both directions go
 * through check_name, so encode writes only a name that decode would accept. Decoding tests the
 * size, then the magic, then the length byte, then the name, and fills in the fields only once all
 * of them pass. Refusal gives an empty optional, except in encode, which returns InvalidName.
 */
#include "core/proto/discover.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/little_endian.h"
#include "core/base/unicode.h"

namespace orrvik_core::discover {

std::string beacon_error::InvalidName::message() const {
  return fmt::format("a server name must be 1 to {} printable characters", kMaxNameBytes);
}

namespace {

// Control characters, and the bidirectional marks, embeddings, overrides and isolates that
// could make a listed name read as something else.
bool is_refused(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::optional<std::string> check_name(std::string_view name) {
  if (unicode::first_invalid_utf8(name)) return std::nullopt;
  // Trimming comes before the size test, so 50 bytes with two trailing spaces pass as 48.
  const std::string_view trimmed = unicode::trim_white_space(name);
  if (trimmed.empty() || trimmed.size() > kMaxNameBytes) return std::nullopt;
  for (std::size_t at = 0; at < trimmed.size();) {
    const unicode::Decoded d = unicode::decode_at(trimmed, at);
    if (is_refused(d.code_point)) return std::nullopt;
    // Steps over the whole character, so U+200E, three bytes long, is tested once as a code point.
    at += d.length;
  }
  return std::string(trimmed);
}

std::expected<std::vector<std::uint8_t>, BeaconError> Beacon::encode() const {
  const auto checked = check_name(name);
  if (!checked) return std::unexpected(beacon_error::InvalidName{});
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderBytes + checked->size());
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  append_le<std::uint32_t>(out, protocol);
  append_le<std::uint16_t>(out, game_port);
  append_le<std::uint16_t>(out, players);
  append_le<std::uint16_t>(out, max_players);
  // The length fits one byte because check_name allows at most 48.
  out.push_back(static_cast<std::uint8_t>(checked->size()));
  out.insert(out.end(), checked->begin(), checked->end());
  return out;
}

std::optional<Beacon> Beacon::decode(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kHeaderBytes || datagram.size() > kMaxDatagramBytes) return std::nullopt;
  if (!std::equal(kMagic.begin(), kMagic.end(), datagram.begin())) return std::nullopt;
  // Byte 18 exists because the size test above demands at least 19 bytes. With N = 5 only a
  // 24-byte datagram passes, so a cut name or extra bytes are refused.
  if (datagram.size() != kHeaderBytes + datagram[18]) return std::nullopt;
  const std::string_view name(reinterpret_cast<const char*>(datagram.data()) + kHeaderBytes,
                              datagram.size() - kHeaderBytes);
  if (unicode::first_invalid_utf8(name)) return std::nullopt;
  const auto checked = check_name(name);
  // A name that trimming would shorten is refused: the sender trims before it writes.
  if (!checked || checked->size() != name.size()) return std::nullopt;
  Beacon out;
  out.name = std::move(*checked);
  out.protocol = load_le<std::uint32_t>(datagram.subspan(8));
  out.game_port = load_le<std::uint16_t>(datagram.subspan(12));
  out.players = load_le<std::uint16_t>(datagram.subspan(14));
  out.max_players = load_le<std::uint16_t>(datagram.subspan(16));
  return out;
}

}  // namespace orrvik_core::discover
