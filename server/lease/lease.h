// The world lease: the slot through which the simulation lends its resident World to the
// mods' sight and path queries for the length of one call into the script VM, with the
// other shared facts those queries read (the tick's path-search allowance, the passable
// materials, the fluid ponds, the players' bodies). Outside a lend the slot is empty and
// every world-reading query answers that there is no world.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/poisonable.h"
#include "core/base/uuid.h"
#include "core/rules/path_access.h"
#include "core/world/coords.h"
#include "core/world/material.h"
#include "core/world/sight_access.h"
#include "server/ent/population.h"
#include "server/world/world.h"

namespace orrvik_server::fluid {
class Ponds;
}
namespace orrvik_server::transport::endpoint {
struct Bodies;
}

namespace orrvik_server::lease {

using orrvik_core::BlockPos;
using orrvik_core::ChunkPos;
using orrvik_core::MaterialId;
using orrvik_core::identity::PlayerUuid;

/// Node expansions all path searches of one tick may spend together.
inline constexpr std::uint32_t kPathAllowance = 8000;

/// The slot of the lent World.
using WorldSlot = orrvik_core::Poisonable<std::optional<world::World>>;
/// The fluid ponds as the queries share them.
using PondsHandle = std::shared_ptr<orrvik_core::PoisonableRw<fluid::Ponds>>;

/// The handles a lease and its clones share; copying copies the handles, never the data.
/// Lock order: the players' mutex (released again), the lent world, then the population.
struct Handles {
  std::shared_ptr<WorldSlot> lent_world = std::make_shared<WorldSlot>();
  std::shared_ptr<std::atomic<std::uint32_t>> path_allowance =
      std::make_shared<std::atomic<std::uint32_t>>(kPathAllowance);
  /// Materials the block rules mark passable, sorted ascending, duplicates kept.
  std::shared_ptr<const std::vector<MaterialId>> passable_ids =
      std::make_shared<const std::vector<MaterialId>>();
  PondsHandle ponds;                                     // absent: no fluid
  std::shared_ptr<transport::endpoint::Bodies> players;  // absent: no player
  ent::SharedPopulation population;                      // absent: no entity is aimed at
};

/// A clone of the lease's handles: the sight and path services the script VM holds.
class Shared final : public Handles,
                     public orrvik_core::sight::Access,
                     public orrvik_core::path::Access {
 public:
  explicit Shared(Handles handles) : Handles(std::move(handles)) {}

  // ---- Sight (sight.cpp) ----
  orrvik_core::sight::LineOfSight line_of_sight(std::string_view domain, std::array<double, 3> from,
                                                std::array<double, 3> to) override;
  orrvik_core::sight::Reading block_at(std::string_view domain, BlockPos pos) override;
  std::optional<orrvik_core::sight::Surface> surface_at(std::string_view domain, std::int32_t x,
                                                        std::int32_t z, std::int32_t from,
                                                        std::uint32_t depth, bool skip_passable,
                                                        bool skip_fluid) override;
  std::optional<orrvik_core::sight::Looked> looking_at(const PlayerUuid& player) override;
  std::optional<orrvik_core::sight::Gaze> gaze(const PlayerUuid& player) override;

  // ---- Paths (path.cpp) ----
  [[nodiscard]] std::expected<std::vector<BlockPos>, orrvik_core::path::PathRefusal> find_path(
      std::string_view domain, std::array<double, 3> from, std::array<double, 3> to,
      orrvik_core::path::PathOptions options) override;
  std::optional<orrvik_core::path::Steering> steer(std::string_view domain,
                                                   std::array<double, 3> position,
                                                   std::array<double, 3> target,
                                                   std::uint32_t height) override;
};

/// The simulation's side of the lease. Lives on the simulation thread for its whole run.
class Lease : public Handles {
 public:
  /// An empty slot, the full allowance, no passable materials, ponds or players.
  Lease() = default;

  /// Stores the passable materials (sorted ascending, duplicates kept) as a new shared
  /// list and the ponds, releasing the previous ones.
  Lease with_terrain(std::vector<MaterialId> passable, PondsHandle ponds) &&;
  /// Stores the players' bodies, releasing a previous handle.
  Lease with_players(std::shared_ptr<transport::endpoint::Bodies> bodies) &&;
  /// Stores the entity population, releasing a previous handle.
  Lease with_population(ent::SharedPopulation entities) &&;

  /// A clone of the handles, for the script VM's sight or path service.
  Shared shared() const { return Shared(static_cast<const Handles&>(*this)); }

  /// Moves the World into the slot for a call into the mods. Stops the simulation thread
  /// ("the world lease is poisoned") when the slot's lock is poisoned.
  void lend(world::World world);
  /// Takes the World back after the call. Stops the simulation thread when the lock is
  /// poisoned or ("the world was lent and did not come back") the slot is empty.
  world::World reclaim();
  /// Puts the allowance back to the full 8000 at the start of a tick.
  void refill_allowance() const { path_allowance->store(kPathAllowance); }
};

/// The block holding a position in blocks, by the same chunk-and-cell arithmetic as a
/// body's transform; none when a coordinate is not finite.
std::optional<BlockPos> block_of(double x, double y, double z);

/// Subtracts `charge` from the allowance, stopping at 0.
void charge_allowance(std::atomic<std::uint32_t>& allowance, std::uint64_t charge);

// ---- Aim (sight.cpp) ----

/// Reach of an aim, in cells, for blocks and entities alike.
inline constexpr float kAimReach = 13.5f;

/// An entity that can be aimed at.
struct Target {
  std::uint64_t id = 0;             // generation × 2^32 + index
  std::optional<PlayerUuid> owner;  // its owner, if any
  std::string_view domain;          // its domain ("overworld" when the population has none)
  ChunkPos chunk;                   // chunk of its transform
  std::array<float, 3> position{};  // cells inside `chunk`
  std::optional<std::array<float, 2>> collider;  // width and height in cells; none: not aimable
};

/// Who aims, from where and in which direction.
struct Aimer {
  std::string_view domain;           // the aimer's domain
  ChunkPos origin;                   // the chunk of the aimer's body
  std::array<float, 3> feet{};       // cells inside `origin` (traced only)
  std::array<float, 3> eye{};        // cells inside `origin`
  std::array<float, 2> facing{};     // yaw and pitch, turns
  std::optional<PlayerUuid> player;  // entities this player owns are never aimed at
};

/// The unit look direction of a facing (yaw, pitch in turns), by the table sine and cosine.
std::array<float, 3> look_direction(std::array<float, 2> facing);

/// Every entity of `population` as an aim target, in slot order; one without a usable
/// collider is not aimable. The targets borrow domain names from `population`.
std::vector<Target> targets_of(const ent::Population& population);

/// What `aimer` aims at within reach: the nearest solid cell of the resident world or the
/// nearest aimable entity of `targets` (the entity on a tie). A hit on a non-resident chunk
/// aims at nothing.
std::optional<orrvik_core::sight::Looked> aim(const world::World& world,
                                              std::span<const Target> targets, const Aimer& aimer);

}  // namespace orrvik_server::lease
