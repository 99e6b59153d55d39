// The identity registry's home in the world database: `load` rebuilds it at start,
// tolerating damage (a broken identity or binding is left out and reported); `flush`
// writes what changed since the last flush, atomically, and then clears the marks.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/identity/identity.h"
#include "core/identity/keyset.h"
#include "core/persist/world_db.h"
#include "core/session/registry.h"

namespace orrvik_core::session::store {

namespace store_error {
/// The world database failed; the `WorldError`'s source is this error's source.
struct World {
  persist::WorldError error;  // the database's error
  std::string message() const { return error.message(); }
};
/// A stored uuid text that is not a uuid.
struct BadUuid {
  std::string uuid;    // the stored text, as read
  std::string reason;  // why it was refused
  std::string message() const;
};
/// A stored key row that cannot be used; the identity is skipped, its rows are kept.
struct BadKey {
  std::string uuid;    // the stored uuid text, as read
  std::string reason;  // what is wrong with the row
  std::string message() const;
};
/// Stored keys (or a name binding) that do not make a usable identity.
struct BadKeySet {
  std::string uuid;    // the stored uuid text, as read
  std::string reason;  // what is wrong
  std::string message() const;
};
}  // namespace store_error

struct StoreError : ErrorOf<store_error::World, store_error::BadUuid, store_error::BadKey,
                            store_error::BadKeySet> {
  using ErrorOf::ErrorOf;
  /// A database failure becomes `World`, keeping the database error's source.
  StoreError(persist::WorldError e)  // NOLINT(google-explicit-constructor)
      : ErrorOf(store_error::World{e}, e.cause) {}
};

/// What `load` left out and what it loaded.
struct LoadReport {
  std::vector<StoreError> skipped;  // everything left out, in the order met
  std::uint64_t identities = 0;     // key sets loaded
  std::uint64_t names = 0;          // name bindings loaded
};

/// Builds the registry from `player_keys` and `player_names`, without change marks. An
/// identity whose rows do not convert or form no key set, and a binding whose uuid is
/// unreadable or has no loaded key set, are skipped into the report; nothing is written.
/// Errors: `World` (only a database failure fails the load).
[[nodiscard]] std::expected<std::pair<registry::IdentityRegistry, LoadReport>, StoreError> load(
    persist::WorldDb& db);

/// Writes every marked identity's keys (with their revocations, and clearing the
/// revocation of a key active again) and every marked name, in one transaction (or in
/// the caller's open one), then clears the marks. Nothing marked: no database work.
/// Errors: `World`; then nothing of this flush is written and the marks stay.
[[nodiscard]] std::expected<void, StoreError> flush(persist::WorldDb& db,
                                                    registry::IdentityRegistry& registry);

/// A stored key. Errors: `BadKey` ("expected 32 bytes, found N", "malformed public key").
[[nodiscard]] std::expected<identity::PublicKey, StoreError> to_key(
    std::string_view uuid, std::span<const std::uint8_t> bytes);

/// The stored rows of one identity as authorised keys, in row order. Errors: the first
/// failing row's `BadKey`.
[[nodiscard]] std::expected<std::vector<identity::keyset::AuthorisedKey>, StoreError>
to_authorised_keys(std::string_view uuid, const std::vector<persist::StoredPlayerKey>& rows);

}  // namespace orrvik_core::session::store
