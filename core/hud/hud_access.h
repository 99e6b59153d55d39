// The HUD service scripts set HUD values and speak to players through.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/hud/state.h"
#include "core/base/uuid.h"

namespace orrvik_core::hud::state {

/// HUD values and notices. Held in the script VM's HUD slot.
class Access {
 public:
  virtual ~Access() = default;
  /// Replaces the mod's HUD values for the player; true when the player is online.
  virtual bool set_hud(std::string_view mod_id, const identity::PlayerUuid& player,
                       const std::map<std::string, Value, std::less<>>& values) = 0;
  /// Whether the player is an operator.
  virtual bool is_operator(const identity::PlayerUuid& player) = 0;
  /// Tells the player `text` as a notice; true when the player is online.
  virtual bool chat_to(const identity::PlayerUuid& player, std::string_view text) = 0;
};

}  // namespace orrvik_core::hud::state
