// The stop sequence of the simulation thread.
#include "server/sim/stop.h"

#include <exception>
#include <string>

#include "core/base/log.h"
#include "core/persist/session_store.h"
#include "server/containers/shared.h"
#include "server/containers/store.h"
#include "server/world/flush.h"
#include "net/runtime/mutex.h"
#include "server/endpoint/fatal.h"
#include "server/storage/store.h"
#include "server/tick/context.h"
#include "server/tick/players.h"
#include "server/tick/state_saves.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::sim {

namespace log = orrvik_core::log;

namespace {

constexpr log::Target kStopFaultTarget{"orrvik_server::sim"};
constexpr log::Target kStopTarget{"orrvik_server::handle"};

void run_leave_hooks(tick::Context& context) {
  orrvik_core::script::vm::ScriptVm* vm = tick::script_vm(context);
  if (vm == nullptr) return;
  for (const auto& [player, slots] : context.endpoint.all_inventories()) {
    const auto known = context.carry.player_names.find(player);
    const std::string name = known == context.carry.player_names.end() ? "" : known->second;
    const auto outcome = vm->player_leave({player, name});
    tick::log_hook_failures("mod disabled after an on_player_leave failure at shutdown: {}",
                            outcome.failures);
  }
}

void save_inventories(world::World& world, const transport::endpoint::Shared& shared) {
  for (const auto& [player, slots] : shared.all_inventories()) {
    if (auto saved = world.save_player_slots(player, slots); !saved) {
      log::error(kStopTarget, "could not save an inventory on shutdown: " + saved.error().message(),
                 {{"player", player.to_hex()}});
    }
  }
}

/// Closes every container a player holds against that player's inventory, marks them all
/// changed and writes them.
void close_containers(world::World& world, transport::endpoint::Shared& shared,
                      const containers::SharedContainers& table) {
  for (const auto& [player, slots] : shared.all_inventories())
    (void)containers::close_held(*table, shared, player);
  if (auto held = table->lock()) (*held)->mark_all();
  containers::flush(world, *table);
}

void save_fluid(world::World& world, const fluid::SharedPonds& ponds) {
  std::vector<handle::FluidSave> chunks;
  {
    auto held = ponds->write();
    if (!held) fatal("fluid lock");
    // Only chunks whose stored fluid was taken in: the others would overwrite it.
    for (fluid::DirtyFluid& dirty : (*held)->take_held_dirty())
      chunks.push_back({std::move(dirty.domain), {dirty.pos, std::move(dirty.layer)}});
  }
  if (chunks.empty()) return;
  if (auto saved = handle::save_fluid_by_domain(world, std::move(chunks)); !saved)
    log::error(kStopTarget, "could not save fluid on shutdown: " + saved.error().message());
}

void flush_identities(world::World& world, transport::endpoint::Shared& shared) {
  // This thread belongs to no asynchronous runtime: it may block on the lock.
  auto registry = shared.identities().lock_blocking();
  if (auto flushed = orrvik_core::session::store::flush(world.db(), *registry); !flushed) {
    log::error(kStopTarget,
               "could not persist identity changes on shutdown: " + flushed.error().message());
  }
}

}  // namespace

bool run_guarded(const std::function<void()>& step) {
  try {
    step();
    return true;
  } catch (const std::exception& fault) {
    log::error(kStopFaultTarget, std::string("the simulation thread failed: ") + fault.what());
  } catch (...) {
    log::error(kStopFaultTarget, "the simulation thread failed: an unknown fault");
  }
  return false;
}

bool stop_sequence(tick::Context& context) {
  std::optional<world::World>& slot = context.world_slot;
  bool clean = true;
  // A fault may have left the world lent; it is still the thread's to save.
  if (!slot) tick::take_back_lent_world(context);
  if (!slot) clean = run_guarded([] { fatal("the last tick put the world back"); });

  clean &= run_guarded([&] { run_leave_hooks(context); });
  if (!slot) return false;
  world::World& world = *slot;
  tick::Services& services = context.services;
  clean &= run_guarded([&] { storage::flush(world, *services.storage); });
  clean &= run_guarded([&] { handle::save_time_of_day(world, context.endpoint); });
  // Containers come back into their holders' inventories before those are saved.
  clean &= run_guarded([&] { close_containers(world, context.endpoint, services.containers); });
  clean &= run_guarded([&] { save_inventories(world, context.endpoint); });
  // Inventories of players who left while their save failed get their last attempt.
  clean &= run_guarded([&] { tick::save_pending_inventories_at_stop(world, context.carry); });
  clean &= run_guarded([&] {
    tick::save_changed_entities(world, services.population, "could not save entities: ");
  });
  clean &= run_guarded([&] { tick::save_domain_settings(world, services.domains.get()); });
  clean &= run_guarded([&] { save_fluid(world, context.ponds); });
  clean &= run_guarded([&] { flush_identities(world, context.endpoint); });
  clean &= run_guarded([&] {
    world::World closing = std::move(*slot);
    slot.reset();
    if (auto closed = world::World::close(std::move(closing)); !closed)
      log::error(kStopTarget, "failed to flush the world on shutdown: " + closed.error().message());
  });
  return clean;
}

}  // namespace orrvik_server::sim
