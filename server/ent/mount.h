// Riding: a player boards an entity of the population (`board`), drives it every tick with
// its own movement keys (`ride`), sits on a seat fixed to it (`seat_rider`) and gets off
// (`alight`); `Rides` remembers who rode what at the end of the last tick, so that a rider
// who left the server is reported as dismounted too. Every way off a mount yields one
// `DismountEvent`.
//
// These functions take no locks: their callers hold the endpoint's body mutex for the body
// records and the population's lock (read for `board`, write for `ride`).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/ent/entity_access.h"
#include "core/base/uuid.h"
#include "core/phys/body.h"
#include "core/script/lua_vm/vm.h"
#include "server/ent/population.h"
#include "server/endpoint/ride_state.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::mount {

using orrvik_core::ent::EntityId;
using orrvik_core::ent::access::MountOptions;
using orrvik_core::ent::access::MountRefusal;
using orrvik_core::identity::PlayerUuid;
using orrvik_core::script::vm::DismountEvent;
using orrvik_core::script::vm::DismountReason;
using transport::endpoint::PlayerSim;

/// The players' body records, by player.
using BodyMap = std::map<PlayerUuid, PlayerSim>;

/// Largest collider width or height, in cells, of an entity that can be ridden.
inline constexpr float kMaxMountExtent = ent::kMaxDrivenExtent;
/// The model that always marks an entity as a player's.
inline constexpr std::string_view kPlayerLikeModel = "engine:player";

/// A look yaw in turns as radians about the vertical axis, the way a player's own entity
/// faces: turns × −2π.
float look_yaw_radians(float turns);

/// A body position as world blocks: chunk × 16 + cells ÷ 3 on each axis.
std::array<double, 3> block_position(const orrvik_core::ChunkPos& chunk,
                                     const orrvik_core::phys::Vec3& local);

/// The world the population's drive of a mount reads, passed on to `Population::drive`
/// untouched.
struct DriveViews {
  const world::World& world;
  const fluid::Fluidics* fluid = nullptr;  // the rider's domain's fluid; null: none
  ent::PhysicsTables tables;
};

/// What one tick of riding came to.
struct RideOutcome {
  enum class Kind : std::uint8_t {
    NotRiding,  // the player rides nothing
    Riding,     // the mount was driven and the rider seated
    GotOff,     // the ride ended; `event` says how
  };
  Kind kind = Kind::NotRiding;
  std::optional<DismountEvent> event;  // set for `GotOff`
};

/// Seats `rider` on `mount`. Checks in order: a body record (else `NotConnected`), a live
/// entity (`NoSuchEntity`), not a player's entity nor of the model "engine:player"
/// (`APlayer`), a collider whose sides are finite, above 0 and at most 48 cells
/// (`NoCollider`), the rider's domain (`AnotherDomain`, before `Ridden`), no other rider
/// (`Ridden`), no other mount (`AlreadyRiding`; boarding the same mount again renews the
/// ride). Changes nothing when it refuses.
[[nodiscard]] std::expected<void, MountRefusal> board(const ent::Population& population,
                                                      BodyMap& bodies, const PlayerUuid& rider,
                                                      EntityId mount, const MountOptions& options);

/// One tick of riding for `player`: gets off when the player left the mount's domain
/// ("gone", staying put), sneaks off a ride that allows it ("sneak", at the mount's feet) or
/// the mount can no longer be driven ("gone", where it was last seen); otherwise drives the
/// mount with `intent` (never flying), facing where the player looks, and reseats the rider.
RideOutcome ride(ent::Population& population, const PlayerUuid& player, PlayerSim& body,
                 const orrvik_core::phys::Intent& intent, const DriveViews& views);

/// Puts the rider's body on its seat of a mount turned to `yaw` (radians). Nothing when
/// the body rides nothing.
void seat_rider(PlayerSim& body, float yaw);

/// Ends the ride: with `stay` the body keeps its place, else it is put at the mount's feet
/// with the mount's on-ground flag; its velocity stops and its fall is forgotten either
/// way. None (and no change) when the body rides nothing.
std::optional<DismountEvent> alight(const PlayerUuid& player, PlayerSim& body,
                                    DismountReason reason, bool stay);

/// Who rode what at the end of the last tick. Owned by the simulation thread.
class Rides {
 public:
  /// One rider's ride.
  struct Ride {
    std::string domain;                 // the rider's domain
    EntityId mount;                     // the ridden entity
    std::array<double, 3> position{};   // the rider's body, world blocks

    bool operator==(const Ride&) const = default;
  };

  /// Rebuilds the record from every body that rides.
  void note(const BodyMap& bodies);
  /// Forgets the riders not in `present` and answers one "leave" event for each, in
  /// ascending player order.
  [[nodiscard]] std::vector<DismountEvent> departed(const std::set<PlayerUuid>& present);

  const std::map<PlayerUuid, Ride>& rides() const { return rides_; }

 private:
  std::map<PlayerUuid, Ride> rides_;  // by player, ascending bytes
};

}  // namespace orrvik_server::mount
