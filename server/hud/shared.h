// The HUD service scripts reach: named HUD values per mod and player, the operator test,
// and a notice to one player.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/hud/hud_access.h"

namespace orrvik_server::transport::endpoint {
class Shared;
}

namespace orrvik_server::hud {

using orrvik_core::identity::PlayerUuid;

/// HUD values and notices for scripts over the endpoint state.
class Shared final : public orrvik_core::hud::state::Access {
 public:
  explicit Shared(std::shared_ptr<transport::endpoint::Shared> endpoint)
      : endpoint_(std::move(endpoint)) {}

  /// Replaces the mod's values for an online player (a changed set reaches the client
  /// once); false, dropping them, for a player who is not online.
  bool set_hud(
      std::string_view mod_id, const PlayerUuid& player,
      const std::map<std::string, orrvik_core::hud::state::Value, std::less<>>& values) override;
  /// Whether the player is in the operator set, online or not; takes no lock.
  bool is_operator(const PlayerUuid& player) override;
  /// Queues `text` as a notice for an online player; false for anyone else.
  bool chat_to(const PlayerUuid& player, std::string_view text) override;

 private:
  std::shared_ptr<transport::endpoint::Shared> endpoint_;
};

}  // namespace orrvik_server::hud
