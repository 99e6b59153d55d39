#include "core/world/chunk.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "core/base/coord_text.h"
#include "core/base/fnv.h"
#include "core/world/bitpack_tally.h"
#include "core/world/permeability.h"

namespace orrvik_core {

namespace corrupt_chunk {
std::string EmptyPalette::message() const {
  return "chunk palette is empty";
}
std::string PaletteTooLarge::message() const {
  return fmt::format("chunk palette has {} entries, more than the 4096 blocks that could use them",
                     len);
}
std::string MixedTableTooLarge::message() const {
  return fmt::format("mixed table has {} slots, more than a u16 slot index can address", len);
}
std::string IndexTooNarrow::message() const {
  return fmt::format("index width {} cannot address a palette of {} entries", bits, palette);
}
std::string Indices::message() const {
  return "packed block indices are malformed";
}
std::string IndexOutOfRange::message() const {
  return fmt::format("block {} indexes palette slot {}, but the palette has {} entries", block,
                     slot, palette);
}
std::string IndexToFreeSlot::message() const {
  return fmt::format("block {} indexes palette slot {}, which has no references", block, slot);
}
std::string RefcountMismatch::message() const {
  return fmt::format("palette slot {} claims {} references but {} blocks use it", slot, stored,
                     counted);
}
std::string DanglingMixedSlot::message() const {
  return fmt::format("palette slot {} references mixed slot {}, which is absent or freed", slot,
                     mixed);
}
std::string NonCanonicalPartial::message() const {
  return fmt::format("palette slot {} holds a non-canonical Partial", slot);
}
}  // namespace corrupt_chunk

namespace detail {
void local_block_outside(const BlockPos& local) {
  throw std::logic_error(fmt::format("local block {} is outside 0 to 15", coord_text(local)));
}
}  // namespace detail

namespace {

constexpr std::uint64_t kFreeKey = ~std::uint64_t{0};
// The permeability given to a free Mixed slot whose row does not exist: it is never read,
// since free slots are never matched or viewed.
constexpr std::uint8_t kUnreadPermeability = 0;

/// The content packed into one word: tag in bits 48+, material or row slot in 32–47, mask
/// in 0–31. Equal words exactly when the contents are equal. One form for each form of
/// content, then any content.
std::uint64_t key_of(const block::Full& f) {
  return std::uint64_t{f.material} << 32;
}
std::uint64_t key_of(const block::Partial& p) {
  return (std::uint64_t{1} << 48) | (std::uint64_t{p.material} << 32) | p.mask;
}
std::uint64_t key_of(const block::MixedSlot& m) {
  return (std::uint64_t{2} << 48) | (std::uint64_t{m.slot} << 32);
}
std::uint64_t key_of(const BlockContent& content) {
  if (const auto* f = std::get_if<BlockContent::Full>(&content.kind)) return key_of(*f);
  if (const auto* p = std::get_if<BlockContent::Partial>(&content.kind)) return key_of(*p);
  return key_of(std::get<BlockContent::Mixed>(content.kind));
}

/// Bits an index needs to name `live` live entries (0 for one entry or none).
int index_bits_for(std::size_t live) {
  return live <= 1 ? 0 : std::bit_width(live - 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// MixedTable

namespace {

// Where a material's high byte is 0, xor with it changes nothing, so the material's two
// steps are one multiplication by the squared prime: half the serial chain.
constexpr std::uint64_t kFnvPrimeSquared = kFnvPrime * kFnvPrime;

/// Whether every material of `row` is below 256.
bool high_bytes_zero(const CellMaterials& row) {
  MaterialId all = 0;
  for (const MaterialId m : row) all |= m;
  return all <= 0xFFu;
}

/// Sets each entry's hash to the hash of the row its slot names. Four rows with one-byte
/// materials are hashed at once: four independent chains keep the multiplier busy.
void hash_entries(std::span<const CellMaterials> rows, std::span<MixedTable::IndexEntry> entries) {
  std::size_t k = 0;
  for (; k + 4 <= entries.size(); k += 4) {
    const CellMaterials& a = rows[entries[k].second];
    const CellMaterials& b = rows[entries[k + 1].second];
    const CellMaterials& c = rows[entries[k + 2].second];
    const CellMaterials& d = rows[entries[k + 3].second];
    if (!high_bytes_zero(a) || !high_bytes_zero(b) || !high_bytes_zero(c) || !high_bytes_zero(d)) {
      for (std::size_t j = k; j < k + 4; ++j) {
        entries[j].first = MixedTable::hash(rows[entries[j].second]);
      }
      continue;
    }
    std::uint64_t ha = kFnvBasis, hb = kFnvBasis, hc = kFnvBasis, hd = kFnvBasis;
    for (std::size_t i = 0; i < kCellsPerBlock; ++i) {
      ha = (ha ^ a[i]) * kFnvPrimeSquared;
      hb = (hb ^ b[i]) * kFnvPrimeSquared;
      hc = (hc ^ c[i]) * kFnvPrimeSquared;
      hd = (hd ^ d[i]) * kFnvPrimeSquared;
    }
    entries[k].first = ha;
    entries[k + 1].first = hb;
    entries[k + 2].first = hc;
    entries[k + 3].first = hd;
  }
  for (; k < entries.size(); ++k) entries[k].first = MixedTable::hash(rows[entries[k].second]);
}

}  // namespace

std::uint64_t MixedTable::hash(const CellMaterials& row) {
  std::uint64_t h = kFnvBasis;
  if (high_bytes_zero(row)) {
    for (const MaterialId m : row) h = (h ^ m) * kFnvPrimeSquared;
    return h;
  }
  for (const MaterialId m : row) {
    h = (h ^ (m & 0xFFu)) * kFnvPrime;
    h = (h ^ (m >> 8)) * kFnvPrime;
  }
  return h;
}

std::size_t MixedTable::seek(std::uint64_t h) const {
  std::size_t n = index.size();
  if (n == 0) return 0;
  const IndexEntry* base = index.data();
  while (n > 1) {
    const std::size_t half = n / 2;
    base = base[half].first < h ? base + half : base;
    n -= half;
  }
  return static_cast<std::size_t>(base - index.data()) + (base->first < h ? 1 : 0);
}

std::optional<std::uint16_t> MixedTable::find(const CellMaterials& row) const {
  const std::size_t at = position_of(hash(row));
  if (at == index.size() || rows[index[at].second] != row) return std::nullopt;
  return index[at].second;
}

std::uint16_t MixedTable::insert(const CellMaterials& row) {
  const std::uint64_t h = hash(row);
  const std::size_t at = seek(h);
  const bool hit = at < index.size() && index[at].first == h;
  if (hit && rows[index[at].second] == row) return index[at].second;
  std::uint16_t slot;
  if (!free.empty()) {
    slot = free.back();
    free.pop_back();
    rows[slot] = row;
  } else {
    if (rows.size() >= kMaxMixedRows) {
      throw std::logic_error(
          "a chunk has 4096 blocks, so it cannot need more mixed slots than that");
    }
    slot = static_cast<std::uint16_t>(rows.size());
    rows.push_back(row);
  }
  if (hit) {
    index[at].second = slot;
  } else {
    index.insert(index.begin() + static_cast<std::ptrdiff_t>(at), IndexEntry{h, slot});
  }
  ++live;
  return slot;
}

void MixedTable::release(std::uint16_t slot) {
  if (const std::size_t at = position_of(hash(rows[slot]));
      at < index.size() && index[at].second == slot) {
    index.erase(index.begin() + static_cast<std::ptrdiff_t>(at));
  }
  free.push_back(slot);
  --live;
}

MixedTable MixedTable::gathered(std::span<const CellMaterials> source,
                                std::span<const std::uint16_t> picks,
                                std::vector<std::uint16_t>& slots) {
  const std::size_t n = picks.size();
  // The picks sorted by hash, each hash's picks in insertion order.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order(n);
  for (std::size_t j = 0; j < n; ++j) {
    order[j] = {hash(source[picks[j]]), static_cast<std::uint32_t>(j)};
  }
  std::sort(order.begin(), order.end());
  // Within one hash, an insertion reuses the row holding the index entry when it is equal,
  // and otherwise appends a row that takes the entry over. `owner[j]` is the pick whose
  // insertion appended the row pick j ends up in; `holders` is, per distinct hash in hash
  // order, the pick whose row ends up indexed.
  std::vector<std::uint32_t> owner(n);
  std::vector<std::uint32_t> holders;
  MixedTable table;
  for (std::size_t a = 0; a < n;) {
    std::uint32_t holder = order[a].second;
    owner[holder] = holder;
    std::size_t b = a + 1;
    for (; b < n && order[b].first == order[a].first; ++b) {
      const std::uint32_t j = order[b].second;
      owner[j] = source[picks[j]] == source[picks[holder]] ? holder : j;
      holder = owner[j];
    }
    table.index.push_back({order[a].first, 0});
    holders.push_back(holder);
    a = b;
  }
  // Appended rows take their slots in insertion order.
  slots.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    if (owner[j] != j) {
      slots[j] = slots[owner[j]];
      continue;
    }
    if (table.rows.size() >= kMaxMixedRows) {
      throw std::logic_error(
          "a chunk has 4096 blocks, so it cannot need more mixed slots than that");
    }
    slots[j] = static_cast<std::uint16_t>(table.rows.size());
    table.rows.push_back(source[picks[j]]);
  }
  for (std::size_t k = 0; k < holders.size(); ++k) table.index[k].second = slots[holders[k]];
  table.live = static_cast<std::uint32_t>(table.rows.size());
  return table;
}

// ---------------------------------------------------------------------------
// Chunk

Chunk Chunk::filled(ChunkPos pos, MaterialId material) {
  Chunk chunk(pos);
  const BlockContent content = BlockContent::Full{material};
  chunk.palette_.push_back({content, kChunkBlocks, light::permeability(BlockView::Full{material})});
  chunk.keys_.push_back(key_of(content));
  chunk.indices_ = BitArray(kChunkBlocks, 0);
  chunk.live_ = 1;
  return chunk;
}

void Chunk::rebuild_search() {
  keys_.resize(palette_.size());
  row_entry_.assign(mixed_.unindexed().rows.size(), 0);
  for (std::size_t i = 0; i < palette_.size(); ++i) {
    const PaletteEntry& e = palette_[i];
    keys_[i] = e.count == 0 ? kFreeKey : key_of(e.content);
    const auto* m = std::get_if<BlockContent::Mixed>(&e.content.kind);
    if (e.count != 0 && m != nullptr && row_entry_[m->slot] == 0) {
      row_entry_[m->slot] = static_cast<std::uint16_t>(i + 1);
    }
  }
}

std::uint32_t Chunk::add_entry(const BlockContent& content) {
  const PaletteEntry entry{content, 0, light::permeability(view_of(content))};
  std::uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
    palette_[slot] = entry;
    keys_[slot] = key_of(content);
  } else {
    slot = static_cast<std::uint32_t>(palette_.size());
    if (slot > 65535) {
      throw std::logic_error("a chunk has 4096 blocks, so its palette cannot exceed 4096 entries");
    }
    palette_.push_back(entry);
    keys_.push_back(key_of(content));
    const auto need = static_cast<std::uint8_t>(std::bit_width(slot));
    if (slot > 0 && indices_.bits() < need) indices_ = indices_.resized(need);
  }
  if (const auto* m = std::get_if<BlockContent::Mixed>(&content.kind)) {
    if (row_entry_.size() <= m->slot) row_entry_.resize(m->slot + 1u, 0);
    row_entry_[m->slot] = static_cast<std::uint16_t>(slot + 1);
  }
  ++live_;
  return slot;
}

void Chunk::release(std::uint32_t slot) {
  PaletteEntry& entry = palette_[slot];
  if (--entry.count != 0) return;
  keys_[slot] = kFreeKey;
  if (const auto* m = std::get_if<BlockContent::Mixed>(&entry.content.kind)) {
    // Stored parts may hold two live entries naming one row, and a repack merges equal rows
    // into one: the row stays while any live entry still names it.
    if (row_entry_[m->slot] == slot + 1) {
      const auto next = std::find(keys_.begin(), keys_.end(), key_of(entry.content));
      if (next == keys_.end()) {
        row_entry_[m->slot] = 0;
        mixed_.indexed().release(m->slot);
      } else {
        row_entry_[m->slot] = static_cast<std::uint16_t>(next - keys_.begin() + 1);
      }
    }
  }
  free_.push_back(static_cast<std::uint16_t>(slot));
  --live_;
  if (index_bits_for(live_) < indices_.bits()) repack();
}

void Chunk::set_block_local(const BlockPos& local, const BlockValue& value) {
  const std::uint32_t i = checked_index(local);
  const BlockValue canonical = value.canonical();
  BlockContent content;
  std::optional<std::uint32_t> found;
  if (const auto* m = std::get_if<BlockValue::Mixed>(&canonical.kind)) {
    // Stored parts may fill all 65,536 rows with rows no block uses; a repack drops those.
    if (const MixedTable& table = mixed_.indexed(); table.free.empty() &&
                                                    table.rows.size() >= kMaxMixedRows &&
                                                    !table.find(m->cells)) {
      repack();
    }
    const std::uint16_t row = mixed_.indexed().insert(m->cells);
    content = BlockContent::Mixed{row};
    found = entry_of_row(row);
  } else {
    if (const auto* f = std::get_if<BlockValue::Full>(&canonical.kind)) {
      content = *f;
    } else {
      content = std::get<BlockValue::Partial>(canonical.kind);
    }
    const auto it = std::find(keys_.begin(), keys_.end(), key_of(content));
    if (it != keys_.end()) found = static_cast<std::uint32_t>(it - keys_.begin());
  }
  const std::uint32_t old = indices_.get(i);
  if (found == old) return;
  const std::uint32_t slot = found ? *found : add_entry(content);
  ++palette_[slot].count;
  indices_.set(i, slot);
  release(old);
}

std::expected<void, ChunkPos> Chunk::set_subnode(const SubNodePos& cell, MaterialId material) {
  if (cell.chunk() != pos_) return std::unexpected(pos_);
  const BlockPos local = cell.local_block();
  const std::uint32_t c = cell.cell_index();
  CellMaterials cells = block_cells(local);
  if (cells[c] == material) return {};
  cells[c] = material;
  set_block_local(local, BlockValue::Mixed{cells});
  return {};
}

void Chunk::repack() {
  std::vector<std::uint16_t> remap(palette_.size(), 0);
  std::vector<PaletteEntry> kept;
  kept.reserve(live_);
  // The rows of the kept Mixed entries in slot order, and where those entries went.
  std::vector<std::uint16_t> picks;
  std::vector<std::uint32_t> picked_at;
  for (std::size_t slot = 0; slot < palette_.size(); ++slot) {
    const PaletteEntry& entry = palette_[slot];
    if (entry.count == 0) continue;
    if (const auto* m = std::get_if<BlockContent::Mixed>(&entry.content.kind)) {
      picks.push_back(m->slot);
      picked_at.push_back(static_cast<std::uint32_t>(kept.size()));
    }
    remap[slot] = static_cast<std::uint16_t>(kept.size());
    kept.push_back(entry);
  }
  std::vector<std::uint16_t> new_rows;
  MixedTable fresh = MixedTable::gathered(mixed_.unindexed().rows, picks, new_rows);
  for (std::size_t j = 0; j < picks.size(); ++j) {
    kept[picked_at[j]].content = BlockContent::Mixed{new_rows[j]};
  }
  const std::size_t n = kept.size();
  if (n > 1) {
    const auto bits = static_cast<std::uint8_t>(index_bits_for(n));
    BitArray target = bits == indices_.bits() ? BitArray() : BitArray(kChunkBlocks, bits);
    BitArray& out = bits == indices_.bits() ? indices_ : target;
    std::array<std::uint16_t, kChunkBlocks> old_slots;
    indices_.unpack(old_slots);
    for (std::size_t i = 0; i < kChunkBlocks; ++i) out.set(i, remap[old_slots[i]]);
    if (bits != indices_.bits()) indices_ = std::move(target);
  } else if (indices_.bits() != 0) {
    indices_ = BitArray(kChunkBlocks, 0);
  }
  palette_ = std::move(kept);
  free_.clear();
  mixed_ = std::move(fresh);
  rebuild_search();
}

// ---------------------------------------------------------------------------
// Stored parts

ChunkParts Chunk::to_parts() const {
  ChunkParts parts;
  parts.palette.reserve(palette_.size());
  for (const PaletteEntry& e : palette_) parts.palette.push_back({e.content, e.count});
  parts.bits = indices_.bits();
  const auto words = indices_.words();
  parts.words.assign(words.begin(), words.end());
  parts.mixed = mixed_.unindexed().rows;
  parts.mixed_free = mixed_.unindexed().free;
  return parts;
}

namespace {

/// The stored free rows as a membership set and a stack. Entries naming no row, or a row
/// already listed, are dropped: kept, they would hand one slot out twice or index past
/// the table.
struct FreeRows {
  std::vector<bool> is_free;         // per row; empty when no row is free
  std::vector<std::uint16_t> stack;  // stack order
};

FreeRows free_rows(std::span<const std::uint16_t> stored, std::size_t rows) {
  // Most chunks store no free row: nothing to allocate.
  if (stored.empty()) return {};
  FreeRows out{std::vector<bool>(rows, false), {}};
  out.stack.reserve(std::min(stored.size(), rows));
  for (const std::uint16_t slot : stored) {
    if (slot >= rows || out.is_free[slot]) continue;
    out.is_free[slot] = true;
    out.stack.push_back(slot);
  }
  return out;
}

/// Checks that every block names a live slot and that each slot's stored count is the
/// number of blocks naming it. The blocks are tallied without a check per block: every
/// value the index width can hold has a count, so a block naming a slot past the palette
/// shows as a count past it. Only when some block names such a slot or a free slot is the
/// first such block searched for, in block order. At width 0 every block names slot 0.
/// `counted`, when given, has counted the blocks already.
std::expected<void, CorruptChunk> check_block_counts(const BitArray& indices,
                                                     std::span<const ChunkParts::Slot> palette,
                                                     const ValueTally* counted) {
  const std::size_t slots = palette.size();
  if (indices.bits() == 0) {
    // A uniform chunk, no walk over the blocks: its palette is one slot (more would need
    // index bits), which all 4,096 blocks name.
    if (palette[0].count == 0) {
      return std::unexpected(CorruptChunk(corrupt_chunk::IndexToFreeSlot{0, 0}));
    }
    if (palette[0].count != kChunkBlocks) {
      return std::unexpected(
          CorruptChunk(corrupt_chunk::RefcountMismatch{0, palette[0].count, kChunkBlocks}));
    }
    return {};
  }
  // Small palettes (every terrain chunk) count on the stack.
  const std::size_t counters = std::max(slots, std::size_t{1} << indices.bits());
  std::array<std::uint32_t, 64> near;
  std::vector<std::uint32_t> far;
  if (counters > near.size()) far.assign(counters, 0);
  const std::span<std::uint32_t> tally =
      far.empty() ? std::span<std::uint32_t>(near).first(counters) : std::span<std::uint32_t>(far);
  if (far.empty()) std::fill(tally.begin(), tally.end(), 0u);
  bool misplaced = false;
  if (counted != nullptr) {
    counted->finish(tally, indices);
  } else {
    tally_values(indices, tally);
  }
  for (std::size_t value = slots; value < tally.size() && !misplaced; ++value) {
    misplaced = tally[value] != 0;
  }
  for (std::size_t slot = 0; slot < slots && !misplaced; ++slot) {
    misplaced = palette[slot].count == 0 && tally[slot] != 0;
  }
  if (misplaced) {
    for (std::size_t block = 0; block < kChunkBlocks; ++block) {
      const std::size_t slot = indices.get(block);
      if (slot >= slots)
        return std::unexpected(CorruptChunk(corrupt_chunk::IndexOutOfRange{block, slot, slots}));
      if (palette[slot].count == 0) {
        return std::unexpected(CorruptChunk(corrupt_chunk::IndexToFreeSlot{block, slot}));
      }
    }
  }
  for (std::size_t slot = 0; slot < slots; ++slot) {
    if (palette[slot].count != tally[slot]) {
      return std::unexpected(
          CorruptChunk(corrupt_chunk::RefcountMismatch{slot, palette[slot].count, tally[slot]}));
    }
  }
  return {};
}

/// Builds the index of the live rows (those not on the free stack, whose entries are
/// distinct rows): hashes sorted once; on equal hashes the later slot wins.
void index_live_rows(MixedTable& table) {
  const std::size_t rows = table.rows.size();
  std::vector<bool> is_free;
  if (!table.free.empty()) {
    is_free.assign(rows, false);
    for (const std::uint16_t slot : table.free) is_free[slot] = true;
  }
  table.index.reserve(rows - table.free.size());
  for (std::size_t r = 0; r < rows; ++r) {
    if (is_free.empty() || !is_free[r]) table.index.push_back({0, static_cast<std::uint16_t>(r)});
  }
  hash_entries(table.rows, table.index);
  std::sort(table.index.begin(), table.index.end());
  std::size_t kept = 0;
  for (std::size_t k = 0; k < table.index.size(); ++k) {
    if (k + 1 < table.index.size() && table.index[k + 1].first == table.index[k].first) continue;
    table.index[kept++] = table.index[k];
  }
  table.index.resize(kept);
}

}  // namespace

void LazyMixedTable::build() const {
  // Only the first reader of a chunk rebuilt from parts comes here: one lock for all chunks.
  static std::mutex building;
  const std::lock_guard lock(building);
  if (ready_.load(std::memory_order_relaxed)) return;
  index_live_rows(table_);
  ready_.store(true, std::memory_order_release);
}

std::expected<std::uint32_t, CorruptChunk> Chunk::load_palette(
    std::span<const ChunkParts::Slot> palette, const std::vector<bool>& row_free) {
  const std::size_t slots = palette.size();
  const std::size_t rows = mixed_.unindexed().rows.size();
  palette_.reserve(slots);
  keys_.reserve(slots);
  row_entry_.assign(rows, 0);
  // Each entry's fields written in place: an entry built whole and then copied is read
  // back at once in one wide load across its fresh narrow stores, which then wait.
  const auto append = [this](const ChunkParts::Slot& s, std::uint8_t permeability) {
    PaletteEntry& entry = palette_.emplace_back();
    entry.content = s.content;
    entry.count = s.count;
    entry.permeability = permeability;
  };
  std::uint32_t live = 0;
  for (std::size_t slot = 0; slot < slots; ++slot) {
    const ChunkParts::Slot& s = palette[slot];
    const auto* m = std::get_if<BlockContent::Mixed>(&s.content.kind);
    if (s.count == 0) {
      const std::uint8_t permeability = m != nullptr && m->slot >= rows
                                            ? kUnreadPermeability
                                            : light::permeability(view_of(s.content));
      append(s, permeability);
      keys_.push_back(kFreeKey);
      free_.push_back(static_cast<std::uint16_t>(slot));
      continue;
    }
    // Each form checked, its mask and key taken, without going through the content again.
    std::uint8_t permeability = 0;
    switch (s.content.form()) {
      case block::Form::Full: {
        const auto& f = *std::get_if<block::Full>(&s.content.kind);
        permeability = light::permeability(BlockView(f));
        keys_.push_back(key_of(f));
        break;
      }
      case block::Form::Partial: {
        const auto& p = *std::get_if<block::Partial>(&s.content.kind);
        if (!s.content.is_canonical())
          return std::unexpected(CorruptChunk(corrupt_chunk::NonCanonicalPartial{slot}));
        permeability = light::permeability(BlockView(p));
        keys_.push_back(key_of(p));
        break;
      }
      case block::Form::Mixed: {
        if (m->slot >= rows || (!row_free.empty() && row_free[m->slot])) {
          return std::unexpected(CorruptChunk(corrupt_chunk::DanglingMixedSlot{slot, m->slot}));
        }
        if (row_entry_[m->slot] == 0) row_entry_[m->slot] = static_cast<std::uint16_t>(slot + 1);
        permeability = light::mixed_permeability(mixed_.unindexed().rows[m->slot]);
        keys_.push_back(key_of(*m));
        break;
      }
    }
    ++live;
    append(s, permeability);
  }
  return live;
}

std::expected<Chunk, CorruptChunk> Chunk::from_parts(ChunkPos pos, ChunkParts parts) {
  return rebuild(pos, std::move(parts), nullptr);
}

std::expected<Chunk, CorruptChunk> Chunk::from_parts(ChunkPos pos, ChunkParts parts,
                                                     const ValueTally& counted) {
  return rebuild(pos, std::move(parts), &counted);
}

std::expected<Chunk, CorruptChunk> Chunk::rebuild(ChunkPos pos, ChunkParts parts,
                                                  const ValueTally* counted) {
  const std::size_t slots = parts.palette.size();
  if (slots == 0) return std::unexpected(CorruptChunk(corrupt_chunk::EmptyPalette{}));
  if (slots > kMaxPaletteSlots)
    return std::unexpected(CorruptChunk(corrupt_chunk::PaletteTooLarge{slots}));
  if (slots > 1 && parts.bits < index_bits_for(slots)) {
    return std::unexpected(CorruptChunk(corrupt_chunk::IndexTooNarrow{parts.bits, slots}));
  }
  auto indices = BitArray::from_words(kChunkBlocks, parts.bits, std::move(parts.words));
  if (!indices)
    return std::unexpected(
        CorruptChunk(corrupt_chunk::Indices{}, make_source(std::move(indices).error())));

  const std::size_t rows = parts.mixed.size();
  if (rows > kMaxMixedRows)
    return std::unexpected(CorruptChunk(corrupt_chunk::MixedTableTooLarge{rows}));
  FreeRows free = free_rows(parts.mixed_free, rows);

  // One walk over the palette checks the live slots and builds the entries with their
  // permeability and search state (what `rebuild_search` would compute).
  Chunk chunk(pos);
  MixedTable& table = chunk.mixed_.unindexed();
  table.rows = std::move(parts.mixed);
  const std::uint32_t live = ORRVIK_TRY(chunk.load_palette(parts.palette, free.is_free));
  ORRVIK_TRY(check_block_counts(*indices, parts.palette, counted));
  // The rows' index is built when a write or a reader first needs it: most chunks rebuilt
  // from parts are only read, and hashing every row is much of their rebuilding.
  table.live = static_cast<std::uint32_t>(rows - free.stack.size());
  table.free = std::move(free.stack);
  if (rows != 0) chunk.mixed_.defer_index();

  chunk.indices_ = std::move(*indices);
  chunk.live_ = live;
  return chunk;
}

// ---------------------------------------------------------------------------
// ChunkAssembler

namespace {

/// A free entry of the assembler's row table (no chunk has that many rows).
constexpr std::uint16_t kNoRow = 0xFFFF;
/// The place of `key` in an open-addressing table of (key, value) pairs whose free entries
/// hold `empty` (a power-of-two size, never full): where it is, or the free entry it takes.
template <class V>
std::size_t place_of(const std::vector<std::pair<std::uint64_t, V>>& table, std::uint64_t key,
                     V empty) {
  const std::size_t mask = table.size() - 1;
  std::size_t at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 40) & mask;
  while (table[at].second != empty && table[at].first != key) at = (at + 1) & mask;
  return at;
}

/// Doubles the table (at least 64 entries) when one more key would fill it past half.
template <class V>
void make_room(std::vector<std::pair<std::uint64_t, V>>& table, std::size_t used, V empty) {
  if (2 * (used + 1) <= table.size()) return;
  const auto old = std::move(table);
  table.assign(std::max<std::size_t>(64, 2 * old.size()), {0, empty});
  for (const auto& e : old) {
    if (e.second != empty) table[place_of(table, e.first, empty)] = e;
  }
}

/// Bit i set where cell i holds `material`.
std::uint32_t cells_holding(const CellMaterials& cells, MaterialId material) {
  static_assert(sizeof(MaterialId) == 2 && kCellsPerBlock == 27);
#if defined(__SSE2__)
  // Eight cells to a comparison, the last load taking cells 19 to 26 so that it stays
  // inside the row.
  const auto load = [&](std::size_t first) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells.data() + first));
  };
  const __m128i m = _mm_set1_epi16(static_cast<short>(material));
  const auto low = static_cast<std::uint32_t>(
      _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(load(0), m), _mm_cmpeq_epi16(load(8), m))));
  const auto high = static_cast<std::uint32_t>(_mm_movemask_epi8(
      _mm_packs_epi16(_mm_cmpeq_epi16(load(16), m), _mm_cmpeq_epi16(load(19), m))));
  // `high`: bits 0 to 7 are cells 16 to 23, bits 13 to 15 cells 24 to 26.
  return low | (high & 0xFFu) << 16 | (high >> 13) << 24;
#else
  std::uint32_t holding = 0;
  for (std::size_t i = 0; i < kCellsPerBlock; ++i) {
    holding |= static_cast<std::uint32_t>(cells[i] == material) << i;
  }
  return holding;
#endif
}

}  // namespace

/// Open addressing over (key, slot) entries stamped with the assembly they belong to: a
/// new assembly starts by moving to the next stamp, so a table reused across chunks is
/// never cleared or reallocated while the palettes it sees fit in it.
class ChunkAssembler::PlainTable {
 public:
  /// Forgets every key.
  void restart() {
    used_ = 0;
    if (++stamp_ == 0) [[unlikely]] {
      // Stamps wrapped: no stale entry may pass for a current one.
      for (Entry& e : entries_) e.stamp = 0;
      stamp_ = 1;
    }
  }

  /// The slot of `key`, or kAbsent.
  std::uint32_t find(std::uint64_t key) const {
    const Entry& e = entries_[place_of(key)];
    return e.stamp == stamp_ ? e.slot : kAbsent;
  }

  /// Adds `key` (absent) under `slot`.
  void insert(std::uint64_t key, std::uint32_t slot) {
    if (2 * (used_ + 1) > entries_.size()) grow();
    entries_[place_of(key)] = {key, slot, stamp_};
    ++used_;
  }

  static constexpr std::uint32_t kAbsent = 0xFFFFFFFF;

 private:
  struct Entry {
    std::uint64_t key;
    std::uint32_t slot;
    std::uint32_t stamp;  // the assembly that wrote it; 0 never is one
  };

  /// Where `key` is, or the entry it would take.
  std::size_t place_of(std::uint64_t key) const {
    const std::size_t mask = entries_.size() - 1;
    std::size_t at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 40) & mask;
    while (entries_[at].stamp == stamp_ && entries_[at].key != key) at = (at + 1) & mask;
    return at;
  }

  /// Doubles the entries, keeping this assembly's.
  void grow() {
    const std::vector<Entry> old = std::move(entries_);
    entries_.assign(2 * old.size(), Entry{0, 0, 0});
    for (const Entry& e : old) {
      if (e.stamp == stamp_) entries_[place_of(e.key)] = e;
    }
  }

  std::vector<Entry> entries_ = std::vector<Entry>(64, Entry{0, 0, 0});
  std::size_t used_ = 0;
  std::uint32_t stamp_ = 0;
};

namespace {
/// Tables given back by finished assemblers on this thread; more than one only while
/// assemblers overlap.
thread_local std::vector<std::unique_ptr<ChunkAssembler::PlainTable>> spare_plain_tables;
}  // namespace

ChunkAssembler::ChunkAssembler(ChunkPos pos, MaterialId base) : chunk_(Chunk::filled(pos, base)) {
  chunk_.palette_[0].count = 0;
  if (spare_plain_tables.empty()) {
    plain_ = std::make_unique<PlainTable>();
  } else {
    plain_ = std::move(spare_plain_tables.back());
    spare_plain_tables.pop_back();
  }
  plain_->restart();
  last_key_ = chunk_.keys_[0];
  plain_->insert(last_key_, 0);
}

ChunkAssembler::~ChunkAssembler() {
  spare_plain_tables.push_back(std::move(plain_));
}

void ChunkAssembler::place(std::uint32_t slot) {
  if (next_ >= kChunkBlocks) throw std::logic_error("a chunk assembler was given block 4097");
  slots_[next_++] = static_cast<std::uint16_t>(slot);
  ++chunk_.palette_[slot].count;
}

std::uint32_t ChunkAssembler::add(const BlockContent& content, std::uint64_t key) {
  const auto slot = static_cast<std::uint32_t>(chunk_.palette_.size());
  if (slot == chunk_.palette_.capacity()) {
    // Room for 16 entries at once, then twice as many each time: a chunk the surface
    // crosses has tens, which growing from one at a time would copy over and over.
    const std::size_t room = std::max<std::size_t>(16, 2 * std::size_t{slot});
    chunk_.palette_.reserve(room);
    chunk_.keys_.reserve(room);
  }
  chunk_.palette_.push_back({content, 0, light::permeability(chunk_.view_of(content))});
  chunk_.keys_.push_back(key);
  return slot;
}

inline std::uint32_t ChunkAssembler::slot_of(std::uint64_t key) {
  if (key == last_key_) return last_slot_;
  return find_or_add(key);
}

std::uint32_t ChunkAssembler::find_or_add(std::uint64_t key) {
  last_key_ = key;
  std::uint32_t slot = plain_->find(key);
  if (slot == PlainTable::kAbsent) {
    // The key names the content: its form in the tag, its material and mask.
    const auto material = static_cast<MaterialId>(key >> 32);
    const auto mask = static_cast<std::uint32_t>(key);
    slot = key >> 48 == 0 ? add(BlockContent::Full{material}, key)
                          : add(BlockContent::Partial{material, mask}, key);
    plain_->insert(key, slot);
  }
  return last_slot_ = slot;
}

void ChunkAssembler::keep() {
  place(0);
}

void ChunkAssembler::full(MaterialId material) {
  place(slot_of(key_of(block::Full{material})));
}

void ChunkAssembler::full_run(MaterialId material, std::uint32_t count) {
  // An empty run names no block, so it must not make a palette slot.
  if (count == 0) return;
  if (count > kChunkBlocks - next_)
    throw std::logic_error("a chunk assembler was given block 4097");
  const std::uint32_t slot = slot_of(key_of(block::Full{material}));
#if defined(__SSE2__)
  // Eight slots to a store, the last one running on past the run into blocks still to come
  // (each written again when given, or by `finish`) or into the padding.
  const __m128i fill = _mm_set1_epi16(static_cast<short>(slot));
  std::uint16_t* to = slots_.data() + next_;
  for (std::uint32_t k = 0; k < count; k += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k), fill);
  }
#else
  std::fill_n(slots_.begin() + next_, count, static_cast<std::uint16_t>(slot));
#endif
  next_ += count;
  chunk_.palette_[slot].count += count;
}

void ChunkAssembler::cells(const CellMaterials& cells) {
  // The canonical form, as BlockValue::canonical finds it: the filled cells, and whether
  // they all hold the first one's material.
  const std::uint32_t mask = ~cells_holding(cells, material::kAir) & kAllCells;
  const MaterialId first = mask == 0 ? material::kAir : cells[std::countr_zero(mask)];
  const bool uniform = (cells_holding(cells, first) & mask) == mask;
  if (mask == 0 || (uniform && mask == kAllCells)) return full(first);
  if (uniform) return place(slot_of(key_of(block::Partial{first, mask})));
  // A row equal to the one the index names for its hash is that row; any other row is
  // appended with a palette slot of its own and takes the hash over (MixedTable::insert).
  MixedTable& table = chunk_.mixed_.indexed();
  // Distinct hashes are at most the rows.
  make_room(rows_by_hash_, table.rows.size(), kNoRow);
  const std::uint64_t h = MixedTable::hash(cells);
  const std::size_t at = place_of(rows_by_hash_, h, kNoRow);
  const std::uint16_t named = rows_by_hash_[at].second;
  if (named != kNoRow && table.rows[named] == cells) {
    return place(chunk_.row_entry_[named] - 1u);
  }
  const auto row = static_cast<std::uint16_t>(table.rows.size());
  table.rows.push_back(cells);
  rows_by_hash_[at] = {h, row};
  const std::uint32_t slot = add(BlockContent::Mixed{row}, key_of(block::MixedSlot{row}));
  chunk_.row_entry_.push_back(static_cast<std::uint16_t>(slot + 1));
  place(slot);
}

Chunk ChunkAssembler::finish() && {
  // Blocks not given keep the base.
  std::fill(slots_.begin() + next_, slots_.begin() + kChunkBlocks, std::uint16_t{0});
  chunk_.palette_[0].count += kChunkBlocks - next_;
  next_ = kChunkBlocks;
  const std::size_t slots = chunk_.palette_.size();
  chunk_.live_ = static_cast<std::uint32_t>(slots);
  // Single writes widen the index as each new slot needs it: to the width of the last slot.
  chunk_.indices_ = slots > 1
                        ? BitArray::packed(std::span(slots_.data(), kChunkBlocks),
                                           static_cast<std::uint8_t>(std::bit_width(slots - 1)))
                        : BitArray(kChunkBlocks, 0);
  MixedTable& table = chunk_.mixed_.indexed();
  for (const MixedTable::IndexEntry& e : rows_by_hash_) {
    if (e.second != kNoRow) table.index.push_back(e);
  }
  std::sort(table.index.begin(), table.index.end());
  table.live = static_cast<std::uint32_t>(table.rows.size());
  if (chunk_.palette_[0].count == 0) {
    // Every block was written, each taking one block from the base: the last write freed
    // its slot, and repacked when the rest fit in fewer bits.
    chunk_.palette_[0].count = 1;
    chunk_.release(0);
  }
  return std::move(chunk_);
}

}  // namespace orrvik_core
