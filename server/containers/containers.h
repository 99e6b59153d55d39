// Named containers: inventories that belong to the world (chests, furnaces, hoppers),
// kept by name in one table for the life of the simulation. A container held open by a
// player lives as a view inside that player's inventory until it is closed; the table
// also remembers which names must be written to or deleted from the world database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/uuid.h"
#include "core/inventory/slots.h"
#include "core/inventory/stack.h"
#include "server/endpoint/lock_order.h"

namespace orrvik_server::containers {

using orrvik_core::identity::PlayerUuid;
using orrvik_core::inventory::Stack;
using orrvik_core::inventory::View;

/// One named container.
struct Container {
  std::optional<View> view;          // named like the container; absent while held open
  std::size_t size = 0;              // slot count, refreshed from the view on close
  std::optional<PlayerUuid> holder;  // who holds it open
};

/// The names a flush must write and delete, each list in name order.
struct Pending {
  std::vector<std::string> saves;      // changed since the last flush
  std::vector<std::string> deletions;  // removed since the last flush
  bool operator==(const Pending&) const = default;
};

/// Every named container of the world. Names are byte strings compared bytewise; the
/// table applies no rule to names and no bound to slot counts (the scripting layer does).
/// Not locked itself: it lives behind the containers lock.
class Containers {
 public:
  /// The container, or null.
  const Container* find(std::string_view name) const;

  /// The container's own view for changing, marked for saving; null when there is no
  /// such container or it is held open (its view is then the holder's).
  View* contents_mut(std::string_view name);

  /// The names changed and removed since the last call; both sets are left empty.
  Pending take_pending();

  /// Moves the container's view into `views` (the player's inventory) and makes `player`
  /// its holder. True when the player holds it afterwards, also when the player already
  /// held it (nothing changes then); false for a missing container, another holder, a
  /// container without a view, or `views` already holding a view of that name.
  bool open(std::string_view name, const PlayerUuid& player, std::vector<View>& views);

  /// Moves the first view of `views` named like the container back into it, marked for
  /// saving. False for a missing container or one `player` does not hold; when `views`
  /// has no such view the holder is cleared, the container gets a view of `size` empty
  /// slots, marked for saving (so it can be opened and saved again), an error is logged
  /// and the answer is false.
  bool close(std::string_view name, const PlayerUuid& player, std::vector<View>& views);

  /// The names beginning with `prefix` (bytewise), in name order; all for an empty one.
  std::vector<std::string> names(std::string_view prefix) const;

  /// Makes a container of `slots` empty slots, marked for saving and no longer marked
  /// for deletion; false (nothing changes, the size stays) when the name exists.
  bool ensure(std::string_view name, std::uint32_t slots);

  /// Takes the container away and marks its name for deletion; answers the stacks of its
  /// occupied slots in slot order. None (nothing changes) for a missing or held container.
  std::optional<std::vector<Stack>> remove(std::string_view name);

  /// Marks `name` for deletion again (its deletion failed), unless a container of that
  /// name exists now.
  void mark_deleted(std::string_view name);

  /// The names of the containers `player` holds open, in name order.
  std::vector<std::string> held_by(const PlayerUuid& player) const;

  /// Puts a stored container under `name` (replacing any), unheld; marks nothing.
  void restore(std::string name, View view);

  /// Marks every container for saving.
  void mark_all();

  /// The number of containers.
  std::size_t size() const { return containers_.size(); }

 private:
  std::map<std::string, Container, std::less<>> containers_;  // by name, bytewise
  std::set<std::string, std::less<>> pending_saves_;
  std::set<std::string, std::less<>> pending_deletions_;
};

}  // namespace orrvik_server::containers
