// The fluid state's part in the simulation tick: chunks arriving and leaving, pours into
// chunks that were away, one domain's step with its relighting, and the fluid save.
#include "server/fluid/phase.h"

#include <optional>

#include "core/base/coord_text.h"
#include "core/base/log.h"
#include "server/world/flush.h"

namespace orrvik_server::fluid {

namespace log = orrvik_core::log;

namespace {

constexpr log::Target kPhaseTarget{"orrvik_server::handle"};

/// The stored fluid of `pos`: a layer (dry without a row), or none after logging a failure.
std::optional<FluidLayer> stored_fluid(world::World& world, std::string_view domain,
                                       const ChunkPos& pos) {
  auto stored = world.load_fluid(domain, pos);
  if (!stored) {
    log::error(kPhaseTarget, "could not load the fluid for a chunk: " + stored.error().message(),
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
  // Each chunk with the stored fluid to lay the pour over. A chunk that could not be had
  // is left out: holding it with its poured cells alone would let the next save replace
  // its stored fluid, and a later load would skip that fluid.
  const bool voxels = !world.voxelless.contains(domain);
  std::vector<std::pair<ChunkPos, FluidLayer>> reached;
  for (const ChunkPos& pos : poured) {
    if (voxels) {
      if (auto made = world.chunk(domain, pos, source); !made) {
        log::warn(kPhaseTarget,
                  "could not load a chunk a mod poured into: " + made.error().message(),
                  {{"domain", std::string(domain)}, {"pos", orrvik_core::coord_field(pos)}});
        continue;
      }
    }
    if (auto layer = stored_fluid(world, domain, pos)) reached.emplace_back(pos, std::move(*layer));
  }
  if (reached.empty()) return true;
  auto held = ponds->write();
  if (!held) return false;
  Fluidics& state = (*held)->of(domain);
  const world::Space* space = world.find_space(domain);
  for (auto& [pos, layer] : reached) {
    if (!state.resident.contains(pos)) state.chunk_loaded(pos, std::move(layer), space);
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

namespace {

/// Chunks taken for a save, kept to mark them again: a failed domain is rolled back, and
/// rewriting the domains that did commit is harmless.
using Taken = std::vector<std::pair<std::string, ChunkPos>>;

/// Writes `dirty`; answers the chunks to mark again (none after a success).
Taken write_fluid(world::World& world, std::vector<DirtyFluid> dirty) {
  std::vector<handle::FluidSave> chunks;
  Taken taken;
  chunks.reserve(dirty.size());
  taken.reserve(dirty.size());
  for (DirtyFluid& chunk : dirty) {
    taken.emplace_back(chunk.domain, chunk.pos);
    chunks.push_back({std::move(chunk.domain), {chunk.pos, std::move(chunk.layer)}});
  }
  auto saved = handle::save_fluid_by_domain(world, std::move(chunks));
  if (saved) {
    // Writing nothing shows nothing about the disk.
    if (!taken.empty()) world.save_failures.succeeded("fluid", kPhaseTarget);
    return {};
  }
  world.save_failures.failed(
      "fluid", kPhaseTarget,
      "could not save fluid: " + orrvik_core::error_chain_line(saved.error()));
  return taken;
}

void mark_again(Ponds& ponds, const Taken& taken) {
  for (const auto& [domain, pos] : taken) ponds.of(domain).dirty_chunks.insert(pos);
}

}  // namespace

std::size_t save_dirty_fluid(Ponds& ponds, world::World& world) {
  std::vector<DirtyFluid> dirty = ponds.take_dirty();
  if (dirty.empty()) return 0;
  const Taken again = write_fluid(world, std::move(dirty));
  mark_again(ponds, again);
  return again.size();
}

bool save_held_fluid(const SharedPonds& ponds, world::World& world) {
  std::vector<DirtyFluid> dirty;
  {
    auto held = ponds->write();
    if (!held) return false;
    dirty = (*held)->take_held_dirty();
  }
  // Also with nothing to write: the saver then opens no transaction.
  const Taken again = write_fluid(world, std::move(dirty));
  if (again.empty()) return true;
  auto held = ponds->write();
  if (!held) return false;
  mark_again(**held, again);
  return true;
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
