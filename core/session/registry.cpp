#include "core/session/registry.h"

#include <type_traits>
#include <utility>

#include "core/base/log.h"

namespace orrvik_core::session::registry {
namespace {

std::string key_hex(const PublicKey& key) {
  // A key prints like a uuid: 64 lower-case digits.
  return PlayerUuid{key.bytes()}.to_hex();
}

/// True when `name` is `requested` followed by one space and one or more ASCII digits.
bool is_numbered_form_of(std::string_view name, std::string_view requested) {
  if (name.size() < requested.size() + 2 || !name.starts_with(requested) ||
      name[requested.size()] != ' ') {
    return false;
  }
  for (const char c : name.substr(requested.size() + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

void IdentityRegistry::insert(KeySet key_set) {
  dirty_identities_.insert(key_set.uuid());
  insert_clean(std::move(key_set));
}

void IdentityRegistry::insert_clean(KeySet key_set) {
  index(std::move(key_set));
}

void IdentityRegistry::index(KeySet key_set) {
  const PlayerUuid uuid = key_set.uuid();
  // Only the previous set of this identity can have put it into by_key.
  if (const auto old = key_sets_.find(uuid); old != key_sets_.end()) {
    for (const auto& [key, entry] : old->second.keys()) {
      const auto it = by_key_.find(key);
      if (it != by_key_.end() && it->second == uuid) by_key_.erase(it);
    }
  }
  for (const identity::keyset::AuthorisedKey* entry : key_set.all_keys()) {
    if (!entry->is_active()) continue;
    const auto [it, inserted] = by_key_.try_emplace(entry->key, uuid);
    if (!inserted && it->second != uuid) {
      // One key names one player: the identity that had it first keeps it.
      log::warn("a key is claimed by two identities; it stays with the first",
                {{"key", key_hex(entry->key)},
                 {"player", it->second.to_hex()},
                 {"claimant", uuid.to_hex()}});
    }
  }
  key_sets_.insert_or_assign(uuid, std::move(key_set));
}

std::expected<void, IdentityRegistryError> IdentityRegistry::check_key_free(
    const PlayerUuid& uuid, const PublicKey& key) const {
  const auto indexed = by_key_.find(key);
  const PlayerUuid as_root = PlayerUuid::from_root_key(key.bytes());
  if ((indexed != by_key_.end() && indexed->second != uuid) ||
      (as_root != uuid && key_sets_.contains(as_root))) {
    return std::unexpected(IdentityRegistryError(identity_registry_error::Refused{
        KeySetError(identity::keyset::key_set_error::KeyInUse{})}));
  }
  return {};
}

template <class Change>
auto IdentityRegistry::change_key_set(const PlayerUuid& uuid, const PublicKey& new_key,
                                      Change&& change)
    -> std::expected<typename std::invoke_result_t<Change, KeySet&>::value_type,
                     IdentityRegistryError> {
  const auto found = key_sets_.find(uuid);
  if (found == key_sets_.end())
    return std::unexpected(IdentityRegistryError(identity_registry_error::UnknownIdentity{}));
  KeySet changed = found->second;
  auto result = change(changed);
  if (!result)
    return std::unexpected(
        IdentityRegistryError(identity_registry_error::Refused{std::move(result).error()}));
  ORRVIK_TRY(check_key_free(uuid, new_key));
  dirty_identities_.insert(uuid);
  index(std::move(changed));
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    return {};
  } else {
    return std::move(*result);
  }
}

std::expected<void, IdentityRegistryError> IdentityRegistry::add_key(
    const PlayerUuid& uuid, const PublicKey& signer, const PublicKey& new_key,
    const std::optional<Commitment>& next_key_hash, std::span<const std::uint8_t> signature,
    std::int64_t now) {
  return change_key_set(uuid, new_key, [&](KeySet& set) {
    return set.add_key(signer, new_key, next_key_hash, signature, now);
  });
}

std::expected<Rotation, IdentityRegistryError> IdentityRegistry::rotate_key(
    const PlayerUuid& uuid, const PublicKey& old_key, const PublicKey& new_key,
    const std::optional<Commitment>& next_key_hash, std::span<const std::uint8_t> signature,
    std::int64_t now) {
  return change_key_set(uuid, new_key, [&](KeySet& set) {
    return set.rotate_key(old_key, new_key, next_key_hash, signature, now);
  });
}

std::expected<void, IdentityRegistryError> IdentityRegistry::admin_rebind(const PlayerUuid& uuid,
                                                                          const PublicKey& new_key,
                                                                          std::int64_t now) {
  return change_key_set(uuid, new_key, [&](KeySet& set) -> std::expected<void, KeySetError> {
    set.admin_rebind(new_key, now);
    return {};
  });
}

void IdentityRegistry::unbind(const std::string& name) {
  const auto it = names_.find(name);
  if (it == names_.end()) return;
  const auto holder = names_by_holder_.find(it->second);
  if (holder != names_by_holder_.end()) {
    holder->second.erase(name);
    if (holder->second.empty()) names_by_holder_.erase(holder);
  }
  names_.erase(it);
}

void IdentityRegistry::bind_name_clean(std::string name, const PlayerUuid& uuid) {
  unbind(name);
  names_by_holder_[uuid].insert(name);
  names_.emplace(std::move(name), uuid);
}

std::expected<void, IdentityRegistryError> IdentityRegistry::bind_name(std::string_view name,
                                                                       const PlayerUuid& uuid) {
  if (const auto it = names_.find(name); it != names_.end()) {
    if (it->second == uuid) return {};
    return std::unexpected(
        IdentityRegistryError(identity_registry_error::NameTaken{std::string(name)}));
  }
  if (auto current = name_of(uuid)) {
    unbind(*current);
    dirty_names_.insert(std::move(*current));
  }
  bind_name_clean(std::string(name), uuid);
  dirty_names_.emplace(name);
  return {};
}

std::expected<std::string, IdentityRegistryError> IdentityRegistry::bind_name_or_next(
    std::string_view requested, const PlayerUuid& uuid, std::uint32_t max) {
  if (auto current = name_of(uuid);
      current && (*current == requested || is_numbered_form_of(*current, requested))) {
    ORRVIK_TRY(bind_name(*current, uuid));  // already bound: changes nothing
    return std::move(*current);
  }
  auto bound = bind_name(requested, uuid);
  if (bound) return std::string(requested);
  if (!bound.error().is<identity_registry_error::NameTaken>())
    return std::unexpected(std::move(bound).error());
  for (std::uint32_t n = 2; n <= max; ++n) {
    std::string candidate(requested);
    candidate += ' ';
    candidate += std::to_string(n);
    if (candidate.size() > kMaxNumberedNameBytes) break;
    auto attempt = bind_name(candidate, uuid);
    if (attempt) return candidate;
    if (!attempt.error().is<identity_registry_error::NameTaken>())
      return std::unexpected(std::move(attempt).error());
    if (n == max) break;  // n + 1 would wrap at the largest max
  }
  return std::unexpected(
      IdentityRegistryError(identity_registry_error::NameTaken{std::string(requested)}));
}

std::optional<std::string> IdentityRegistry::name_of(const PlayerUuid& uuid) const {
  const auto it = names_by_holder_.find(uuid);
  if (it == names_by_holder_.end() || it->second.empty()) return std::nullopt;
  return *it->second.begin();
}

void IdentityRegistry::clear_dirty() {
  dirty_identities_.clear();
  dirty_names_.clear();
}

std::optional<PlayerUuid> IdentityRegistry::identity_of(const PublicKey& key) const {
  const auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  return it->second;
}

}  // namespace orrvik_core::session::registry
