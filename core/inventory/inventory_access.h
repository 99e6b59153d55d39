// The inventory services scripts reach players' inventories and named containers
// through. View names and slot indices are used exactly as passed (0-based).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/uuid.h"
#include "core/inventory/stack.h"

namespace orrvik_core::inventory {

/// Players' inventories. Held in the script VM's inventory slot.
class Access {
 public:
  virtual ~Access() = default;
  /// The view's stacks, consolidated (one entry per distinct kind); empty for a player who
  /// is not connected or a view that does not exist.
  virtual std::vector<Stack> contents(const identity::PlayerUuid& player, std::string_view view) = 0;
  /// Puts `stack` into the view (into `slot` only, when given: whole or not at all);
  /// answers the units not given, all of them for a player who is not connected or a view
  /// that does not exist.
  virtual std::uint32_t give(const identity::PlayerUuid& player, std::string_view view,
                             std::optional<std::uint32_t> slot, Stack stack) = 0;
  /// A copy of the stack in the player's selected hotbar slot; none for an empty slot or a
  /// player who is not connected.
  virtual std::optional<Stack> held(const identity::PlayerUuid& player) = 0;
  /// A copy of one slot's stack; none for an empty slot, an index past the end, a view that
  /// does not exist or a player who is not connected.
  virtual std::optional<Stack> slot(const identity::PlayerUuid& player, std::string_view view,
                                    std::uint32_t index) = 0;
  /// Takes up to `count` units of stacks of exactly `kind`'s kind (material, shape, cells
  /// and detail; no detail matches only stacks without one), from `slot` only when given;
  /// answers the units taken. `kind`'s own units are not looked at.
  virtual std::uint32_t take(const identity::PlayerUuid& player, std::string_view view,
                             std::optional<std::uint32_t> slot, const Stack& kind,
                             std::uint32_t count) = 0;
};

/// Named containers. Held in the script VM's container slot.
class Containers {
 public:
  virtual ~Containers() = default;
  /// Makes the container with `slots` slots unless it exists; true when made now.
  virtual bool ensure(std::string_view name, std::uint32_t slots) = 0;
  /// The player takes hold of the container; true when the player now holds it.
  virtual bool open(std::string_view name, const identity::PlayerUuid& player) = 0;
  /// The player lets go of it; true when the player held it.
  virtual bool close(std::string_view name, const identity::PlayerUuid& player) = 0;
  /// A copy of every slot, empty ones included.
  virtual std::vector<std::optional<Stack>> slots(std::string_view name) = 0;
  /// Places what fits of `stack`; answers the units that went in.
  virtual std::uint32_t give(std::string_view name, std::optional<std::uint32_t> slot,
                             Stack stack) = 0;
  /// Takes up to `units` units of stacks equal to `kind`; answers the units taken.
  virtual std::uint32_t take(std::string_view name, std::optional<std::uint32_t> slot,
                             const Stack& kind, std::uint32_t units) = 0;
  /// Removes the container; answers the stacks it held.
  virtual std::vector<Stack> remove(std::string_view name) = 0;
  /// Who holds the container open, if anybody.
  virtual std::optional<identity::PlayerUuid> holder(std::string_view name) = 0;
  /// The names of the containers beginning with `prefix`.
  virtual std::vector<std::string> names(std::string_view prefix) = 0;
};

}  // namespace orrvik_core::inventory
