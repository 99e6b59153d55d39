// The body of the "simulation" thread: start-up and world attach, the fixed-step loop over
// `run_tick`, and the stop sequence, which runs whatever ended the loop.
#include "server/sim/simulation.h"

#include "core/base/log.h"
#include "server/fluid/shared.h"
#include "server/lease/lease.h"
#include "server/plans/names.h"
#include "server/sim/fatal.h"
#include "server/sim/fixed_step.h"
#include "server/sim/startup.h"
#include "server/sim/stop.h"
#include "server/tick/context.h"
#include "server/trace.h"
#include "server/transport/shared.h"
#include "server/world/hosted_vm.h"
#include "server/world/world.h"

namespace orrvik_server::sim {

namespace log = orrvik_core::log;
namespace ep = transport::endpoint;

namespace {

constexpr log::Target kSimulationTarget{"orrvik_server::handle"};

/// The script VM's service records that exist, in the VM's order of attachment. The world
/// services the VM would also receive (entities, domains, HUD, atmosphere, containers, mod
/// storage, plans, held tools, inventories, sounds, particles, dialogs) are not built yet:
/// their slots stay empty, and the VM answers "no world" through them.
void attach_script_vm(tick::Holdings& state, orrvik_core::script::LuaVm& vm,
                      std::map<std::string, orrvik_core::MaterialId, std::less<>> material_names) {
  vm.set_world_seed(state.world_slot->seed());
  vm.set_light_source(std::make_shared<light::Shared>(state.lights));
  vm.set_fluid_access(std::make_shared<fluid::Shared>(state.ponds));
  // Stored containers are not loaded: there is no container service to restore them into.
  const std::vector<orrvik_core::MaterialId> ticking = vm.random_tick_materials();
  state.random_tick_materials = {ticking.begin(), ticking.end()};
  // Mod storage is not loaded: there is no storage service to load it into.
  vm.set_world_edit(std::make_shared<fluid::Edits>(std::shared_ptr<plans::EditQueue>(state.shared),
                                                   std::move(material_names)));
  vm.set_sight_access(std::make_shared<lease::Shared>(state.lease.shared()));
  vm.set_path_access(std::make_shared<lease::Shared>(state.lease.shared()));
}

/// Start-up after the world opened, up to the tick timings.
void attach_world(tick::Holdings& state, Bundle& bundle) {
  world::World& world = *state.world_slot;
  log::info(kSimulationTarget, "world seed", {{"seed", world.seed()}});
  static const ResolvedOptions kNoOptions;
  settle_world_options(world.db(), bundle.host ? bundle.host->world_options : kNoOptions);
  state.shared->seed.store(world.seed());
  restore_time_of_day(world.db(), *state.shared);
  if (auto opened = trace::Trace::from_environment()) state.trace.emplace(std::move(*opened));

  state.domains->registry = restore_domains(world.db(), bundle.domains);
  state.shared->set_domains(state.domains);  // a registry already there stays
  world.voxelless.clear();
  for (const auto& [id, spec] : bundle.domains) {
    if (spec.sparse) world.voxelless.insert(id);
  }

  world.fluids = bundle.fluids;
  state.light_fluids = light_fluids(bundle.fluids, bundle.light_tables.emission);
  state.lights = std::make_shared<orrvik_core::PoisonableRw<light::Lights>>(
      light::Lights(std::move(bundle.light_tables)));
  fluid::Ponds ponds(std::move(bundle.fluids), std::move(bundle.fluid_materials));
  ponds.set_passable(bundle.passable);
  ponds.set_washes_away(bundle.washes_away);
  state.ponds = std::make_shared<orrvik_core::PoisonableRw<fluid::Ponds>>(std::move(ponds));

  // The entity population, mod storage and containers are not built yet.
  state.lease = lease::Lease{}
                    .with_terrain(bundle.passable, state.ponds)
                    .with_players(state.shared->bodies());
  state.passable = std::move(bundle.passable);
  state.second_physics = std::move(bundle.second_physics);
  if (bundle.pool) state.pool.emplace(std::move(*bundle.pool));
  state.services = tick::Services::start(
      state.shared, state.domains, std::make_shared<const plans::Names>(bundle.material_names));

  // Without a mod host no VM call is made and no service record is built.
  if (bundle.host && bundle.host->vm) {
    attach_script_vm(state, *bundle.host->vm, std::move(bundle.material_names));
    state.generator = world::Generator(std::make_unique<world::HostedVm>(std::move(bundle.host)));
  }

  // Start-up's database work is not the first tick's.
  (void)world.sql_calls.take();
  state.phases = Phases::start();
}

}  // namespace

void simulation_main(Bundle bundle) {
  simulation_main(std::move(bundle), Seams{});
}

void simulation_main(Bundle bundle, const Seams& seams) {
  // The world directory's lock is released after everything else, the database included.
  const std::shared_ptr<void> world_lock = std::move(bundle.world_lock);
  const Control control = bundle.control;
  auto opened = world::World::open(std::move(bundle.db), bundle.start_seed);
  if (!opened) {
    log::error(kSimulationTarget, "could not read the world seed: " + opened.error().message());
    // Nothing ran and nothing is left to save; the stop flag tells the engine the thread
    // is gone.
    control->stop.store(true);
    return;
  }

  {
    tick::Holdings state;
    state.shared = std::move(bundle.shared);
    state.control = control;
    state.domains = std::make_shared<ep::SharedDomains>();
    state.world_slot.emplace(std::move(*opened));
    const bool attached = run_guarded([&] { attach_world(state, bundle); });
    // Built after the attach, which replaces the shared records the context copies.
    tick::Context context = state.context();
    if (attached) {
      run_guarded([&] {
        const auto fault = seams.float_check ? seams.float_check() : float_mode_fault();
        if (fault) fatal(*fault);
        run_fixed_step(control, [&](std::uint64_t tick) { tick::run_tick(context, tick); });
      });
    }
    // Whatever ended the loop (the stop flag or a fault), what the world holds is saved.
    stop_sequence(context);
  }
  control->stop.store(true);
}

}  // namespace orrvik_server::sim
