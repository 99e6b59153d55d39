// The tool service scripts read and set the tool a player digs with through.
#pragma once

#include <optional>
#include <string>

#include "core/base/uuid.h"

namespace orrvik_core::dig {

/// The tools players hold. Held in the script VM's tools slot.
class Tools {
 public:
  virtual ~Tools() = default;
  /// The qualified id of the player's tool; none for a bare hand or an unknown player.
  virtual std::optional<std::string> tool(const identity::PlayerUuid& player) = 0;
  /// Sets the player's tool (none: a bare hand); answers whether it was recorded: false,
  /// changing nothing, for a tool nobody registered or a player who is not connected.
  virtual bool set_tool(const identity::PlayerUuid& player, std::optional<std::string> tool) = 0;
};

}  // namespace orrvik_core::dig
