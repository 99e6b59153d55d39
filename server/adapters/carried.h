// The inventory and tool services the script VM reaches players' inventories and held
// tools through: thin adapters over the endpoint's shared state, holding nothing of their
// own. A change is only marked; the player's connection task sends the new inventory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rules/dig_access.h"
#include "core/inventory/inventory_access.h"

namespace orrvik_server::transport::endpoint {
class Shared;
}

namespace orrvik_server::adapters {

/// Players' inventories for the mods. View names and slot indices are used as passed.
class Carried final : public orrvik_core::inventory::Access {
 public:
  explicit Carried(std::shared_ptr<transport::endpoint::Shared> shared)
      : shared_(std::move(shared)) {}

  /// The view's stacks consolidated; empty without an inventory or such a view.
  std::vector<orrvik_core::inventory::Stack> contents(
      const orrvik_core::identity::PlayerUuid& player, std::string_view view) override;
  /// Units not given: all of them for a player who is not online. A slot takes the whole
  /// stack or nothing. Creates the default inventory of an online player who has none.
  std::uint32_t give(const orrvik_core::identity::PlayerUuid& player, std::string_view view,
                     std::optional<std::uint32_t> slot,
                     orrvik_core::inventory::Stack stack) override;
  /// The stack in the selected hotbar slot of "player:main" (slot 0 when none selected).
  std::optional<orrvik_core::inventory::Stack> held(
      const orrvik_core::identity::PlayerUuid& player) override;
  /// A copy of one slot's stack; the view name is matched exactly.
  std::optional<orrvik_core::inventory::Stack> slot(const orrvik_core::identity::PlayerUuid& player,
                                                    std::string_view view,
                                                    std::uint32_t index) override;
  /// Units taken, from any inventory the table holds (the player need not be online).
  std::uint32_t take(const orrvik_core::identity::PlayerUuid& player, std::string_view view,
                     std::optional<std::uint32_t> slot, const orrvik_core::inventory::Stack& kind,
                     std::uint32_t count) override;

 private:
  std::shared_ptr<transport::endpoint::Shared> shared_;
};

/// The tools players dig with, for the mods.
class HeldTools final : public orrvik_core::dig::Tools {
 public:
  explicit HeldTools(std::shared_ptr<transport::endpoint::Shared> shared)
      : shared_(std::move(shared)) {}

  /// The online player's tool id; none for a bare hand or a player who is not online.
  std::optional<std::string> tool(const orrvik_core::identity::PlayerUuid& player) override;
  /// Records the tool (none: a bare hand) and stops the dig under way; false, changing
  /// nothing, for an unregistered tool or a player who is not online.
  bool set_tool(const orrvik_core::identity::PlayerUuid& player,
                std::optional<std::string> tool) override;

 private:
  std::shared_ptr<transport::endpoint::Shared> shared_;
};

}  // namespace orrvik_server::adapters
