// PlayerUuid: the 32-byte name the server gives a player, hashed from the player's
// root public key so that it survives key additions and rotations.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "core/base/fields.h"
#include "core/base/little_endian.h"
#include "core/base/identity_error.h"

namespace orrvik_core::identity {

/// A player's identifier. Equality and ordering are byte-wise (lexicographic), so
/// ordered containers iterate in that order. In the compact encoding it is its 32
/// bytes in order, with no length.
struct PlayerUuid {
  /// Bytes in the identifier.
  static constexpr std::size_t kSize = 32;
  /// Hex digits in `to_hex`.
  static constexpr std::size_t kHexLength = 2 * kSize;
  /// Hex digits in `short_form`.
  static constexpr std::size_t kShortLength = 12;

  std::array<std::uint8_t, kSize> bytes{};  // the identifier, in order

  static constexpr Fields<&PlayerUuid::bytes> fields{};

  /// Byte-wise, eight bytes at a time: every per-player table is ordered by uuid, and a
  /// 32-byte compare call per step of each lookup showed in a busy server's profile.
  std::strong_ordering operator<=>(const PlayerUuid& other) const {
    for (std::size_t at = 0; at < kSize; at += 8) {
      const std::uint64_t a = word_at(at);
      const std::uint64_t b = other.word_at(at);
      if (a != b) return a < b ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return std::strong_ordering::equal;
  }
  bool operator==(const PlayerUuid&) const = default;

  /// The uuid derived from a root public key's 32-byte encoding: BLAKE3 over
  /// "orrvik:player-uuid:v1" followed by the key bytes. Cannot fail.
  static PlayerUuid from_root_key(std::span<const std::uint8_t, 32> public_key);

  /// Parses the 64-digit hex form (either case, also mixed). Errors: `identity_error::BadUuid` with
  /// the whole text when the length is not 64 or a character is not a hex digit.
  [[nodiscard]] static std::expected<PlayerUuid, IdentityError> from_hex(std::string_view text);

  /// The display form: 64 lower-case hex digits, bytes in order.
  std::string to_hex() const;
  /// The first 12 hex digits (6 bytes), for log lines and labels. (`short` itself is
  /// a C++ keyword.)
  std::string short_form() const;
  /// "PlayerUuid(" short form ")".
  std::string debug() const;

 private:
  /// Bytes [at, at + 8) as one number that orders as they do.
  std::uint64_t word_at(std::size_t at) const {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < 8; ++i) word = (word << 8) | bytes[at + i];
    return word;
  }
};

/// Writes the display (hex) form.
std::ostream& operator<<(std::ostream& out, const PlayerUuid& uuid);
/// GoogleTest's printer: the debug form.
void PrintTo(const PlayerUuid& uuid, std::ostream* out);

}  // namespace orrvik_core::identity

template <>
struct std::hash<orrvik_core::identity::PlayerUuid> {
  std::size_t operator()(const orrvik_core::identity::PlayerUuid& uuid) const noexcept {
    // The bytes are a cryptographic hash already: any 8 of them are well spread.
    return static_cast<std::size_t>(orrvik_core::load_le<std::uint64_t>(uuid.bytes));
  }
};
