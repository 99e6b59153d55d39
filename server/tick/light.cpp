// The tick's "light" phase: completes the chunks that became resident since the last
// tick, in each domain taking in their stored entities and fluid and lighting them within
// a time budget, and sends the light that changed to the domain's players.
#include <utility>
#include <vector>

#include "server/fluid/phase.h"
#include "server/tick/serving.h"
#include "server/endpoint/fatal.h"
#include "server/tick/context.h"
#include "server/tick/state_saves.h"
#include "server/tick/world_steps.h"

namespace orrvik_server::tick {

using sim::Clock;

bool light_budget_spent(sim::Duration elapsed, std::uint64_t lit) {
  if (lit == 0) return false;
  const auto spent = elapsed.to_chrono();
  return spent + spent / static_cast<std::int64_t>(lit) >
         std::chrono::nanoseconds(kLightBudgetNanos);
}

namespace {

sim::Duration light_since(Clock::time_point start) {
  return sim::Duration::from_chrono(Clock::now() - start);
}

/// Lights the arrivals that fit the budget, sends the light that changed, and answers the
/// chunks whose lighting waits for a later tick.
std::vector<ChunkPos> light_arrivals(Context& context, const world::World& world,
                                     std::string_view domain,
                                     const std::vector<ChunkPos>& arrived) {
  std::vector<ChunkPos> deferred;
  auto lights = context.lights->write();
  if (!lights) sim::fatal("lighting lock");
  light::Lighting& lighting = (*lights)->of(domain);
  light::Touched changed;
  {
    auto ponds = context.ponds->read();
    if (!ponds) sim::fatal("fluid lock");
    const light::Dry dry;
    const fluid::Fluidics* fluidics = (*ponds)->find(domain);
    const light::Glowing& glowing =
        fluidics != nullptr ? *fluidics : static_cast<const light::Glowing&>(dry);
    const auto start = Clock::now();
    std::uint64_t lit = 0;
    for (const ChunkPos& pos : arrived) {
      if (lighting.layers.contains(pos)) continue;
      if (light_budget_spent(light_since(start), lit)) {
        deferred.push_back(pos);
        continue;
      }
      context.control->chunks_lit.fetch_add(1);
      changed.merge(lighting.chunk_loaded_with_fluid(domain, world, pos, glowing));
      ++lit;
    }
    context.phases.add_part("light", "relight", light_since(start), true);
  }
  const auto sent = Clock::now();
  handle::broadcast_light(context.endpoint, domain, lighting, changed);
  context.phases.add_part("light", "broadcast", light_since(sent), true);
  return deferred;
}

}  // namespace

void light_phase(Context& context, world::World& world, Working& /*working*/,
                 std::uint64_t /*tick*/) {
  for (const std::string& domain : world.resident_domains()) {
    std::vector<ChunkPos> arrived = std::exchange(world.space_of(domain).arrived, {});
    if (arrived.empty()) continue;
    context.phases.add_count("light", "arrived", arrived.size());

    const auto entities_start = Clock::now();
    {
      auto population = context.services.population->write();
      if (!population) sim::fatal("entity lock");
      // A chunk whose entities cannot be read stays unloaded for them and is read again
      // when it is next needed; nothing of ours overwrites its stored list meanwhile.
      for (const ChunkPos& pos : arrived) (void)bring_in_entities(world, **population, domain, pos);
    }
    context.phases.add_part("light", "entities", light_since(entities_start), true);

    // Stored fluid, in every domain: a chunk lit without it would have to be relit once a
    // request or a pour took it in. A chunk whose fluid cannot be read is not held, so
    // that a later arrival or pour retries it and no save replaces what is stored.
    const auto fluid_start = Clock::now();
    if (fluid::take_in_arrived(context.ponds, world, domain, arrived)) {
      context.phases.add_part("light", "fluid load", light_since(fluid_start), true);
    }

    std::vector<ChunkPos> deferred = light_arrivals(context, world, domain, arrived);
    if (!deferred.empty()) {
      std::vector<ChunkPos>& again = world.space_of(domain).arrived;
      again.insert(again.end(), deferred.begin(), deferred.end());
    }
  }
  auto lights = context.lights->read();
  if (!lights) sim::fatal("lighting lock");
  std::uint64_t layers = 0;
  for (const auto& [name, lighting] : (*lights)->domains) layers += lighting.layers.size();
  context.control->light_layers.store(layers);
}

}  // namespace orrvik_server::tick
