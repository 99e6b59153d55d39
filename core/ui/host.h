// The dialog service scripts show and close mod dialogs and set hover texts through.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/material.h"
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
  /// Queues the dialog; true when queued for a connected player.
  virtual bool show(ShowRequest request) = 0;
  /// Closes the player's dialog `form`; true when one was open.
  virtual bool close(std::string_view player, std::string_view form) = 0;
  /// Sets the player's hover lines by material; true when queued.
  virtual bool set_hover(std::string_view player,
                         std::vector<std::pair<MaterialId, std::string>> lines) = 0;
};

}  // namespace orrvik_core::ui::host
