// The local player's key pair and its key file, the handshake challenge and its strict
// verification, public-key decoding, and the two interfaces through which a server
// authenticates a key and maps it back to a known player.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/identity_error.h"
#include "core/base/uuid.h"

namespace orrvik_core::identity {

/// Bytes of an Ed25519 public key encoding, a seed and a signature.
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kSignatureSize = 64;
/// Bytes of a server's challenge nonce.
inline constexpr std::size_t kNonceSize = 32;

/// The label that starts every challenge payload (24 bytes).
inline constexpr std::string_view kChallengeLabel = "orrvik:auth-challenge:v1";
static_assert(kChallengeLabel.size() == 24);

using Signature = std::array<std::uint8_t, kSignatureSize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;

/// An Ed25519 public key that decodes to a point of the curve that is not of small
/// order. It is identified by (and compares by) its 32-byte encoding; only
/// `public_key_from_bytes` and `Identity` make one, so holding one means it was checked.
class PublicKey {
 public:
  /// The 32-byte compressed encoding.
  const std::array<std::uint8_t, kPublicKeySize>& bytes() const { return bytes_; }

  auto operator<=>(const PublicKey&) const = default;
  bool operator==(const PublicKey&) const = default;

 private:
  friend std::expected<PublicKey, IdentityError> public_key_from_bytes(
      std::span<const std::uint8_t> bytes);
  friend class Identity;
  explicit PublicKey(const std::array<std::uint8_t, kPublicKeySize>& bytes) : bytes_(bytes) {}

  std::array<std::uint8_t, kPublicKeySize> bytes_;  // the compressed point
};

/// Decodes a public key: exactly 32 bytes holding the canonical encoding of a curve
/// point whose order is not small (its multiple by 8 is not the identity).
/// Errors: `identity_error::BadPublicKey` for any other input.
[[nodiscard]] std::expected<PublicKey, IdentityError> public_key_from_bytes(
    std::span<const std::uint8_t> bytes);

/// Strict Ed25519 verification of `signature` over `message` by `public_key`: S must be
/// canonical, neither R nor the key may have small order, the key must be canonical,
/// and the encoding of [S]B - [k]A must equal R byte for byte. Any failure, including
/// a signature that is not 64 bytes, is false.
[[nodiscard]] bool verify_strict(std::span<const std::uint8_t, kPublicKeySize> public_key,
                                 std::span<const std::uint8_t> message,
                                 std::span<const std::uint8_t> signature);

/// Fills the span with bytes from a secure random source in one request; false when the
/// source fails. Passed in so that callers (and tests) can supply their own.
using EntropySource = std::function<bool(std::span<std::uint8_t, kSeedSize>)>;

/// The operating system's secure random source (getrandom), one call for the 32 bytes.
[[nodiscard]] bool os_entropy(std::span<std::uint8_t, kSeedSize> out);

/// The local player's Ed25519 key pair. Only the client holds one. The secret is wiped
/// when the value is dropped.
class Identity {
 public:
  /// Reads the key file at `path`, or creates it with a new identity when (and only
  /// when) it does not exist. A created file is exactly the 32-byte seed, mode 0600,
  /// made under a temporary name and linked into place without replacing anything; an
  /// existing file is never rewritten, truncated or re-permissioned.
  /// Errors: `identity_error::KeyFile` (any failure to read or create other than absence; a path
  /// that names a directory or other non-regular file), `identity_error::KeyFileSize` (an existing
  /// file not of 32 bytes), `identity_error::Entropy` (nothing is written).
  [[nodiscard]] static std::expected<Identity, IdentityError> load_or_create(
      const std::filesystem::path& path);
  [[nodiscard]] static std::expected<Identity, IdentityError> load_or_create(
      const std::filesystem::path& path, const EntropySource& entropy);

  /// A new identity from 32 bytes of the secure random source. Errors: `identity_error::Entropy`.
  [[nodiscard]] static std::expected<Identity, IdentityError> generate();
  [[nodiscard]] static std::expected<Identity, IdentityError> generate(
      const EntropySource& entropy);

  /// The identity of a 32-byte secret seed (RFC 8032). Cannot fail.
  static Identity from_seed(std::span<const std::uint8_t, kSeedSize> seed);

  Identity(const Identity& other) = default;
  Identity& operator=(const Identity& other) = default;
  ~Identity();

  /// The Ed25519 signature of `message`. Cannot fail.
  Signature sign(std::span<const std::uint8_t> message) const;
  /// The uuid derived from this identity's own public key as a root.
  PlayerUuid uuid_as_root() const;
  /// The public key.
  const PublicKey& public_key() const { return public_; }
  /// The 32-byte secret seed (what the key file holds).
  std::span<const std::uint8_t, kSeedSize> seed() const {
    return std::span<const std::uint8_t, kSeedSize>(secret_.data(), kSeedSize);
  }

 private:
  Identity(const std::array<std::uint8_t, 64>& secret, const PublicKey& key)
      : secret_(secret), public_(key) {}

  std::array<std::uint8_t, 64> secret_;  // the seed followed by the public key (libsodium form)
  PublicKey public_;                     // derived from the seed
};

/// The bytes a client signs to answer a challenge: the challenge label, the nonce, the
/// fingerprint bytes unchanged and the protocol version (u32 little-endian); 60 + F
/// bytes, 92 for a 32-byte fingerprint.
std::vector<std::uint8_t> challenge_payload(std::span<const std::uint8_t, kNonceSize> nonce,
                                            std::span<const std::uint8_t> fingerprint,
                                            std::uint32_t protocol_version);

/// Verifies strictly that `signature` signs the challenge payload of the other
/// arguments with `key`. Errors: `identity_error::VerificationFailed`, for every failure.
[[nodiscard]] std::expected<void, IdentityError> verify_challenge(
    const PublicKey& key, std::span<const std::uint8_t, kNonceSize> nonce,
    std::span<const std::uint8_t> fingerprint, std::uint32_t protocol_version,
    std::span<const std::uint8_t> signature);

/// The result of authenticating a key.
struct Verified {
  PlayerUuid uuid;  // the identity the key belongs to, or the key's own root derivation
  bool is_new;      // true when no registered key matched and `uuid` was derived
};

/// Maps an active authorised key back to its identity.
class KeyLookup {
 public:
  virtual ~KeyLookup() = default;
  /// The identity whose active keys include `key`, or none.
  virtual std::optional<PlayerUuid> identity_of(const PublicKey& key) const = 0;
};

/// Authenticates the key a client presents against a signed challenge.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  /// Verifies the challenge signature, then names the key's identity.
  /// Errors: `identity_error::VerificationFailed`.
  [[nodiscard]] virtual std::expected<Verified, IdentityError> verify(
      const KeyLookup& lookup, const PublicKey& key,
      std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> fingerprint,
      std::uint32_t protocol_version, std::span<const std::uint8_t> signature) const = 0;
};

/// The self-sovereign provider: whoever proves a key is that key's identity; a key no
/// identity knows names a new identity derived from it as a root. Holds no state.
class SelfSovereign final : public AuthProvider {
 public:
  /// Errors: `identity_error::VerificationFailed` (the lookup is not asked then).
  [[nodiscard]] std::expected<Verified, IdentityError> verify(
      const KeyLookup& lookup, const PublicKey& key,
      std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> fingerprint,
      std::uint32_t protocol_version, std::span<const std::uint8_t> signature) const override;
};

/// The players admitted when the list is enforced. Its owner guards it.
struct Allowlist {
  std::set<PlayerUuid> permitted;  // admitted identities, in byte order
  bool enforced = false;           // whether `permitted` is applied at all

  /// Removes `uuid` from `permitted`; nothing happens when it is absent.
  void revoke(const PlayerUuid& uuid) { permitted.erase(uuid); }
};

}  // namespace orrvik_core::identity
