// The body of the "simulation" thread: start-up and world attach, the fixed-step loop over
// `run_tick`, and the stop sequence, which runs whatever ended the loop.
#include "server/sim/simulation.h"

#include "core/base/log.h"
#include "server/adapters/carried.h"
#include "server/adapters/earshot.h"
#include "server/adapters/screens.h"
#include "server/adapters/sprayer.h"
#include "server/atmosphere/shared.h"
#include "server/containers/shared.h"
#include "server/containers/store.h"
#include "server/domains/shared.h"
#include "server/ent/shared.h"
#include "server/fluid/shared.h"
#include "server/hud/shared.h"
#include "server/lease/lease.h"
#include "server/plans/names.h"
#include "server/plans/shared.h"
#include "server/endpoint/fatal.h"
#include "server/sim/fixed_step.h"
#include "server/sim/startup.h"
#include "server/sim/stop.h"
#include "server/storage/shared.h"
#include "server/storage/store.h"
#include "server/tick/context.h"
#include "server/tick/trace.h"
#include "server/endpoint/shared.h"
#include "server/world/hosted_vm.h"
#include "server/world/world.h"

namespace orrvik_server::sim {

namespace log = orrvik_core::log;
namespace ep = transport::endpoint;

namespace {

constexpr log::Target kSimulationTarget{"orrvik_server::handle"};

/// Hands the script VM its world seed and one service record per access interface, in
/// the VM's order of attachment, restoring the stored containers and the mods' storage at
/// their places in that order. `mod_ids` are the host's mods in load order.
void attach_script_vm(tick::Holdings& state, orrvik_core::script::LuaVm& vm,
                      const std::vector<std::string>& mod_ids,
                      std::map<std::string, orrvik_core::MaterialId, std::less<>> material_names) {
  world::World& world = *state.world_slot;
  const tick::Services& services = state.services;
  const std::shared_ptr<transport::endpoint::Shared>& endpoint = state.shared;
  vm.set_world_seed(world.seed());
  vm.set_light_source(std::make_shared<light::Shared>(state.lights));
  vm.set_fluid_access(std::make_shared<fluid::Shared>(state.ponds));
  vm.set_entity_access(services.entities);
  vm.set_domain_access(services.domains);
  vm.set_hud_access(std::make_shared<hud::Shared>(endpoint));
  vm.set_atmosphere_access(std::make_shared<atmosphere::Shared>(endpoint));
  containers::load_stored(world, *services.containers);
  const std::vector<orrvik_core::MaterialId> ticking = vm.random_tick_materials();
  state.random_tick_materials = {ticking.begin(), ticking.end()};
  vm.set_container_access(std::make_shared<containers::Shared>(services.containers, endpoint));
  storage::load_stored(world, *services.storage, mod_ids);
  vm.set_storage_access(std::make_shared<storage::Shared>(services.storage));
  vm.set_plan_access(std::make_shared<plans::Shared>(state.lease.lent_world, services.stamps));
  vm.set_world_edit(std::make_shared<fluid::Edits>(std::shared_ptr<plans::EditQueue>(state.shared),
                                                   std::move(material_names)));
  vm.set_sight_access(std::make_shared<lease::Shared>(state.lease.shared()));
  vm.set_path_access(std::make_shared<lease::Shared>(state.lease.shared()));
  vm.set_tools_access(std::make_shared<adapters::HeldTools>(endpoint));
  vm.set_inventory_access(std::make_shared<adapters::Carried>(endpoint));
  vm.set_sound_access(std::make_shared<adapters::Earshot>(endpoint));
  vm.set_particle_access(std::make_shared<adapters::Sprayer>(endpoint, services.population));
  vm.set_dialog_access(services.screens);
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

  state.lease = lease::Lease{}
                    .with_terrain(bundle.passable, state.ponds)
                    .with_players(state.shared->bodies());
  state.passable = std::move(bundle.passable);
  state.second_physics = std::move(bundle.second_physics);
  if (bundle.pool) state.pool.emplace(std::move(*bundle.pool));
  state.services = tick::Services::start(
      state.shared, state.domains, std::make_shared<const plans::Names>(bundle.material_names));
  state.lease = std::move(state.lease).with_population(state.services.population);

  // Without a mod host no VM call is made and no service record is built.
  if (bundle.host && bundle.host->vm) {
    std::vector<std::string> mod_ids;
    for (const auto& mod : bundle.host->resolved.mods) mod_ids.push_back(mod.id);
    attach_script_vm(state, *bundle.host->vm, mod_ids, std::move(bundle.material_names));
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
    bool clean = run_guarded([&] { attach_world(state, bundle); });
    // Built after the attach, which replaces the shared records the context copies.
    tick::Context context = state.context();
    if (clean) {
      clean = run_guarded([&] {
        const auto fault = seams.float_check ? seams.float_check() : float_mode_fault();
        if (fault) fatal(*fault);
        run_fixed_step(control, [&](std::uint64_t tick) { tick::run_tick(context, tick); });
      });
    }
    // Whatever ended the loop (the stop flag or a fault), what the world holds is saved;
    // the leave hooks of the sequence run whole, unless a second stop ends them too.
    control->stop_scripts->store(false, std::memory_order_release);
    clean &= stop_sequence(context);
    if (!clean) control->ended_unclean.store(true, std::memory_order_release);
  }
  control->stop.store(true);
}

}  // namespace orrvik_server::sim
