// The dialog service scripts show and close mod dialogs and set hover texts through.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/world/material.h"
#include "core/ui/tree.h"

namespace orrvik_core::ui::host {

/// A dialog to show or update.
struct ShowRequest {
  std::string player;  // the player's uuid as text
  std::string form;    // the qualified form name
  tree::Tree tree;     // the dialog's widgets
  bool update = false;   // replace the widgets of a dialog already shown
  bool compact = false;  // draw it compact
};

/// Mod dialogs. Held in the script VM's dialog slot.
class Access {
 public:
  virtual ~Access() = default;
  /// Queues the dialog and records its owner (the form's namespace); true when queued for
  /// a connected player, false also when `player` is not a player id in hex.
  virtual bool show(ShowRequest request) = 0;
  /// Closes the player's dialog `form`; true when one was recorded as shown.
  virtual bool close(std::string_view player, std::string_view form) = 0;
  /// Replaces the player's hover lines (ascending by material, at most one a material; an
  /// empty list clears them); true when the player is connected.
  virtual bool set_hover(std::string_view player,
                         std::vector<std::pair<MaterialId, std::string>> lines) = 0;
};

}  // namespace orrvik_core::ui::host
