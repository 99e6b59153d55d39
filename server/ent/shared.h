// The entity service handle: how scripts spawn, read, change, find, move, mount and
// transfer entities and players' bodies. Most operations act at once under the population
// lock or the endpoint's body mutex; domain transfers, hotbar selections and dismount
// events wait in the handle's queues until the tick takes them.
//
// Locks are taken in the engine's order (server/endpoint/lock_order.h). No operation calls
// into scripts or keeps a lock after it returns.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/poisonable.h"
#include "core/ent/entity_access.h"
#include "core/script/lua_vm/vm.h"
#include "server/ent/population.h"

namespace orrvik_server::transport::endpoint {
struct Bodies;
struct SharedDomains;
}  // namespace orrvik_server::transport::endpoint

namespace orrvik_server::ent {

using orrvik_core::ent::access::Abilities;
using orrvik_core::ent::access::MountOptions;
using orrvik_core::ent::access::MountRefusal;
using orrvik_core::script::vm::DismountEvent;

/// A queued move of an entity into another domain, carried out by the tick.
struct TransferRequest {
  std::string domain;                // the destination domain id
  EntityId entity;                   // the entity to move
  std::array<double, 3> position{};  // the destination, world blocks

  bool operator==(const TransferRequest&) const = default;
};

/// A queued hotbar selection, sent to its player by the tick.
struct SlotSelection {
  PlayerUuid player;
  std::uint16_t slot = 0;

  bool operator==(const SlotSelection&) const = default;
};

/// Largest walking-speed and gravity factors a player's abilities keep.
inline constexpr float kMaxAbilitySpeed = 16.0f;
using orrvik_core::ent::access::kMaxAbilityGravity;

/// The entity service. Shared by reference counting between the script VM's entity slot
/// and the tick; every operation runs on the simulation thread.
class Shared final : public orrvik_core::ent::access::Access {
 public:
  Shared(SharedPopulation population,
         std::shared_ptr<transport::endpoint::SharedDomains> registry,
         std::shared_ptr<transport::endpoint::Bodies> bodies);

  // ---- The access interface (refusals: none, false, an empty list or `NotConnected`
  //      when a lock is poisoned) ----

  /// Stores the entity in "overworld", marking its chunk dirty there.
  std::optional<EntityId> spawn(Entity entity) override;
  /// Removes the entity; each player riding it is set down where it last stood with a
  /// "gone" event.
  bool despawn(EntityId id) override;
  std::optional<Entity> get(EntityId id) override;
  /// `Patch::apply` on the entity, whose chunk is marked dirty first.
  bool patch(EntityId id, const orrvik_core::ent::Patch& patch) override;
  /// The entity the population recorded for the player, even if a script despawned it.
  std::optional<EntityId> player(const PlayerUuid& player) override;
  /// Live entities of any domain within `radius` blocks of `centre`, nearest first (slot
  /// order on ties), of `source` only when given.
  std::vector<EntityId> within(std::array<double, 3> centre, double radius,
                               std::optional<std::string> source) override;
  /// The population's slots, live or free (none when its lock is poisoned).
  std::size_t slots() override;
  /// Puts an online player's body at `pos` (blocks) with no velocity, taking it off any
  /// mount ("dismount"). False outside chunks −3750 ..= 3749 or for a non-finite position.
  bool move_player(const PlayerUuid& player, std::array<double, 3> pos) override;
  /// Queues (player, slot) for an online player.
  bool select_slot(const PlayerUuid& player, std::uint16_t slot) override;
  /// Adds the impulse to the body's velocity, or to its mount's while it rides; a rising
  /// impulse lifts it off the ground. False for a non-finite impulse.
  bool shove_player(const PlayerUuid& player, std::array<float, 3> impulse) override;
  /// Queues a transfer of a live entity to a known domain (not a template).
  bool transfer(EntityId id, std::string_view domain, std::array<double, 3> pos) override;
  /// Stores the abilities (speed within 0 ..= 16, gravity within 0 ..= 4, non-finite as 1)
  /// or removes them, marking them unsent when they changed.
  bool set_abilities(const PlayerUuid& player, std::optional<Abilities> abilities) override;
  /// `mount::board` under the population's read lock and the body mutex.
  [[nodiscard]] std::expected<void, MountRefusal> mount(const PlayerUuid& player, EntityId mount,
                                                        MountOptions options) override;
  /// Takes the player off its mount at the mount's feet ("dismount").
  bool dismount(const PlayerUuid& player) override;
  std::optional<EntityId> mounted(const PlayerUuid& player) override;

  // ---- The handle's own queues ----

  /// Queues a dismount event for the mods' dismount hook (dropped when the queue is
  /// poisoned).
  void heard_later(DismountEvent event);
  /// Each takes its whole queue in queueing order; an empty list when poisoned.
  [[nodiscard]] std::vector<DismountEvent> take_dismounts();
  [[nodiscard]] std::vector<TransferRequest> take_transfers();
  [[nodiscard]] std::vector<SlotSelection> take_selections();

 private:
  SharedPopulation population_;
  orrvik_core::Poisonable<std::vector<TransferRequest>> transfers_{lock_order::kEntityQueues};
  std::shared_ptr<transport::endpoint::SharedDomains> registry_;
  std::shared_ptr<transport::endpoint::Bodies> bodies_;
  orrvik_core::Poisonable<std::vector<SlotSelection>> selections_{lock_order::kEntityQueues};
  orrvik_core::Poisonable<std::vector<DismountEvent>> dismounts_{lock_order::kEntityQueues};
};

}  // namespace orrvik_server::ent
