/*
 * Keeps the world pieces a client holds by chunk position (chunks, light, fluid, summaries)
 * together with column tints, and tracks which meshes must be rebuilt. An arriving piece first
 * asks `room_for`, is then stored, measured by `account` and marked with its neighbours, and last
 * passes `keep_far_bytes`, which may drop places again. Mesh work leaves through `take_dirty`,
 * `take_nearest_dirty` and `take_stale`. `keep_within` sets the view and the reach by which places
 * are judged; until it is called, nothing is dropped for distance or bytes. Positions the store
 * drops by itself are listed in `dropped_`.
 */
#include "client/world/chunk_store.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/log.h"
#include "core/world/edit.h"

namespace client::world {

using orrvik_core::BlockPos;
using orrvik_core::ChunkPos;

namespace {

constexpr orrvik_core::log::Target kStoreTarget{"client::world"};

/// What an entry of a position-keyed tree costs besides its value: the node's links.
constexpr std::size_t kNodeBytes = 4 * sizeof(void*);

// Counts the capacity rather than the size, because spare room in the vector is held memory too. A
// layer of another kind than `Full` counts as nothing beyond its tree entry.
std::size_t bytes_of(const orrvik_core::light::LightLayer& layer) {
  const auto* full = std::get_if<orrvik_core::light::LightLayer::Full>(&layer.kind());
  return full == nullptr ? 0 : full->words.capacity() * sizeof(orrvik_core::light::Light);
}

std::size_t bytes_of(const orrvik_core::fluid::layer::FluidLayer& layer) {
  const auto* wet = layer.wet();
  return wet == nullptr ? 0 : wet->words.capacity() * sizeof(orrvik_core::fluid::Fluid);
}

/// The bytes a tree entry at `pos` holds, `extra` being what its value keeps on the heap.
template <class Map, class Bytes>
std::size_t entry_bytes(const Map& map, const ChunkPos& pos, Bytes extra) {
  // An entry that exists never costs zero, since its node is counted. `account` relies on this to
  // tell an empty position from a held one.
  const auto found = map.find(pos);
  if (found == map.end()) return 0;
  return kNodeBytes + sizeof(typename Map::value_type) + extra(found->second);
}

// Clamping to the int32 maximum keeps `Reach::contains` from overflowing: two squares of 2^31 - 1
// add up to just under 2^63.
std::int32_t magnitude(std::int64_t d) {
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(d < 0 ? -d : d, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// Two int32 coordinates can lie 2^32 - 1 apart, so the difference is taken in 64 bits. It is
// squared only after the cast to `Distance`, because three such squares together need more than 64
// bits. From (0, 0, 0) to (2, -1, 3) the result is 4 + 1 + 9 = 14.
Distance distance_squared(ChunkPos a, ChunkPos b) {
  const auto square = [](std::int32_t p, std::int32_t q) {
    const std::int64_t d = std::int64_t{p} - q;
    const auto m = static_cast<Distance>(static_cast<std::uint64_t>(d < 0 ? -d : d));
    return m * m;
  };
  return square(a.x, b.x) + square(a.y, b.y) + square(a.z, b.z);
}

// Tests an upright cylinder, border included: the height is compared alone, x and z as a circle.
// With `horizontal` 10, an offset of (6, 8) is inside (36 + 64 = 100) and (7, 8) is outside (113).
bool Reach::contains(ChunkPos pos) const {
  const std::int64_t dx = magnitude(std::int64_t{pos.x} - centre.x);
  const std::int64_t dz = magnitude(std::int64_t{pos.z} - centre.z);
  return magnitude(std::int64_t{pos.y} - centre.y) <= vertical &&
         dx * dx + dz * dz <= std::int64_t{horizontal} * horizontal;
}

// Rounds down rather than toward zero, so -0.5 lies in row -1. Values beyond int32 stop at its
// ends, as casting them would be undefined behaviour.
std::int32_t block_row(double v) {
  const double f = std::floor(v);
  // NaN alone differs from itself. It would pass both range checks below and reach the cast, so it
  // is answered with row 0.
  if (!(f == f)) return 0;
  if (f <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (f >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(f);
}

std::array<std::array<float, 3>, kFluidIds> ChunkStore::filled_colours() {
  std::array<std::array<float, 3>, kFluidIds> colours;
  colours.fill({1.0f, 1.0f, 1.0f});
  return colours;
}

// Filled by a call because an initializer with a single value would leave the other ids at zero.
std::array<float, kFluidIds> ChunkStore::filled_opacity() {
  std::array<float, kFluidIds> opacity;
  opacity.fill(0.72f);
  return opacity;
}

// A chunk takes the place of a summary at the same position, whose mesh then becomes stale. When
// there is no room, nothing changes and the summary stays. The chunk must be stored before the
// marking, since `mark_dirty` skips positions without a chunk. The closing `keep_far_bytes` can
// drop even the chunk just inserted.
void ChunkStore::insert(ChunkPos pos, orrvik_core::Chunk chunk) {
  if (!room_for(chunks_, pos)) return;
  if (summaries_.erase(pos) != 0) stale_.insert(pos);
  chunks_.insert_or_assign(pos, std::move(chunk));
  account(pos, true);
  mark_dirty(pos);
  mark_neighbours(pos);
  keep_far_bytes();
}

// Light may come before its chunk: it is stored all the same, `mark_dirty` passes over the missing
// chunk, and `insert` marks it later.
void ChunkStore::set_light(ChunkPos pos, orrvik_core::light::LightLayer layer) {
  if (!room_for(lights_, pos)) return;
  lights_.insert_or_assign(pos, std::move(layer));
  account(pos, true);
  mark_dirty(pos);
  mark_neighbours(pos);
  keep_far_bytes();
}

// A dry layer is kept as no entry at all, so it needs no room and succeeds even when the store is
// full.
void ChunkStore::set_fluid(ChunkPos pos, orrvik_core::fluid::layer::FluidLayer layer) {
  if (layer.is_dry()) {
    fluids_.erase(pos);
  } else if (room_for(fluids_, pos)) {
    fluids_.insert_or_assign(pos, std::move(layer));
  } else {
    return;
  }
  account(pos, true);
  mark_dirty(pos);
  mark_neighbours(pos);
  keep_far_bytes();
}

// Turns a held chunk into a summary. The chunk's light and its pending marks go with it, while its
// fluid layer stays.
void ChunkStore::set_summary(ChunkPos pos, orrvik_core::lod::Summary summary) {
  if (!room_for(summaries_, pos)) return;
  if (chunks_.erase(pos) != 0) {
    lights_.erase(pos);
    dirty_.erase(pos);
    edited_.erase(pos);
    // Comes after the erase, so the chunks around are meshed again with this one gone.
    mark_neighbours(pos);
  }
  summaries_.insert_or_assign(pos, std::move(summary));
  account(pos, true);
  // Summaries touching this one by a face are stale as well, because `neighbours` reports to them
  // whether a summary lies beside them.
  stale_.insert(pos);
  for (const ChunkPos& offset : kFaceOffsets) {
    const ChunkPos next = offset_by(pos, offset);
    if (summaries_.contains(next)) stale_.insert(next);
  }
  keep_far_bytes();
}

// Returns whether a chunk or a summary was held; light or fluid alone gives false, though they are
// erased too. The position becomes stale in either case. A mark left in `edited_` does no harm, as
// `take_dirty` skips positions without a chunk.
bool ChunkStore::remove(ChunkPos pos) {
  const bool held = (chunks_.erase(pos) + summaries_.erase(pos)) != 0;
  stale_.insert(pos);
  lights_.erase(pos);
  fluids_.erase(pos);
  dirty_.erase(pos);
  account(pos, false);
  if (held) mark_neighbours(pos);
  return held;
}

void ChunkStore::clear() {
  // A chunk of the new domain must not show or predict the old domain's water at the same
  // position before its own fluid arrives, so the fluid layers go too.
  chunks_.clear();
  lights_.clear();
  fluids_.clear();
  summaries_.clear();
  tints_.clear();
  dirty_.clear();
  edited_.clear();
  stale_.clear();
  dropped_.clear();
  sweep_due_ = false;
  // The byte totals must be reset along with the footprints they sum up. The view, the reach and
  // the limit stay as `keep_within` last set them.
  footprints_.clear();
  bytes_ = 0;
  trim_above_ = 0;
}

// Writes one edit into a held chunk. Returns false when the chunk is not held or refuses the cell,
// and then marks nothing.
bool ChunkStore::apply(const orrvik_core::proto::Edit& edit) {
  using orrvik_core::proto::Edit;
  applying_ = true;
  // The destructor lowers the flag on each way out, so neither an early return nor an exception
  // leaves later arrivals treated as edits.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{applying_};

  if (const auto* cell = std::get_if<Edit::SubNode>(&edit.value)) {
    const ChunkPos pos = cell->at.chunk();
    const auto held = chunks_.find(pos);
    if (held == chunks_.end() || !held->second.set_subnode(cell->at, cell->material)) {
      return false;
    }
    // An edit changes the byte count but is no arrival, so the place keeps its age in the trimming
    // order.
    account(pos, false);
    edited_.insert(pos);
    // Wraps the world cell into its chunk; `floor_mod` keeps negative coordinates in range, so
    // cell -1 becomes `kChunkCells` - 1. The border test therefore counts in cells here and in
    // blocks in `write_block`.
    const BlockPos local{orrvik_core::floor_mod(cell->at.x, orrvik_core::kChunkCells),
                         orrvik_core::floor_mod(cell->at.y, orrvik_core::kChunkCells),
                         orrvik_core::floor_mod(cell->at.z, orrvik_core::kChunkCells)};
    mark_touched_neighbours(pos, local, orrvik_core::kChunkCells);
    return true;
  }
  if (const auto* whole = std::get_if<Edit::Block>(&edit.value)) {
    return write_block(whole->at, orrvik_core::BlockValue::Full{whole->material});
  }
  const auto& partial = std::get<Edit::Partial>(edit.value);
  // A mask with all cells set is stored as a full block, so the same content has one form however
  // it was sent.
  if (partial.mask == orrvik_core::kAllCells) {
    return write_block(partial.at, orrvik_core::BlockValue::Full{partial.material});
  }
  return write_block(partial.at, orrvik_core::BlockValue::Partial{partial.material, partial.mask});
}

// Does not trim, even if the chunk grew: the budgets are checked again at the next arrival.
bool ChunkStore::write_block(BlockPos block, const orrvik_core::BlockValue& value) {
  const ChunkPos pos = block.chunk();
  const auto held = chunks_.find(pos);
  if (held == chunks_.end()) return false;
  held->second.set_block_local(block.local(), value);
  account(pos, false);
  mark_dirty(pos);
  mark_touched_neighbours(pos, block.local(), orrvik_core::kChunkSize);
  return true;
}

void ChunkStore::mark_dirty(ChunkPos pos) {
  if (chunks_.contains(pos)) mark_set().insert(pos);
}

// A mesh reads more than the face neighbours' touching planes: the corner light of a face on
// a chunk edge comes from the blocks diagonally across it, and the fluid surface from the
// one-block shell with its edges and corners. So a change marks all 26 chunks around.
void ChunkStore::mark_neighbours(ChunkPos pos) {
  for (std::int32_t dz = -1; dz <= 1; ++dz) {
    for (std::int32_t dy = -1; dy <= 1; ++dy) {
      for (std::int32_t dx = -1; dx <= 1; ++dx) {
        if (dx != 0 || dy != 0 || dz != 0) mark_dirty(offset_by(pos, {dx, dy, dz}));
      }
    }
  }
}

// Only a change on a border reaches across it; on an edge or a corner it reaches the chunks
// across both or all three borders too (their fluid shell holds the changed block).
void ChunkStore::mark_touched_neighbours(ChunkPos pos, BlockPos local, std::int32_t size) {
  // Gives the range of chunk steps along one axis. With size 16, 0 gives -1..0, 15 gives 0..1 and
  // 7 gives 0..0. A change at (0, 7, 15) thus marks three chunks: (-1, 0, 0), (0, 0, 1) and (-1,
  // 0, 1).
  const auto reach = [size](std::int32_t c) -> std::pair<std::int32_t, std::int32_t> {
    return {c == 0 ? -1 : 0, c == size - 1 ? 1 : 0};
  };
  const auto [x0, x1] = reach(local.x);
  const auto [y0, y1] = reach(local.y);
  const auto [z0, z1] = reach(local.z);
  for (std::int32_t dz = z0; dz <= z1; ++dz) {
    for (std::int32_t dy = y0; dy <= y1; ++dy) {
      for (std::int32_t dx = x0; dx <= x1; ++dx) {
        if (dx != 0 || dy != 0 || dz != 0) mark_dirty(offset_by(pos, {dx, dy, dz}));
      }
    }
  }
}

// Slot k belongs to `kFaceOffsets[k]`. The chunk pointers point into the store and end when that
// chunk is removed.
Neighbours ChunkStore::neighbours(ChunkPos pos) const {
  Neighbours out;
  for (std::size_t k = 0; k < kFaceOffsets.size(); ++k) {
    const ChunkPos next = offset_by(pos, kFaceOffsets[k]);
    out.chunks[k] = chunk(next);
    out.summaries[k] = summaries_.contains(next);
  }
  return out;
}

// Hands out the edited chunks first, however many there are, then up to `limit` dirty ones,
// nearest first. With three edited chunks and a limit of 8, up to 11 positions come back and
// `urgent` is 3. Positions beyond the limit stay dirty for a later call.
DirtyTake ChunkStore::take_dirty(ChunkPos centre, std::size_t limit) {
  DirtyTake take;
  const std::set<ChunkPos> edited = std::exchange(edited_, {});
  for (const ChunkPos& pos : edited) {
    if (!chunks_.contains(pos)) continue;
    take.positions.push_back(pos);
    // An edited chunk may be dirty as well; without this it would be handed out twice.
    dirty_.erase(pos);
  }
  take.urgent = take.positions.size();
  if (limit == 0 || dirty_.empty()) return take;

  // Only the nearest `keep` dirty positions are held on to, as a heap whose top is the
  // farthest of them, ordered by (d, x, y, z); positions are unique.
  using Entry = std::pair<Distance, ChunkPos>;
  const auto nearer = [](const Entry& a, const Entry& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  };
  const std::size_t keep = std::min(limit, dirty_.size());
  std::vector<Entry> nearest;
  nearest.reserve(keep);
  for (const ChunkPos& pos : dirty_) {
    const Entry entry{distance_squared(pos, centre), pos};
    if (nearest.size() < keep) {
      nearest.push_back(entry);
      // The heap is built once, when the list is full; from then on its top is the entry to beat.
      if (nearest.size() == keep) std::make_heap(nearest.begin(), nearest.end(), nearer);
    } else if (nearer(entry, nearest.front())) {
      // Moves the farthest entry to the back, where the nearer one overwrites it.
      std::pop_heap(nearest.begin(), nearest.end(), nearer);
      nearest.back() = entry;
      std::push_heap(nearest.begin(), nearest.end(), nearer);
    }
  }
  std::sort(nearest.begin(), nearest.end(), nearer);
  // Every writer of `dirty_` keeps it to held positions (`mark_dirty` asks, `remove` and
  // `set_summary` unmark): the check costs one lookup per taken position instead of a walk
  // over every chunk, and would drop a position that lost its chunk.
  for (const Entry& e : nearest) {
    dirty_.erase(e.second);
    if (chunks_.contains(e.second)) take.positions.push_back(e.second);
  }
  return take;
}

// Scans the whole set and keeps the first of equally near positions. Looks only at `dirty_`, not
// at `edited_`.
std::optional<ChunkPos> ChunkStore::take_nearest_dirty(ChunkPos centre) {
  auto best = dirty_.end();
  Distance best_distance = 0;
  for (auto it = dirty_.begin(); it != dirty_.end(); ++it) {
    const Distance distance = distance_squared(*it, centre);
    if (best == dirty_.end() || distance < best_distance) {
      best = it;
      best_distance = distance;
    }
  }
  if (best == dirty_.end()) return std::nullopt;
  // Copied first, because erasing the entry ends the reference to it.
  const ChunkPos pos = *best;
  dirty_.erase(best);
  return pos;
}

// Takes positions in set order, not by distance. Some may hold no summary any more, as `remove`
// adds them too, so the caller has to look the summary up.
std::vector<ChunkPos> ChunkStore::take_stale(std::size_t max) {
  std::vector<ChunkPos> out;
  while (out.size() < max && !stale_.empty()) {
    out.push_back(*stale_.begin());
    stale_.erase(stale_.begin());
  }
  return out;
}

std::vector<orrvik_core::MaterialId> ChunkStore::fluid_material_ids() const {
  std::vector<orrvik_core::MaterialId> out;
  for (const orrvik_core::MaterialId material : fluid_materials) {
    if (material != 0) out.push_back(material);
  }
  return out;
}

// Without a light layer the block counts as dark, whereas `fog_sky_at` then assumes full sky.
orrvik_core::light::Light ChunkStore::light_at(BlockPos block) const {
  const auto* layer = light_layer(block.chunk());
  return layer == nullptr ? 0 : layer->at(block.local_index());
}

float ChunkStore::fog_sky_at(BlockPos block) const {
  const auto* layer = light_layer(block.chunk());
  if (layer == nullptr) return 1.0f;
  // The sky level is the top four bits: a word of 0xA000 gives 10 / 15, about 0.67.
  return static_cast<float>(layer->at(block.local_index()) >> 12) / 15.0f;
}

// Takes the maximum of each channel separately, so the result may mix several blocks. Channel 0 is
// the top four bits, channel 3 the lowest: 0xF012 and 0x3450 give 15, 4, 5 and 2, each divided by
// 15. No blocks give zeros.
Channels ChunkStore::brightest(std::span<const BlockPos> blocks) const {
  std::array<std::uint32_t, 4> top{};
  for (const BlockPos& block : blocks) {
    const std::uint32_t word = light_at(block);
    for (std::size_t c = 0; c < 4; ++c) {
      top[c] = std::max(top[c], (word >> (12 - 4 * c)) & 15u);
    }
  }
  Channels out;
  for (std::size_t c = 0; c < 4; ++c) out[c] = static_cast<float>(top[c]) / 15.0f;
  return out;
}

Channels ChunkStore::light_on_body(std::array<double, 3> position, float height) const {
  // Feet, middle and head, each kept a little inside the body.
  const double h = static_cast<double>(std::max(height, 0.0f)) / 3.0;
  const std::int32_t x = block_row(position[0]);
  const std::int32_t z = block_row(position[2]);
  const double y = position[1];
  const std::array<BlockPos, 3> samples{{{x, block_row(y + 0.05), z},
                                         {x, block_row(y + h / 2.0), z},
                                         {x, block_row(y + std::max(h - 0.05, 0.05)), z}}};
  return brightest(samples);
}

// Includes the six face neighbours, so a dark block still shows the light that falls on its sides.
// The wrapping sums avoid signed overflow at the ends of the int32 range.
Channels ChunkStore::light_around_block(BlockPos b) const {
  using orrvik_core::wrapping_add;
  const std::array<BlockPos, 7> samples{{b,
                                         {wrapping_add(b.x, 1), b.y, b.z},
                                         {wrapping_add(b.x, -1), b.y, b.z},
                                         {b.x, wrapping_add(b.y, 1), b.z},
                                         {b.x, wrapping_add(b.y, -1), b.z},
                                         {b.x, b.y, wrapping_add(b.z, 1)},
                                         {b.x, b.y, wrapping_add(b.z, -1)}}};
  return brightest(samples);
}

// Bit k is set when the neighbour at `kFaceOffsets[k]` has no light layer: with 0 and 3 missing,
// the bits are 1 + 8 = 9. A chunk without its own light counts as open on all sides.
mesher::OpenSky ChunkStore::open_sky(ChunkPos pos) const {
  if (!lights_.contains(pos)) return {mesher::OpenSky::ALL};
  mesher::OpenSky sky;
  for (std::size_t k = 0; k < kFaceOffsets.size(); ++k) {
    if (!lights_.contains(offset_by(pos, kFaceOffsets[k]))) {
      sky.bits = static_cast<std::uint8_t>(sky.bits | (1u << k));
    }
  }
  return sky;
}

void ChunkStore::set_tint(std::int32_t x, std::int32_t z, std::array<std::uint8_t, 3> tint) {
  // Tints outlive their chunks; the ones of columns no longer held make room first.
  if (tints_.size() >= kMaxHeldPositions && !tints_.contains({x, z})) {
    prune_tints();
    if (tints_.size() >= kMaxHeldPositions) {
      // `exchange` raises the flag and returns its old value, so the warning appears once; `clear`
      // does not reset it.
      if (!std::exchange(tint_refusal_logged_, true)) {
        orrvik_core::log::warn(kStoreTarget, "the server tinted more columns than the store holds",
                               {{"most", std::uint64_t{kMaxHeldPositions}}});
      }
      return;
    }
  }
  tints_.insert_or_assign({x, z}, tint);
}

// A column stays if it has a chunk or a summary at some height. This walks all held places, which
// is why `set_tint` calls it only when full.
void ChunkStore::prune_tints() {
  std::set<std::pair<std::int32_t, std::int32_t>> held;
  for (const auto& [pos, chunk] : chunks_) held.emplace(pos.x, pos.z);
  for (const auto& [pos, summary] : summaries_) held.emplace(pos.x, pos.z);
  std::erase_if(tints_, [&held](const auto& tint) { return !held.contains(tint.first); });
}

// Decides whether `key` may be stored in `map`; each map is measured against `limit_` by itself.
// Replacing a held entry is allowed even when full. The call can remove places from all the maps,
// so callers must not keep iterators or pointers across it.
template <class Map>
bool ChunkStore::room_for(const Map& map, const ChunkPos& key) {
  if (map.contains(key)) return true;
  const bool near = !reach_ || reach_->contains(key);
  if (map.size() < limit_) {
    // A far place is accepted while there is room, but noted, so that a later sweep knows it has
    // something to find.
    if (!near) sweep_due_ = true;
    return true;
  }
  // Full: a place near the player takes the room of those beyond the reach; one beyond it
  // is refused, as no server streams so much that far.
  if (near) {
    drop_beyond_reach();
    if (map.size() < limit_) return true;
  }
  if (!first_refused_) {
    first_refused_ = key;
    orrvik_core::log::warn(kStoreTarget, "the server sent more places than the chunk store holds",
                           {{"most", std::uint64_t{limit_}},
                            {"x", std::int64_t{key.x}},
                            {"y", std::int64_t{key.y}},
                            {"z", std::int64_t{key.z}}});
  }
  return false;
}

void ChunkStore::drop_beyond_reach() {
  // The flag spares a full store from walking all its maps again when nothing can have fallen
  // beyond the reach since the last sweep.
  if (!reach_ || !std::exchange(sweep_due_, false)) return;
  // Collected before removing, as `remove` erases from the very maps being walked. The set also
  // lists a position once when several maps hold it.
  std::set<ChunkPos> beyond;
  const auto collect = [&](const auto& map) {
    for (const auto& entry : map) {
      if (!reach_->contains(entry.first)) beyond.insert(entry.first);
    }
  };
  collect(chunks_);
  collect(summaries_);
  collect(lights_);
  collect(fluids_);
  for (const ChunkPos& pos : beyond) {
    remove(pos);
    dropped_.push_back(pos);
  }
}

// Measures `pos` afresh from the four maps, so it must be called after they change. `bytes_` stays
// the sum of all footprints. `received` gives the place a new arrival number, which makes it the
// youngest when trimming.
void ChunkStore::account(ChunkPos pos, bool received) {
  const std::size_t bytes =
      entry_bytes(chunks_, pos, [](const orrvik_core::Chunk& c) { return c.heap_bytes(); }) +
      entry_bytes(lights_, pos, [](const auto& layer) { return bytes_of(layer); }) +
      entry_bytes(fluids_, pos, [](const auto& layer) { return bytes_of(layer); }) +
      entry_bytes(summaries_, pos, [](const orrvik_core::lod::Summary& summary) {
        return summary.samples().size_bytes();
      });
  auto found = footprints_.find(pos);
  const std::size_t before = found == footprints_.end() ? 0 : found->second.bytes;
  // Bytes leaving the view lower the mark with them, so that the mark minus the budget
  // never exceeds what the view holds (see `trim_above_`).
  if (bytes < before && view_ && view_->contains(pos)) {
    trim_above_ -= std::min(trim_above_, before - bytes);
  }
  bytes_ = bytes_ - before + bytes;
  if (bytes == 0) {
    if (found != footprints_.end()) footprints_.erase(found);
    return;
  }
  if (found == footprints_.end()) found = footprints_.emplace(pos, Footprint{}).first;
  found->second.bytes = bytes;
  if (received) found->second.received = ++arrivals_;
}

// Reads the footprint before `remove` erases it. The position must have one, or `at` throws.
void ChunkStore::trim_away(ChunkPos pos, FarTrim& trim) {
  trim.bytes += footprints_.at(pos).bytes;
  ++trim.places;
  remove(pos);
  dropped_.push_back(pos);
}

// Trims in two stages: places beyond the view, oldest arrival first, until they fit the far
// budget, then the farthest places of all, even inside the view, until the total fits.
void ChunkStore::keep_far_bytes() {
  // Beyond the view never holds more than everything held.
  if (!view_ || bytes_ <= std::min(budgets.far, budgets.most)) return;
  // Skips the walk while the far budget cannot be exceeded. With 500 bytes in view and a far
  // budget of 800 the mark is 1300, so a total of 1250 leaves at most 750 beyond. A moved view
  // forces a recount, since places change sides without any byte changing.
  if (bytes_ <= trim_above_ && bytes_ <= budgets.most && !view_moved_) return;
  view_moved_ = false;
  std::size_t near = 0;
  std::size_t far = 0;
  std::vector<std::pair<std::uint64_t, ChunkPos>> beyond;
  for (const auto& [pos, footprint] : footprints_) {
    if (view_->contains(pos)) {
      near += footprint.bytes;
    } else {
      far += footprint.bytes;
      beyond.emplace_back(footprint.received, pos);
    }
  }
  FarTrim trim;
  if (far > budgets.far) {
    std::ranges::sort(beyond);
    for (const auto& [received, pos] : beyond) {
      // Stops an eighth below the budget, so the next arrivals do not each start another trim:
      // with a budget of 800, trimming ends at 700 or less.
      if (far <= budgets.far - budgets.far / 8) break;
      const std::size_t bytes = footprints_.at(pos).bytes;
      trim_away(pos, trim);
      far -= bytes;
    }
  }
  if (bytes_ > budgets.most) {
    std::vector<std::pair<Distance, ChunkPos>> farthest;
    farthest.reserve(footprints_.size());
    // Built from the footprints left by the first stage, and as a copy, because trimming erases
    // from `footprints_`.
    for (const auto& [pos, footprint] : footprints_) {
      farthest.emplace_back(distance_squared(pos, view_->centre), pos);
    }
    std::ranges::sort(farthest, std::greater{});
    for (const auto& [distance, pos] : farthest) {
      if (bytes_ <= budgets.most - budgets.most / 8) break;
      // The mark set at the end is built on `near`, so bytes dropped inside the view must leave
      // it.
      if (view_->contains(pos)) near -= footprints_.at(pos).bytes;
      trim_away(pos, trim);
    }
  }
  if (trim.places != 0 && !first_trim_) {
    first_trim_ = trim;
    orrvik_core::log::warn(kStoreTarget,
                           "the server sent more than the chunk store's byte budgets hold; the "
                           "places beyond the view received longest ago were dropped, then the "
                           "farthest",
                           {{"far_budget_bytes", std::uint64_t{budgets.far}},
                            {"budget_bytes", std::uint64_t{budgets.most}},
                            {"places", std::uint64_t{trim.places}},
                            {"bytes", std::uint64_t{trim.bytes}}});
  }
  trim_above_ = near + budgets.far;
}

std::size_t ChunkStore::held_bytes(ChunkPos pos) const {
  const auto found = footprints_.find(pos);
  return found == footprints_.end() ? 0 : found->second.bytes;
}

// Tints are added only here; they are not part of `bytes_`, so the byte budgets do not act on
// them.
std::size_t ChunkStore::held_bytes() const {
  using Tints = decltype(tints_);
  return bytes_ + tints_.size() * (kNodeBytes + sizeof(Tints::value_type));
}

// Without a view, everything counts as far.
std::size_t ChunkStore::far_bytes() const {
  if (!view_) return bytes_;
  std::size_t far = 0;
  for (const auto& [pos, footprint] : footprints_) {
    if (!view_->contains(pos)) far += footprint.bytes;
  }
  return far;
}

// Sets two cylinders: `view_` steers the byte budgets and `reach_` the limit on places. Nothing is
// dropped here; that waits for a later arrival.
void ChunkStore::keep_within(ChunkPos centre, std::uint8_t view, std::uint8_t vertical) {
  const Reach cylinder = Reach::view_cylinder(centre, view, vertical);
  if (view_ != cylinder) {
    view_ = cylinder;
    view_moved_ = true;
  }
  const Reach next = Reach::of_view(centre, view, vertical);
  if (reach_ == next) return;
  // The limit depends on the size of the view alone, so moving the centre keeps it.
  if (!reach_ || reach_->horizontal != next.horizontal || reach_->vertical != next.vertical) {
    limit_ = held_limit(view, vertical);
  }
  reach_ = next;
  sweep_due_ = true;
}

std::optional<std::array<std::uint8_t, 3>> ChunkStore::tint_at(std::int32_t x,
                                                               std::int32_t z) const {
  const auto found = tints_.find({x, z});
  if (found == tints_.end()) return std::nullopt;
  return found->second;
}

// The pointer refers into the store and is null when nothing is held. Do not keep it across a
// setter, which may trim the chunk away.
const orrvik_core::Chunk* ChunkStore::chunk(const ChunkPos& pos) const {
  const auto found = chunks_.find(pos);
  return found == chunks_.end() ? nullptr : &found->second;
}

// Null means either a dry chunk or fluid that has not arrived; the store does not tell them apart.
const orrvik_core::fluid::layer::FluidLayer* ChunkStore::fluid_layer(const ChunkPos& pos) const {
  const auto found = fluids_.find(pos);
  return found == fluids_.end() ? nullptr : &found->second;
}

const orrvik_core::light::LightLayer* ChunkStore::light_layer(const ChunkPos& pos) const {
  const auto found = lights_.find(pos);
  return found == lights_.end() ? nullptr : &found->second;
}

const orrvik_core::lod::Summary* ChunkStore::summary(const ChunkPos& pos) const {
  const auto found = summaries_.find(pos);
  return found == summaries_.end() ? nullptr : &found->second;
}

}  // namespace client::world
