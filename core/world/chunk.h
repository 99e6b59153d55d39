// A chunk: the 4,096 blocks of one 16 × 16 × 16 cube in compact form. Layout:
//
//   palette   PaletteEntry per slot: canonical content, reference count, cached light mask
//   indices   BitArray of 4,096 palette slots (entry i is local block i), as narrow as the
//             palette allows; width 0 for a uniform chunk (no words at all)
//   mixed     rows of 27 materials for the Mixed entries, found through a hash index (a
//             sorted vector: binary search, so crafted rows cannot make a search slow);
//             a chunk rebuilt from parts builds the index when first asked for it, as most
//             chunks loaded or received are only read
//
// Free palette slots and free mixed rows are reused last-in first-out; a write that leaves
// the live entries fitting in fewer index bits repacks (renumbers both and narrows).
// `ChunkParts` is the stored form; `Chunk::from_parts` rebuilds a chunk only after checking
// every invariant, so a chunk from disk or the network is as sound as one built here.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/fields.h"
#include "core/world/bitpack.h"
#include "core/world/block.h"
#include "core/world/coords.h"
#include "core/world/material.h"

namespace orrvik_core {

/// Most palette slots stored parts may hold: more than one per block could never be used.
inline constexpr std::size_t kMaxPaletteSlots = kChunkBlocks;
/// Most mixed rows a chunk's table may hold: a u16 slot addresses them.
inline constexpr std::size_t kMaxMixedRows = 65536;

/// One palette slot.
struct PaletteEntry {
  BlockContent content;           // canonical while live; stale and never matched when free
  std::uint32_t count = 0;        // blocks whose index names this slot; 0 marks a free slot
  std::uint8_t permeability = 0;  // light face mask of `content`, computed when the entry is made
};

/// The 27-material rows of a chunk's mixed blocks.
class MixedTable {
 public:
  /// The 64-bit FNV-1a hash of a row's 54 bytes, each material low byte first.
  static std::uint64_t hash(const CellMaterials& row);

  /// The slot holding exactly `row`, found through the index (a hash hit is compared in full).
  std::optional<std::uint16_t> find(const CellMaterials& row) const;
  /// The slot of `row`: the found one, else a new one (the last free slot, or appended). Its
  /// hash takes over the index entry. Appending row 65,537 is an internal error.
  std::uint16_t insert(const CellMaterials& row);
  /// Frees live row `slot`: drops its index entry when it names this slot, pushes the slot
  /// onto `free`.
  void release(std::uint16_t slot);

  /// The table that inserting `source[picks[0]]`, `source[picks[1]]`, … in this order into
  /// an empty table gives (equal rows collapse, colliding hashes take the entry over);
  /// `slots[j]` is the slot the insertion of pick j returned. Sorts once instead of
  /// inserting into the index one row at a time.
  static MixedTable gathered(std::span<const CellMaterials> source,
                             std::span<const std::uint16_t> picks,
                             std::vector<std::uint16_t>& slots);

  /// One index entry: a row hash and the live slot it names.
  using IndexEntry = std::pair<std::uint64_t, std::uint16_t>;

  std::vector<CellMaterials> rows;  // slot order, free rows included
  std::vector<std::uint16_t> free;  // released slots, reused from the back
  std::vector<IndexEntry> index;    // row hash → slot for live rows; sorted, one per hash
  std::uint32_t live = 0;           // rows in use

 private:
  /// The position of the first index entry whose hash is not below `h` (branch-free).
  std::size_t seek(std::uint64_t h) const;
  /// The index position holding `h`, or the index size when no entry holds it.
  std::size_t position_of(std::uint64_t h) const {
    const std::size_t at = seek(h);
    return at < index.size() && index[at].first == h ? at : index.size();
  }
};

/// A chunk's mixed table whose index may be left to build when first needed. Reading the
/// rows never waits for it; the table with its index may be asked for by readers on several
/// threads at once (the first builds it under a lock), and a copy is made of the indexed table.
class LazyMixedTable {
 public:
  LazyMixedTable() = default;
  LazyMixedTable(const LazyMixedTable& other) : table_(other.indexed()) {}
  LazyMixedTable(LazyMixedTable&& other) noexcept
      : table_(std::move(other.table_)), ready_(other.ready_.load(std::memory_order_relaxed)) {}
  LazyMixedTable& operator=(const LazyMixedTable& other) {
    if (this != &other) {
      table_ = other.indexed();
      ready_.store(true, std::memory_order_relaxed);
    }
    return *this;
  }
  LazyMixedTable& operator=(LazyMixedTable&& other) noexcept {
    table_ = std::move(other.table_);
    ready_.store(other.ready_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
  LazyMixedTable& operator=(MixedTable table) {
    table_ = std::move(table);
    ready_.store(true, std::memory_order_relaxed);
    return *this;
  }

  /// The table with its index.
  const MixedTable& indexed() const {
    if (!ready_.load(std::memory_order_acquire)) [[unlikely]]
      build();
    return table_;
  }
  /// The table with its index, for a change.
  MixedTable& indexed() {
    std::as_const(*this).indexed();
    return table_;
  }
  /// The table whose index may not be built yet: its rows, free stack and live count hold.
  const MixedTable& unindexed() const { return table_; }
  /// The table with an empty index, to fill rows, free stack and live count and then either
  /// `defer_index`, or add the index when building the table whole.
  MixedTable& unindexed() { return table_; }
  /// Leaves the index (now empty) to be built from the live rows when first needed.
  void defer_index() { ready_.store(false, std::memory_order_relaxed); }

 private:
  /// Builds the index of the live rows, once.
  void build() const;

  mutable MixedTable table_;
  mutable std::atomic<bool> ready_{true};  // whether `table_.index` is built
};

namespace corrupt_chunk {
/// No palette slot at all.
struct EmptyPalette {
  std::string message() const;
};
/// More slots than blocks.
struct PaletteTooLarge {
  std::size_t len;  // slot count
  std::string message() const;
};
/// More rows than a u16 slot addresses.
struct MixedTableTooLarge {
  std::size_t len;  // row count
  std::string message() const;
};
/// An index width too small for the palette.
struct IndexTooNarrow {
  std::uint8_t bits;    // stored width
  std::size_t palette;  // slot count
  std::string message() const;
};
/// The packed words do not form a 4,096-entry array (the BitArrayError is the source).
struct Indices {
  std::string message() const;
};
/// A block naming a slot past the palette.
struct IndexOutOfRange {
  std::size_t block;    // local block index
  std::size_t slot;     // the slot it names
  std::size_t palette;  // slot count
  std::string message() const;
};
/// A block naming a slot whose count is 0.
struct IndexToFreeSlot {
  std::size_t block;  // local block index
  std::size_t slot;   // the slot it names
  std::string message() const;
};
/// A stored count that differs from the blocks naming the slot.
struct RefcountMismatch {
  std::size_t slot;      // palette slot
  std::uint32_t stored;  // the stored count
  std::size_t counted;   // blocks naming it
  std::string message() const;
};
/// A live Mixed entry naming a row that is absent or free.
struct DanglingMixedSlot {
  std::size_t slot;     // palette slot
  std::uint16_t mixed;  // the row it names
  std::string message() const;
};
/// A live Partial that is not canonical.
struct NonCanonicalPartial {
  std::size_t slot;  // palette slot
  std::string message() const;
};
}  // namespace corrupt_chunk

/// Why stored chunk parts were refused.
struct CorruptChunk
    : ErrorOf<corrupt_chunk::EmptyPalette, corrupt_chunk::PaletteTooLarge,
              corrupt_chunk::MixedTableTooLarge, corrupt_chunk::IndexTooNarrow,
              corrupt_chunk::Indices, corrupt_chunk::IndexOutOfRange,
              corrupt_chunk::IndexToFreeSlot, corrupt_chunk::RefcountMismatch,
              corrupt_chunk::DanglingMixedSlot, corrupt_chunk::NonCanonicalPartial> {
  using ErrorOf::ErrorOf;
};

/// The stored form of a chunk, the payload of the chunk blob. Compact form, in order:
///   palette     count, then per slot (free ones too) the content and its count (u32)
///   bits        one byte, the index width
///   words       count, then each index word (u64)
///   mixed       count, then each row (free ones too) as 27 u16 varints
///   mixed_free  count, then each free row slot (u16) in stack order
struct ChunkParts {
  /// One palette slot as stored.
  struct Slot {
    BlockContent content;
    std::uint32_t count = 0;  // 0 marks a free slot
    static constexpr Fields<&Slot::content, &Slot::count> fields{};
    bool operator==(const Slot&) const = default;
  };

  std::vector<Slot> palette;              // slot order
  std::uint8_t bits = 0;                  // index width
  std::vector<std::uint64_t> words;       // packed indices, 64·bits words
  std::vector<CellMaterials> mixed;       // mixed rows in slot order
  std::vector<std::uint16_t> mixed_free;  // free mixed slots, stack order

  static constexpr Fields<&ChunkParts::palette, &ChunkParts::bits, &ChunkParts::words,
                          &ChunkParts::mixed, &ChunkParts::mixed_free>
      fields{};
  bool operator==(const ChunkParts&) const = default;
};

namespace detail {
/// A local block coordinate outside 0 to 15: an internal error (std::logic_error).
[[noreturn]] void local_block_outside(const BlockPos& local);
}  // namespace detail

class ChunkAssembler;
class ValueTally;

class Chunk {
 public:
  /// A chunk whose 4,096 blocks are Full(material): one palette entry, width 0, no words.
  static Chunk filled(ChunkPos pos, MaterialId material);

  /// Rebuilds a chunk from stored parts (material ids already runtime ids) after checking
  /// them in full. Errors (`CorruptChunk`), first failure wins, in this order: EmptyPalette,
  /// PaletteTooLarge, IndexTooNarrow, Indices, MixedTableTooLarge, then per live slot
  /// NonCanonicalPartial or DanglingMixedSlot, per block IndexOutOfRange or IndexToFreeSlot,
  /// per slot RefcountMismatch. Free-row entries that name no row or repeat one are dropped.
  [[nodiscard]] static std::expected<Chunk, CorruptChunk> from_parts(ChunkPos pos,
                                                                     ChunkParts parts);
  /// As above, with the entries of all of `parts.words` already counted in `counted` (a
  /// decoder counts the words as it reads them): the same checks and errors.
  [[nodiscard]] static std::expected<Chunk, CorruptChunk> from_parts(ChunkPos pos,
                                                                     ChunkParts parts,
                                                                     const ValueTally& counted);

  /// The stored form of the chunk as it is (no repack first). Never fails.
  ChunkParts to_parts() const;

  /// The block at local coordinates (each 0 to 15; others are an internal error).
  BlockView get_block_local(const BlockPos& local) const {
    return view_of(palette_[indices_.get(checked_index(local))].content);
  }
  /// The 27 cells of the block at local coordinates.
  CellMaterials block_cells(const BlockPos& local) const { return get_block_local(local).cells(); }
  /// The block at a world position, or nothing when it lies outside this chunk.
  std::optional<BlockView> get_block(const BlockPos& world) const {
    if (world.chunk() != pos_) return std::nullopt;
    return get_block_local(world.local());
  }
  /// The material of a world cell, or nothing when it lies outside this chunk.
  std::optional<MaterialId> get_subnode(const SubNodePos& cell) const {
    if (cell.chunk() != pos_) return std::nullopt;
    return get_block_local(cell.local_block()).cell(cell.cell_index());
  }

  /// Writes the block at local coordinates (its canonical form), keeping every invariant:
  /// reuses or makes a palette entry and mixed row, widens the indices when a new slot needs
  /// it, releases the old entry and repacks when the live entries fit in fewer bits.
  void set_block_local(const BlockPos& local, const BlockValue& value);
  /// Writes one world cell. Error: the chunk's own position when the cell lies outside it
  /// (nothing changes).
  [[nodiscard]] std::expected<void, ChunkPos> set_subnode(const SubNodePos& cell,
                                                          MaterialId material);
  /// Drops free palette slots and free rows, renumbers both in order and narrows the indices
  /// to the fewest bits the live entries need.
  void repack();

  ChunkPos pos() const { return pos_; }
  /// Every palette slot, free ones included.
  std::span<const PaletteEntry> palette() const { return palette_; }
  /// Free palette slots, reused from the back.
  std::span<const std::uint16_t> free() const { return free_; }
  /// The palette slot of each local block.
  const BitArray& indices() const { return indices_; }
  /// The mixed table with its index (built now when it was left for later).
  const MixedTable& mixed() const { return mixed_.indexed(); }
  /// Palette entries whose count is above 0.
  std::uint32_t live() const { return live_; }
  /// The heap bytes the chunk holds (its vectors' capacities), the mixed index counted as
  /// built, since the first write builds it. What a holder of many chunks budgets by.
  std::size_t heap_bytes() const;

  /// The view of a live palette content.
  BlockView view_of(const BlockContent& content) const {
    switch (content.form()) {
      case block::Form::Full:
        return *std::get_if<block::Full>(&content.kind);
      case block::Form::Partial:
        return *std::get_if<block::Partial>(&content.kind);
      case block::Form::Mixed:
        break;
    }
    return BlockView::Mixed{
        mixed_.unindexed().rows[std::get_if<block::MixedSlot>(&content.kind)->slot]};
  }

 private:
  friend class ChunkAssembler;
  explicit Chunk(ChunkPos pos) : pos_(pos) {}

  static std::uint32_t checked_index(const BlockPos& local) {
    if (((local.x | local.y | local.z) & ~15) != 0) [[unlikely]]
      detail::local_block_outside(local);
    return local_block_index(static_cast<std::uint32_t>(local.x),
                             static_cast<std::uint32_t>(local.y),
                             static_cast<std::uint32_t>(local.z));
  }

  /// `from_parts`, with the blocks counted already when `counted` is given.
  [[nodiscard]] static std::expected<Chunk, CorruptChunk> rebuild(ChunkPos pos, ChunkParts parts,
                                                                  const ValueTally* counted);
  /// Builds the palette and its search state from stored slots (the mixed rows already in
  /// place), checking each live slot; returns the live slot count. Errors: corrupt_chunk's
  /// NonCanonicalPartial and DanglingMixedSlot. `row_free` marks the free rows; empty when
  /// none is.
  [[nodiscard]] std::expected<std::uint32_t, CorruptChunk> load_palette(
      std::span<const ChunkParts::Slot> palette, const std::vector<bool>& row_free);
  /// A new live entry for `content` (count 0 yet) in a free or appended slot.
  std::uint32_t add_entry(const BlockContent& content);
  /// One block less for slot `slot`; frees it (and its row) at 0 and repacks when due.
  void release(std::uint32_t slot);
  /// Recomputes the search state (`keys_`, `row_entry_`) from the palette.
  void rebuild_search();
  /// The live palette slot naming mixed row `row` first in slot order, if any.
  std::optional<std::uint32_t> entry_of_row(std::uint16_t row) const {
    if (row >= row_entry_.size() || row_entry_[row] == 0) return std::nullopt;
    return row_entry_[row] - 1u;
  }

  ChunkPos pos_;
  std::vector<PaletteEntry> palette_;
  // Per palette slot, the content packed into one word for a linear search (tag, material or
  // row slot, mask); kFreeKey for free slots so that they never match.
  std::vector<std::uint64_t> keys_;
  // Per mixed row, 1 + the first live palette slot (in slot order) naming it, 0 for none: a
  // mixed write finds its entry without a palette search, and a row is freed only when no
  // live entry names it any more.
  std::vector<std::uint16_t> row_entry_;
  std::vector<std::uint16_t> free_;
  BitArray indices_;
  LazyMixedTable mixed_;
  std::uint32_t live_ = 0;
};

/// Builds, in one pass over the blocks in local index order, the chunk that
/// `Chunk::filled(pos, base)` followed by `set_block_local` of each block as it is given
/// would be: the same palette, rows, index and search state, so the same stored bytes. A
/// generator hands over a whole chunk this way without the per-write bookkeeping (palette
/// searches, row-index inserts, index widening) of single writes.
class ChunkAssembler {
 public:
  ChunkAssembler(ChunkPos pos, MaterialId base);
  ~ChunkAssembler();
  ChunkAssembler(const ChunkAssembler&) = delete;
  ChunkAssembler& operator=(const ChunkAssembler&) = delete;

  // Each call gives the next block; more than 4,096 is an internal error (std::logic_error).

  /// The next block stays `base`.
  void keep();
  /// The next block is written as `Full{material}`.
  void full(MaterialId material);
  /// The next `count` blocks are written as `Full{material}` (`keep` for the base); none
  /// and no palette slot when `count` is 0.
  void full_run(MaterialId material, std::uint32_t count);
  /// The next block is written as `Mixed{cells}`.
  void cells(const CellMaterials& cells);

  /// The chunk, every block not given staying `base`.
  Chunk finish() &&;

  /// Full/Partial content key → palette slot, reused from one assembly to the next.
  class PlainTable;

 private:
  /// Counts the next block under `slot`.
  void place(std::uint32_t slot);
  /// The palette slot of the Full or Partial content whose key is `key`, added when new.
  std::uint32_t slot_of(std::uint64_t key);
  /// `slot_of` past the last key found.
  std::uint32_t find_or_add(std::uint64_t key);
  /// Appends a live palette slot for `content` (its key `key`) and answers it.
  std::uint32_t add(const BlockContent& content, std::uint64_t key);

  Chunk chunk_;                                    // palette, keys and rows as they grow
  // Each given block's palette slot, then room for a run's last store to overrun.
  std::array<std::uint16_t, kChunkBlocks + 8> slots_;
  std::uint32_t next_ = 0;                         // the next block's index
  // Taken from this thread's spare tables for the assembler's life, given back after.
  std::unique_ptr<PlainTable> plain_;
  std::uint64_t last_key_ = 0;  // the key found last and its slot (most blocks repeat it)
  std::uint32_t last_slot_ = 0;
  // Row hash → the row slot the table's index names for it, open addressing (growing as
  // rows come); empty until the first mixed block.
  std::vector<MixedTable::IndexEntry> rows_by_hash_;
};

}  // namespace orrvik_core
