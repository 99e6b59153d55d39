// One simulation tick: what the simulation thread hands every tick (`Context`), the
// tick's own state carried from one tick to the next (`CarryOver`), the working lists one
// phase fills for a later one (`Working`), the phases in their order, and the rules every
// phase shares (lending the world to the mods, logging failed hooks).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/log.h"
#include "core/world/coords.h"
#include "core/ent/replicate.h"
#include "core/fluid/registry.h"
#include "core/base/uuid.h"
#include "core/inventory/slots.h"
#include "core/world/material.h"
#include "core/phys/voxels.h"
#include "core/script/lua_vm/vm.h"
#include "server/endpoint/tick_log.h"
#include "server/fluid/ponds.h"
#include "server/tick/serving.h"
#include "server/lease/lease.h"
#include "server/light/lights.h"
#include "server/tick/control.h"
#include "server/tick/phases.h"
#include "server/tick/statistics.h"
#include "server/tick/services.h"
#include "server/tick/trace.h"
#include "server/world/source.h"
#include "server/world/world.h"
#include "server/worldgen/pool.h"

namespace orrvik_server::transport::endpoint {
class Shared;
struct SharedDomains;
}  // namespace orrvik_server::transport::endpoint

namespace orrvik_server::mount {
class Rides;
}  // namespace orrvik_server::mount

namespace orrvik_server::tick {

using orrvik_core::BlockPos;
using orrvik_core::ChunkPos;
using orrvik_core::MaterialId;
using orrvik_core::identity::PlayerUuid;

/// The tick's own state, empty at start and kept from tick to tick. Phases add what they
/// carry over here.
struct CarryOver {
  std::set<PlayerUuid> known_players;               // bodies at the end of the last tick
  std::map<PlayerUuid, std::string> player_names;   // their display names
  std::shared_ptr<mount::Rides> rides;              // players phase: last tick's riders
  handle::Parked parked;                            // serving: requests waiting on the pool
  worldgen::Lag lag;                                // serving: the pool's saturation
  sim::TickStatistics statistics;                   // end of the tick: the minute ledger
  std::deque<std::pair<std::string, ChunkPos>> unload_queue;  // unload phase
  bool incomplete_save = false;                     // save chunks phase
  // players phase: inventories of players who left whose save failed, retried every tick
  // and at stop, and restored instead of the stored row when the player comes back.
  std::map<PlayerUuid, orrvik_core::inventory::Slots> pending_inventories;
  // entities phase: what each player with a body was last told about the entities near it.
  std::map<PlayerUuid, orrvik_core::ent::Tracker> trackers;
  // entities phase: the entities by column, and one viewer's changes; rebuilt and
  // refilled every tick in storage kept from the last.
  orrvik_core::ent::InterestGrid interest;
  orrvik_core::ent::Replication replication;
  // entities phase: each live entity's domain by slot index, as a number (0 the default
  // domain, n the name at `domain_names[n - 1]`), so that a viewer compares numbers.
  std::vector<std::uint32_t> entity_domains;
  std::vector<std::string_view> domain_names;  // valid under the phase's population lock
};

/// References to the simulation thread's state, built once before the loop and passed
/// unchanged to every tick.
struct Context {
  std::optional<world::World>& world_slot;  // the world between ticks
  lease::Lease& lease;                      // lends the world to the mods
  sim::Phases& phases;
  transport::endpoint::Shared& endpoint;
  world::Generator& generator;  // chunk source, and the script VM when there are mods
  fluid::SharedPonds ponds;     // fault text "fluid lock"
  light::SharedLights lights;   // fault text "lighting lock"
  std::span<const MaterialId> passable;        // first physics list: bodies pass through
  std::span<const orrvik_core::phys::Friction> second_physics;  // friction other than 1
  std::optional<trace::Trace>& trace;
  std::shared_ptr<transport::endpoint::SharedDomains> domains;
  const sim::Control& control;
  worldgen::Pool* pool;  // none: generation runs on the tick
  const std::set<MaterialId>& random_tick_materials;
  const std::set<orrvik_core::fluid::FluidId>& light_fluids;
  CarryOver& carry;
  Services& services;  // the world services the mods reach
};

/// What the simulation thread holds for its life and the tick's context refers to. The
/// members are declared in the reverse of the order in which the end of the thread releases
/// them: the tick's own records first, then the generator with the mod host, the generation
/// pool, the shared records, the body trace, and last the endpoint's shared state and the
/// control block.
struct Holdings {
  std::shared_ptr<transport::endpoint::Shared> shared;
  sim::Control control;
  std::optional<trace::Trace> trace;
  std::shared_ptr<transport::endpoint::SharedDomains> domains;
  light::SharedLights lights = std::make_shared<orrvik_core::PoisonableRw<light::Lights>>();
  fluid::SharedPonds ponds = std::make_shared<orrvik_core::PoisonableRw<fluid::Ponds>>();
  lease::Lease lease;
  std::vector<MaterialId> passable;
  std::vector<orrvik_core::phys::Friction> second_physics;
  std::set<orrvik_core::fluid::FluidId> light_fluids;
  std::set<MaterialId> random_tick_materials;
  std::optional<worldgen::Pool> pool;
  Services services;
  world::Generator generator;
  std::optional<world::World> world_slot;
  sim::Phases phases = sim::Phases::start();
  CarryOver carry;

  /// A context over these holdings. Build it after the last of its shared records was
  /// replaced: it keeps copies of their handles. `shared` must be set.
  Context context();
};

/// A player's move from one block to another, for the move hook.
struct Move {
  std::string domain;
  std::optional<BlockPos> from;  // none: the player just appeared
  PlayerUuid player;
  BlockPos to;
};

/// The lists one phase fills and a later one reads; new for every tick.
struct Working {
  std::vector<std::pair<std::string, BlockPos>> edited_blocks;  // relit by the fluid phase
  std::vector<orrvik_core::script::vm::DismountEvent> dismounts;
  std::vector<std::pair<std::string, PlayerUuid>> joins;  // (display name, player)
  std::vector<Move> moves;
};

/// One tick, numbered `tick`: takes the world from its slot, runs the fifteen phases with
/// one lap each, ends the tick's statistics and puts the world back.
void run_tick(Context& context, std::uint64_t tick);

// ---- The phases, in their order; each file implements its own ----

void edits_phase(Context& context, world::World& world, Working& working, std::uint64_t tick);
void players_phase(Context& context, world::World& world, Working& working, std::uint64_t tick);
void digging_phase(Context& context, world::World& world, Working& working, std::uint64_t tick);
void placing_phase(Context& context, world::World& world, Working& working, std::uint64_t tick);
void mods_phase(Context& context, world::World& world, Working& working, std::uint64_t tick);
// "serving" is handle::serving_lap.
void light_phase(Context& context, world::World& world, Working& working, std::uint64_t tick);
void player_hooks_phase(Context& context, world::World& world, Working& working,
                        std::uint64_t tick);
void entities_phase(Context& context, world::World& world, Working& working, std::uint64_t tick);
void fluid_phase(Context& context, world::World& world, Working& working, std::uint64_t tick);
void unload_phase(Context& context, world::World& world, Working& working, std::uint64_t tick);
void save_chunks_phase(Context& context, world::World& world, Working& working,
                       std::uint64_t tick);
void save_mod_state_phase(Context& context, world::World& world, Working& working,
                          std::uint64_t tick);
void save_entities_phase(Context& context, world::World& world, Working& working,
                         std::uint64_t tick);
void saving_phase(Context& context, world::World& world, Working& working, std::uint64_t tick);

// ---- Rules every phase shares (frame.cpp) ----

/// The script VM hooks are called through; null in a world without mods (hook calls are
/// then skipped and `HookOutcome::proceeding()` stands in).
orrvik_core::script::vm::ScriptVm* script_vm(Context& context);

/// Runs `call` with `world` lent to the mods through the lease, and takes it back after.
/// A poisoned lease stops the thread ("the world lease is poisoned"); a lease found empty
/// afterwards too ("the world was lent and did not come back").
template <class Call>
decltype(auto) with_world_lent(Context& context, world::World& world, Call&& call) {
  context.lease.lend(std::move(world));
  if constexpr (std::is_void_v<std::invoke_result_t<Call>>) {
    std::forward<Call>(call)();
    world = context.lease.reclaim();
  } else {
    auto result = std::forward<Call>(call)();
    world = context.lease.reclaim();
    return result;
  }
}

/// After a fault: moves a world that was left lent to the mods back into the world slot.
/// True when the lease held one (whatever the slot held is dropped first).
bool take_back_lent_world(Context& context);

}  // namespace orrvik_server::tick
