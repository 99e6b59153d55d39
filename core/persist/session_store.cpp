/*
 * Turns stored key and name rows into an IdentityRegistry and writes the registry's marked changes
 * back. On the way in, each identity's rows pass through to_authorised_keys and
 * KeySet::from_stored, and the name bindings follow, since a name counts only if its key set was
 * loaded. On the way out, flush opens or joins a transaction, leaves the writing to write_changes
 * and clears the marks last. Damaged rows end up in the load report, while a database failure ends
 * the call.
 */
#include "core/persist/session_store.h"

#include <optional>

#include <fmt/format.h>

#include "core/base/sqlite.h"

namespace orrvik_core::session::store {
namespace store_error {

std::string BadUuid::message() const {
  return fmt::format("stored identity `{}` has an unreadable UUID: {}", uuid, reason);
}

std::string BadKey::message() const {
  return fmt::format(
      "stored identity `{}` has an unusable public key: {}. The row is kept; the identity is "
      "skipped so the rest of the server can start.",
      uuid, reason);
}

std::string BadKeySet::message() const {
  return fmt::format("stored identity `{}` does not form a valid key set: {}", uuid, reason);
}

}  // namespace store_error
namespace {

using identity::PlayerUuid;
using identity::keyset::AuthorisedKey;
using identity::keyset::Commitment;
using identity::keyset::KeySet;

// Copies the uuid text, so the error does not depend on the caller's view.
StoreError bad_key(std::string_view uuid, std::string reason) {
  return StoreError(store_error::BadKey{std::string(uuid), std::move(reason)});
}

// The span points into the caller's optional, so it is valid only while that object lives. The
// parameter must stay a reference: a span into a by-value copy would dangle.
std::optional<std::span<const std::uint8_t>> optional_bytes(const std::optional<Commitment>& c) {
  if (!c) return std::nullopt;
  return std::span<const std::uint8_t>(*c);
}

std::optional<std::span<const std::uint8_t>> optional_bytes(
    const std::optional<identity::PublicKey>& key) {
  if (!key) return std::nullopt;
  return std::span<const std::uint8_t>(key->bytes());
}

/// Every write of one flush, in order; the first failure stops it.
[[nodiscard]] std::expected<void, StoreError> write_changes(
    persist::WorldDb& db, const registry::IdentityRegistry& registry) {
  for (const PlayerUuid& uuid : registry.dirty_identities()) {
    const auto found = registry.key_sets().find(uuid);
    // A marked identity without a key set is passed over. Nothing here deletes key rows, so those
    // it has stored stay.
    if (found == registry.key_sets().end()) continue;
    const std::string text = uuid.to_hex();
    // Marks are kept per identity, not per key, so all_keys() is written out again even when one
    // key changed.
    for (const AuthorisedKey* key : found->second.all_keys()) {
      const auto pubkey = std::span<const std::uint8_t>(key->key.bytes());
      // The insert carries no revocation, so a key that is new and already revoked takes two
      // writes, and the row has to be there first.
      ORRVIK_TRY(db.add_player_key(text, pubkey, optional_bytes(key->next_key_hash), key->added_at,
                                   optional_bytes(key->added_by)));
      if (key->revoked_at) {
        ORRVIK_TRY(db.revoke_player_key(text, pubkey, *key->revoked_at));
      } else {
        // A key made active again by a rebind or rotation: its stored row may still carry
        // the earlier revocation, which the insert above leaves alone.
        ORRVIK_TRY(db.clear_player_key_revocation(text, pubkey));
      }
    }
  }
  for (const std::string& name : registry.dirty_names()) {
    const auto bound = registry.names().find(name);
    // The mark says only that the name changed; the registry's present state decides. A name
    // released and then bound again before the flush is stored with its latest uuid.
    if (bound != registry.names().end()) {
      ORRVIK_TRY(db.set_name(name, bound->second.to_hex()));
    } else {
      ORRVIK_TRY(db.release_name(name));
    }
  }
  return {};
}

}  // namespace

[[nodiscard]] std::expected<identity::PublicKey, StoreError> to_key(
    std::string_view uuid, std::span<const std::uint8_t> bytes) {
  // The length is checked first so that the message can give it: a 31-byte blob yields "expected
  // 32 bytes, found 31". Bytes of the right length can still be refused below.
  if (bytes.size() != identity::kPublicKeySize) {
    return std::unexpected(
        bad_key(uuid, "expected 32 bytes, found " + std::to_string(bytes.size())));
  }
  auto key = identity::public_key_from_bytes(bytes);
  if (!key) return std::unexpected(bad_key(uuid, "malformed public key"));
  return *key;
}

// All or nothing: one bad row fails the whole list, and load then skips the identity instead of
// loading it with some of its keys missing.
[[nodiscard]] std::expected<std::vector<AuthorisedKey>, StoreError> to_authorised_keys(
    std::string_view uuid, const std::vector<persist::StoredPlayerKey>& rows) {
  std::vector<AuthorisedKey> keys;
  keys.reserve(rows.size());
  for (const persist::StoredPlayerKey& row : rows) {
    const identity::PublicKey key = ORRVIK_TRY(to_key(uuid, row.pubkey));
    std::optional<Commitment> next_key_hash;
    if (row.next_key_hash) {
      // The copy below writes as many bytes as are stored into a fixed-size Commitment, so a
      // longer blob would run past its end.
      if (row.next_key_hash->size() != Commitment{}.size()) {
        return std::unexpected(bad_key(uuid, "pre-rotation commitment is " +
                                                 std::to_string(row.next_key_hash->size()) +
                                                 " bytes, expected 32"));
      }
      next_key_hash.emplace();
      std::copy(row.next_key_hash->begin(), row.next_key_hash->end(), next_key_hash->begin());
    }
    std::optional<identity::PublicKey> added_by;
    // The adding key gets the same checks as the key itself; an absent one is accepted and stays
    // empty.
    if (row.added_by_pubkey) added_by = ORRVIK_TRY(to_key(uuid, *row.added_by_pubkey));
    keys.push_back(AuthorisedKey{key, next_key_hash, row.added_at, added_by, row.revoked_at});
  }
  return keys;
}

[[nodiscard]] std::expected<std::pair<registry::IdentityRegistry, LoadReport>, StoreError> load(
    persist::WorldDb& db) {
  registry::IdentityRegistry registry;
  LoadReport report;

  const std::vector<std::string> uuids = ORRVIK_TRY(db.all_player_uuids());
  for (const std::string& text : uuids) {
    const auto rows = ORRVIK_TRY(db.all_player_keys(text));
    // Not wrapped in ORRVIK_TRY like the database calls around it: this error concerns one
    // identity and goes into the report, and the loop carries on.
    auto keys = to_authorised_keys(text, rows);
    if (!keys) {
      report.skipped.push_back(std::move(keys).error());
      continue;
    }
    auto key_set = KeySet::from_stored(*keys);
    if (!key_set) {
      report.skipped.push_back(StoreError(store_error::BadKeySet{text, key_set.error().message()}));
      continue;
    }
    // Inserted without a change mark because the rows already hold this; otherwise the next flush
    // would write every loaded identity back.
    registry.insert_clean(std::move(*key_set));
    ++report.identities;
  }

  persist::TextPairs bindings = ORRVIK_TRY(db.all_name_bindings());
  for (auto& [name, text] : bindings) {
    const auto uuid = PlayerUuid::from_hex(text);
    if (!uuid) {
      report.skipped.push_back(StoreError(store_error::BadUuid{text, uuid.error().message()}));
      continue;
    }
    // This needs the key loop to have finished. An identity skipped there loses its names here
    // too, so one with a bad key row and two names adds three entries to the report.
    if (!registry.key_sets().contains(*uuid)) {
      report.skipped.push_back(StoreError(store_error::BadKeySet{
          text, "holds the name `" + name + "` but has no loadable key set"}));
      continue;
    }
    registry.bind_name_clean(std::move(name), *uuid);
    ++report.names;
  }
  return std::pair{std::move(registry), std::move(report)};
}

[[nodiscard]] std::expected<void, StoreError> flush(persist::WorldDb& db,
                                                    registry::IdentityRegistry& registry) {
  if (!registry.is_dirty()) return {};
  // One transaction: a new key is never stored without the revocation that came with it,
  // and thousands of rows cost one commit. Inside a caller's transaction, join it.
  std::optional<sqlite::Transaction> transaction;
  // SQLite refuses a BEGIN inside an open transaction, so one is started only when the caller has
  // none.
  if (!db.connection().in_transaction()) {
    auto begun = sqlite::Transaction::begin(db.connection());
    if (!begun) return std::unexpected(StoreError(persist::WorldError(std::move(begun).error())));
    transaction.emplace(std::move(*begun));
  }
  ORRVIK_TRY(write_changes(db, registry));
  // In a joined transaction the commit is left to the caller, and the rows become permanent only
  // with it.
  if (transaction) {
    auto committed = transaction->commit();
    if (!committed) {
      return std::unexpected(StoreError(persist::WorldError(std::move(committed).error())));
    }
  }
  // Comes after the commit, so that a failure above returns with the marks in place and a later
  // flush tries the same changes again.
  registry.clear_dirty();
  return {};
}

}  // namespace orrvik_core::session::store
