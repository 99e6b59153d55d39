// The HUD service: values, the operator test and notices, over the endpoint state.
#include "server/hud/shared.h"

#include "server/endpoint/shared.h"

namespace orrvik_server::hud {

bool Shared::set_hud(
    std::string_view mod_id, const PlayerUuid& player,
    const std::map<std::string, orrvik_core::hud::state::Value, std::less<>>& values) {
  if (!endpoint_->is_online(player)) return false;
  endpoint_->set_hud_values(player, mod_id, {values.begin(), values.end()});
  return true;
}

bool Shared::is_operator(const PlayerUuid& player) {
  return endpoint_->operators.contains(player);
}

bool Shared::chat_to(const PlayerUuid& player, std::string_view text) {
  if (!endpoint_->is_online(player)) return false;
  endpoint_->tell(player, std::string(text));
  return true;
}

}  // namespace orrvik_server::hud
