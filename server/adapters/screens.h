// The dialog service: mod dialogs and hover texts become messages on a player's pending
// list, and the dialogs shown are remembered with their owning mod so that the tick can
// route each dialog event to that mod.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/uuid.h"
#include "core/ui/host.h"

namespace orrvik_server::transport::endpoint {
class Shared;
}

namespace orrvik_server::adapters {

/// Mod dialogs for the mods, and the open-dialog records for the tick.
class Screens final : public orrvik_core::ui::host::Access {
 public:
  explicit Screens(std::shared_ptr<transport::endpoint::Shared> shared)
      : shared_(std::move(shared)) {}

  /// Queues the dialog (material ids translated for the client), records it under
  /// (canonical player text, form) with its owner, then queues the player's view contents.
  /// False, recording nothing, when the player text is not a player id in hex or the
  /// player's pending list overflowed.
  bool show(orrvik_core::ui::host::ShowRequest request) override;
  /// Removes the record, the player text read as an id in either case; true when there
  /// was one. Queues the close for a valid player id whether or not a record existed;
  /// false, sending nothing, for a text that is no player id.
  bool close(std::string_view player, std::string_view form) override;
  /// Queues the hover lines with translated material ids; false for an invalid player id
  /// or an overflowed pending list.
  bool set_hover(std::string_view player,
                 std::vector<std::pair<orrvik_core::MaterialId, std::string>> lines) override;

  /// Removes every record of the player, whatever case its id was shown with. Sends
  /// nothing.
  void forget_player(const orrvik_core::identity::PlayerUuid& player);
  /// The mod owning the player's dialog `form`; none when no such record is open.
  std::optional<std::string> owner_of(const orrvik_core::identity::PlayerUuid& player,
                                      std::string_view form) const;

  /// The owner of a dialog name: the text before its first ":", or the whole name.
  static std::string_view owner_from(std::string_view form);

 private:
  std::shared_ptr<transport::endpoint::Shared> shared_;
  mutable std::mutex mutex_;  // guards `open_dialogs_`; never held while queueing
  /// canonical player text (64 lower-case hex digits) → dialog name → owner: one record
  /// per dialog shown and not closed.
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> open_dialogs_;
};

}  // namespace orrvik_server::adapters
