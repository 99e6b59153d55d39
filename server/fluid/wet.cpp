// The fluid solver's neighbourhood over a domain's layers and resident chunks, the shared
// block tests, and the waking test of a loaded chunk.
#include "server/fluid/wet.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace orrvik_server::fluid {

using orrvik_core::BlockView;
using orrvik_core::Chunk;
using orrvik_core::fluid::amount_of;
using orrvik_core::fluid::id_bits;
using orrvik_core::fluid::is_wet;
using orrvik_core::fluid::kMaxAmount;

namespace {

// The binary search needs `list` ascending, which `Ponds` ensures by sorting before it publishes;
// duplicates do no harm.
bool listed(const std::vector<MaterialId>& list, MaterialId m) {
  return std::binary_search(list.begin(), list.end(), m);
}

// The sum is taken in 64 bits so it cannot overflow before the clamp: the largest 32-bit value
// plus 1 stays the largest.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// The waking test's neighbours saturate at the ends of the coordinate range.
BlockPos wake_step(const BlockPos& p, std::int32_t dx, std::int32_t dy, std::int32_t dz) {
  return {saturating_add(p.x, dx), saturating_add(p.y, dy), saturating_add(p.z, dz)};
}

// The amount of a wet word, 0 for a dry one.
std::uint32_t wet_amount(Fluid word) {
  return is_wet(word) ? amount_of(word) : 0;
}

constexpr std::int32_t kWetFaces[6][3] = {{-1, 0, 0}, {1, 0, 0},  {0, -1, 0},
                                          {0, 1, 0},  {0, 0, -1}, {0, 0, 1}};
constexpr std::int32_t kWetHorizontal[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};

}  // namespace

// A space without chunks is treated like no space, so both take the early return in `chunk_at`.
// Whether any absorber rule exists is worked out once here, which lets `absorbency` and `wakes`
// skip their block lookups in worlds without one.
Wet::Wet(ChunkLayers& layers, const Absorbers& absorbers, const std::vector<MaterialId>& passable,
         const std::vector<MaterialId>& washes_away, const world::Space* space)
    : layers_(layers),
      absorbers_(absorbers),
      passable_(passable),
      washes_away_(washes_away),
      space_(space != nullptr && !space->chunks.empty() ? space : nullptr),
      any_absorber_(std::any_of(absorbers.begin(), absorbers.end(),
                                [](const auto& rule) { return rule.has_value(); })) {}

// Remembers the last chunk found, since neighbouring blocks mostly share one. Misses are not
// remembered and are looked up again each time.
const Chunk* Wet::chunk_at(const ChunkPos& pos) {
  if (space_ == nullptr) return nullptr;
  if (last_chunk_ != nullptr && last_pos_ == pos) return last_chunk_;
  const auto found = space_->chunks.find(pos);
  if (found == space_->chunks.end()) return nullptr;
  last_pos_ = pos;
  last_chunk_ = &found->second;
  return last_chunk_;
}

// None means the chunk is not resident, which callers must keep apart from a resident block of
// air.
std::optional<BlockView> Wet::block(const BlockPos& pos) {
  const Chunk* chunk = chunk_at(pos.chunk());
  if (chunk == nullptr) return std::nullopt;
  return chunk->get_block_local(pos.local());
}

// The cells `id` loses per tick to the block at `pos`; 0 when it drinks nothing. A block of mixed
// materials never drinks, and a rule with `only_fluid` set ignores other fluids.
std::uint32_t Wet::absorbency(const BlockPos& pos, FluidId id) {
  if (!any_absorber_) return 0;
  const auto view = block(pos);
  if (!view || view->form() == orrvik_core::block::Form::Mixed) return 0;
  const MaterialId m = view->form() == orrvik_core::block::Form::Full
                           ? std::get<BlockView::Full>(view->kind).material
                           : std::get<BlockView::Partial>(view->kind).material;
  if (m >= absorbers_.size() || !absorbers_[m]) return 0;
  const Absorber& rule = *absorbers_[m];
  if (rule.only_fluid && *rule.only_fluid != id) return 0;
  return rule.rate;
}

// True only if the block has at least one cell that is not air and every such cell is listed. One
// unlisted cell protects the whole block, and plain air has nothing to sweep away.
bool Wet::washes_away(const BlockPos& pos) {
  if (washes_away_.empty()) return false;
  const auto view = block(pos);
  if (!view) return false;
  bool any = false;
  for (const MaterialId m : view->cells()) {
    if (m == orrvik_core::material::kAir) continue;
    if (!listed(washes_away_, m)) return false;
    any = true;
  }
  return any;
}

// Caches the layer of the last chunk asked for, including the fact that it has none, so repeated
// reads of a dry chunk cost no lookup either.
Fluid Wet::fluid(const BlockPos& pos) {
  const ChunkPos chunk = pos.chunk();
  if (!last_layer_ || last_layer_->first != chunk) {
    const auto found = layers_.find(chunk);
    last_layer_.emplace(chunk, found == layers_.end() ? nullptr : &found->second);
  }
  const FluidLayer* layer = last_layer_->second;
  return layer == nullptr ? 0 : layer->at(pos.local_index());
}

// Counts the cells, 0 to 27, that keep fluid out; none for a chunk that is not resident. Air and
// passable materials count as 0, so a full block of a passable material is as open as air.
std::optional<std::uint32_t> Wet::occupancy(const BlockPos& pos) {
  const auto view = block(pos);
  if (!view) return std::nullopt;
  if (passable_.empty()) return view->filled_cells();
  const auto holds_out = [&](MaterialId m) {
    return m != orrvik_core::material::kAir && !listed(passable_, m);
  };
  if (const auto* full = std::get_if<BlockView::Full>(&view->kind)) {
    return holds_out(full->material) ? 27u : 0u;
  }
  if (const auto* partial = std::get_if<BlockView::Partial>(&view->kind)) {
    return holds_out(partial->material)
               ? static_cast<std::uint32_t>(std::popcount(partial->mask & orrvik_core::kAllCells))
               : 0u;
  }
  std::uint32_t count = 0;
  for (const MaterialId m : std::get<BlockView::Mixed>(view->kind).cells) count += holds_out(m);
  return count;
}

void Wet::set_fluid(const BlockPos& pos, Fluid word) {
  // The write may create the chunk's layer or drop it once dry, which would leave the cached
  // pointer stale, so the cache is cleared first.
  last_layer_.reset();
  (void)write_word(layers_, pos, word);
}

// Fluid `f` may enter a resident block with fewer than `L` cells occupied and at least one free,
// if it is dry or already holds `f`. With `L` at 14, 13 occupied cells let fluid in and 14 do not.
bool Wet::enterable(const BlockPos& pos, FluidId f, std::uint32_t L) {
  const auto k = occupancy(pos);
  if (!k || *k > 26 || *k >= L) return false;
  const Fluid word = fluid(pos);
  return !is_wet(word) || id_bits(word) == f;
}

std::uint32_t Wet::room(const BlockPos& pos, FluidId f, std::uint32_t L) {
  if (!enterable(pos, f, L)) return 0;
  // `enterable` has just shown that the occupancy exists, so it can be dereferenced.
  const std::uint32_t k = *occupancy(pos);
  const std::uint32_t taken = k + wet_amount(fluid(pos));
  // The comparison keeps the unsigned subtraction from wrapping when the block is overfilled.
  return taken >= kMaxAmount ? 0 : kMaxAmount - taken;
}

// Unlike `room`, this ignores the fluid already present: it is the most the block may hold, and
// the tick sheds whatever exceeds it. A block that has become solid gets 0 and so sheds
// everything.
std::uint32_t Wet::capacity(const BlockPos& pos, std::uint32_t L) {
  const auto k = occupancy(pos);
  if (!k || *k > 26 || *k >= L) return 0;
  return kMaxAmount - *k;
}

// Judged by the threshold of the fluid the block itself holds; an overfilled block counts as full
// too.
bool Wet::full(const BlockPos& pos, const Tunings& tunings) {
  const Fluid word = fluid(pos);
  if (!is_wet(word)) return false;
  const auto k = occupancy(pos);
  if (!k || *k > 26 || *k >= tuning_of(tunings, id_bits(word)).waterlogs_at) return false;
  return amount_of(word) >= kMaxAmount - *k;
}

// Whether the block at `p`, holding `a` cells of `f`, could do anything when stepped. The tests
// follow the steps of the tick's `move_block`, so a change to the flow rules there must be matched
// here, or loaded fluid that could move stays asleep.
bool Wet::wakes(const BlockPos& p, FluidId f, std::uint32_t a, const Tunings& tunings) {
  const Tuning& tuning = tuning_of(tunings, f);
  const std::uint32_t L = tuning.waterlogs_at;
  if (full(p, tunings)) {
    // A full block inside a body of three or more full blocks stays asleep.
    std::optional<BlockPos> only;
    int count = 0;
    for (const auto& d : kWetFaces) {
      const BlockPos n = wake_step(p, d[0], d[1], d[2]);
      if (!full(n, tunings)) continue;
      ++count;
      only = n;
    }
    // Two full neighbours and `p` make three. With a single one, the third must adjoin that
    // neighbour, and `p` is left out of the search because it would be found again.
    if (count >= 2) return false;
    if (count == 1) {
      for (const auto& d : kWetFaces) {
        const BlockPos m = wake_step(*only, d[0], d[1], d[2]);
        if (m != p && full(m, tunings)) return false;
      }
    }
  }
  // Overfilled fluid has to be shed, and without a resident chunk nothing can be ruled out, so
  // both wake.
  if (!occupancy(p) || a > capacity(p, L)) return true;
  const BlockPos below = wake_step(p, 0, -1, 0);
  if (enterable(below, f, L) && room(below, f, L) > 0) return true;
  for (const auto& h : kWetHorizontal) {
    const BlockPos n = wake_step(p, h[0], 0, h[1]);
    const Fluid nw = fluid(n);
    const std::uint32_t r = room(n, f, L);
    // Spreading moves half the difference, rounded down, so a lead of 1 moves nothing: 5 cells
    // beside 3 pass one on, 5 beside 4 none.
    if (a >= wet_amount(nw) + 2 && r > 0) return true;
    // A film of 1 or 2 cells moves whole, so the neighbour must take all of it and the block under
    // that neighbour must have room.
    if ((a == 1 || a == 2) && !is_wet(nw) && r >= a && room(wake_step(n, 0, -1, 0), f, L) > 0) {
      return true;
    }
  }
  if (any_absorber_) {
    if (occupancy(below) && absorbency(below, f) != 0) return true;
    for (const auto& h : kWetHorizontal) {
      const BlockPos n = wake_step(p, h[0], 0, h[1]);
      if (occupancy(n) && absorbency(n, f) != 0) return true;
    }
  }
  if (tuning.evaporates != 0) {
    // The block above wraps like the tick's neighbours.
    const BlockPos above{p.x, orrvik_core::wrapping_add(p.y, 1), p.z};
    // No roll is made here. Waking the block lets its step enter it in `solver.surface`, from
    // which later ticks draw their evaporation candidates. An unloaded block above has no
    // occupancy, which does not equal 0, so it is not open air.
    if (!is_wet(fluid(above)) && occupancy(above) == 0u) return true;
  }
  return false;
}

// Reads the layer from `layers_`, so the chunk's fluid must be stored there before this is called.
void Wet::wake_loaded(const ChunkPos& chunk, const Tunings& tunings, Solver& solver) {
  const auto stored = layers_.find(chunk);
  if (stored == layers_.end()) return;
  const FluidLayer::Wet* wet = stored->second.wet();
  if (wet == nullptr) return;
  // A chunk of open sea: the same full word everywhere over nothing but air.
  const Fluid first = wet->words[0];
  // The cheap count and the first word are tested before the scan over all words.
  if (wet->wet_count == orrvik_core::kChunkBlocks && amount_of(first) >= kMaxAmount &&
      std::all_of(wet->words.begin(), wet->words.end(), [&](Fluid w) { return w == first; })) {
    if (const Chunk* resident = chunk_at(chunk); resident != nullptr && resident->live() == 1) {
      for (const auto& entry : resident->palette()) {
        // Palette entries that no block uses are skipped; the first one in use decides.
        if (entry.count == 0) continue;
        if (entry.content == orrvik_core::BlockContent(orrvik_core::block::Full{0})) return;
        break;
      }
    }
  }
  std::vector<BlockPos> woken;
  for (std::uint32_t i = 0; i < orrvik_core::kChunkBlocks; ++i) {
    const Fluid word = wet->words[i];
    if (!is_wet(word)) continue;
    const BlockPos p = chunk.block_at(BlockPos::from_local_index(i));
    if (wakes(p, static_cast<FluidId>(id_bits(word)), amount_of(word), tunings)) woken.push_back(p);
  }
  // `dirty` is a set, so positions already waiting there are not doubled.
  solver.dirty.insert(woken.begin(), woken.end());
}

}  // namespace orrvik_server::fluid
