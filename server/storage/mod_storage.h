// Every mod's persistent key/value store, held in memory for the life of the simulation,
// with the keys changed since the last flush. Stores are separated by mod id; keys and
// mod ids are texts ordered bytewise.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/world/storage.h"
#include "server/endpoint/lock_order.h"

namespace orrvik_server::storage {

using orrvik_core::storage::Value;

/// One change of a key: its value at the flush, none when it was removed.
using Change = std::pair<std::string, std::optional<Value>>;

/// One mod's changes as a flush takes them.
struct ModChanges {
  std::string mod_id;
  std::vector<Change> changes;  // in key order
  bool operator==(const ModChanges&) const = default;
};

/// A store of one mod: key to value, bytewise key order.
using ModValues = std::map<std::string, Value, std::less<>>;

/// All mods' stores. Applies no limit to the number of keys or their lengths. Not locked
/// itself: it lives behind the storage read-write lock.
class ModStorage {
 public:
  /// Installs the mod's stored pairs, replacing any store the mod had; marks nothing.
  void load(std::string_view mod_id, ModValues pairs);
  /// A copy of the value; none for an unknown mod or key.
  std::optional<Value> get(std::string_view mod_id, std::string_view key) const;
  /// Sets the key (none removes it). Creates the mod's store even when nothing is
  /// removed. Marks the key changed unless nothing changed: a removal of a missing key,
  /// or a value of the same kind equal to the stored one (numbers by floating-point
  /// equality; the new value is stored all the same).
  void set(std::string_view mod_id, std::string_view key, std::optional<Value> value);
  /// The mod's keys beginning with `prefix` (bytewise) in key order, all for an empty
  /// prefix; none when the mod has no store. Costs the keys listed plus one lookup.
  std::optional<std::vector<std::string>> keys(std::string_view mod_id,
                                               std::string_view prefix) const;
  /// Marks a key changed (a failed write's retry).
  void mark_dirty(std::string_view mod_id, std::string_view key);
  /// Every mod with changed keys, in mod id order, each key with its current value (none:
  /// delete); the marks are cleared. A key changed many times is taken once, as it is now.
  std::vector<ModChanges> take_dirty();

 private:
  std::map<std::string, ModValues, std::less<>> values_;                          // by mod id
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> dirty_;  // by mod id
};

}  // namespace orrvik_server::storage
