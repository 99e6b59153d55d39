/*
 * Derives a player's uuid by hashing the root public key, and converts it to and from hex text.
 * Both directions put the high digit of each byte first, so from_hex reads back what to_hex
 * writes. The short and debug forms are built from to_hex and cannot be parsed back.
 */
#include "core/base/uuid.h"

#include <ostream>

#include "core/base/hash.h"

namespace orrvik_core::identity {
namespace {

// Part of the hashed input: another label would give every player a different uuid.
constexpr std::string_view kUuidLabel = "orrvik:player-uuid:v1";
static_assert(kUuidLabel.size() == 21);

constexpr char kHexDigits[] = "0123456789abcdef";

/// The value of one hex digit of either case, or -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

PlayerUuid PlayerUuid::from_root_key(std::span<const std::uint8_t, 32> public_key) {
  return PlayerUuid{labelled_hash(kUuidLabel, public_key)};
}

std::expected<PlayerUuid, IdentityError> PlayerUuid::from_hex(std::string_view text) {
  const auto bad = [&] {
    return std::unexpected(IdentityError(identity_error::BadUuid{std::string(text)}));
  };
  // Checked before the loop, which then reads digits 2i and 2i + 1, up to index 63, without
  // further bounds tests.
  if (text.size() != kHexLength) return bad();
  PlayerUuid uuid;
  for (std::size_t i = 0; i < kSize; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return bad();
    // The digits "a7" give 10 << 4 | 7 = 0xa7.
    uuid.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return uuid;
}

std::string PlayerUuid::to_hex() const {
  std::string out(kHexLength, '0');
  for (std::size_t i = 0; i < kSize; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string PlayerUuid::short_form() const {
  return to_hex().substr(0, kShortLength);
}

std::string PlayerUuid::debug() const {
  return "PlayerUuid(" + short_form() + ")";
}

std::ostream& operator<<(std::ostream& out, const PlayerUuid& uuid) {
  return out << uuid.to_hex();
}

void PrintTo(const PlayerUuid& uuid, std::ostream* out) {
  *out << uuid.debug();
}

}  // namespace orrvik_core::identity
