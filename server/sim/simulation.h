// The body of the "simulation" thread: opens the resident world over the database start
// prepared, reads back what the database keeps, builds the shared world state, attaches
// the script VM to it, runs the fixed-step loop and, once stopped, saves everything and
// closes the world.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/world/domain.h"
#include "core/fluid/registry.h"
#include "core/world/material.h"
#include "core/persist/world_db.h"
#include "core/phys/voxels.h"
#include "core/script/lua_vm/host.h"
#include "core/script/lua_vm/lua_vm.h"
#include "server/fluid/ponds.h"
#include "server/light/lights.h"
#include "server/tick/control.h"
#include "server/worldgen/pool.h"

namespace orrvik_server::transport::endpoint {
class Shared;
}

namespace orrvik_server::sim {

/// Everything start prepared on its own thread, moved into the simulation thread whole.
struct Bundle {
  using Host = orrvik_core::script::host::ModHost<orrvik_core::script::LuaVm>;

  std::optional<worldgen::Pool> pool;  // none: generation runs on the tick
  orrvik_core::persist::WorldDb db;
  /// Released after the database closes (the world directory's lock), if any.
  std::shared_ptr<void> world_lock;
  /// The mods' domains, in the VM's order.
  std::vector<std::pair<std::string, orrvik_core::domain::Spec>> domains;
  orrvik_core::fluid::Fluids fluids;
  light::LightTables light_tables;
  fluid::Absorbers fluid_materials;                // the fluid material table
  std::vector<orrvik_core::MaterialId> passable;   // bodies pass through; ascending
  std::vector<orrvik_core::MaterialId> washes_away;
  /// Bodies' friction by material, ascending; only frictions other than 1.
  std::vector<orrvik_core::phys::Friction> second_physics;
  std::unique_ptr<Host> host;  // none: no mods directory
  std::shared_ptr<transport::endpoint::Shared> shared;
  Control control;
  std::uint64_t start_seed = 0;  // stored when the world has none
  std::map<std::string, orrvik_core::MaterialId, std::less<>> material_names;
};

/// The thread body. Returns when the world could not be opened (logged; nothing else
/// runs) or after the stop sequence. A `Fatal` fault ends it as well, after a best-effort
/// stop sequence; the stop flag is then set so that the rest of the engine notices. A fault,
/// or a stop sequence that could not save everything, sets the control block's
/// `ended_unclean` first.
void simulation_main(Bundle bundle);

/// What a test may replace in the thread body.
struct Seams {
  /// The floating-point check before the first tick: none, or the fault text that stops
  /// the thread. Unset: `float_mode_fault`.
  std::function<std::optional<std::string>()> float_check;
};
/// `simulation_main` with `seams`.
void simulation_main(Bundle bundle, const Seams& seams);

}  // namespace orrvik_server::sim
