// A chunk's blocks: the palette of contents and the packed indices into it, and the edits
// that keep both (and the mixed rows' table) consistent. The table of mixed rows is in
// chunk_mixed_table.cpp, the stored parts in chunk_parts.cpp, the assembler in
// chunk_assembler.cpp.
#include "core/world/chunk.h"

#include <algorithm>
#include <array>
#include <bit>
#include <stdexcept>

#include <fmt/format.h>

#include "core/base/coord_text.h"
#include "core/world/chunk_keys.h"
#include "core/world/permeability.h"

namespace orrvik_core {

using namespace chunk_detail;

namespace detail {
void local_block_outside(const BlockPos& local) {
  throw std::logic_error(fmt::format("local block {} is outside 0 to 15", coord_text(local)));
}
}  // namespace detail

// Entry 0 is counted for every block, and at width 0 the index array reads 0 everywhere, so all
// blocks resolve to that entry without any index words.
Chunk Chunk::filled(ChunkPos pos, MaterialId material) {
  Chunk chunk(pos);
  const BlockContent content = BlockContent::Full{material};
  chunk.palette_.push_back({content, kChunkBlocks, light::permeability(BlockView::Full{material})});
  chunk.keys_.push_back(key_of(content));
  chunk.indices_ = BitArray(kChunkBlocks, 0);
  chunk.live_ = 1;
  return chunk;
}

// Recomputes keys_ and row_entry_ from palette_ and mixed_, which must already be final.
// row_entry_ holds slot + 1 so that 0 can mean no entry; where two live entries name one row, the
// lower slot is recorded.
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

// The entry starts with count 0, so the caller must count its first block before anything repacks,
// or the entry is dropped. Reusing a freed slot leaves the index width alone.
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
    // The width must hold the slot number itself: slot 3 fits in 2 bits, slot 4 needs 3.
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

// Takes one block off the slot's count and, at zero, frees the slot and possibly its mixed row. It
// may end in a repack that renumbers slots, so slot numbers and entry references from before the
// call must not be used after it.
void Chunk::release(std::uint32_t slot) {
  PaletteEntry& entry = palette_[slot];
  if (--entry.count != 0) return;
  // Cleared before the search below, which would otherwise find this same slot.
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

// Moves one block from its old entry to the one matching the canonical value, adding that entry if
// needed. Canonical form lets blocks with equal cells share an entry however the caller wrote
// them.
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
  // Read after the repack above, which may have renumbered the slots.
  const std::uint32_t old = indices_.get(i);
  if (found == old) return;
  const std::uint32_t slot = found ? *found : add_entry(content);
  // The order matters: release may repack, which drops entries of count 0 and remaps every index.
  // By then the new entry must be counted and the block must already point at it.
  ++palette_[slot].count;
  indices_.set(i, slot);
  release(old);
}

// Rewrites the whole block with one cell changed and lets canonicalisation choose the form:
// setting cell 3 of an all-air block to 7 yields Partial{7, 8}. A cell of another chunk changes
// nothing and returns this chunk's position as the error.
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

std::size_t Chunk::heap_bytes() const {
  const MixedTable& rows = mixed_.unindexed();
  const std::size_t index = std::max<std::size_t>(rows.index.capacity(), rows.live);
  // The extra index word is the padding BitArray keeps past its last word, which words() leaves
  // out.
  return palette_.capacity() * sizeof(PaletteEntry) + keys_.capacity() * sizeof(std::uint64_t) +
         (row_entry_.capacity() + free_.capacity()) * sizeof(std::uint16_t) +
         (indices_.words().size() + 1) * sizeof(std::uint64_t) +
         rows.rows.capacity() * sizeof(CellMaterials) +
         rows.free.capacity() * sizeof(std::uint16_t) + index * sizeof(MixedTable::IndexEntry);
}

// Renumbers live entries from 0 in slot order, dropping freed slots and unused rows, then fits the
// index width. With counts 4000, 0 and 96, slot 2 becomes 1; remap[1] stays 0, but no block refers
// to it.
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
    // All old slots are copied out first, because out may be indices_ itself, overwritten in the
    // loop below.
    indices_.unpack(old_slots);
    for (std::size_t i = 0; i < kChunkBlocks; ++i) out.set(i, remap[old_slots[i]]);
    if (bits != indices_.bits()) indices_ = std::move(target);
  } else if (indices_.bits() != 0) {
    indices_ = BitArray(kChunkBlocks, 0);
  }
  palette_ = std::move(kept);
  free_.clear();
  mixed_ = std::move(fresh);
  // Runs last because it reads the new palette and rows. live_ needs no update, since only entries
  // with count 0 were dropped.
  rebuild_search();
}
}  // namespace orrvik_core
