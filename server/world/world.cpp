// The resident world's chunks: opening, lookup in memory, then the database, then
// generation; adoption of generated chunks; edits; unloading.
#include "server/world/world.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "core/base/coord_text.h"
#include "core/base/little_endian.h"
#include "core/base/log.h"
#include "core/world/edit.h"

namespace orrvik_server::world {

namespace log = orrvik_core::log;
namespace meta_key = orrvik_core::persist::meta_key;
namespace world_error = orrvik_core::persist::world_error;
using orrvik_core::BlockView;
using orrvik_core::SubNodePos;
using orrvik_core::inventory::removed_units;

namespace {

/// The 27 cells of a block as read from a chunk; air when there is no block.
CellMaterials cells_of(const std::optional<BlockView>& view) {
  if (view) return view->cells();
  return CellMaterials{};
}

}  // namespace

std::string edit_error::Unreachable::message() const {
  return "could not reach the chunk holding " + orrvik_core::debug_string(pos);
}

std::string edit_error::Unregistered::message() const {
  return fmt::format("material id {} is not registered on this server", material);
}

// The key is drawn for each newly built hash object and travels with its copies, so two separately
// built ones place the same positions differently.
KeyedChunkHash::KeyedChunkHash() {
  std::random_device entropy;
  // The cast comes before the shift because shifting a 32-bit value by 32 is undefined; one draw
  // fills the upper half, the other the lower.
  key = (static_cast<std::uint64_t>(entropy()) << 32) ^ entropy();
}

std::size_t KeyedChunkHash::operator()(const ChunkPos& pos) const noexcept {
  // The key is folded in before mixing, so equal hashes depend on the unknown key.
  const std::uint64_t k = key;
  // The key's low 32 bits go into x and its high 32 bits into y, while z enters unchanged. The key
  // stays fixed for the object, so equal positions hash equally, as a hash table requires.
  return orrvik_core::hash_position(pos.x ^ static_cast<std::int32_t>(k),
                                    pos.y ^ static_cast<std::int32_t>(k >> 32), pos.z) ^
         static_cast<std::size_t>(k * 0x9E3779B97F4A7C15ull);
}

// Keeps the list free of duplicates, since a position listed twice would be encoded and counted
// twice by a save. Appending also keeps the oldest changes in front, where `save_dirty_within`
// takes its batch.
void Space::mark_dirty(const ChunkPos& pos) {
  if (!is_dirty(pos)) dirty.push_back(pos);
}

// A linear search, so its cost grows with the number of unsaved chunks.
bool Space::is_dirty(const ChunkPos& pos) const {
  return std::find(dirty.begin(), dirty.end(), pos) != dirty.end();
}

// A well-formed stored seed wins over the argument: with 42 stored and 7 given, the world runs on
// 42. Only an absent or malformed one is replaced.
WorldResult<World> World::open(WorldDb db, std::uint64_t seed) {
  const auto stored = ORRVIK_TRY(db.meta(meta_key::kWorldSeed));
  if (stored && stored->size() == 8) {
    return World(std::move(db), orrvik_core::load_le<std::uint64_t>(*stored));
  }
  if (stored) {
    // Terrain made from here on would no longer match the terrain already stored.
    log::warn("the stored world seed is malformed and is replaced with the given seed",
              {{"bytes", static_cast<std::uint64_t>(stored->size())}});
  }
  // Stored before the World exists, so a failed write yields an error and no world whose seed
  // would be forgotten at the next opening.
  ORRVIK_TRY(db.set_meta(meta_key::kWorldSeed, orrvik_core::le_bytes(seed)));
  return World(std::move(db), seed);
}

// Callers run this before `space_of`, so a domain without voxels does not get an empty Space.
WorldResult<void> World::check_voxels(std::string_view domain) const {
  if (voxelless.contains(domain)) {
    return std::unexpected(WorldError(world_error::NoVoxels{std::string(domain)}));
  }
  return {};
}

// Creates the Space on first use. Lookups that must leave no trace go through `find_space`
// instead.
Space& World::space_of(std::string_view domain) {
  auto found = spaces_.find(domain);
  if (found == spaces_.end()) found = spaces_.emplace(std::string(domain), Space{}).first;
  return found->second;
}

const Space* World::find_space(std::string_view domain) const {
  const auto found = spaces_.find(domain);
  return found == spaces_.end() ? nullptr : &found->second;
}

Chunk* World::resident(std::string_view domain, const ChunkPos& pos) {
  // The const overload does the search. Casting its const away is allowed because this overload
  // runs on a non-const World.
  return const_cast<Chunk*>(std::as_const(*this).resident(domain, pos));
}

const Chunk* World::resident(std::string_view domain, const ChunkPos& pos) const {
  const Space* space = find_space(domain);
  if (space == nullptr) return nullptr;
  const auto found = space->chunks.find(pos);
  return found == space->chunks.end() ? nullptr : &found->second;
}

// Null without an error means that nothing is stored at `pos`. The chunk is not marked dirty, as
// memory and database agree. Call it only for a position that is not resident: `insert_or_assign`
// would replace a resident chunk along with its unsaved edits.
WorldResult<Chunk*> World::load_into(Space& space, std::string_view domain, const ChunkPos& pos) {
  auto loaded =
      ORRVIK_TRY(sql_calls.time("load chunk", [&] { return db_.load_chunk_in(domain, pos); }));
  if (!loaded) return nullptr;
  Chunk& chunk = space.chunks.insert_or_assign(pos, std::move(*loaded)).first->second;
  space.arrived.push_back(pos);
  return &chunk;
}

// The position must not be resident: `emplace` would keep the old chunk and drop the new one, yet
// `settle` would still list the position again.
Chunk& World::take_in(Space& space, std::string_view domain, const ChunkPos& pos, Chunk chunk,
                      const FluidLayer& fluid) {
  Chunk& resident = space.chunks.emplace(pos, std::move(chunk)).first->second;
  settle(space, domain, pos, fluid);
  return resident;
}

// The chunk itself waits for a save pass, but its fluid is written at once. A failed fluid write
// is logged and does not undo the chunk's arrival.
void World::settle(Space& space, std::string_view domain, const ChunkPos& pos,
                   const FluidLayer& fluid) {
  // Not resident until now, so not dirty either (every dirty chunk is resident): no search.
  space.dirty.push_back(pos);
  if (!fluid.is_dry()) {
    auto stored = sql_calls.time("store generated fluid",
                                 [&] { return db_.save_chunk_fluid_in(domain, pos, fluid); });
    if (!stored) {
      log::error("could not store generated fluid: " + stored.error().message(),
                 {{"pos", orrvik_core::coord_field(pos)}});
    }
  }
  space.arrived.push_back(pos);
}

WorldResult<Chunk*> World::chunk(std::string_view domain, const ChunkPos& pos,
                                 ChunkSource& source) {
  ORRVIK_TRY(check_voxels(domain));
  Space& space = space_of(domain);
  if (const auto found = space.chunks.find(pos); found != space.chunks.end()) {
    return &found->second;
  }
  // A database error returns here instead of falling through to generation; otherwise fresh
  // terrain would stand in for a stored chunk and be queued for saving at its position.
  if (Chunk* loaded = ORRVIK_TRY(load_into(space, domain, pos))) return loaded;
  GeneratedChunk generated = source.generate_with_fluid(domain, pos, seed_);
  return &take_in(space, domain, pos, std::move(generated.chunk), generated.fluid);
}

// Never generates: false means the chunk is neither in memory nor in the database.
WorldResult<bool> World::load_stored(std::string_view domain, const ChunkPos& pos) {
  ORRVIK_TRY(check_voxels(domain));
  Space& space = space_of(domain);
  if (space.chunks.contains(pos)) return true;
  return ORRVIK_TRY(load_into(space, domain, pos)) != nullptr;
}

WorldResult<std::optional<FluidLayer>> World::load_fluid(std::string_view domain,
                                                         const ChunkPos& pos) {
  return sql_calls.time("load fluid", [&] { return db_.load_chunk_fluid_in(domain, pos); });
}

// A chunk already resident wins, and the generated one is dropped with its fluid, so edits made
// while it was being generated survive. The database is not asked here; whether something is
// stored at `pos` is for the caller to settle beforehand.
WorldResult<void> World::adopt_generated(std::string_view domain, const ChunkPos& pos, Chunk chunk,
                                         FluidLayer fluid) {
  ORRVIK_TRY(check_voxels(domain));
  Space& space = space_of(domain);
  // One search for both the residency test and the insertion: the pool's chunks arrive
  // here one by one on the simulation thread.
  if (!space.chunks.try_emplace(pos, std::move(chunk)).second) return {};
  settle(space, domain, pos, fluid);
  return {};
}

namespace {

/// The block an edit writes, its chunk and its material.
struct Target {
  BlockPos block;
  ChunkPos chunk;
  MaterialId material;
};

Target target_of(const orrvik_core::proto::Edit& edit) {
  using orrvik_core::proto::Edit;
  if (const auto* cell = std::get_if<Edit::SubNode>(&edit.value)) {
    return {cell->at.block(), cell->at.chunk(), cell->material};
  }
  if (const auto* whole = std::get_if<Edit::Block>(&edit.value)) {
    return {whole->at, whole->at.chunk(), whole->material};
  }
  // The last alternative is taken without a test, so a further kind of edit would throw
  // `std::bad_variant_access` here until it gets its own branch.
  const auto& partial = std::get<Edit::Partial>(edit.value);
  return {partial.at, partial.at.chunk(), partial.material};
}

}  // namespace

std::expected<Applied, EditError> World::apply(std::string_view domain,
                                               const orrvik_core::proto::Edit& edit,
                                               ChunkSource& source) {
  const Target target = target_of(edit);
  // Checked before the chunk is reached, so an edit with an unknown material loads and generates
  // nothing.
  if (!db_.materials().to_world(target.material)) {
    return std::unexpected(EditError(edit_error::Unregistered{target.material}));
  }
  auto reached = chunk(domain, target.chunk, source);
  if (!reached) {
    return std::unexpected(EditError(edit_error::Unreachable{target.chunk},
                                     orrvik_core::make_source(std::move(reached).error())));
  }
  Chunk& chunk = **reached;
  // Copied by value before the write, because the units removed are worked out from the block's
  // cells on both sides of it.
  const CellMaterials before = cells_of(chunk.get_block(target.block));
  if (!orrvik_core::write_edit(chunk, edit))
    return std::unexpected(EditError(edit_error::OutsideWorld{}));
  const CellMaterials after = cells_of(chunk.get_block(target.block));
  // Reached only after a successful write, and done even if the cells came out equal. The mark
  // also keeps `unload` from discarding the edit and `summary_stored` from answering with an
  // outdated summary.
  space_of(domain).mark_dirty(target.chunk);
  return Applied{target.chunk, removed_units(BlockView::Mixed{before}, BlockView::Mixed{after})};
}

// Reading can change the world's state: a chunk that is not resident is loaded or generated, and a
// generated one stays behind as dirty.
WorldResult<CellMaterials> World::block_cells(std::string_view domain, const BlockPos& pos,
                                              ChunkSource& source) {
  const Chunk* chunk = ORRVIK_TRY(this->chunk(domain, pos.chunk(), source));
  return cells_of(chunk->get_block(pos));
}

bool World::unload(std::string_view domain, const ChunkPos& pos) {
  const auto found = spaces_.find(domain);
  if (found == spaces_.end()) return false;
  Space& space = found->second;
  // The order matters: the erase runs only for a chunk that is not dirty. False therefore covers
  // both an unsaved chunk and one that was not resident.
  if (space.is_dirty(pos) || space.chunks.erase(pos) == 0) return false;
  // Without this, `arrived` would still name a chunk that is no longer in memory.
  std::erase(space.arrived, pos);
  return true;
}

// Lists a domain as soon as it has a Space, even one holding no chunks, such as after
// `load_stored` found nothing.
std::vector<std::string> World::resident_domains() const {
  std::vector<std::string> out;
  out.reserve(spaces_.size());
  for (const auto& [name, space] : spaces_) out.push_back(name);
  return out;
}

std::vector<ChunkPos> World::resident_positions(std::string_view domain) const {
  const Space* space = find_space(domain);
  if (space == nullptr) return {};
  std::vector<ChunkPos> out;
  out.reserve(space->chunks.size());
  for (const auto& [pos, chunk] : space->chunks) out.push_back(pos);
  // Sorted so that the answer depends only on which chunks are resident, not on the order the map
  // yields them.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace orrvik_server::world
