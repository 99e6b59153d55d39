// A chunk's stored parts: taking them from a chunk, and rebuilding a chunk from them with
// every check that stored bytes are whole (the errors name what a chunk failed).
#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include <fmt/format.h>

#include "core/world/bitpack_tally.h"
#include "core/world/chunk.h"
#include "core/world/chunk_keys.h"
#include "core/world/permeability.h"

namespace orrvik_core {

using namespace chunk_detail;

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

// The permeability given to a free Mixed slot whose row does not exist: it is never read,
// since free slots are never matched or viewed.
constexpr std::uint8_t kUnreadPermeability = 0;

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

}  // namespace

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

}  // namespace orrvik_core
