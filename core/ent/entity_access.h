// The entity service scripts spawn, read, change, find, move, mount and transfer
// entities and players' bodies through.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ent/store.h"
#include "core/base/uuid.h"
#include "core/world/records.h"

namespace orrvik_core::ent::access {

using orrvik_core::ent::Patch;

/// What a player may do, as `set_abilities` takes it and the server keeps it. The client
/// is told all but `wind_sky` (`proto::AbilitiesDef`).
struct Abilities {
  bool fly = false;          // the mod grants flight
  bool operator_fly = true;  // the operator list may still grant flight
  float speed = 1;           // movement multiplier; 0 roots the player
  bool sprint = true;        // false makes the sprint key walk
  bool wind_sky = true;      // false refuses the engine's sky keys
  float gravity = 1;         // multiplier on the gravity of the player's own body

  bool operator==(const Abilities&) const = default;
};

/// Highest gravity multiplier an `Abilities` record carries.
inline constexpr float kMaxAbilityGravity = 4.0f;

/// How a player rides a mount.
struct MountOptions {
  std::optional<std::array<float, 3>> seat;  // offset of the seat, cells
  bool sneak_dismounts = true;               // sneaking gets the rider off
};

/// Why a mount was refused.
enum class MountRefusal {
  NotConnected,   // the player is not connected
  NoSuchEntity,   // the mount does not exist
  APlayer,        // the mount is a player
  NoCollider,     // the mount has no collider to sit on
  AnotherDomain,  // the mount is in another domain
  AlreadyRiding,  // the player rides something already
  Ridden,         // somebody rides the mount
};

/// Entities and players' bodies. Held in the script VM's entity slot.
class Access {
 public:
  virtual ~Access() = default;
  /// Stores a new entity; answers its id.
  virtual std::optional<EntityId> spawn(Entity entity) = 0;
  /// Removes the entity; true when it existed.
  virtual bool despawn(EntityId id) = 0;
  /// A copy of the entity.
  virtual std::optional<Entity> get(EntityId id) = 0;
  /// Applies the present fields; true when at least one applied.
  virtual bool patch(EntityId id, const Patch& patch) = 0;
  /// The player's entity.
  virtual std::optional<EntityId> player(const identity::PlayerUuid& player) = 0;
  /// The live entities within `radius` blocks of `centre` (of `source` only, when given),
  /// nearest first.
  virtual std::vector<EntityId> within(std::array<double, 3> centre, double radius,
                                       std::optional<std::string> source) = 0;
  /// The slots a `within` looks at (its work before it finds anything); 0 when unknown.
  virtual std::size_t slots() { return 0; }
  /// Moves the player's body to `pos` (blocks); true when moved.
  virtual bool move_player(const identity::PlayerUuid& player, std::array<double, 3> pos) = 0;
  /// Queues a hotbar selection for the tick; true when queued.
  virtual bool select_slot(const identity::PlayerUuid& player, std::uint16_t slot) = 0;
  /// Adds an impulse (cells per tick) to the player's body; true when applied.
  virtual bool shove_player(const identity::PlayerUuid& player, std::array<float, 3> impulse) = 0;
  /// Queues a move of the entity into `domain` at `pos` (blocks); true when queued.
  virtual bool transfer(EntityId id, std::string_view domain, std::array<double, 3> pos) = 0;
  /// Sets (none: resets) the player's abilities; true when the player is online.
  virtual bool set_abilities(const identity::PlayerUuid& player,
                             std::optional<Abilities> abilities) = 0;
  /// Seats the player on the mount.
  [[nodiscard]] virtual std::expected<void, MountRefusal> mount(const identity::PlayerUuid& player,
                                                                EntityId mount,
                                                                MountOptions options) = 0;
  /// Takes the player off their mount; true when the player was riding.
  virtual bool dismount(const identity::PlayerUuid& player) = 0;
  /// The mount the player rides.
  virtual std::optional<EntityId> mounted(const identity::PlayerUuid& player) = 0;
};

}  // namespace orrvik_core::ent::access
