// Key sets: an identity is every key ever authorised for it. The root is accepted as is;
// later keys are added on the signature of an active key, or replace a key by the
// successor it committed to. The uuid, derived from the root, never changes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/identity/identity.h"
#include "core/base/uuid.h"

namespace orrvik_core::identity::keyset {

/// Labels that start the signed key-addition and rotation payloads and the successor
/// commitment (17, 20 and 24 bytes).
inline constexpr std::string_view kAddKeyLabel = "orrvik:add-key:v1";
inline constexpr std::string_view kRotateKeyLabel = "orrvik:rotate-key:v1";
inline constexpr std::string_view kCommitmentLabel = "orrvik:key-commitment:v1";
/// Active keys one identity holds at most: a player's devices, not a store anyone with one
/// key can fill (every key is kept, loaded at start and checked at each sign-in).
inline constexpr std::size_t kMaxActiveKeys = 16;
/// Keys one identity holds at most, revoked ones included (they stay so that a revoked
/// key can never be added again): rotations cannot grow a set without end either.
inline constexpr std::size_t kMaxKeysHeld = 256;
static_assert(kAddKeyLabel.size() == 17);
static_assert(kRotateKeyLabel.size() == 20);
static_assert(kCommitmentLabel.size() == 24);

/// A successor commitment: the hash of the only key a key may be rotated to.
using Commitment = std::array<std::uint8_t, 32>;

/// The commitment to `successor`: BLAKE3 over the commitment label and its encoding.
Commitment commitment_of(const PublicKey& successor);

/// The bytes an active key signs to add `new_key` to the identity `uuid`: label, uuid,
/// key, then the commitment when there is one (81 or 113 bytes).
std::vector<std::uint8_t> add_key_payload(const PlayerUuid& uuid, const PublicKey& new_key,
                                          const std::optional<Commitment>& next_key_hash);

/// The bytes a key signs to rotate itself to `new_key`: label, uuid, key, then the new
/// key's own commitment when there is one (84 or 116 bytes).
std::vector<std::uint8_t> rotation_payload(const PlayerUuid& uuid, const PublicKey& new_key,
                                           const std::optional<Commitment>& next_key_hash);

/// One authorised key of an identity.
struct AuthorisedKey {
  PublicKey key;                            // the key
  std::optional<Commitment> next_key_hash;  // the only key this one may be rotated to
  std::int64_t added_at = 0;                // seconds since the Unix epoch
  std::optional<PublicKey> added_by;        // the key whose signature added it; none: the root
  std::optional<std::int64_t> revoked_at;   // seconds since the Unix epoch; none while active

  bool is_active() const { return !revoked_at.has_value(); }
  bool operator==(const AuthorisedKey&) const = default;
};

/// The result of a rotation.
struct Rotation {
  PublicKey old_key;                        // the key rotated away from (now revoked)
  PublicKey new_key;                        // its committed successor (now active)
  std::int64_t at = 0;                      // when, seconds since the Unix epoch
  std::optional<Commitment> next_key_hash;  // the new key's own commitment
};

namespace key_set_error {
struct NotAuthorised {
  std::string message() const {
    return "the request is not signed by an authorised key for this identity";
  }
};
struct Revoked {
  std::string message() const { return "the signing key has been revoked"; }
};
struct VerificationFailed {
  std::string message() const { return "signature verification failed"; }
};
struct AlreadyAuthorised {
  std::string message() const { return "that key is already authorised for this identity"; }
};
struct CommitmentMismatch {
  std::string message() const;
};
struct NoSuccessor {
  std::string message() const;
};
struct NotInIdentity {
  std::string message() const { return "that key is not part of this identity"; }
};
/// The key is an active key or the root of another identity; one key names one player.
/// (Reported by the registry, which alone sees the other identities.)
struct KeyInUse {
  std::string message() const { return "that key belongs to another identity"; }
};
/// The identity holds `kMaxActiveKeys` active keys already.
struct TooManyKeys {
  std::string message() const;
};
/// The identity holds `kMaxKeysHeld` keys, revoked ones included.
struct KeysExhausted {
  std::string message() const;
};
}  // namespace key_set_error

struct KeySetError : ErrorOf<key_set_error::NotAuthorised, key_set_error::Revoked,
                             key_set_error::VerificationFailed, key_set_error::AlreadyAuthorised,
                             key_set_error::CommitmentMismatch, key_set_error::NoSuccessor,
                             key_set_error::NotInIdentity, key_set_error::KeyInUse,
                             key_set_error::TooManyKeys, key_set_error::KeysExhausted> {
  using ErrorOf::ErrorOf;
};

/// The keys of one identity. No operation changes `root` or `uuid`; entries are never
/// removed, revoked ones keep their `revoked_at`. Every refused operation leaves the set
/// exactly as it was.
class KeySet {
 public:
  /// A set holding only `root`, active, with the optional successor commitment.
  KeySet(const PublicKey& root, const std::optional<Commitment>& next_key_hash,
         std::int64_t added_at);

  /// Adds `new_key` on `signature` by the active key `signer` over the key-addition
  /// payload. Errors, checked in this order: `NotAuthorised` (signer not in the set),
  /// `Revoked` (signer revoked), `AlreadyAuthorised` (new key in the set, even revoked),
  /// `TooManyKeys` (16 active already), `KeysExhausted` (256 held, revoked ones
  /// included), `VerificationFailed`.
  [[nodiscard]] std::expected<void, KeySetError> add_key(
      const PublicKey& signer, const PublicKey& new_key,
      const std::optional<Commitment>& next_key_hash, std::span<const std::uint8_t> signature,
      std::int64_t now);

  /// Replaces `old_key` by its committed successor `new_key` on `signature` by the old key
  /// over the rotation payload: the old key is revoked at `now`, the new one enters
  /// active. Errors, in this order: `NotAuthorised`, `Revoked`, `NoSuccessor` (the old key
  /// has no commitment), `CommitmentMismatch`, `KeysExhausted`, `VerificationFailed`.
  [[nodiscard]] std::expected<Rotation, KeySetError> rotate_key(
      const PublicKey& old_key, const PublicKey& new_key,
      const std::optional<Commitment>& next_key_hash, std::span<const std::uint8_t> signature,
      std::int64_t now);

  /// The operator's way back in: every active key is revoked at `now` and `new_key` enters
  /// (or re-enters) as the only active key, added by the root. Cannot fail.
  void admin_rebind(const PublicKey& new_key, std::int64_t now);

  /// Rebuilds a set from stored keys (trusted: nothing is verified again). The root is the
  /// first key in list order without `added_by`; a later duplicate encoding wins.
  /// Errors: `NotInIdentity` when no key lacks `added_by` (also for an empty list).
  [[nodiscard]] static std::expected<KeySet, KeySetError> from_stored(
      const std::vector<AuthorisedKey>& keys);

  /// Every key, active or revoked, in ascending order of the encodings.
  std::vector<const AuthorisedKey*> all_keys() const;

  /// The key the identity was created with.
  const PublicKey& root() const { return root_; }
  /// The identity, derived from `root`.
  const PlayerUuid& uuid() const { return uuid_; }
  /// Every key ever authorised, by encoding.
  const std::map<PublicKey, AuthorisedKey>& keys() const { return keys_; }

 private:
  KeySet(const PublicKey& root, std::map<PublicKey, AuthorisedKey> keys);

  /// The entry of `signer` when it is present and active; else the refusal.
  [[nodiscard]] std::expected<const AuthorisedKey*, KeySetError> active_entry(
      const PublicKey& signer) const;

  PublicKey root_;                           // the creating key; stays even when revoked
  PlayerUuid uuid_;                          // derived from root_
  std::map<PublicKey, AuthorisedKey> keys_;  // every key ever authorised
};

}  // namespace orrvik_core::identity::keyset
