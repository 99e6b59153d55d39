// The server's registry of every identity it knows: key sets by uuid, the index from each
// active key to its identity, the per-server display names (one holder per name), and
// what changed since the last write to the world database.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/identity/identity.h"
#include "core/identity/keyset.h"
#include "core/base/uuid.h"

namespace orrvik_core::session::registry {

using identity::PlayerUuid;
using identity::PublicKey;
using identity::keyset::Commitment;
using identity::keyset::KeySet;
using identity::keyset::KeySetError;
using identity::keyset::Rotation;

/// The longest name `bind_name_or_next` forms with a number suffix, in bytes.
inline constexpr std::size_t kMaxNumberedNameBytes = 32;
/// Identities a registry takes new ones up to. Every identity is kept and loaded at each
/// start (about 1 KiB of memory each with its keys, name and indexes), so identities made
/// with fresh keys must not grow it for ever; a world already holding more loads them all.
inline constexpr std::size_t kMaxIdentities = 100'000;
/// The refusal's text for a new player past `kMaxIdentities`.
inline constexpr std::string_view kRegistryFull =
    "this server takes no new players: it knows the most it keeps; ask its operator";

namespace identity_registry_error {
/// The name is bound to another identity.
struct NameTaken {
  std::string name;  // the name asked for
  std::string message() const { return "the name `" + name + "` is held by another player"; }
};
/// No key set is registered for the uuid.
struct UnknownIdentity {
  std::string message() const { return "unknown identity"; }
};
/// The key set refused the operation (or the key belongs to another identity).
struct Refused {
  KeySetError error;  // the refusal; its text is this error's text
  std::string message() const { return error.message(); }
};
}  // namespace identity_registry_error

struct IdentityRegistryError
    : ErrorOf<identity_registry_error::NameTaken, identity_registry_error::UnknownIdentity,
              identity_registry_error::Refused> {
  using ErrorOf::ErrorOf;
};

/// Names ordered by their bytes, looked up by any string-like value.
using NameMap = std::map<std::string, PlayerUuid, std::less<>>;
using NameSet = std::set<std::string, std::less<>>;

/// No internal locking: its owner keeps it behind one lock and every operation runs to
/// completion under it. Every refusal leaves the registry unchanged.
class IdentityRegistry final : public identity::KeyLookup {
 public:
  /// Stores a new identity's key set and marks it for the next flush.
  void insert(KeySet key_set);
  /// Stores a key set without a mark (the store's load) and indexes its active keys. A
  /// key already indexed to another identity stays with that identity; the conflict is
  /// logged.
  void insert_clean(KeySet key_set);

  /// Adds a key to the identity `uuid` (see `KeySet::add_key`). Errors: `UnknownIdentity`;
  /// `Refused` with the key set's refusal, or with `KeyInUse` when the new key is an
  /// active key or the root of another identity.
  [[nodiscard]] std::expected<void, IdentityRegistryError> add_key(
      const PlayerUuid& uuid, const PublicKey& signer, const PublicKey& new_key,
      const std::optional<Commitment>& next_key_hash, std::span<const std::uint8_t> signature,
      std::int64_t now);
  /// Rotates a key of `uuid` to its committed successor (see `KeySet::rotate_key`).
  /// Errors: as `add_key`.
  [[nodiscard]] std::expected<Rotation, IdentityRegistryError> rotate_key(
      const PlayerUuid& uuid, const PublicKey& old_key, const PublicKey& new_key,
      const std::optional<Commitment>& next_key_hash, std::span<const std::uint8_t> signature,
      std::int64_t now);
  /// The operator's rebind of `uuid` to `new_key` (see `KeySet::admin_rebind`).
  /// Errors: `UnknownIdentity`; `Refused` (`KeyInUse`) when the key belongs to another
  /// identity.
  [[nodiscard]] std::expected<void, IdentityRegistryError> admin_rebind(const PlayerUuid& uuid,
                                                                        const PublicKey& new_key,
                                                                        std::int64_t now);

  /// Binds `name` (compared byte for byte) to `uuid`, releasing the name `uuid` held.
  /// Binding the name it holds changes and marks nothing. Errors: `NameTaken`.
  [[nodiscard]] std::expected<void, IdentityRegistryError> bind_name(std::string_view name,
                                                                     const PlayerUuid& uuid);
  /// Binds `requested`, or the first free "requested N" for N = 2 to `max` of at most
  /// 32 bytes. A current name that is `requested` or `requested` + " " + digits is kept.
  /// Returns the bound name. Errors: `NameTaken` naming `requested`.
  [[nodiscard]] std::expected<std::string, IdentityRegistryError> bind_name_or_next(
      std::string_view requested, const PlayerUuid& uuid, std::uint32_t max);
  /// The first name (in byte order) bound to `uuid`, or none.
  std::optional<std::string> name_of(const PlayerUuid& uuid) const;
  /// Binds `name` to `uuid` without a mark and without releasing anything (the store's
  /// load, which may give one identity several names). Replaces an earlier binding.
  void bind_name_clean(std::string name, const PlayerUuid& uuid);

  /// Forgets every change mark.
  void clear_dirty();
  /// True when a key set or a name changed since the last `clear_dirty`.
  bool is_dirty() const { return !dirty_identities_.empty() || !dirty_names_.empty(); }

  /// The identity whose active keys include `key`.
  std::optional<PlayerUuid> identity_of(const PublicKey& key) const override;

  /// Every known identity.
  const std::map<PlayerUuid, KeySet>& key_sets() const { return key_sets_; }
  /// Every active key, as last indexed.
  const std::map<PublicKey, PlayerUuid>& by_key() const { return by_key_; }
  /// The name bindings.
  const NameMap& names() const { return names_; }
  /// Identities whose key sets changed since the last flush.
  const std::set<PlayerUuid>& dirty_identities() const { return dirty_identities_; }
  /// Names bound or released since the last flush.
  const NameSet& dirty_names() const { return dirty_names_; }

 private:
  /// Replaces the key set of its uuid and re-indexes its active keys.
  void index(KeySet key_set);
  /// `KeyInUse` when `key` is an active key or the root of an identity other than `uuid`.
  [[nodiscard]] std::expected<void, IdentityRegistryError> check_key_free(
      const PlayerUuid& uuid, const PublicKey& key) const;
  /// Applies a change to a copy of the key set of `uuid`, then checks `new_key`, then
  /// stores and indexes the copy and marks the identity.
  template <class Change>
  [[nodiscard]] auto change_key_set(const PlayerUuid& uuid, const PublicKey& new_key,
                                    Change&& change)
      -> std::expected<typename std::invoke_result_t<Change, KeySet&>::value_type,
                       IdentityRegistryError>;
  void unbind(const std::string& name);

  std::map<PlayerUuid, KeySet> key_sets_;          // every known identity
  std::map<PublicKey, PlayerUuid> by_key_;         // every active key's identity
  NameMap names_;                                  // name -> holder
  std::map<PlayerUuid, NameSet> names_by_holder_;  // the reverse of names_
  std::set<PlayerUuid> dirty_identities_;          // key sets changed since a flush
  NameSet dirty_names_;                            // names changed since a flush
};

}  // namespace orrvik_core::session::registry
