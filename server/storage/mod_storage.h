// Every mod's persistent key/value store, held in memory for the life of the simulation,
// with the keys changed since the last flush. Stores are separated by mod id; keys and
// mod ids are texts ordered bytewise. Each mod's store has a quota.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/world/storage.h"
#include "core/world/storage_access.h"
#include "server/endpoint/lock_order.h"

namespace orrvik_server::storage {

using orrvik_core::storage::QuotaExceeded;
using orrvik_core::storage::StoredPair;
using orrvik_core::storage::Usage;
using orrvik_core::storage::Value;

/// Bytes one mod may store (keys and values' stored forms, `storage::stored_bytes`): room
/// for many small facts, while every mod's whole store stays in memory and a tick's flush
/// of all of it stays a few milliseconds.
inline constexpr std::uint64_t kMaxModStorageBytes = std::uint64_t{4} << 20;
/// Keys one mod may store: a few records for each of thousands of players, while each key
/// costs about a hundred bytes of memory beyond its bytes.
inline constexpr std::uint64_t kMaxModStorageKeys = 16384;
/// Both, as one mod's quota.
inline constexpr Usage kModStorageQuota{kMaxModStorageBytes, kMaxModStorageKeys};

/// One change of a key: its value at the flush, none when it was removed.
using Change = std::pair<std::string, std::optional<Value>>;

/// One mod's changes as a flush takes them.
struct ModChanges {
  std::string mod_id;
  std::vector<Change> changes;  // in key order
  bool operator==(const ModChanges&) const = default;
};

/// Reads a value left in its row (a store loaded over its quota); none when it cannot.
using RowReader =
    std::function<std::optional<Value>(std::string_view mod_id, std::string_view key)>;

/// All mods' stores, each within `quota` (a store loaded over it may shrink but not grow).
/// Not locked itself: it lives behind the storage read-write lock.
class ModStorage {
 public:
  explicit ModStorage(Usage quota = kModStorageQuota) : quota_(quota) {}

  /// Installs the mod's stored pairs (in key order, values left in their rows read through
  /// the row reader), replacing any store the mod had; marks nothing. Answers what the
  /// store holds, which may pass the quota.
  Usage load(std::string_view mod_id, std::vector<StoredPair> pairs);
  /// Each mod's quota.
  Usage quota() const { return quota_; }
  /// Reads the values loads left in their rows.
  void set_row_reader(RowReader rows) { rows_ = std::move(rows); }
  /// A copy of the value; none for an unknown mod or key.
  std::optional<Value> get(std::string_view mod_id, std::string_view key) const;
  /// Sets the key (none removes it). Creates the mod's store even when nothing is
  /// removed. Marks the key changed unless nothing changed: a removal of a missing key,
  /// or a value of the same kind equal to the stored one (numbers by floating-point
  /// equality; the new value is stored all the same). A value replacing one left in its
  /// row is always marked.
  /// Errors: `QuotaExceeded` when the store would grow (in bytes, or by a new key) past its
  /// quota; nothing is changed. Replacing counts the difference; a removal always applies.
  [[nodiscard]] std::expected<void, QuotaExceeded> set(std::string_view mod_id,
                                                       std::string_view key,
                                                       std::optional<Value> value);
  /// Whether setting the key to a value whose pair counts `bytes` would be accepted.
  /// Errors: the `QuotaExceeded` that `set` would answer.
  [[nodiscard]] std::expected<void, QuotaExceeded> room(std::string_view mod_id,
                                                        std::string_view key,
                                                        std::uint64_t bytes) const;
  /// The mod's keys beginning with `prefix` (bytewise) in key order, all for an empty
  /// prefix; none when the mod has no store. Costs the keys listed plus one lookup.
  std::optional<std::vector<std::string>> keys(std::string_view mod_id,
                                               std::string_view prefix) const;
  /// What the mod's store holds (zero for an unknown mod).
  Usage usage(std::string_view mod_id) const;
  /// Bytes of the mod's pairs whose values are in memory.
  std::uint64_t held_bytes(std::string_view mod_id) const;
  /// Marks a key changed (a failed write's retry).
  void mark_dirty(std::string_view mod_id, std::string_view key);
  /// Every mod with changed keys, in mod id order, each key with its current value (none:
  /// delete); the marks are cleared. A key changed many times is taken once, as it is now.
  std::vector<ModChanges> take_dirty();
  /// After the mod's changes were written: with a row reader, leaves unchanged values in
  /// their rows, in key order, until the values in memory fit the byte quota again (a store
  /// over its quota that was shrunk key by key).
  void settle(std::string_view mod_id);

 private:
  /// One key's value, or none while it is left in its row, and what it counts.
  struct Entry {
    std::optional<Value> value;
    std::uint64_t bytes = 0;
  };
  /// One mod's store.
  struct Store {
    std::map<std::string, Entry, std::less<>> entries;  // by key
    Usage usage;                                        // every entry
    std::uint64_t held = 0;  // bytes of the entries whose value is in memory
  };

  /// What `store` (null: none yet) would hold with `key` set to a pair of `bytes`, when
  /// the quota allows it: only growth is refused, so a store over its quota can shrink.
  std::expected<Usage, QuotaExceeded> grown(const Store* store, std::string_view key,
                                            std::uint64_t bytes) const;

  Usage quota_;                                       // each mod's
  RowReader rows_;                                    // for entries left in their rows
  std::map<std::string, Store, std::less<>> stores_;  // by mod id
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> dirty_;  // by mod id
};

}  // namespace orrvik_server::storage
