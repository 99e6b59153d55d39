// The chunk assembler: a chunk built block by block in order, as the generator fills it,
// its palette found through a table kept across chunks on the thread.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <memory>
#include <vector>

#include "core/world/chunk.h"
#include "core/world/chunk_keys.h"
#include "core/world/permeability.h"

namespace orrvik_core {

using namespace chunk_detail;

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
