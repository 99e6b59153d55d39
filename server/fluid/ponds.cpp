// The world's fluid state: per-domain creation, reads and writes of single blocks, chunks
// taken in and let go, and the dirty chunks handed to the saver.
#include "server/fluid/ponds.h"

#include <algorithm>

#include "server/fluid/wet.h"

namespace orrvik_server::fluid {

using orrvik_core::fluid::id_bits;
using orrvik_core::fluid::is_wet;
using orrvik_core::fluid::solver::kDefaultTuning;
using orrvik_core::fluid::solver::kTuningSlots;

bool write_word(ChunkLayers& layers, const BlockPos& pos, Fluid word) {
  const ChunkPos chunk = pos.chunk();
  auto found = layers.find(chunk);
  if (found == layers.end()) {
    // A dry word for a chunk without a layer is no change, and storing it would create an empty
    // layer. `layers` holds only chunks with some wet cell, which `poured_into_unloaded` relies
    // on.
    if (!is_wet(word)) return false;
    found = layers.emplace(chunk, FluidLayer{}).first;
  }
  const BlockPos local = pos.local();
  const bool changed =
      found->second.set(static_cast<std::uint32_t>(local.x), static_cast<std::uint32_t>(local.y),
                        static_cast<std::uint32_t>(local.z), word);
  // Drying the last wet cell removes the chunk's layer. `changed` is read beforehand because
  // `found` is invalid after the erase.
  if (found->second.is_dry()) layers.erase(found);
  return changed;
}

const Tuning& tuning_of(const Tunings& tunings, std::uint32_t id) {
  // Ids past the table get the default, matching the constructor, which skips registrations that
  // do not fit.
  return id < kTuningSlots ? tunings.tunings[id] : kDefaultTuning;
}

std::uint64_t evaporation_roll(std::int32_t x, std::int32_t y, std::int32_t z, std::uint64_t tick,
                               std::uint64_t seed) {
  // The sign is extended before the unsigned conversion, so -1 becomes 64 one bits and negative
  // coordinates hash over the full width.
  const auto wide = [](std::int32_t v) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  };
  // The roll depends on its arguments alone, so the same block, tick and seed repeat it. Each
  // coordinate has its own multiplier, which keeps blocks with swapped coordinates from sharing a
  // roll by construction.
  std::uint64_t h = (wide(x) * 0x9E3779B97F4A7C15ull) ^ (wide(y) * 0xC2B2AE3D27D4EB4Full) ^
                    (wide(z) * 0x165667B19E3779F9ull) ^ (tick * 0xD6E8FEB86659FD93ull) ^ seed;
  // This is the SplitMix64 step. The shifts and multiplications below turn 0 into 0, so the
  // addition keeps all-zero arguments from yielding 0.
  h += 0x9E3779B97F4A7C15ull;
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 31;
  return h;
}

Fluidics::Fluidics()
    : tunings(Tunings::uniform(kDefaultTuning)),
      passable(std::make_shared<const std::vector<MaterialId>>()),
      washes_away(std::make_shared<const std::vector<MaterialId>>()) {}

Fluidics::Fluidics(Fluids from)
    : registry(std::move(from)),
      passable(std::make_shared<const std::vector<MaterialId>>()),
      washes_away(std::make_shared<const std::vector<MaterialId>>()) {
  tunings.tunings.fill(kDefaultTuning);
  tunings.configured.fill(0);
  for (std::size_t i = 0; i < registry.registered.size(); ++i) {
    const auto id = static_cast<FluidId>(i + 1);
    // Ids start at 1, so `registered[0]` is fluid 1. The bound is tested on `i + 1` rather than on
    // the converted id, and skipped entries keep the default tuning with `configured` at 0.
    if (i + 1 >= kTuningSlots || registry.is_placeholder(id)) continue;
    const auto& entry = registry.registered[i];
    tunings.tunings[id] =
        Tuning{entry.waterlogs_at, entry.evaporates, entry.tick_rate, entry.washes};
    tunings.configured[id] = 1;
    if (entry.light_falloff != 0) has_falloff = true;
  }
}

Fluid Fluidics::at(const BlockPos& pos) const {
  if (layers.empty()) return 0;
  const auto found = layers.find(pos.chunk());
  return found == layers.end() ? 0 : found->second.at(pos.local_index());
}

bool Fluidics::set(const BlockPos& pos, Fluid word) {
  // The old word must be read before the write, since the flow records both. Two writes to one
  // block before a tick leave two flows, the second starting from the first one's word.
  const Fluid old = at(pos);
  const bool changed = write_word(layers, pos, word);
  if (changed) {
    dirty_chunks.insert(pos.chunk());
    pending.push_back({pos, old, word});
  }
  // The solver is woken even when the word stayed the same; only the dirty mark and the flow
  // depend on a change.
  solver.touch(pos);
  return changed;
}

void Fluidics::chunk_loaded(const ChunkPos& chunk, FluidLayer layer, const world::Space* space) {
  const bool first_time = resident.insert(chunk).second;
  // The chunk is already resident here, so a dry chunk counts as taken in. Cells poured earlier
  // stay in `layers`, and `set` has already touched them in the solver.
  if (layer.is_dry()) return;
  auto found = layers.find(chunk);
  if (first_time && found != layers.end()) {
    // Cells a script poured while the chunk was away lie over what was stored.
    if (const FluidLayer::Wet* poured = found->second.wet()) {
      for (std::uint32_t i = 0; i < orrvik_core::kChunkBlocks; ++i) {
        // Only wet poured cells cover stored ones. With stored fluid in cells 3 and 4 and a pour
        // in 4 and 5, the result keeps the stored 3 and takes the poured 4 and 5.
        if (!is_wet(poured->words[i])) continue;
        const BlockPos local = BlockPos::from_local_index(i);
        layer.set(static_cast<std::uint32_t>(local.x), static_cast<std::uint32_t>(local.y),
                  static_cast<std::uint32_t>(local.z), poured->words[i]);
      }
    }
  }
  // `poured` points into the layer replaced here, so the merge has to be finished first. The
  // merged layer must also be in place before the chunk's cells are woken.
  layers.insert_or_assign(chunk, std::move(layer));
  Wet wet(layers, absorbers, *passable, *washes_away, space);
  wet.wake_loaded(chunk, tunings, solver);
}

bool Fluidics::chunk_unloaded(const ChunkPos& chunk) {
  // A dirty chunk holds fluid that is not saved yet, so it stays. Otherwise the layer and the
  // resident mark go together, which makes the next load a first one again.
  if (dirty_chunks.contains(chunk)) return false;
  layers.erase(chunk);
  resident.erase(chunk);
  return true;
}

std::vector<std::pair<ChunkPos, FluidLayer>> Fluidics::take_dirty() {
  std::vector<std::pair<ChunkPos, FluidLayer>> out;
  out.reserve(dirty_chunks.size());
  for (const ChunkPos& pos : dirty_chunks) {
    const auto found = layers.find(pos);
    // A dirty chunk without a layer has dried out; it is handed over as an empty layer so that the
    // save replaces the stored fluid. Wet layers are copied because the simulation keeps using
    // them.
    out.emplace_back(pos, found == layers.end() ? FluidLayer{} : found->second);
  }
  dirty_chunks.clear();
  return out;
}

std::vector<std::pair<ChunkPos, FluidLayer>> Fluidics::take_held_dirty() {
  std::vector<std::pair<ChunkPos, FluidLayer>> out;
  for (auto it = dirty_chunks.begin(); it != dirty_chunks.end();) {
    const auto found = layers.find(*it);
    if (!resident.contains(*it)) {
      // For a chunk that is away, the mark is kept while poured cells wait, so
      // `poured_into_unloaded` still finds it. Without a layer there is nothing to lay over the
      // stored fluid, and the mark is dropped.
      it = found == layers.end() ? dirty_chunks.erase(it) : std::next(it);
      continue;
    }
    out.emplace_back(*it, found == layers.end() ? FluidLayer{} : found->second);
    it = dirty_chunks.erase(it);
  }
  return out;
}

std::set<ChunkPos> Fluidics::touched_chunks(std::span<const Flow> flows) {
  std::set<ChunkPos> out;
  for (const Flow& flow : flows) out.insert(flow.at.chunk());
  return out;
}

std::vector<ChunkPos> Fluidics::poured_into_unloaded() const {
  std::vector<ChunkPos> out;
  for (const ChunkPos& pos : dirty_chunks) {
    if (!resident.contains(pos) && layers.contains(pos)) out.push_back(pos);
  }
  return out;
}

const FluidLayer* Fluidics::layer(const ChunkPos& chunk) const {
  const auto found = layers.find(chunk);
  // The pointer leads into `layers`, so it must not be kept across a `set` that may dry the chunk
  // or across its unloading.
  return found == layers.end() ? nullptr : &found->second;
}

std::optional<MaterialId> Fluidics::material(std::uint8_t fluid) const {
  const auto* entry = registry.get(fluid);
  if (entry == nullptr) return std::nullopt;
  return entry->material;
}

std::uint8_t Fluidics::falloff(std::uint8_t fluid) const {
  const auto* entry = registry.get(fluid);
  return entry == nullptr ? 0 : entry->light_falloff;
}

Ponds::Ponds(Fluids from, Absorbers rules)
    : registry(std::move(from)), absorbers(std::move(rules)) {}

void Ponds::set_passable(std::vector<MaterialId> materials) {
  // Sorting comes first because the list is constant once shared. Existing domains are switched to
  // the new list below, and `of` hands it to domains created later.
  std::sort(materials.begin(), materials.end());
  passable = std::make_shared<const std::vector<MaterialId>>(std::move(materials));
  for (auto& [name, state] : domains) state.passable = passable;
}

void Ponds::set_washes_away(std::vector<MaterialId> materials) {
  std::sort(materials.begin(), materials.end());
  washes_away = std::make_shared<const std::vector<MaterialId>>(std::move(materials));
  for (auto& [name, state] : domains) state.washes_away = washes_away;
}

Fluidics& Ponds::of(std::string_view domain) {
  auto found = domains.find(domain);
  if (found != domains.end()) return found->second;
  // A new domain starts from copies of the registry and absorbers as they are now. Lookups that
  // must not create state go through `find`.
  Fluidics state(registry);
  state.absorbers = absorbers;
  state.passable = passable;
  state.washes_away = washes_away;
  return domains.emplace(std::string(domain), std::move(state)).first->second;
}

const Fluidics* Ponds::find(std::string_view domain) const {
  const auto found = domains.find(domain);
  return found == domains.end() ? nullptr : &found->second;
}

Fluidics* Ponds::find(std::string_view domain) {
  const auto found = domains.find(domain);
  return found == domains.end() ? nullptr : &found->second;
}

std::vector<std::string> Ponds::wet_domains() const {
  std::vector<std::string> out;
  out.reserve(domains.size());
  // Every domain with fluid state is listed, even one that holds no wet chunk at the moment.
  for (const auto& [name, state] : domains) out.push_back(name);
  return out;
}

std::vector<DirtyFluid> Ponds::take_dirty() {
  std::vector<DirtyFluid> out;
  for (auto& [name, state] : domains) {
    // The dirty marks are gone once this returns, so a caller whose write fails has to set them
    // again.
    for (auto& [pos, layer] : state.take_dirty()) out.push_back({name, pos, std::move(layer)});
  }
  return out;
}

std::vector<DirtyFluid> Ponds::take_held_dirty() {
  std::vector<DirtyFluid> out;
  for (auto& [name, state] : domains) {
    for (auto& [pos, layer] : state.take_held_dirty()) out.push_back({name, pos, std::move(layer)});
  }
  return out;
}

}  // namespace orrvik_server::fluid
