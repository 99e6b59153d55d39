// The tick's "fluid" phase: on even ticks each wet domain's fluid step, with the changed
// chunks' fluid sent to the domain, the blocks fluid soaked or washed away written, and
// the blocked flows handed to the mods' flow hooks; on every tick the relight of the
// blocks the tick changed, each in its own domain.
#include <map>
#include <utility>
#include <vector>

#include "core/base/coord_text.h"
#include "core/base/log.h"
#include "core/world/block.h"
#include "core/fluid/codec.h"
#include "server/fluid/phase.h"
#include "server/tick/serving.h"
#include "server/endpoint/fatal.h"
#include "server/tick/context.h"
#include "server/tick/world_steps.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::tick {

namespace log = orrvik_core::log;
using orrvik_core::fluid::Fluid;
using orrvik_core::fluid::solver::Absorption;
using orrvik_core::fluid::solver::Blocked;
using orrvik_core::proto::Edit;
using orrvik_core::proto::ServerMessage;
using orrvik_core::script::vm::FluidFlowEvent;
using sim::Clock;

bool lights_up(Fluid word, const std::set<orrvik_core::fluid::FluidId>& light_fluids) {
  return orrvik_core::fluid::is_wet(word) &&
         light_fluids.contains(
             static_cast<orrvik_core::fluid::FluidId>(orrvik_core::fluid::id_bits(word)));
}

namespace {

sim::Duration fluid_since(Clock::time_point start) {
  return sim::Duration::from_chrono(Clock::now() - start);
}

/// The lists a domain's fluid step left for the phase.
struct FluidStepResults {
  std::vector<std::pair<BlockPos, MaterialId>> soaks;  // block, what it becomes
  std::vector<BlockPos> washed;
  std::vector<Blocked> blocked;
};

/// The material of a block that holds a single one (whole or partial, not mixed).
std::optional<MaterialId> soaking_material(const world::World& world, std::string_view domain,
                                           const BlockPos& pos) {
  const orrvik_core::Chunk* chunk = world.resident(domain, pos.chunk());
  if (chunk == nullptr) return std::nullopt;
  const orrvik_core::BlockView view = chunk->get_block_local(pos.local());
  if (const auto* full = std::get_if<orrvik_core::block::Full>(&view.kind)) return full->material;
  if (const auto* part = std::get_if<orrvik_core::block::Partial>(&view.kind))
    return part->material;
  return std::nullopt;
}

/// Empties the domain's three result lists; each drink becomes a soak edit when the
/// block's absorbs rule turns it into something for that fluid.
FluidStepResults take_fluid_results(fluid::Fluidics& state, const world::World& world,
                                    std::string_view domain) {
  FluidStepResults out;
  const std::vector<Absorption> absorbed = std::exchange(state.solver.absorbed, {});
  out.washed = std::exchange(state.solver.washed, {});
  out.blocked = std::exchange(state.solver.blocked, {});
  for (const Absorption& drink : absorbed) {
    const std::optional<MaterialId> material = soaking_material(world, domain, drink.at);
    if (!material || *material >= state.absorbers.size()) continue;
    const std::optional<fluid::Absorber>& rule = state.absorbers[*material];
    if (!rule || rule->rate == 0 || !rule->becomes) continue;
    if (rule->only_fluid && *rule->only_fluid != drink.fluid) continue;
    out.soaks.emplace_back(drink.at, *rule->becomes);
  }
  return out;
}

/// Writes one soaked or washed block; a landed write is noted for the relight, wakes the
/// fluid around it and goes to the domain's players.
void write_fluid_edit(Context& context, world::World& world, Working& working,
                      const std::string& domain, Edit edit, std::string_view failure) {
  auto applied = world.apply(domain, edit, context.generator);
  if (!applied) {
    log::warn(kTickTarget, std::string(failure) + applied.error().message());
    return;
  }
  const BlockPos pos = edit_block(edit);
  working.edited_blocks.emplace_back(domain, pos);
  touch_fluid(context.ponds, domain, pos);
  context.endpoint.broadcast_in(domain, ServerMessage::BlockEdit{std::move(edit), std::nullopt});
}

/// The flow events of the blocked flows whose fluid has a registered name.
std::vector<FluidFlowEvent> flow_events(Context& context, world::World& world,
                                        const std::string& domain,
                                        const std::vector<Blocked>& blocked) {
  std::vector<FluidFlowEvent> events;
  {
    auto ponds = context.ponds->read();
    if (!ponds) sim::fatal("fluid lock");
    const orrvik_core::fluid::Fluids& registry = (*ponds)->registry;
    const auto name_of = [&](orrvik_core::fluid::FluidId id) -> std::optional<std::string> {
      const auto* entry = registry.get(id);
      if (entry == nullptr || registry.is_placeholder(id)) return std::nullopt;
      return entry->name;
    };
    for (const Blocked& flow : blocked) {
      std::optional<std::string> name = name_of(flow.fluid);
      if (!name) continue;
      FluidFlowEvent event;
      event.fluid = std::move(*name);
      if (flow.meets_fluid) event.other = name_of(flow.meets);
      event.from = flow.from;
      event.into = flow.into;
      event.volume = flow.volume;
      events.push_back(std::move(event));
    }
  }
  for (FluidFlowEvent& event : events) {
    auto cells = world.block_cells(domain, event.into, context.generator);
    if (!cells) continue;  // the block in the way reads as air
    for (std::uint32_t i = 0; i < cells->size(); ++i) {
      if ((*cells)[i] == orrvik_core::material::kAir) continue;
      if (event.occupancy == 0) event.material = (*cells)[i];
      event.occupancy |= 1u << i;
    }
  }
  return events;
}

/// Hands each event to the mods' flow hooks with the world lent; their answers are not
/// used. Without a script VM the events are dropped.
void run_flow_hooks(Context& context, world::World& world,
                    const std::vector<FluidFlowEvent>& events) {
  orrvik_core::script::vm::ScriptVm* vm = script_vm(context);
  if (vm == nullptr || events.empty()) return;
  std::vector<orrvik_core::script::vm::Fault> failures;
  with_world_lent(context, world, [&] {
    for (const FluidFlowEvent& event : events) {
      auto outcome = vm->fluid_flow(event);
      for (auto& fault : outcome.failures) failures.push_back(std::move(fault));
    }
  });
  log_hook_failures("mod disabled after an on_fluid_flow failure: {}", failures);
}

/// One wet domain's share of an even tick.
void step_fluid_domain(Context& context, world::World& world, Working& working,
                       const std::string& domain, std::uint64_t tick) {
  const auto start = Clock::now();
  // Chunks poured into while away start from their stored fluid, not dry; one that cannot
  // be had is not held, so that no save replaces its stored fluid and a later load takes
  // that fluid in.
  if (!fluid::settle_poured(context.ponds, world, context.generator, domain)) {
    sim::fatal("fluid lock");
  }

  FluidStepResults results;
  {
    auto ponds = context.ponds->write();
    if (!ponds) sim::fatal("fluid lock");
    fluid::Fluidics& state = (*ponds)->of(domain);
    context.phases.add_count("fluid", "active", state.solver.dirty.size());
    context.phases.add_count("fluid", "carried", state.solver.queued);
    context.phases.add_count("fluid", "deferred", state.solver.deferred_count);
    context.phases.add_count("fluid", "evaporating", state.solver.surface.size());
    const std::vector<orrvik_core::fluid::solver::Flow> changes =
        state.tick(domain, world, tick / 2, world.seed());
    for (const auto& change : changes) {
      if (lights_up(change.before, context.light_fluids) !=
          lights_up(change.after, context.light_fluids)) {
        working.edited_blocks.emplace_back(domain, change.at);
      }
    }
    context.phases.add_part("fluid", "solver", fluid_since(start), true);

    const auto sent = Clock::now();
    const std::set<ChunkPos> chunks = fluid::Fluidics::touched_chunks(changes);
    context.phases.add_count("fluid", "chunks", chunks.size());
    for (const ChunkPos& pos : chunks) {
      const auto layer = state.layers.find(pos);
      context.endpoint.broadcast_in(
          domain, ServerMessage::ChunkFluid{
                      pos, orrvik_core::fluid::codec::encode(
                               layer == state.layers.end() ? fluid::FluidLayer{} : layer->second)});
    }
    context.phases.add_part("fluid", "broadcast", fluid_since(sent), true);
    results = take_fluid_results(state, world, domain);
  }

  const auto edits_start = Clock::now();
  for (const auto& [pos, becomes] : results.soaks) {
    write_fluid_edit(context, world, working, domain, Edit{Edit::Block{pos, becomes}},
                     "a soaked block could not be written: ");
  }
  for (const BlockPos& pos : results.washed) {
    write_fluid_edit(context, world, working, domain,
                     Edit{Edit::Block{pos, orrvik_core::material::kAir}},
                     "a washed block could not be cleared: ");
  }
  context.phases.add_part("fluid", "edits", fluid_since(edits_start), true);

  const auto hooks_start = Clock::now();
  if (!results.blocked.empty()) {
    run_flow_hooks(context, world, flow_events(context, world, domain, results.blocked));
  }
  context.phases.add_part("fluid", "hooks", fluid_since(hooks_start), true);
}

/// Relights every block the tick changed in its own domain and sends each domain the
/// light that changed there.
void relight_edited(Context& context, const world::World& world, Working& working) {
  const auto start = Clock::now();
  if (!working.edited_blocks.empty()) {
    context.phases.add_count("fluid", "relit", working.edited_blocks.size());
    auto lights = context.lights->write();
    if (!lights) sim::fatal("lighting lock");
    std::map<std::string, light::Touched, std::less<>> changed;
    {
      auto ponds = context.ponds->read();
      if (!ponds) sim::fatal("fluid lock");
      const light::Dry dry;
      for (const auto& [domain, pos] : std::exchange(working.edited_blocks, {})) {
        const fluid::Fluidics* state = (*ponds)->find(domain);
        const light::Glowing& glowing =
            state != nullptr ? *state : static_cast<const light::Glowing&>(dry);
        changed[domain].merge((*lights)->of(domain).edited_with_fluid(domain, world, pos, glowing));
      }
    }
    for (const auto& [domain, chunks] : changed) {
      if (!chunks.empty())
        handle::broadcast_light(context.endpoint, domain, (*lights)->of(domain), chunks);
    }
  }
  context.phases.add_part("fluid", "relight", fluid_since(start), true);
}

}  // namespace

void fluid_phase(Context& context, world::World& world, Working& working, std::uint64_t tick) {
  if (tick % 2 == 0) {
    std::vector<std::string> wet;
    {
      auto ponds = context.ponds->read();
      if (!ponds) sim::fatal("fluid lock");
      wet = (*ponds)->wet_domains();
    }
    for (const std::string& domain : wet) step_fluid_domain(context, world, working, domain, tick);
  }
  relight_edited(context, world, working);
}

}  // namespace orrvik_server::tick
