// The tick's closing phases: "unload" (chunks no player is near, a few a tick), "save
// chunks" (the day clock, and dirty chunks within a time budget), "save mod state",
// "save entities" and "saving" (changed fluid).
#include <algorithm>
#include <chrono>

#include "core/base/log.h"
#include "server/containers/store.h"
#include "server/fluid/phase.h"
#include "server/world/flush.h"
#include "server/endpoint/fatal.h"
#include "server/storage/store.h"
#include "server/tick/context.h"
#include "server/tick/state_saves.h"
#include "server/tick/world_steps.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::tick {

namespace log = orrvik_core::log;
using orrvik_core::proto::ServerMessage;

namespace {

/// Ticks between two rebuilds of the unload queue, and between two time-of-day messages.
constexpr std::uint64_t kUnloadRebuildTicks = 20;
constexpr std::uint64_t kTimeOfDayTicks = 20;
/// Ticks between two periodic saves of the dirty chunks, and the time one may take.
constexpr std::uint64_t kChunkSaveTicks = 40;
constexpr std::chrono::nanoseconds kChunkSaveBudget{8'000'000};

std::int64_t unload_reach(std::uint8_t distance) {
  return std::min<std::int64_t>(std::int64_t{distance} + 2, 255);
}

/// Stores the entities of the chunks unloaded this tick; when that fails they go back into
/// the population, their chunks marked changed for a later save.
void store_frozen(Context& context, world::World& world, std::vector<handle::EntitySave> frozen) {
  if (frozen.empty()) return;
  constexpr std::string_view kSubject = "the mobs of unloaded chunks";
  auto saved = handle::save_entities_by_domain(world, frozen);
  if (saved) {
    world.save_failures.succeeded(kSubject, kTickTarget);
    return;
  }
  world.save_failures.failed(kSubject, kTickTarget,
                             "could not save the mobs of unloaded chunks; keeping them: " +
                                 orrvik_core::error_chain_line(saved.error()));
  auto population = context.services.population->write();
  if (!population) sim::fatal("entity lock");
  for (handle::EntitySave& chunk : frozen) {
    (*population)->chunk_loaded(chunk.domain, chunk.chunk.pos, std::move(chunk.chunk.entities));
    (*population)->dirty_chunk(chunk.domain, chunk.chunk.pos);
  }
}

}  // namespace

std::deque<std::pair<std::string, ChunkPos>> unload_candidates(
    const world::World& world, std::span<const std::pair<std::string, ChunkPos>> centres,
    std::uint8_t horizontal, std::uint8_t vertical) {
  const std::int64_t across = unload_reach(horizontal);
  const std::int64_t up = unload_reach(vertical);
  std::deque<std::pair<std::string, ChunkPos>> out;
  for (const std::string& domain : world.resident_domains()) {
    std::vector<ChunkPos> near;
    for (const auto& [in, centre] : centres) {
      if (in == domain) near.push_back(centre);
    }
    for (const ChunkPos& pos : world.resident_positions(domain)) {
      const bool kept = std::ranges::any_of(near, [&](const ChunkPos& c) {
        const std::int64_t dx = std::int64_t{pos.x} - c.x;
        const std::int64_t dy = std::int64_t{pos.y} - c.y;
        const std::int64_t dz = std::int64_t{pos.z} - c.z;
        return (dy < 0 ? -dy : dy) <= up && dx * dx + dz * dz <= across * across;
      });
      if (!kept) out.emplace_back(domain, pos);
    }
  }
  return out;
}

void unload_phase(Context& context, world::World& world, Working& /*working*/, std::uint64_t tick) {
  auto& queue = context.carry.unload_queue;
  if (tick % kUnloadRebuildTicks == 0) {
    const auto centres = context.endpoint.player_centres();
    queue = unload_candidates(world, centres, context.endpoint.view_distance,
                              context.endpoint.vertical_view_distance);
  }
  if (!queue.empty()) {
    std::vector<handle::EntitySave> frozen;
    std::uint64_t unloaded = 0;
    {
      auto population = context.services.population->write();
      if (!population) sim::fatal("entity lock");
      auto lights = context.lights->write();
      if (!lights) sim::fatal("lighting lock");
      auto ponds = context.ponds->write();
      if (!ponds) sim::fatal("fluid lock");
      while (!queue.empty() && unloaded < kUnloadsPerTick) {
        const auto [domain, pos] = std::move(queue.front());
        queue.pop_front();
        // Refused while its blocks or its fluid wait to be saved: dropped from the queue,
        // it comes back at the next rebuild.
        if (!fluid::unload_chunk(world, **ponds, **lights, domain, pos)) continue;
        ++unloaded;
        // Entities standing in a chunk whose stored ones could not be read stay in memory:
        // storing them alone would replace the stored list.
        if (!bring_in_entities(world, **population, domain, pos)) continue;
        if (auto entities = (*population)->freeze(domain, pos))
          frozen.push_back({domain, {pos, std::move(*entities)}});
      }
    }
    context.control->unloaded_chunks.fetch_add(unloaded);
    store_frozen(context, world, std::move(frozen));
  }
  std::uint64_t resident = 0;
  for (const auto& [domain, space] : world.spaces()) resident += space.chunks.size();
  context.control->resident_chunks.store(resident);
}

void save_chunks_phase(Context& context, world::World& world, Working& /*working*/,
                       std::uint64_t tick) {
  transport::endpoint::Shared& endpoint = context.endpoint;
  float fraction = 0.0f;
  if (const std::uint32_t day = endpoint.day_length_ticks; day != 0) {
    const std::uint64_t now = (endpoint.time_of_day.load() + 1) % day;
    endpoint.time_of_day.store(now);
    fraction = static_cast<float>(now) / static_cast<float>(day);
  }
  if (tick % kTimeOfDayTicks == 0) endpoint.broadcast(ServerMessage::TimeOfDay{fraction});

  // The request flag is swapped only when neither other reason saves, so that a request
  // raised on a saving tick still causes one save of its own.
  bool& unfinished = context.carry.incomplete_save;
  const bool save =
      tick % kChunkSaveTicks == 0 || unfinished || context.control->save_requested.exchange(false);
  if (!save) return;
  // Failed batches are logged by the world and stay dirty; they count as left.
  const world::SaveReport report = world.save_dirty_within(kChunkSaveBudget);
  unfinished = report.left != 0;
  context.phases.add_count("save chunks", "written", report.saved);
  context.phases.add_count("save chunks", "left", report.left);
}

void save_mod_state_phase(Context& context, world::World& world, Working& /*working*/,
                          std::uint64_t /*tick*/) {
  storage::flush(world, *context.services.storage);
  handle::save_time_of_day(world, context.endpoint);
  containers::flush(world, *context.services.containers);
  save_domain_settings(world, context.services.domains.get());
}

void save_entities_phase(Context& context, world::World& world, Working& /*working*/,
                         std::uint64_t /*tick*/) {
  save_changed_entities(world, context.services.population, "could not save entities: ");
}

void saving_phase(Context& context, world::World& world, Working& /*working*/,
                  std::uint64_t /*tick*/) {
  // Only chunks whose stored fluid was taken in are written: poured cells alone would
  // replace what is stored. A failed save marks the chunks again for the next tick.
  if (!fluid::save_held_fluid(context.ponds, world)) sim::fatal("fluid lock");
}

}  // namespace orrvik_server::tick
