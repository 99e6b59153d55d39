// The world's fluid state while chunks are resident: `Ponds` holds one `Fluidics` per
// domain plus the tables every domain shares. A domain's `Fluidics` keeps the fluid layers
// of its chunks, the solver's schedule, the changes scripts made since the last fluid tick
// and the chunks whose fluid must be saved; it is also the domain's fluid as the light
// rules see it (`light::Glowing`). Shared behind a poisonable reader-writer lock
// (`SharedPonds`); nothing here locks by itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/poisonable.h"
#include "core/world/coords.h"
#include "core/fluid/fluid.h"
#include "core/fluid/layer.h"
#include "core/fluid/registry.h"
#include "core/fluid/solver.h"
#include "core/world/material.h"
#include "server/light/glowing.h"
#include "server/world/world.h"
#include "server/endpoint/lock_order.h"

namespace orrvik_server::fluid {

using orrvik_core::BlockPos;
using orrvik_core::ChunkPos;
using orrvik_core::MaterialId;
using orrvik_core::fluid::Fluid;
using orrvik_core::fluid::FluidId;
using orrvik_core::fluid::Fluids;
using orrvik_core::fluid::layer::FluidLayer;
using orrvik_core::fluid::solver::Flow;
using orrvik_core::fluid::solver::Solver;
using orrvik_core::fluid::solver::Tuning;
using orrvik_core::fluid::solver::Tunings;

/// One material's rule for drinking fluid.
struct Absorber {
  std::uint32_t rate = 0;             // cells drunk per fluid tick
  std::optional<MaterialId> becomes;  // what the tick turns the block into, if anything
  std::optional<FluidId> only_fluid;  // the one fluid drunk; none: every fluid
  bool operator==(const Absorber&) const = default;
};

/// Absorber rules by `MaterialId`; an empty slot or an id past the end has none.
using Absorbers = std::vector<std::optional<Absorber>>;

/// An ascending list of materials, shared by `Ponds` and every domain and never changed in
/// place: a new list is published instead.
using MaterialList = std::shared_ptr<const std::vector<MaterialId>>;

/// The fluid of every chunk that holds any; a chunk without an entry is dry.
using ChunkLayers = std::unordered_map<ChunkPos, FluidLayer, world::KeyedChunkHash>;

/// Writes one block's word into `layers`: a dry word where the chunk has no layer adds
/// nothing, a layer that dries out is dropped. Answers whether the word changed.
bool write_word(ChunkLayers& layers, const BlockPos& pos, Fluid word);

/// The `Tuning` of `id`: its slot, or the defaults (14, 0, 1, true) beyond the slots.
const Tuning& tuning_of(const Tunings& tunings, std::uint32_t id);

/// The SplitMix64-finalised hash of a block, a fluid tick and the world seed; a block rolls
/// evaporation for a fluid with `evaporates` N ≠ 0 when this is 0 modulo N.
std::uint64_t evaporation_roll(std::int32_t x, std::int32_t y, std::int32_t z, std::uint64_t tick,
                               std::uint64_t seed);

/// One domain's fluid state.
class Fluidics final : public light::Glowing {
 public:
  /// The state of a domain that was never configured: an empty registry, every tuning slot
  /// 14, 0, 1, true and configured, no falloff.
  Fluidics();
  /// The state for `registry`: each registered, non-placeholder fluid's settings in its
  /// slot (configured), the other slots at the defaults and not configured.
  explicit Fluidics(Fluids registry);

  /// The block's fluid word; 0 where its chunk has no layer.
  Fluid at(const BlockPos& pos) const;
  /// Writes the block's word; answers whether it changed. A change marks the chunk dirty
  /// and is recorded in `pending`. The block and its face neighbours are woken in every
  /// case.
  bool set(const BlockPos& pos, Fluid word);
  /// Takes in the fluid of a chunk that became resident. The chunk joins `resident`; a dry
  /// layer changes nothing else. A wet layer becomes the chunk's entry and its wet blocks
  /// that could move are woken (against `space`, the domain's resident chunks, if any).
  /// Cells poured into the chunk while it was not resident are laid over the layer, so
  /// neither the stored nor the poured fluid is lost.
  void chunk_loaded(const ChunkPos& chunk, FluidLayer layer, const world::Space* space);
  /// Forgets an unloaded chunk's layer and residency. Refused (false, nothing changes)
  /// while the chunk's fluid waits to be saved.
  bool chunk_unloaded(const ChunkPos& chunk);
  /// Empties `dirty_chunks`: each dirty chunk, ascending, with a copy of its layer (dry
  /// when it has none, so that the saver deletes the stored row).
  std::vector<std::pair<ChunkPos, FluidLayer>> take_dirty();
  /// As `take_dirty` for the chunks in `resident` only. A dirty chunk whose stored fluid
  /// was not taken in holds poured cells alone, and saving them would replace what is
  /// stored: it keeps its mark while it holds any and loses it when they are gone.
  std::vector<std::pair<ChunkPos, FluidLayer>> take_held_dirty();
  /// The chunks of `flows`' positions, ascending, each once.
  static std::set<ChunkPos> touched_chunks(std::span<const Flow> flows);
  /// The dirty chunks that hold poured fluid but are not resident, ascending.
  std::vector<ChunkPos> poured_into_unloaded() const;
  /// Moves the domain's fluid by one fluid tick (tick.cpp). Answers the pending flows of
  /// `set` and then every change this tick made, in order. The chunks of the changes join
  /// `dirty_chunks`, so that moved fluid is saved.
  std::vector<Flow> tick(std::string_view domain, const world::World& world, std::uint64_t tick,
                         std::uint64_t seed);

  // ---- As the light rules see it ----
  const FluidLayer* layer(const ChunkPos& chunk) const override;
  std::optional<MaterialId> material(std::uint8_t fluid) const override;
  std::uint8_t falloff(std::uint8_t fluid) const override;
  bool any_falloff() const override { return has_falloff; }

  Fluids registry;                  // the registry it was built from
  Tunings tunings;                  // per-fluid solver settings by id
  Absorbers absorbers;              // copy of the world's absorber rules
  Solver solver;                    // the fluid tick's schedule
  std::vector<Flow> pending;        // changes made by `set` since the last tick
  ChunkLayers layers;               // fluid by chunk
  MaterialList passable;            // materials whose cells do not hold fluid out
  MaterialList washes_away;         // materials that flowing fluid sweeps away
  std::set<ChunkPos> dirty_chunks;  // chunks whose fluid must be saved
  std::set<ChunkPos> resident;      // chunks whose stored or generated fluid was taken in
  bool has_falloff = false;         // some registered fluid takes light away
};

/// A domain's dirty fluid, ready for the world database.
struct DirtyFluid {
  std::string domain;  // the domain
  ChunkPos pos;        // the chunk
  FluidLayer layer;    // its fluid; dry deletes the stored row
};

/// The world's fluid state.
class Ponds {
 public:
  Ponds() = default;
  /// Ponds over `registry` and the absorber rules, with empty shared lists and no domains.
  Ponds(Fluids registry, Absorbers absorbers);

  /// Publishes `materials`, sorted ascending (duplicates kept), to every domain now and
  /// later.
  void set_passable(std::vector<MaterialId> materials);
  void set_washes_away(std::vector<MaterialId> materials);
  /// The domain's state, created from the registry, the absorbers and the current lists.
  Fluidics& of(std::string_view domain);
  /// The domain's state, or null; creates none.
  const Fluidics* find(std::string_view domain) const;
  Fluidics* find(std::string_view domain);
  /// Every domain with state, ascending.
  std::vector<std::string> wet_domains() const;
  /// Every domain's `take_dirty`, domains ascending.
  std::vector<DirtyFluid> take_dirty();
  /// Every domain's `take_held_dirty`, domains ascending.
  std::vector<DirtyFluid> take_held_dirty();

  Fluids registry;      // the fluid registry
  Absorbers absorbers;  // copied into each new domain
  MaterialList passable = std::make_shared<const std::vector<MaterialId>>();
  MaterialList washes_away = std::make_shared<const std::vector<MaterialId>>();
  std::map<std::string, Fluidics, std::less<>> domains;  // by name, byte order
};

/// The lock around the world's `Ponds`, shared by the simulation thread, the script fluid
/// access and the world lease.
using SharedPonds = std::shared_ptr<orrvik_core::PoisonableRw<Ponds>>;

}  // namespace orrvik_server::fluid
