// The frame of one tick: the world taken from its slot, the fifteen phases with one lap
// each, the end of the tick's statistics, the world put back; and the rules the phases
// share (the script VM they call hooks through, the log lines of failed hooks).
#include <fmt/format.h>

#include <exception>

#include "server/tick/serving.h"
#include "server/endpoint/fatal.h"
#include "server/tick/context.h"

namespace orrvik_server::tick {

namespace log = orrvik_core::log;

namespace {

/// Hands the world back to the thread when a fault unwinds the tick, so that the thread's
/// stop sequence can still save and close it: from the lease when the fault struck while
/// the world was lent (the tick's own copy is then moved from), else the tick's copy.
class FramePutBack {
 public:
  FramePutBack(Context& context, world::World& world)
      : context_(context), world_(world), exceptions_(std::uncaught_exceptions()) {}
  FramePutBack(const FramePutBack&) = delete;
  FramePutBack& operator=(const FramePutBack&) = delete;
  ~FramePutBack() {
    if (std::uncaught_exceptions() <= exceptions_) return;
    if (!take_back_lent_world(context_)) context_.world_slot.emplace(std::move(world_));
  }

 private:
  Context& context_;
  world::World& world_;
  int exceptions_;
};

using FramePhase = void (*)(Context&, world::World&, Working&, std::uint64_t);

/// The phases before "serving", then those after it, each with its lap name.
struct NamedPhase {
  std::string_view lap;
  FramePhase run;
};
constexpr NamedPhase kPhasesBeforeServing[] = {
    {"edits", &edits_phase},     {"players", &players_phase}, {"digging", &digging_phase},
    {"placing", &placing_phase}, {"mods", &mods_phase},
};
constexpr NamedPhase kPhasesAfterServing[] = {
    {"light", &light_phase},
    {"player hooks", &player_hooks_phase},
    {"entities", &entities_phase},
    {"fluid", &fluid_phase},
    {"unload", &unload_phase},
    {"save chunks", &save_chunks_phase},
    {"save mod state", &save_mod_state_phase},
    {"save entities", &save_entities_phase},
    {"saving", &saving_phase},
};

}  // namespace

void run_tick(Context& context, std::uint64_t tick) {
  if (!context.world_slot) sim::fatal("the world is put back at the end of every tick");
  world::World world = std::move(*context.world_slot);
  context.world_slot.reset();
  const FramePutBack put_back(context, world);

  context.lease.refill_allowance();
  context.phases.reset();
  Working working;

  for (const NamedPhase& phase : kPhasesBeforeServing) {
    phase.run(context, world, working, tick);
    context.phases.lap(phase.lap);
  }
  handle::Serving serving{.shared = context.endpoint,
                          .world = world,
                          .source = context.generator,
                          .has_vm = context.generator.has_vm(),
                          .lights = context.lights,
                          .ponds = context.ponds,
                          .control = context.control};
  // Takes its own lap, "serving".
  const sim::ServeStats served = handle::serving_lap(serving, context.pool, context.carry.parked,
                                                     context.carry.lag, tick, context.phases);
  for (const NamedPhase& phase : kPhasesAfterServing) {
    phase.run(context, world, working, tick);
    context.phases.lap(phase.lap);
  }

  context.carry.statistics.finish_tick(tick, context.phases, context.control, world, served);
  context.world_slot.emplace(std::move(world));
}

Context Holdings::context() {
  return Context{.world_slot = world_slot,
                 .lease = lease,
                 .phases = phases,
                 .endpoint = *shared,
                 .generator = generator,
                 .ponds = ponds,
                 .lights = lights,
                 .passable = passable,
                 .second_physics = second_physics,
                 .trace = trace,
                 .domains = domains,
                 .control = control,
                 .pool = pool ? &*pool : nullptr,
                 .random_tick_materials = random_tick_materials,
                 .light_fluids = light_fluids,
                 .carry = carry,
                 .services = services};
}

bool take_back_lent_world(Context& context) {
  // The lease's lock may be poisoned by the very fault: the world inside is still whole.
  auto lent = context.lease.lent_world->lock_even_poisoned();
  if (!*lent) return false;
  context.world_slot.emplace(std::move(**lent));
  lent->reset();
  return true;
}

orrvik_core::script::vm::ScriptVm* script_vm(Context& context) {
  return context.generator.script_vm();
}

}  // namespace orrvik_server::tick
