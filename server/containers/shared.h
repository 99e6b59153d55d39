// The container service: the scripts' `inventory::Containers` over the world's container
// table and the endpoint state, whose player inventories hold the views of open
// containers. Locks follow the engine's order (server/endpoint/lock_order.h); a holder's
// inventory is marked changed after the inventory lock is released, while the containers
// lock is still held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/poisonable.h"
#include "core/inventory/inventory_access.h"
#include "server/containers/containers.h"

namespace orrvik_server::transport::endpoint {
class Shared;
}

namespace orrvik_server::containers {

/// The one container table of the simulation, shared by the service and the thread.
using SharedContainers = std::shared_ptr<orrvik_core::Poisonable<Containers>>;

/// The service handle. Never raises: a poisoned lock, an unknown name or a player who is
/// not online answers false, 0, an empty list or none.
class Shared final : public orrvik_core::inventory::Containers {
 public:
  Shared(SharedContainers table, std::shared_ptr<transport::endpoint::Shared> endpoint);

  /// True when the container was made now; an existing one keeps its size.
  bool ensure(std::string_view name, std::uint32_t slots) override;
  /// True when `player` holds the container afterwards (also when already held by them);
  /// marks their inventory changed then. False for a player without an inventory, a
  /// missing container or another holder.
  bool open(std::string_view name, const PlayerUuid& player) override;
  /// True when the view came back from `player`'s inventory (marked changed then).
  bool close(std::string_view name, const PlayerUuid& player) override;
  /// A copy of every slot, from the holder's view while held; empty when the container
  /// or the holder's view cannot be found.
  std::vector<std::optional<Stack>> slots(std::string_view name) override;
  /// Places what fits of `stack` (into `slot` only, when given; merging into equal stacks
  /// first); answers the units placed. The rest is placed nowhere.
  std::uint32_t give(std::string_view name, std::optional<std::uint32_t> slot,
                     Stack stack) override;
  /// Takes up to `units` units of stacks equal to `kind` (from `slot` only, when given);
  /// answers the units taken, which leave the container.
  std::uint32_t take(std::string_view name, std::optional<std::uint32_t> slot, const Stack& kind,
                     std::uint32_t units) override;
  /// Removes an unheld container; answers the stacks it held, in slot order.
  std::vector<Stack> remove(std::string_view name) override;
  std::optional<PlayerUuid> holder(std::string_view name) override;
  std::vector<std::string> names(std::string_view prefix) override;

 private:
  /// `Containers::open` or `Containers::close` of the table (not of the interface).
  using ViewMove = bool (containers::Containers::*)(std::string_view, const PlayerUuid&,
                                                    std::vector<View>&);
  /// Runs `move` against the player's views under both locks, then marks the player's
  /// inventory changed when it answered true.
  bool move_view(std::string_view name, const PlayerUuid& player, ViewMove move);

  SharedContainers table_;
  std::shared_ptr<transport::endpoint::Shared> endpoint_;
};

/// Closes every container `player` holds open against the player's inventory and marks
/// that inventory changed when any came back; answers how many came back. Used when a
/// player's dialog closes, when the player leaves and at stop. Does nothing (0) when the
/// containers lock is poisoned or the player has no inventory.
std::size_t close_held(orrvik_core::Poisonable<Containers>& table,
                       transport::endpoint::Shared& endpoint, const PlayerUuid& player);

}  // namespace orrvik_server::containers
