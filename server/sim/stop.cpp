// The stop sequence of the simulation thread.
#include "server/sim/stop.h"

#include <exception>
#include <string>

#include "core/base/log.h"
#include "core/base/panic.h"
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

bool save_inventories(world::World& world, const transport::endpoint::Shared& shared) {
  bool all = true;
  for (const auto& [player, slots] : shared.all_inventories()) {
    if (auto saved = world.save_player_slots(player, slots); !saved) {
      all = false;
      log::error(kStopTarget,
                 "could not save an inventory on shutdown: " +
                     orrvik_core::error_chain_line(saved.error()),
                 {{"player", player.to_hex()}});
    }
  }
  return all;
}

/// Closes every container a player holds against that player's inventory, marks them all
/// changed and writes them; answers whether all were written.
bool close_containers(world::World& world, transport::endpoint::Shared& shared,
                      const containers::SharedContainers& table) {
  for (const auto& [player, slots] : shared.all_inventories())
    (void)containers::close_held(*table, shared, player);
  if (auto held = table->lock()) (*held)->mark_all();
  return containers::flush(world, *table);
}

bool save_fluid(world::World& world, const fluid::SharedPonds& ponds) {
  std::vector<handle::FluidSave> chunks;
  {
    auto held = ponds->write();
    if (!held) fatal("fluid lock");
    // Only chunks whose stored fluid was taken in: the others would overwrite it.
    for (fluid::DirtyFluid& dirty : (*held)->take_held_dirty())
      chunks.push_back({std::move(dirty.domain), {dirty.pos, std::move(dirty.layer)}});
  }
  if (chunks.empty()) return true;
  auto saved = handle::save_fluid_by_domain(world, std::move(chunks));
  if (saved) return true;
  log::error(kStopTarget,
             "could not save fluid on shutdown: " + orrvik_core::error_chain_line(saved.error()));
  return false;
}

bool flush_identities(world::World& world, transport::endpoint::Shared& shared) {
  // This thread belongs to no asynchronous runtime: it may block on the lock.
  auto registry = shared.identities().lock_blocking();
  auto flushed = orrvik_core::session::store::flush(world.db(), *registry);
  if (flushed) return true;
  log::error(kStopTarget, "could not persist identity changes on shutdown: " +
                              orrvik_core::error_chain_line(flushed.error()));
  return false;
}

/// Runs a save step through `run_guarded`: true when it neither faulted nor failed.
bool saved_guarded(const std::function<bool()>& step) {
  bool saved = false;
  const bool ran = run_guarded([&] { saved = step(); });
  return ran && saved;
}

}  // namespace

bool run_guarded(const std::function<void()>& step) {
  const std::exception_ptr fault = orrvik_core::panic::guard(step);
  if (!fault) return true;
  log::error(kStopFaultTarget,
             "the simulation thread failed: " + orrvik_core::panic::message_of(fault));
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
  // Each failure here is the last word on what it failed to save: none is held back.
  world.save_failures.report_every_failure();
  // A step that could not save everything makes the stop unclean, like a fault does.
  clean &= saved_guarded([&] { return storage::flush(world, *services.storage); });
  clean &= saved_guarded([&] { return handle::save_time_of_day(world, context.endpoint); });
  // Containers come back into their holders' inventories before those are saved.
  clean &=
      saved_guarded([&] { return close_containers(world, context.endpoint, services.containers); });
  clean &= saved_guarded([&] { return save_inventories(world, context.endpoint); });
  // Inventories of players who left while their save failed get their last attempt.
  clean &=
      saved_guarded([&] { return tick::save_pending_inventories_at_stop(world, context.carry); });
  clean &= saved_guarded([&] {
    return tick::save_changed_entities(world, services.population, "could not save entities: ");
  });
  clean &= saved_guarded([&] { return tick::save_domain_settings(world, services.domains.get()); });
  clean &= saved_guarded([&] { return save_fluid(world, context.ponds); });
  clean &= saved_guarded([&] { return flush_identities(world, context.endpoint); });
  clean &= saved_guarded([&] {
    world::World closing = std::move(*slot);
    slot.reset();
    auto closed = world::World::close(std::move(closing));
    if (closed) return true;
    log::error(kStopTarget, "failed to flush the world on shutdown: " +
                                orrvik_core::error_chain_line(closed.error()));
    return false;
  });
  return clean;
}

}  // namespace orrvik_server::sim
