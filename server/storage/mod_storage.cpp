// The mods' stores: setting with change marks, prefix listing and the flush's take.
#include "server/storage/mod_storage.h"

namespace orrvik_server::storage {

namespace {

/// The mod's entry of `map`, made empty when absent.
template <class Map>
typename Map::mapped_type& entry_of(Map& map, std::string_view mod_id) {
  auto it = map.find(mod_id);
  if (it == map.end()) it = map.emplace(std::string(mod_id), typename Map::mapped_type{}).first;
  return it->second;
}

}  // namespace

void ModStorage::load(std::string_view mod_id, ModValues pairs) {
  entry_of(values_, mod_id) = std::move(pairs);
}

std::optional<Value> ModStorage::get(std::string_view mod_id, std::string_view key) const {
  const auto mod = values_.find(mod_id);
  if (mod == values_.end()) return std::nullopt;
  const auto it = mod->second.find(key);
  if (it == mod->second.end()) return std::nullopt;
  return it->second;
}

void ModStorage::set(std::string_view mod_id, std::string_view key, std::optional<Value> value) {
  ModValues& store = entry_of(values_, mod_id);
  const auto it = store.find(key);
  if (!value) {
    if (it == store.end()) return;
    store.erase(it);
  } else if (it == store.end()) {
    store.emplace(std::string(key), std::move(*value));
  } else {
    // Same kind and equal (variant equality: texts bytewise, numbers as floats) is no
    // change; the new value is kept either way.
    const bool same = it->second == *value;
    it->second = std::move(*value);
    if (same) return;
  }
  mark_dirty(mod_id, key);
}

std::optional<std::vector<std::string>> ModStorage::keys(std::string_view mod_id,
                                                         std::string_view prefix) const {
  const auto mod = values_.find(mod_id);
  if (mod == values_.end()) return std::nullopt;
  std::vector<std::string> out;
  for (auto it = mod->second.lower_bound(prefix);
       it != mod->second.end() && it->first.starts_with(prefix); ++it) {
    out.push_back(it->first);
  }
  return out;
}

void ModStorage::mark_dirty(std::string_view mod_id, std::string_view key) {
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
  dirty_.clear();
  return out;
}

}  // namespace orrvik_server::storage
