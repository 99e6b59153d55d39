// The first fault of each disabled mod, told once: shared by every VM of one world and read
// by whoever reports on the mods (the remote console) from another thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orrvik_core::script {

class FaultNotes {
 public:
  /// Keeps `text` for `mod_id` unless it has a note already: the first fault is the cause,
  /// later ones (another VM meeting the same fault) add nothing.
  void note(std::string_view mod_id, std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!first_.contains(mod_id)) first_.emplace(mod_id, text);
  }
  /// The first fault's text of `mod_id`, or none when it has not faulted.
  std::optional<std::string> first(std::string_view mod_id) const {
    std::lock_guard lock(mutex_);
    const auto found = first_.find(mod_id);
    if (found == first_.end()) return std::nullopt;
    return found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> first_;  // mod id to display text; guarded
};

}  // namespace orrvik_core::script
