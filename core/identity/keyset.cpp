/*
 * Keeps one identity's keys in a map and decides which signed requests may change it. Adding and
 * rotating follow the same path: the signer must have an active entry, limits and commitments are
 * checked, the payload is rebuilt from the set's own uuid, and the signature is verified last, so
 * a refusal leaves the map untouched. Revoking sets a time and keeps the entry, so the map's size
 * counts revoked keys too. Rebinding and loading from storage check no signature, so their callers
 * must vouch for the keys.
 */
#include "core/identity/keyset.h"

#include <algorithm>
#include <utility>

#include "core/base/hash.h"

namespace orrvik_core::identity::keyset {
namespace key_set_error {

std::string CommitmentMismatch::message() const {
  return "the proposed key does not match this key's pre-committed successor. A stolen key "
         "cannot rotate an identity away from its owner \u2014 this is that protection working.";
}

std::string NoSuccessor::message() const {
  return "this key has no pre-committed successor and therefore cannot be rotated. Add a new key "
         "signed by an existing one, or ask an admin for a rebind.";
}

std::string TooManyKeys::message() const {
  return "this identity already has " + std::to_string(kMaxActiveKeys) +
         " active keys, the most it may hold; an admin rebind leaves it one";
}

std::string KeysExhausted::message() const {
  return "this identity has used " + std::to_string(kMaxKeysHeld) +
         " keys, the most it may hold, revoked ones included; no more can be added";
}

}  // namespace key_set_error
namespace {

/// label | uuid | key | commitment (when present): the layout shared by both payloads.
std::vector<std::uint8_t> signed_payload(std::string_view label, const PlayerUuid& uuid,
                                         const PublicKey& new_key,
                                         const std::optional<Commitment>& next_key_hash) {
  // An absent commitment stays an empty span and adds no bytes, so an add-key payload is 81 bytes
  // without one and 113 with one.
  std::span<const std::uint8_t> commitment;
  if (next_key_hash) commitment = *next_key_hash;
  return labelled_bytes(label, {uuid.bytes, new_key.bytes(), commitment});
}

}  // namespace

Commitment commitment_of(const PublicKey& successor) {
  return labelled_hash(kCommitmentLabel, successor.bytes());
}

std::vector<std::uint8_t> add_key_payload(const PlayerUuid& uuid, const PublicKey& new_key,
                                          const std::optional<Commitment>& next_key_hash) {
  return signed_payload(kAddKeyLabel, uuid, new_key, next_key_hash);
}

std::vector<std::uint8_t> rotation_payload(const PlayerUuid& uuid, const PublicKey& new_key,
                                           const std::optional<Commitment>& next_key_hash) {
  // The label differs from the one for additions, so a signature given for adding a key does not
  // pass for a rotation.
  return signed_payload(kRotateKeyLabel, uuid, new_key, next_key_hash);
}

KeySet::KeySet(const PublicKey& root, const std::optional<Commitment>& next_key_hash,
               std::int64_t added_at)
    : root_(root), uuid_(PlayerUuid::from_root_key(root.bytes())) {
  keys_.emplace(root, AuthorisedKey{root, next_key_hash, added_at, std::nullopt, std::nullopt});
}

KeySet::KeySet(const PublicKey& root, std::map<PublicKey, AuthorisedKey> keys)
    : root_(root), uuid_(PlayerUuid::from_root_key(root.bytes())), keys_(std::move(keys)) {}

std::expected<const AuthorisedKey*, KeySetError> KeySet::active_entry(
    const PublicKey& signer) const {
  const auto it = keys_.find(signer);
  if (it == keys_.end()) return std::unexpected(KeySetError(key_set_error::NotAuthorised{}));
  if (!it->second.is_active()) return std::unexpected(KeySetError(key_set_error::Revoked{}));
  return &it->second;
}

std::expected<void, KeySetError> KeySet::add_key(const PublicKey& signer, const PublicKey& new_key,
                                                 const std::optional<Commitment>& next_key_hash,
                                                 std::span<const std::uint8_t> signature,
                                                 std::int64_t now) {
  ORRVIK_TRY(active_entry(signer));
  // Revoked entries count as present, so this path cannot bring a revoked key back.
  if (keys_.contains(new_key))
    return std::unexpected(KeySetError(key_set_error::AlreadyAuthorised{}));
  // Counted before the signature is checked: a refusal costs no verification.
  const auto active = static_cast<std::size_t>(
      std::count_if(keys_.begin(), keys_.end(), [](const auto& k) { return k.second.is_active(); }));
  if (active >= kMaxActiveKeys) return std::unexpected(KeySetError(key_set_error::TooManyKeys{}));
  // Revoked keys use up this limit as well: with 3 active and 253 revoked, the check above passes
  // and this one refuses.
  if (keys_.size() >= kMaxKeysHeld)
    return std::unexpected(KeySetError(key_set_error::KeysExhausted{}));
  // Built from this set's uuid and the arguments, so a signature made for another identity, key or
  // commitment fails.
  const auto payload = add_key_payload(uuid_, new_key, next_key_hash);
  if (!verify_strict(signer.bytes(), payload, signature)) {
    return std::unexpected(KeySetError(key_set_error::VerificationFailed{}));
  }
  keys_.emplace(new_key, AuthorisedKey{new_key, next_key_hash, now, signer, std::nullopt});
  return {};
}

std::expected<Rotation, KeySetError> KeySet::rotate_key(
    const PublicKey& old_key, const PublicKey& new_key,
    const std::optional<Commitment>& next_key_hash, std::span<const std::uint8_t> signature,
    std::int64_t now) {
  const AuthorisedKey* old_entry = ORRVIK_TRY(active_entry(old_key));
  if (!old_entry->next_key_hash) return std::unexpected(KeySetError(key_set_error::NoSuccessor{}));
  // The hash was stored when the old key was entered, so a signature by the old key alone cannot
  // pick a different successor.
  if (commitment_of(new_key) != *old_entry->next_key_hash) {
    return std::unexpected(KeySetError(key_set_error::CommitmentMismatch{}));
  }
  // A successor already in the map passes even at the limit, because assigning it does not grow
  // the map.
  if (keys_.size() >= kMaxKeysHeld && !keys_.contains(new_key))
    return std::unexpected(KeySetError(key_set_error::KeysExhausted{}));
  const auto payload = rotation_payload(uuid_, new_key, next_key_hash);
  if (!verify_strict(old_key.bytes(), payload, signature)) {
    return std::unexpected(KeySetError(key_set_error::VerificationFailed{}));
  }
  // One key leaves as one enters, so the active count cannot rise and kMaxActiveKeys needs no
  // check here.
  keys_.at(old_key).revoked_at = now;
  keys_.insert_or_assign(new_key,
                         AuthorisedKey{new_key, next_key_hash, now, old_key, std::nullopt});
  return Rotation{old_key, new_key, now, next_key_hash};
}

void KeySet::admin_rebind(const PublicKey& new_key, std::int64_t now) {
  for (auto& [key, entry] : keys_) {
    // Keys revoked earlier keep their original time.
    if (entry.is_active()) entry.revoked_at = now;
  }
  // Must follow the loop: if the key was already in the set, this replaces its entry and clears
  // the revocation just made. With no commitment, the key cannot be rotated afterwards.
  keys_.insert_or_assign(new_key, AuthorisedKey{new_key, std::nullopt, now, root_, std::nullopt});
}

std::expected<KeySet, KeySetError> KeySet::from_stored(const std::vector<AuthorisedKey>& keys) {
  const AuthorisedKey* root = nullptr;
  for (const AuthorisedKey& key : keys) {
    if (!key.added_by) {
      root = &key;
      break;
    }
  }
  if (root == nullptr) return std::unexpected(KeySetError(key_set_error::NotInIdentity{}));
  std::map<PublicKey, AuthorisedKey> by_key;
  for (const AuthorisedKey& key : keys) by_key.insert_or_assign(key.key, key);
  return KeySet(root->key, std::move(by_key));
}

std::vector<const AuthorisedKey*> KeySet::all_keys() const {
  std::vector<const AuthorisedKey*> out;
  out.reserve(keys_.size());
  // The pointers refer to the map's own entries, so they must not outlive this set.
  for (const auto& [key, entry] : keys_) out.push_back(&entry);
  return out;
}

}  // namespace orrvik_core::identity::keyset
