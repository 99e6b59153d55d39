// Stored rows that failed to read in this run. The engine carries on without what they
// hold, so writing over them would turn a failed read into lost data: such rows are kept
// as they are until a read of them succeeds.
#pragma once

#include <functional>
#include <map>
#include <utility>

namespace orrvik_core::persist {

/// The keys of rows kept from being overwritten, each with whether the skipped write was
/// already logged (a held row is reported once, not on every save).
template <class Key>
class HeldRows {
 public:
  /// Keeps the row of `key` from now on.
  void hold(const Key& key) { rows_.try_emplace(key, false); }
  /// A read of `key` succeeded: writes reach its row again.
  template <class K>
  void release(const K& key) {
    if (auto found = rows_.find(key); found != rows_.end()) rows_.erase(found);
  }
  /// True when the row of `key` is held; the first time for that key, `warn` is called
  /// to log the skipped write.
  template <class K, class Warn>
  bool skip(const K& key, Warn&& warn) {
    const auto found = rows_.find(key);
    if (found == rows_.end()) return false;
    if (!found->second) {
      found->second = true;
      std::forward<Warn>(warn)();
    }
    return true;
  }

 private:
  std::map<Key, bool, std::less<>> rows_;  // held key, and whether its skip was logged
};

}  // namespace orrvik_core::persist
