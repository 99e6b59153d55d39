// Inventory and tool adapters: each operation is one call (or two) on the endpoint's
// shared state, which locks one table at a time.
#include "server/adapters/carried.h"

#include <mutex>

#include "server/endpoint/shared.h"

namespace orrvik_server::adapters {

using orrvik_core::identity::PlayerUuid;
using orrvik_core::inventory::Stack;

std::vector<Stack> Carried::contents(const PlayerUuid& player, std::string_view view) {
  return shared_->contents_of(player, view);
}

std::uint32_t Carried::give(const PlayerUuid& player, std::string_view view,
                            std::optional<std::uint32_t> slot, Stack stack) {
  return shared_->give(player, view, slot, std::move(stack));
}

std::optional<Stack> Carried::held(const PlayerUuid& player) {
  return shared_->hands_of(player).first;
}

std::optional<Stack> Carried::slot(const PlayerUuid& player, std::string_view view,
                                   std::uint32_t index) {
  const auto slots = shared_->slots_of(player);
  if (!slots) return std::nullopt;
  const orrvik_core::inventory::View* found = slots->find(view);
  if (found == nullptr || index >= found->slots.size()) return std::nullopt;
  return found->slots[index];
}

std::uint32_t Carried::take(const PlayerUuid& player, std::string_view view,
                            std::optional<std::uint32_t> slot, const Stack& kind,
                            std::uint32_t count) {
  return shared_->take(player, view, slot, kind, count);
}

std::optional<std::string> HeldTools::tool(const PlayerUuid& player) {
  auto& bodies = *shared_->bodies();
  std::lock_guard lock(bodies.mutex);
  const auto it = bodies.map.find(player);
  if (it == bodies.map.end()) return std::nullopt;
  return it->second.tool;
}

bool HeldTools::set_tool(const PlayerUuid& player, std::optional<std::string> tool) {
  if (tool && !shared_->tools.contains(*tool)) return false;
  {
    auto& bodies = *shared_->bodies();
    std::lock_guard lock(bodies.mutex);
    if (!bodies.map.contains(player)) return false;
  }
  // Clears the dig under way too, even when the tool is the one already held.
  shared_->select_tool(player, tool);
  // The client holds the tool its table flags: the table again, with this player's tool
  // (as digging resolves it) flagged, is what its hotbar shows and its tool key cycles from.
  const auto* held = shared_->resolve_tool(tool);
  std::vector<orrvik_core::proto::ToolDef> defs = shared_->tool_defs;
  for (auto& def : defs) def.default_ = held != nullptr && def.id == held->id;
  (void)shared_->push_entity_messages(
      player, orrvik_core::proto::ServerMessage{
                  orrvik_core::proto::ServerMessage::ToolTable{std::move(defs)}});
  return true;
}

}  // namespace orrvik_server::adapters
