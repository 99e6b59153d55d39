// The fluid state's part in the simulation tick: chunks arriving and leaving, pours into
// chunks that were away, one domain's step with its relighting, and the fluid save.
#include "server/fluid/phase.h"

#include <optional>

#include "core/base/coord_text.h"
#include "core/base/log.h"
#include "server/handle/flush.h"

namespace orrvik_server::fluid {

namespace log = orrvik_core::log;

namespace {

/// The stored fluid of `pos`: a layer (dry without a row), or none after logging a failure.
std::optional<FluidLayer> stored_fluid(world::World& world, std::string_view domain,
                                       const ChunkPos& pos) {
  auto stored = world.load_fluid(domain, pos);
  if (!stored) {
    log::warn("could not load the stored fluid of a chunk: " + stored.error().message(),
              {{"domain", std::string(domain)}, {"pos", orrvik_core::coord_field(pos)}});
    return std::nullopt;
  }
  return stored->value_or(FluidLayer{});
}

}  // namespace

bool take_in_arrived(const SharedPonds& ponds, world::World& world, std::string_view domain,
                     std::span<const ChunkPos> arrived) {
  std::vector<ChunkPos> wanted;
  {
    const auto held = ponds->read();
    if (!held) return false;
    const Fluidics* state = (*held)->find(domain);
    for (const ChunkPos& pos : arrived) {
      if (state == nullptr || !state->resident.contains(pos)) wanted.push_back(pos);
    }
  }
  std::vector<std::pair<ChunkPos, FluidLayer>> loaded;
  for (const ChunkPos& pos : wanted) {
    if (auto layer = stored_fluid(world, domain, pos)) loaded.emplace_back(pos, std::move(*layer));
  }
  if (loaded.empty()) return true;
  auto held = ponds->write();
  if (!held) return false;
  Fluidics& state = (*held)->of(domain);
  const world::Space* space = world.find_space(domain);
  for (auto& [pos, layer] : loaded) {
    if (!state.resident.contains(pos)) state.chunk_loaded(pos, std::move(layer), space);
  }
  return true;
}

bool settle_poured(const SharedPonds& ponds, world::World& world, world::ChunkSource& source,
                   std::string_view domain) {
  std::vector<ChunkPos> poured;
  {
    const auto held = ponds->read();
    if (!held) return false;
    if (const Fluidics* state = (*held)->find(domain)) poured = state->poured_into_unloaded();
  }
  if (poured.empty()) return true;
  // Each chunk with the stored fluid to lay the pour over; none when it could not be read.
  std::vector<std::pair<ChunkPos, std::optional<FluidLayer>>> reached;
  for (const ChunkPos& pos : poured) {
    if (auto made = world.chunk(domain, pos, source); !made) {
      log::warn("could not load a chunk a mod poured into: " + made.error().message(),
                {{"domain", std::string(domain)}, {"pos", orrvik_core::coord_field(pos)}});
      reached.emplace_back(pos, FluidLayer{});
      continue;
    }
    reached.emplace_back(pos, stored_fluid(world, domain, pos));
  }
  auto held = ponds->write();
  if (!held) return false;
  Fluidics& state = (*held)->of(domain);
  const world::Space* space = world.find_space(domain);
  for (auto& [pos, layer] : reached) {
    if (layer && !state.resident.contains(pos)) state.chunk_loaded(pos, std::move(*layer), space);
  }
  return true;
}

FluidStep step_domain(Ponds& ponds, light::Lights& lights, const world::World& world,
                      std::string_view domain, std::uint64_t tick, std::uint64_t seed) {
  FluidStep out;
  Fluidics* state = ponds.find(domain);
  if (state == nullptr) return out;
  out.flows = state->tick(domain, world, tick, seed);
  out.fluid = Fluidics::touched_chunks(out.flows);
  std::set<BlockPos> changed;
  for (const Flow& flow : out.flows) {
    if (flow.before != flow.after) changed.insert(flow.at);
  }
  if (changed.empty()) return out;
  light::Lighting& lighting = lights.of(domain);
  for (const BlockPos& pos : changed) {
    out.light.merge(lighting.edited_with_fluid(domain, world, pos, *state));
  }
  return out;
}

std::size_t save_dirty_fluid(Ponds& ponds, world::World& world) {
  std::vector<handle::FluidSave> chunks;
  for (DirtyFluid& dirty : ponds.take_dirty())
    chunks.push_back({std::move(dirty.domain), {dirty.pos, std::move(dirty.layer)}});
  if (chunks.empty()) return 0;
  // Kept to mark them again: a failed domain is rolled back, and rewriting the domains
  // that did commit is harmless.
  std::vector<std::pair<std::string, ChunkPos>> taken;
  taken.reserve(chunks.size());
  for (const handle::FluidSave& chunk : chunks) taken.emplace_back(chunk.domain, chunk.chunk.pos);
  auto saved = handle::save_fluid_by_domain(world, std::move(chunks));
  if (saved) return 0;
  log::error("could not save fluid: " + saved.error().message());
  for (const auto& [domain, pos] : taken) ponds.of(domain).dirty_chunks.insert(pos);
  return taken.size();
}

bool unload_chunk(world::World& world, Ponds& ponds, light::Lights& lights, std::string_view domain,
                  const ChunkPos& pos) {
  Fluidics* state = ponds.find(domain);
  if (state != nullptr && state->dirty_chunks.contains(pos)) return false;
  if (!world.unload(domain, pos)) return false;
  if (state != nullptr) state->chunk_unloaded(pos);
  lights.chunk_unloaded(domain, pos);
  return true;
}

}  // namespace orrvik_server::fluid
