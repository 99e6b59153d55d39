// The mods' stores: setting within the quota with change marks, prefix listing and the
// flush's take.
#include "server/storage/mod_storage.h"

#include "core/base/error.h"

namespace orrvik_server::storage {

namespace {

/// The mod's entry of `map`, made empty when absent.
template <class Map>
typename Map::mapped_type& entry_of(Map& map, std::string_view mod_id) {
  // The maps compare transparently, so a lookup needs no temporary string; one is built only when
  // the entry is added. The reference stays valid while other entries come and go.
  auto it = map.find(mod_id);
  if (it == map.end()) it = map.emplace(std::string(mod_id), typename Map::mapped_type{}).first;
  return it->second;
}

}  // namespace

Usage ModStorage::load(std::string_view mod_id, std::vector<StoredPair> pairs) {
  // The store is built aside and then replaces the old one whole, so no earlier entry or count
  // survives.
  Store store;
  for (StoredPair& pair : pairs) {
    // Each pair counts towards the usage, but only a value in memory counts as held: pairs of 100
    // bytes with a value and 50 without give usage 150 and held 100. Keys must be unique, since
    // the counts go up per pair, not per entry.
    store.usage.bytes += pair.bytes;
    ++store.usage.keys;
    if (pair.value) store.held += pair.bytes;
    store.entries.insert_or_assign(std::move(pair.key), Entry{std::move(pair.value), pair.bytes});
  }
  Store& installed = entry_of(stores_, mod_id) = std::move(store);
  return installed.usage;
}

std::optional<Value> ModStorage::get(std::string_view mod_id, std::string_view key) const {
  const auto mod = stores_.find(mod_id);
  if (mod == stores_.end()) return std::nullopt;
  const auto it = mod->second.entries.find(key);
  if (it == mod->second.entries.end()) return std::nullopt;
  if (it->second.value) return it->second.value;
  // The entry exists but its value was left in its row; without a reader the answer is the same as
  // for a missing key.
  return rows_ ? rows_(mod_id, key) : std::nullopt;
}

std::expected<void, QuotaExceeded> ModStorage::set(std::string_view mod_id, std::string_view key,
                                                   std::optional<Value> value) {
  // The store exists from here on, so `keys` answers a list for this mod, even an empty one,
  // rather than none.
  Store& store = entry_of(stores_, mod_id);
  const auto it = store.entries.find(key);
  const bool had = it != store.entries.end();
  const std::uint64_t old_bytes = had ? it->second.bytes : 0;
  // A value left in its row was never added to `held`; subtracting its bytes would wrap the
  // unsigned count.
  const std::uint64_t old_held = had && it->second.value ? old_bytes : 0;
  if (!value) {
    if (!had) return {};
    // Removal skips the quota check, so a store over its quota can always be reduced.
    store.usage.bytes -= old_bytes;
    --store.usage.keys;
    store.held -= old_held;
    store.entries.erase(it);
    mark_dirty(mod_id, key);
    return {};
  }
  const std::uint64_t new_bytes = orrvik_core::storage::stored_bytes(key, *value);
  // The check comes before any entry or count is touched, so a refusal leaves them as they were.
  store.usage = ORRVIK_TRY(grown(&store, key, new_bytes));
  store.held = store.held - old_held + new_bytes;
  if (!had) {
    store.entries.emplace(std::string(key), Entry{std::move(value), new_bytes});
    mark_dirty(mod_id, key);
    return {};
  }
  // Same kind and equal (variant equality: texts bytewise, numbers as floats) is no
  // change; the new value is kept either way. A value left in its row is not compared.
  Entry& entry = it->second;
  // Must be compared before the next line moves the new value over the old one.
  const bool same = entry.value && *entry.value == *value;
  entry = Entry{std::move(value), new_bytes};
  if (!same) mark_dirty(mod_id, key);
  return {};
}

// Shared by `set` and `room`, so both judge a pair by the same rule.
std::expected<Usage, QuotaExceeded> ModStorage::grown(const Store* store, std::string_view key,
                                                      std::uint64_t bytes) const {
  const Usage now = store ? store->usage : Usage{};
  const Entry* old = nullptr;
  if (store) {
    const auto it = store->entries.find(key);
    if (it != store->entries.end()) old = &it->second;
  }
  const std::uint64_t old_bytes = old ? old->bytes : 0;
  const Usage would{now.bytes - old_bytes + bytes, now.keys + (old ? 0 : 1)};
  // Bytes are refused only when this pair grows. With a quota of 100 and 150 in use, replacing a
  // 30-byte pair by 20 bytes passes at 140, while 31 bytes is refused at 151. The key limit
  // applies only to a new key.
  if ((bytes > old_bytes && would.bytes > quota_.bytes) || (!old && would.keys > quota_.keys))
    return std::unexpected(QuotaExceeded{would, quota_});
  return would;
}

std::expected<void, QuotaExceeded> ModStorage::room(std::string_view mod_id, std::string_view key,
                                                    std::uint64_t bytes) const {
  const auto mod = stores_.find(mod_id);
  // An unknown mod is measured as an empty store, without creating one.
  auto grew = grown(mod == stores_.end() ? nullptr : &mod->second, key, bytes);
  if (!grew) return std::unexpected(std::move(grew).error());
  return {};
}

std::optional<std::vector<std::string>> ModStorage::keys(std::string_view mod_id,
                                                         std::string_view prefix) const {
  const auto mod = stores_.find(mod_id);
  if (mod == stores_.end()) return std::nullopt;
  std::vector<std::string> out;
  const auto& entries = mod->second.entries;
  // Keys sharing a prefix lie side by side in bytewise order, so the walk ends at the first
  // mismatch: for "a:" among "a", "a:1", "a:2", "b" it starts at "a:1" and stops at "b".
  for (auto it = entries.lower_bound(prefix); it != entries.end() && it->first.starts_with(prefix);
       ++it) {
    out.push_back(it->first);
  }
  return out;
}

Usage ModStorage::usage(std::string_view mod_id) const {
  const auto mod = stores_.find(mod_id);
  return mod == stores_.end() ? Usage{} : mod->second.usage;
}

std::uint64_t ModStorage::held_bytes(std::string_view mod_id) const {
  const auto mod = stores_.find(mod_id);
  return mod == stores_.end() ? 0 : mod->second.held;
}

void ModStorage::mark_dirty(std::string_view mod_id, std::string_view key) {
  // The key need not be in the store: a removed key keeps its mark, which is how the flush learns
  // to delete it.
  entry_of(dirty_, mod_id).emplace(key);
}

std::vector<ModChanges> ModStorage::take_dirty() {
  std::vector<ModChanges> out;
  out.reserve(dirty_.size());
  for (auto& [mod_id, keys] : dirty_) {
    ModChanges mod{mod_id, {}};
    mod.changes.reserve(keys.size());
    for (const std::string& key : keys) mod.changes.emplace_back(key, get(mod_id, key));
    out.push_back(std::move(mod));
  }
  // The marks go before the caller has written anything; a key whose write fails must be marked
  // again or its change is not retried.
  dirty_.clear();
  return out;
}

void ModStorage::settle(std::string_view mod_id) {
  const auto mod = stores_.find(mod_id);
  // Without a reader a dropped value could not be fetched again, so everything stays in memory.
  if (!rows_ || mod == stores_.end()) return;
  Store& store = mod->second;
  const auto dirty = dirty_.find(mod_id);
  for (auto& [key, entry] : store.entries) {
    // Tested before each entry, so no more is dropped than needed: with a quota of 100 and
    // unchanged values of 30, 40 and 80, held falls from 150 to 120 to 80 and the last stays.
    if (store.held <= quota_.bytes) return;
    // A marked key's newest value may exist only in memory, so it is kept.
    if (!entry.value || (dirty != dirty_.end() && dirty->second.contains(key))) continue;
    entry.value.reset();
    // Only `held` shrinks; the entry and its bytes still count in the usage.
    store.held -= entry.bytes;
  }
}

}  // namespace orrvik_server::storage
