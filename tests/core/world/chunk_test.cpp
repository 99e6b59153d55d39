/*
 * Exercises a chunk of 4,096 blocks, kept as a palette of counted contents, bit-packed palette
 * indices and a table of mixed rows. Tests edit a chunk or build one from stored parts, then pass
 * it to a shared checker that recounts everything from the indices and sends the chunk through its
 * stored form and back. Refusal tests corrupt valid parts and compare the exact error. The
 * assembler, which takes blocks in order, is held to the result of writing the same blocks one at
 * a time, and long random edits run against a plain model of the cells.
 */
#include "core/world/chunk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "core/world/permeability.h"
#include "core/base/codec.h"

namespace orrvik_core {
namespace {

using Full = BlockValue::Full;
using Partial = BlockValue::Partial;
using Mixed = BlockValue::Mixed;
using Slot = ChunkParts::Slot;

// The negative y makes conversions between world and local coordinates run below zero, where a
// division rounding toward zero would pick the wrong chunk.
constexpr ChunkPos kPos{2, -1, 5};

BlockPos local(std::uint32_t i) {
  return BlockPos::from_local_index(i);
}

// Cells not named take `rest`, so row_of({{0, 8}}, 5) is a block of 5 with cell 0 replaced by 8.
// The fill has to come first, or it would erase the named cells.
CellMaterials row_of(std::initializer_list<std::pair<std::uint32_t, MaterialId>> set,
                     MaterialId rest = 0) {
  CellMaterials c{};
  c.fill(rest);
  for (const auto& [i, m] : set) c[i] = m;
  return c;
}

/// Every invariant of a chunk, and that its stored form comes back unchanged (directly and
/// through the compact encoding).
void expect_sound(const Chunk& chunk) {
  // A failed ASSERT leaves only this helper, not the test that called it, so the caller goes on to
  // its next statement. The macro also requires the helper to return void.
  const auto palette = chunk.palette();
  const BitArray& indices = chunk.indices();
  ASSERT_EQ(indices.len(), kChunkBlocks);
  // A lower bound, not an equality: indices may stay wider than needed until a repack. Five slots
  // need bit_width(4) = 3 bits; a single slot needs none.
  if (palette.size() > 1) {
    ASSERT_GE(indices.bits(), std::bit_width(palette.size() - 1));
  }
  std::vector<std::uint32_t> tally(palette.size(), 0);
  for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
    const std::uint32_t slot = indices.get(i);
    // The range check must precede the increment, which would otherwise write past the tally.
    ASSERT_LT(slot, palette.size());
    ++tally[slot];
  }
  std::set<std::uint16_t> free_slots;
  std::uint32_t live = 0;
  const MixedTable& mixed = chunk.mixed();
  // Turning the list into a set drops repeats, so comparing the two sizes below exposes a row
  // listed twice. Such a row could be handed out to two different contents.
  const std::set<std::uint16_t> free_rows(mixed.free.begin(), mixed.free.end());
  ASSERT_EQ(free_rows.size(), mixed.free.size()) << "a free row listed twice";
  for (std::uint16_t r : free_rows) ASSERT_LT(r, mixed.rows.size());
  // A row counts as live when it is not on the free list, even if no palette entry names it.
  ASSERT_EQ(mixed.live, mixed.rows.size() - mixed.free.size());
  for (std::size_t slot = 0; slot < palette.size(); ++slot) {
    const PaletteEntry& e = palette[slot];
    ASSERT_EQ(e.count, tally[slot]) << "slot " << slot;
    // A slot with no references keeps whatever content it last had, so its content, row and
    // permeability are not examined.
    if (e.count == 0) {
      free_slots.insert(static_cast<std::uint16_t>(slot));
      continue;
    }
    ++live;
    ASSERT_TRUE(e.content.is_canonical());
    // A live entry must name a row that exists and is not free; a free row may be overwritten by
    // the next new content.
    if (const auto* m = std::get_if<BlockContent::Mixed>(&e.content.kind)) {
      ASSERT_LT(m->slot, mixed.rows.size());
      ASSERT_FALSE(free_rows.contains(m->slot));
    }
    // Permeability is stored beside the content, so it is worked out afresh from the cells here to
    // catch an entry whose content changed without it.
    ASSERT_EQ(e.permeability, light::permeability(chunk.view_of(e.content)));
  }
  // Comparing as sets ignores the order of the free list but would also hide a repeated slot; the
  // size check on the next line catches that.
  ASSERT_EQ(std::set<std::uint16_t>(chunk.free().begin(), chunk.free().end()), free_slots);
  ASSERT_EQ(chunk.free().size(), free_slots.size());
  ASSERT_EQ(chunk.live(), live);
  ASSERT_LE(live, kChunkBlocks);
  // Checked in this direction only. A live row may be missing from the index, because two rows
  // with equal hashes compete for one entry and the later one holds it.
  for (const auto& [hash, slot] : mixed.index) {
    ASSERT_FALSE(free_rows.contains(slot));
    ASSERT_EQ(MixedTable::hash(mixed.rows[slot]), hash);
  }

  // Parts are compared whole, so palette order, index width and free lists must survive the trip,
  // not just the cells.
  const ChunkParts parts = chunk.to_parts();
  auto back = Chunk::from_parts(chunk.pos(), parts);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->to_parts(), parts);
  const auto bytes = proto::encode_to_vec(parts);
  const auto decoded = proto::decode_prefix<ChunkParts>(bytes);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(*decoded, parts);
  auto again = Chunk::from_parts(chunk.pos(), *decoded);
  ASSERT_TRUE(again);
  // The chunk rebuilt from decoded bytes must also give the same cells through the ordinary read
  // path, block by block.
  for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
    ASSERT_EQ(again->block_cells(local(i)), chunk.block_cells(local(i)));
  }
}

TEST(Chunk, FilledIsUniformWithoutWords) {
  const Chunk chunk = Chunk::filled(kPos, 0);
  EXPECT_EQ(chunk.indices().bits(), 0);
  EXPECT_TRUE(chunk.indices().words().empty());
  ASSERT_EQ(chunk.palette().size(), 1u);
  EXPECT_EQ(chunk.palette()[0].count, kChunkBlocks);
  EXPECT_EQ(chunk.palette()[0].permeability, 63);
  EXPECT_EQ(chunk.live(), 1u);
  const SubNodePos first = kPos.first_block().first_cell();
  // One diagonal covers all 48 coordinates of each axis: x and z rise from 0 to 47 while y falls
  // from 47 to 0.
  for (std::int32_t d = 0; d < kChunkCells; ++d) {
    EXPECT_EQ(chunk.get_subnode({first.x + d, first.y + 47 - d, first.z + d}), MaterialId{0});
  }
  // One cell before the first x, and on the next line one cell past the last y: both must give no
  // value rather than wrap round to the opposite side.
  EXPECT_EQ(chunk.get_subnode({first.x - 1, first.y, first.z}), std::nullopt);
  EXPECT_EQ(chunk.get_subnode({first.x, first.y + 48, first.z}), std::nullopt);
  const BlockPos corner = kPos.first_block();
  // Offset 15 is the last block on an axis and 16 the first one outside.
  EXPECT_TRUE(chunk.get_block({corner.x + 15, corner.y, corner.z + 15}).has_value());
  EXPECT_FALSE(chunk.get_block({corner.x + 16, corner.y, corner.z}).has_value());
  EXPECT_FALSE(chunk.get_block({corner.x, corner.y - 1, corner.z}).has_value());
  EXPECT_EQ(Chunk::filled(kPos, 4).palette()[0].permeability, 0);
  expect_sound(chunk);
}

TEST(Chunk, SecondContentWidensAndWritingBackRepacks) {
  Chunk chunk = Chunk::filled(kPos, 0);
  chunk.set_block_local({1, 2, 3}, Full{5});
  EXPECT_EQ(chunk.palette().size(), 2u);
  EXPECT_EQ(chunk.indices().bits(), 1);
  // 4,096 blocks at one bit each fill 4096 / 64 = 64 words.
  EXPECT_EQ(chunk.indices().words().size(), 64u);
  EXPECT_EQ(chunk.live(), 2u);
  EXPECT_EQ(chunk.indices().get(local_block_index(1, 2, 3)), 1u);
  expect_sound(chunk);

  // This releases the only block of Full(5). One live content needs 0 bits and 1 is in use, so the
  // chunk repacks, dropping the free slot and the words.
  chunk.set_block_local({1, 2, 3}, Full{0});
  EXPECT_EQ(chunk.live(), 1u);
  EXPECT_EQ(chunk.indices().bits(), 0);
  EXPECT_EQ(chunk.palette().size(), 1u);
  EXPECT_TRUE(chunk.free().empty());
  expect_sound(chunk);
}

TEST(Chunk, WritingTheSameContentChangesNothing) {
  Chunk chunk = Chunk::filled(kPos, 0);
  chunk.set_block_local({0, 0, 0}, Full{5});
  chunk.set_block_local({1, 0, 0}, Partial{6, 0b111});
  // Air, Full(5) and the Partial hold slots 0 to 2, so this content gets slot 3. When it is
  // released next, three live contents still need 2 bits, the width in use, which is why nothing
  // is repacked.
  chunk.set_block_local({2, 0, 0}, Mixed{row_of({{0, 7}, {1, 8}})});
  chunk.set_block_local({2, 0, 0}, Full{0});  // slot 3 and its row become free, no repack
  chunk.set_block_local({3, 0, 0}, Mixed{row_of({{0, 7}, {1, 9}})});
  // Taken after a slot and a row have been freed and used again, so the rewrites below are
  // compared against more than a freshly grown palette.
  const ChunkParts before = chunk.to_parts();
  chunk.set_block_local({0, 0, 0}, Full{5});
  chunk.set_block_local({1, 0, 0}, Partial{6, 0b111 | (1u << 30)});  // same once canonical
  chunk.set_block_local({3, 0, 0}, Mixed{row_of({{0, 7}, {1, 9}})});
  // Cell 1 already holds 9. The single-cell path must notice this as well, and not release the
  // content and store it anew.
  ASSERT_TRUE(chunk.set_subnode(kPos.block_at({3, 0, 0}).cell(1), 9));
  EXPECT_EQ(chunk.to_parts(), before);
  expect_sound(chunk);
}

TEST(Chunk, HalfAndHalfFreesAirAndNarrows) {
  Chunk chunk = Chunk::filled(kPos, 0);
  std::uint8_t widest = 0;
  for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
    // Air, 5 and 6 are live together from block 2048 until the last write, so three slots push the
    // width to 2. Block 4095 is the last one of air; overwriting it leaves two contents and
    // narrows the width back to 1.
    chunk.set_block_local(local(i), Full{static_cast<MaterialId>(i < 2048 ? 5 : 6)});
    widest = std::max(widest, chunk.indices().bits());
  }
  EXPECT_EQ(widest, 2);
  EXPECT_EQ(chunk.live(), 2u);
  EXPECT_EQ(chunk.indices().bits(), 1);
  ASSERT_EQ(chunk.palette().size(), 2u);
  // The repack keeps the order of the surviving entries: 5 and 6 move down from slots 1 and 2 to 0
  // and 1.
  EXPECT_EQ(chunk.palette()[0].content, BlockContent(BlockContent::Full{5}));
  EXPECT_EQ(chunk.palette()[1].content, BlockContent(BlockContent::Full{6}));
  expect_sound(chunk);
}

TEST(Chunk, FourThousandNinetySixDistinctContents) {
  Chunk chunk = Chunk::filled(kPos, 1);
  for (std::uint32_t i = 1; i < kChunkBlocks; ++i) {
    // Block i holds material i + 1 and block 0 keeps 1, so no content repeats. The palette reaches
    // 4,096 slots, whose highest index, 4095, just fits in 12 bits.
    chunk.set_block_local(local(i), Full{static_cast<MaterialId>(i + 1)});
  }
  EXPECT_EQ(chunk.live(), kChunkBlocks);
  EXPECT_EQ(chunk.palette().size(), kChunkBlocks);
  EXPECT_EQ(chunk.indices().bits(), 12);
  expect_sound(chunk);
  // Block 77 was the sole user of its content, so the new one replaces it: 4,096 contents stay
  // live, still at 12 bits and with no free slot left over.
  chunk.set_block_local(local(77), Mixed{row_of({{0, 1}, {26, 9999}})});
  EXPECT_EQ(chunk.live(), kChunkBlocks);
  EXPECT_EQ(chunk.palette().size(), kChunkBlocks);
  EXPECT_EQ(chunk.indices().bits(), 12);
  EXPECT_TRUE(chunk.free().empty());
  EXPECT_EQ(chunk.block_cells(local(77)), row_of({{0, 1}, {26, 9999}}));
  EXPECT_EQ(chunk.block_cells(local(78)), row_of({}, 79));
  expect_sound(chunk);
}

TEST(Chunk, SetSubnodeSplitsAWholeBlock) {
  Chunk chunk = Chunk::filled(kPos, 0);
  // Both blocks share one palette slot, so a later edit to one of them must give that block
  // another content and not change the shared entry.
  chunk.set_block_local({4, 4, 4}, Full{5});
  chunk.set_block_local({5, 4, 4}, Full{5});
  const BlockPos a = kPos.block_at({4, 4, 4});
  // Emptying one cell of a whole block leaves a single material in 26 cells, which is a Partial
  // and needs no mixed row.
  ASSERT_TRUE(chunk.set_subnode(a.cell(13), 0));
  EXPECT_EQ(chunk.get_block_local({4, 4, 4}).to_value(),
            BlockValue(Partial{5, kAllCells & ~(1u << 13)}));
  // Cell 13 is the centre of the 3 by 3 by 3 block, so the hole touches no face and the
  // permeability stays 0.
  EXPECT_EQ(chunk.palette()[chunk.indices().get(local_block_index(4, 4, 4))].permeability, 0);
  const BlockPos b = kPos.block_at({5, 4, 4});
  // A second material cannot be expressed with a mask, so this edit turns the whole block into a
  // mixed row: 8 in cell 0 and 5 in the other 26.
  ASSERT_TRUE(chunk.set_subnode(b.cell(0), 8));
  const BlockView view = chunk.get_block_local({5, 4, 4});
  ASSERT_TRUE(std::holds_alternative<BlockView::Mixed>(view.kind));
  EXPECT_EQ(view.cells(), row_of({{0, 8}}, 5));
  EXPECT_EQ(chunk.get_subnode(b.cell(0)), MaterialId{8});
  EXPECT_EQ(chunk.get_subnode(b.cell(1)), MaterialId{5});
  EXPECT_EQ(chunk.get_subnode(a.cell(13)), MaterialId{0});
  expect_sound(chunk);

  const ChunkParts before = chunk.to_parts();
  const auto outside = chunk.set_subnode({a.first_cell().x + 48, 0, 0}, 3);
  ASSERT_FALSE(outside);
  // The error carries the position of the chunk that refused the write, not the chunk the cell
  // belongs to, and the chunk is left as it was.
  EXPECT_EQ(outside.error(), kPos);
  EXPECT_EQ(chunk.to_parts(), before);
}

TEST(Chunk, LocalCoordinatesOutsideTheChunkAreAnInternalError) {
  Chunk chunk = Chunk::filled(kPos, 0);
  EXPECT_THROW((void)chunk.get_block_local({16, 0, 0}), std::logic_error);
  EXPECT_THROW(chunk.set_block_local({0, -1, 0}, Full{1}), std::logic_error);
  // The bad coordinate has to be rejected before anything is changed, so the parts still equal
  // those of a new chunk.
  EXPECT_EQ(chunk.to_parts(), Chunk::filled(kPos, 0).to_parts());
}

// A valid five-slot chunk to corrupt: Full(1) everywhere but blocks 0 to 3, which hold
// Full(2), Partial(3, 0b11), a mixed row and Full(4). Width 3.
ChunkParts five_slots() {
  Chunk chunk = Chunk::filled(kPos, 1);
  // The order of these writes fixes the slots that the corruptions refer to: Full(1) is slot 0
  // with 4,092 blocks, then come slots 1 to 4, with the mixed content in slot 3 naming row 0. Five
  // slots at 3 bits take 192 words.
  chunk.set_block_local(local(0), Full{2});
  chunk.set_block_local(local(1), Partial{3, 0b11});
  chunk.set_block_local(local(2), Mixed{row_of({{0, 5}, {1, 6}})});
  chunk.set_block_local(local(3), Full{4});
  return chunk.to_parts();
}

void set_index(ChunkParts& parts, std::uint32_t block, std::uint32_t slot) {
  // The parts must still have a valid width and word count, since the result is used without a
  // check. Only the packed index changes and the palette counts do not, so a caller wanting a
  // valid chunk adjusts them itself. The slot must fit the width: at 3 bits, 7 is the largest.
  auto indices = BitArray::from_words(kChunkBlocks, parts.bits, parts.words);
  indices->set(block, slot);
  const auto words = indices->words();
  parts.words.assign(words.begin(), words.end());
}

TEST(ChunkFromParts, Refusals) {
  // Several inputs break more than one rule, so they also fix the order of the checks. Lowering
  // the width to 2 leaves 192 words where 128 would be due, yet the error is the narrow width, not
  // the word count.
  const struct {
    const char* name;
    void (*corrupt)(ChunkParts&);
    bool (*is)(const CorruptChunk&);
    const char* text;
  } cases[] = {
      {"empty palette", [](ChunkParts& p) { p.palette.clear(); },
       [](const CorruptChunk& e) { return e.is<corrupt_chunk::EmptyPalette>(); },
       "chunk palette is empty"},
      {"4097 slots", [](ChunkParts& p) { p.palette.resize(4097); },
       [](const CorruptChunk& e) { return e.is<corrupt_chunk::PaletteTooLarge>(); },
       "chunk palette has 4097 entries, more than the 4096 blocks that could use them"},
      {"5 slots at width 2", [](ChunkParts& p) { p.bits = 2; },
       [](const CorruptChunk& e) { return e.is<corrupt_chunk::IndexTooNarrow>(); },
       "index width 2 cannot address a palette of 5 entries"},
      {"width 17", [](ChunkParts& p) { p.bits = 17; },
       [](const CorruptChunk& e) { return e.is<corrupt_chunk::Indices>(); },
       "packed block indices are malformed\ncaused by: entry width 17 exceeds the maximum of 16 "
       "bits"},
      {"191 words at width 3", [](ChunkParts& p) { p.words.pop_back(); },
       [](const CorruptChunk& e) { return e.is<corrupt_chunk::Indices>(); },
       "packed block indices are malformed\ncaused by: expected 192 packed words, found 191"},
      {"65537 rows", [](ChunkParts& p) { p.mixed.resize(65537); },
       [](const CorruptChunk& e) { return e.is<corrupt_chunk::MixedTableTooLarge>(); },
       "mixed table has 65537 slots, more than a u16 slot index can address"},
      {"full mask in a live slot",
       [](ChunkParts& p) {
         // Slot 2 is used by block 1. Were its count 0, the content would not be examined and the
         // parts would be accepted.
         p.palette[2].content = BlockContent::Partial{3, kAllCells};
       },
       [](const CorruptChunk& e) { return e.is<corrupt_chunk::NonCanonicalPartial>(); },
       "palette slot 2 holds a non-canonical Partial"},
      {"partial of air in a live slot",
       [](ChunkParts& p) {
         p.palette[2].content = BlockContent::Partial{0, 1};
       },
       [](const CorruptChunk& e) { return e.is<corrupt_chunk::NonCanonicalPartial>(); },
       "palette slot 2 holds a non-canonical Partial"},
      {"mixed row listed as free", [](ChunkParts& p) { p.mixed_free = {0}; },
       [](const CorruptChunk& e) { return e.is<corrupt_chunk::DanglingMixedSlot>(); },
       "palette slot 3 references mixed slot 0, which is absent or freed"},
      {"mixed row absent", [](ChunkParts& p) { p.palette[3].content = BlockContent::Mixed{1}; },
       [](const CorruptChunk& e) { return e.is<corrupt_chunk::DanglingMixedSlot>(); },
       "palette slot 3 references mixed slot 1, which is absent or freed"},
      {"slot 7 of 5", [](ChunkParts& p) { set_index(p, 9, 7); },
       [](const CorruptChunk& e) { return e.is<corrupt_chunk::IndexOutOfRange>(); },
       "block 9 indexes palette slot 7, but the palette has 5 entries"},
      {"a slot with count 0",
       [](ChunkParts& p) {
         // The sixth slot makes index 5 valid for the palette size, so the complaint is about its
         // missing references and not its range. Block 4095 is the last one a walk reaches.
         p.palette.push_back({BlockContent::Full{9}, 0});
         set_index(p, 4095, 5);
       },
       [](const CorruptChunk& e) { return e.is<corrupt_chunk::IndexToFreeSlot>(); },
       "block 4095 indexes palette slot 5, which has no references"},
      {"a free slot named before a slot past the palette",
       [](ChunkParts& p) {
         // Two faults at once: block 100 names a free slot and block 200 names slot 7 of 6. The
         // error must be the one for the lower block, whichever kind it is.
         p.palette.push_back({BlockContent::Full{9}, 0});
         set_index(p, 100, 5);
         set_index(p, 200, 7);
       },
       [](const CorruptChunk& e) { return e.is<corrupt_chunk::IndexToFreeSlot>(); },
       "block 100 indexes palette slot 5, which has no references"},
      {"count one more than its blocks", [](ChunkParts& p) { ++p.palette[0].count; },
       [](const CorruptChunk& e) { return e.is<corrupt_chunk::RefcountMismatch>(); },
       "palette slot 0 claims 4093 references but 4092 blocks use it"},
  };
  // The untouched parts must be accepted first; otherwise a refusal below would prove nothing
  // about the corruption.
  ASSERT_TRUE(Chunk::from_parts(kPos, five_slots()));
  for (const auto& c : cases) {
    // Each case starts from fresh parts, so corruptions do not pile up.
    ChunkParts parts = five_slots();
    c.corrupt(parts);
    const auto r = Chunk::from_parts(kPos, parts);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(c.is(r.error())) << c.name;
    EXPECT_EQ(format_error_chain(r.error()), c.text) << c.name;
  }
}

// Width 0 (every block names slot 0) is checked without a walk over the blocks, and
// widths past 12 bits count the values a block may name off the stack: both refuse what
// the walk over the blocks refuses.
TEST(ChunkFromParts, UniformAndVeryWideRefusals) {
  // Width and words keep their defaults, which for a palette of one slot means that every block
  // names slot 0.
  const auto uniform = [](ChunkParts::Slot slot) {
    ChunkParts parts;
    parts.palette = {slot};
    return parts;
  };
  // The counts are right for named = 1: one block on slot 1 and 4,095 on slot 0. With 9000 the
  // index still fits in 14 bits, whose limit is 16383, but lies far past the two palette entries.
  const auto wide = [](std::uint32_t named) {
    ChunkParts parts;
    parts.palette = {{BlockContent::Full{1}, kChunkBlocks - 1}, {BlockContent::Full{2}, 1}};
    parts.bits = 14;
    BitArray indices(kChunkBlocks, 14);
    // A new array starts at 0, so block 77 is the only one that does not name slot 0.
    indices.set(77, named);
    parts.words.assign(indices.words().begin(), indices.words().end());
    return parts;
  };
  const struct {
    const char* name;
    ChunkParts parts;
    const char* text;  // empty: accepted
  } cases[] = {
      {"uniform", uniform({BlockContent::Full{1}, kChunkBlocks}), ""},
      {"uniform short by one", uniform({BlockContent::Full{1}, kChunkBlocks - 1}),
       "palette slot 0 claims 4095 references but 4096 blocks use it"},
      {"uniform over a free slot 0", uniform({BlockContent::Full{1}, 0}),
       "block 0 indexes palette slot 0, which has no references"},
      {"14 bits", wide(1), ""},
      {"14 bits naming slot 9000", wide(9000),
       "block 77 indexes palette slot 9000, but the palette has 2 entries"},
  };
  for (const auto& c : cases) {
    const auto r = Chunk::from_parts(kPos, c.parts);
    if (std::string_view(c.text).empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      // The accepted 14-bit chunk keeps its width although two slots need just one bit: loading
      // does not repack.
      EXPECT_EQ(r->to_parts(), c.parts) << c.name;
      expect_sound(*r);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(format_error_chain(r.error()), c.text) << c.name;
    }
  }
}

TEST(ChunkFromParts, FreeSlotsAreNotExamined) {
  // Slots 5 to 7 get a count of 0. The palette then has eight entries, numbered 0 to 7, which the
  // stored width of 3 bits can still address.
  ChunkParts parts = five_slots();
  parts.palette.push_back({BlockContent::Partial{3, kAllCells}, 0});
  parts.palette.push_back({BlockContent::Mixed{40}, 0});  // names a row that does not exist
  parts.palette.push_back({BlockContent::Full{7}, 0});
  auto chunk = Chunk::from_parts(kPos, parts);
  ASSERT_TRUE(chunk) << chunk.error().message();
  // The list of free slots is not part of the input here; it follows from the zero counts, in
  // rising order.
  EXPECT_EQ(std::vector<std::uint16_t>(chunk->free().begin(), chunk->free().end()),
            (std::vector<std::uint16_t>{5, 6, 7}));
  EXPECT_EQ(chunk->live(), 5u);
  // The unexamined contents are kept and written out again unchanged, including the one naming row
  // 40.
  EXPECT_EQ(chunk->to_parts(), parts);
  expect_sound(*chunk);
  // The highest free slot is reused first.
  chunk->set_block_local(local(100), Full{8});
  EXPECT_EQ(chunk->indices().get(100), 7u);
  expect_sound(*chunk);
}

TEST(ChunkFromParts, WideIndicesStayUntilAReleaseRepacks) {
  ChunkParts parts;
  parts.palette = {{BlockContent::Full{1}, kChunkBlocks}};
  parts.bits = 3;
  // 4,096 blocks at 3 bits are 12,288 bits, or 192 words, all naming slot 0.
  parts.words.assign(192, 0);
  auto chunk = Chunk::from_parts(kPos, parts);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->indices().bits(), 3);
  chunk->set_block_local(local(5), Full{2});
  // Two contents need one bit, but adding a content does not narrow the indices, so the width
  // stays at 3.
  EXPECT_EQ(chunk->indices().bits(), 3);
  expect_sound(*chunk);
  // Releasing Full(2) leaves one live content. Now the needed width, 0, is below the 3 in use, and
  // the chunk repacks.
  chunk->set_block_local(local(5), Full{1});
  EXPECT_EQ(chunk->indices().bits(), 0);
  EXPECT_EQ(chunk->palette().size(), 1u);
  expect_sound(*chunk);
}

TEST(ChunkFromParts, BadFreeRowEntriesAreDropped) {
  const CellMaterials a = row_of({{0, 5}, {1, 6}});
  const CellMaterials stale = row_of({{0, 7}, {1, 8}});
  ChunkParts parts;
  parts.palette = {{BlockContent::Full{0}, kChunkBlocks - 1}, {BlockContent::Mixed{0}, 1}};
  parts.bits = 1;
  BitArray indices(kChunkBlocks, 1);
  indices.set(0, 1);
  parts.words.assign(indices.words().begin(), indices.words().end());
  parts.mixed = {a, stale};
  // Two rows exist, so 9 and 65535 point past the table, and 1 appears twice. A single entry for
  // row 1 survives, and the chunk loads instead of being refused.
  parts.mixed_free = {1, 9, 1, 65535};
  auto chunk = Chunk::from_parts(kPos, parts);
  ASSERT_TRUE(chunk) << chunk.error().message();
  EXPECT_EQ(chunk->mixed().free, (std::vector<std::uint16_t>{1}));
  // Row 0 is the one row left that is not free.
  EXPECT_EQ(chunk->mixed().live, 1u);
  expect_sound(*chunk);
  // Kept, the repeated entry would hand row 1 out twice; the stale row is no longer found.
  const CellMaterials b = row_of({{2, 5}, {3, 6}});
  const CellMaterials c = row_of({{4, 5}, {5, 6}});
  // This content takes over free row 1, overwriting the stale cells. With no free row left, the
  // next two contents each need a new row, and the stale cells must be stored again.
  chunk->set_block_local(local(1), Mixed{b});
  chunk->set_block_local(local(2), Mixed{c});
  chunk->set_block_local(local(3), Mixed{stale});
  EXPECT_EQ(chunk->block_cells(local(0)), a);
  EXPECT_EQ(chunk->block_cells(local(1)), b);
  EXPECT_EQ(chunk->block_cells(local(2)), c);
  EXPECT_EQ(chunk->block_cells(local(3)), stale);
  expect_sound(*chunk);
}

TEST(ChunkFromParts, ARowSharedByTwoLiveEntriesOutlivesEitherOne) {
  // Two live entries naming one row pass validation (and a repack can produce them); freeing
  // the row with the first entry would let the next new row overwrite the second's cells.
  const CellMaterials a = row_of({{0, 5}, {1, 6}});
  ChunkParts parts;
  // Blocks 1 to 5 each name the slot of their own number, so block 4 and block 5 reach the same
  // row 0 through two separate palette entries.
  parts.palette = {{BlockContent::Full{0}, kChunkBlocks - 5},
                   {BlockContent::Full{1}, 1},
                   {BlockContent::Full{2}, 1},
                   {BlockContent::Full{3}, 1},
                   {BlockContent::Mixed{0}, 1},
                   {BlockContent::Mixed{0}, 1}};
  BitArray indices(kChunkBlocks, 3);
  for (std::uint32_t s = 1; s <= 5; ++s) indices.set(s, s);
  parts.bits = 3;
  parts.words.assign(indices.words().begin(), indices.words().end());
  parts.mixed = {a};
  auto chunk = Chunk::from_parts(kPos, parts);
  ASSERT_TRUE(chunk) << chunk.error().message();
  chunk->set_block_local(local(4), Full{0});  // releases slot 4; six live entries become five
  EXPECT_EQ(chunk->indices().bits(), 3);      // no repack
  // If releasing slot 4 had freed row 0, this new row could land there and block 5 would show 7
  // and 8 instead of its own cells.
  chunk->set_block_local(local(6), Mixed{row_of({{0, 7}, {1, 8}})});
  EXPECT_EQ(chunk->block_cells(local(5)), a);
  expect_sound(*chunk);
  // Now the last entry naming row 0 goes, so the row may be given to the next content. Block 6
  // must keep its cells whichever row that content takes.
  chunk->set_block_local(local(5), Full{0});
  chunk->set_block_local(local(7), Mixed{row_of({{0, 9}, {1, 8}})});
  EXPECT_EQ(chunk->block_cells(local(6)), row_of({{0, 7}, {1, 8}}));
  expect_sound(*chunk);
}

TEST(ChunkFromParts, AFullTableOfUnusedRowsStillTakesANewRow) {
  ChunkParts parts;
  parts.palette = {{BlockContent::Full{0}, kChunkBlocks}};
  parts.mixed.resize(kMaxMixedRows);
  for (std::size_t r = 0; r < kMaxMixedRows; ++r) {
    // Cell 0 runs through every 16-bit id, so no two rows are equal. No palette entry names them,
    // yet they count as live because none is listed as free.
    parts.mixed[r] = row_of({{0, static_cast<MaterialId>(r)}, {1, 1}});
  }
  auto chunk = Chunk::from_parts(kPos, parts);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->mixed().live, kMaxMixedRows);
  const CellMaterials fresh = row_of({{0, 2}, {26, 3}});
  // No row is free, and the table cannot grow, since row numbers are 16 bits. The unused rows have
  // to be dropped first, which is why one row remains afterwards.
  chunk->set_block_local(local(0), Mixed{fresh});
  EXPECT_EQ(chunk->block_cells(local(0)), fresh);
  EXPECT_EQ(chunk->mixed().rows.size(), 1u);
  expect_sound(*chunk);
}

TEST(ChunkParts, CompactForm) {
  ChunkParts parts;
  parts.palette = {{BlockContent::Full{0}, 4095}, {BlockContent::Mixed{0}, 1}};
  parts.bits = 1;
  parts.words.assign(64, 0);
  // Bit 0 of the first word makes block 0 name slot 1, which agrees with the counts 4095 and 1.
  parts.words[0] = 1;
  parts.mixed = {row_of({{0, 300}, {1, 2}})};
  parts.mixed_free = {};
  // Two palette entries come first: Full(0) with 4095 as 0xFF 0x1F, then Mixed(0) with count 1.
  // The last three bytes are the width 1, the word count 64 and the first word.
  std::vector<std::uint8_t> expected = {0x02, 0x00, 0x00, 0xFF, 0x1F, 0x02,
                                        0x00, 0x01, 0x01, 0x40, 0x01};
  expected.insert(expected.end(), 63, 0x00);
  // One row follows: 300 takes two bytes and 2 takes one, leaving 25 air cells. The final 0x00 is
  // the length of the empty free list.
  expected.insert(expected.end(), {0x01, 0xAC, 0x02, 0x02});
  expected.insert(expected.end(), 25, 0x00);
  expected.push_back(0x00);
  EXPECT_EQ(proto::encode_to_vec(parts), expected);
  EXPECT_EQ(*proto::decode_prefix<ChunkParts>(expected), parts);
  EXPECT_TRUE(Chunk::from_parts(kPos, parts));
}

/// Two different rows with one FNV-1a hash: cells 0 to 22 alternate 7 and 8, cells 23 to 26
/// differ (found by a collision search over those four cells).
CellMaterials colliding_row(std::uint64_t tail) {
  CellMaterials row{};
  for (std::uint32_t c = 0; c < 23; ++c) row[c] = c % 2 == 0 ? 7 : 8;
  // The tail is cut into four 16-bit ids, lowest first: 0x60b8cc02846dd75f puts 0xd75f in cell 23
  // and 0x60b8 in cell 26.
  for (std::uint32_t c = 23; c < 27; ++c) row[c] = static_cast<MaterialId>(tail >> (16 * (c - 23)));
  return row;
}

TEST(Chunk, RowsWithEqualHashesKeepTheirOwnCells) {
  const CellMaterials a = colliding_row(0x60b8cc02846dd75full);
  const CellMaterials b = colliding_row(0xb1ba4049d810e17aull);
  ASSERT_NE(a, b);
  // The tests on colliding rows depend on this. If the hash function changes, this line fails
  // first and a new pair of tails has to be found.
  ASSERT_EQ(MixedTable::hash(a), MixedTable::hash(b));

  Chunk chunk = Chunk::filled(kPos, 0);
  chunk.set_block_local(local(0), Mixed{a});
  chunk.set_block_local(local(1), Mixed{b});  // takes over the index entry
  EXPECT_EQ(chunk.block_cells(local(0)), a);
  EXPECT_EQ(chunk.block_cells(local(1)), b);
  // The index holds one slot for a hash, and a lookup compares the cells as well. Row b holds the
  // entry now, so a is reported missing although row 0 is still in use by block 0.
  EXPECT_EQ(chunk.mixed().find(a), std::nullopt);
  EXPECT_EQ(chunk.mixed().find(b), std::uint16_t{1});
  chunk.set_block_local(local(2), Mixed{a});  // a second copy of row a, and a new entry
  ASSERT_EQ(chunk.mixed().rows.size(), 3u);
  EXPECT_EQ(chunk.mixed().rows[2], a);
  // Blocks 0 and 2 look the same but name different rows, so the palette keeps two entries for
  // them beside those for air and row b.
  EXPECT_EQ(chunk.palette().size(), 4u);
  EXPECT_EQ(chunk.palette()[chunk.indices().get(2)].content, BlockContent(BlockContent::Mixed{2}));
  for (std::uint32_t i : {0u, 2u}) EXPECT_EQ(chunk.block_cells(local(i)), a);
  EXPECT_EQ(chunk.block_cells(local(1)), b);
  expect_sound(chunk);
  // The copy took the index entry over, so releasing row b leaves it, and row a is found
  // again as the copy.
  chunk.set_block_local(local(1), Full{0});
  chunk.set_block_local(local(3), Mixed{a});
  EXPECT_EQ(chunk.mixed().find(a), std::uint16_t{2});
  // Blocks 2 and 3 share the entry for row 2, while block 0 keeps its own entry for row 0.
  EXPECT_EQ(chunk.palette()[chunk.indices().get(3)].count, 2u);
  for (std::uint32_t i : {0u, 2u, 3u}) EXPECT_EQ(chunk.block_cells(local(i)), a);
  expect_sound(chunk);
}

/// Stored rows a, b, a (a and b share a hash), all live: the index keeps the later slot for the
/// hash, so row a is found as its copy and row b is not found at all.
TEST(ChunkFromParts, EqualHashesKeepTheLaterSlot) {
  const CellMaterials a = colliding_row(0x60b8cc02846dd75full);
  const CellMaterials b = colliding_row(0xb1ba4049d810e17aull);
  const CellMaterials c = row_of({{0, 3}, {1, 4}});
  // With the copy in row 2 freed, it must not enter the index. Row 1 is then the last live row
  // with that hash, so b is found and a is not.
  for (const bool copy_freed : {false, true}) {
    ChunkParts parts;
    parts.palette = {{BlockContent::Full{0}, kChunkBlocks - 3},
                     {BlockContent::Mixed{0}, 1},
                     {BlockContent::Mixed{1}, 1},
                     {BlockContent::Mixed{3}, 1}};
    parts.bits = 2;
    parts.words.assign(128, 0);
    // No palette entry names row 2, the second copy of a. It still counts as live unless it is
    // listed as free.
    parts.mixed = {a, b, a, c};
    if (copy_freed) parts.mixed_free = {2};
    // Blocks 0, 1 and 2 name slots 1, 2 and 3, matching the single reference each of those slots
    // claims.
    for (std::uint32_t block = 0; block < 3; ++block) set_index(parts, block, block + 1);
    auto chunk = Chunk::from_parts(kPos, parts);
    ASSERT_TRUE(chunk) << chunk.error().message();
    const MixedTable& mixed = chunk->mixed();
    EXPECT_EQ(mixed.find(a), copy_freed ? std::optional<std::uint16_t>{} : std::uint16_t{2});
    EXPECT_EQ(mixed.find(b), copy_freed ? std::optional<std::uint16_t>{1} : std::nullopt);
    EXPECT_EQ(mixed.find(c), std::uint16_t{3});
    // Four rows give two entries: one for the hash that a and b share and one for c.
    EXPECT_EQ(mixed.index.size(), 2u);
    EXPECT_EQ(mixed.live, copy_freed ? 3u : 4u);
    expect_sound(*chunk);
  }
}

/// A chunk rebuilt from parts leaves its rows' index for later: readers on several threads
/// asking for it at once, copies made meanwhile and a first write each see what a chunk
/// indexed at once has (colliding rows included, one of them freed).
TEST(ChunkFromParts, RowIndexLeftForLaterIsTheSameForEveryReader) {
  const CellMaterials a = colliding_row(0x60b8cc02846dd75full);
  const CellMaterials b = colliding_row(0xb1ba4049d810e17aull);
  ChunkParts parts;
  parts.palette = {{BlockContent::Full{0}, kChunkBlocks}};
  // Slot 0 and the 37 rows in use make 38 palette entries, and the highest index, 37, needs 6
  // bits.
  parts.bits = 6;
  parts.words.assign(BitArray::word_count(kChunkBlocks, 6), 0);
  for (std::uint16_t r = 0; r < 40; ++r) {
    // Rows ending in 3 hold a and those ending in 7 hold b, so the last b, row 37, comes after the
    // last a, row 33. Other rows repeat after 27, so row 28 equals row 1.
    parts.mixed.push_back(r % 10 == 3 ? a : r % 10 == 7 ? b : row_of({{r % 27, 5}, {0, 9}}));
    if (r % 13 == 5) continue;  // a free row
    parts.palette.push_back({BlockContent::Mixed{r}, 1});
    set_index(parts, r, static_cast<std::uint32_t>(parts.palette.size() - 1));
    // Block r leaves slot 0 for the new slot, so the count of slot 0 falls with it; otherwise
    // loading would refuse the parts.
    --parts.palette[0].count;
  }
  parts.mixed_free = {5, 18, 31};
  const auto reference = Chunk::from_parts(kPos, parts);
  ASSERT_TRUE(reference) << reference.error().message();
  // Asking for the table here has the index of this chunk built on one thread, before the
  // concurrent readers start.
  const MixedTable& expected = reference->mixed();
  ASSERT_EQ(expected.live, 37u);

  // The index of this chunk is not asked for before the threads run, so they are the ones that
  // meet it unbuilt.
  const auto shared = Chunk::from_parts(kPos, parts);
  ASSERT_TRUE(shared);
  std::vector<std::optional<Chunk>> copies(4);
  std::vector<std::vector<MixedTable::IndexEntry>> seen(4);
  std::vector<std::thread> readers;
  for (std::size_t t = 0; t < 4; ++t) {
    // Each thread writes only to its own element of the two vectors, which were sized beforehand,
    // so the test itself needs no lock. Readers 0 and 2 also copy the chunk while the others may
    // be asking for its index.
    readers.emplace_back([&, t] {
      if (t % 2 == 0) copies[t].emplace(*shared);
      seen[t] = shared->mixed().index;
    });
  }
  // The results are read only after all threads have ended.
  for (auto& reader : readers) reader.join();
  for (std::size_t t = 0; t < 4; ++t) {
    EXPECT_EQ(seen[t], expected.index) << "reader " << t;
    if (copies[t]) {
      EXPECT_EQ(copies[t]->mixed().index, expected.index) << "copy " << t;
    }
  }

  // A first write to a chunk not asked for its index yet: row b is found, row a (whose
  // hash b holds) appended again, as in the chunk indexed at once.
  for (const CellMaterials& row : {a, b}) {
    // The copy comes from the chunk whose index was already built, while the other is loaded anew
    // in each round and gets its first table access through the write.
    Chunk eager = *reference;
    auto lazy = Chunk::from_parts(kPos, parts);
    ASSERT_TRUE(lazy);
    eager.set_block_local(local(100), Mixed{row});
    lazy->set_block_local(local(100), Mixed{row});
    EXPECT_EQ(lazy->to_parts(), eager.to_parts());
    expect_sound(*lazy);
  }
}

/// Building a table in one go gives exactly what inserting its rows one by one gives, with
/// equal rows collapsing and colliding rows taking the index entry over.
TEST(MixedTable, GatheredMatchesInsertingOneByOne) {
  const std::vector<CellMaterials> pool = {
      colliding_row(0x60b8cc02846dd75full), colliding_row(0xb1ba4049d810e17aull),
      row_of({{0, 3}, {1, 4}}), row_of({{0, 300}, {26, 7}}), row_of({{5, 9}, {6, 2}})};
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    // Between 0 and 11 picks from a pool of five, so empty input occurs and longer lists must
    // repeat rows.
    std::vector<std::uint16_t> picks(rng() % 12);
    for (auto& p : picks) p = static_cast<std::uint16_t>(rng() % pool.size());
    MixedTable one_by_one;
    std::vector<std::uint16_t> expected;
    // Picking a, a gives slots 0, 0. Picking a, b, a gives 0, 1, 2, because b took the index entry
    // and the second a is no longer found.
    for (const std::uint16_t p : picks) expected.push_back(one_by_one.insert(pool[p]));
    std::vector<std::uint16_t> slots;
    const MixedTable gathered = MixedTable::gathered(pool, picks, slots);
    ASSERT_EQ(slots, expected);
    ASSERT_EQ(gathered.rows, one_by_one.rows);
    // The index must match as well as the rows, since it decides which of two colliding rows a
    // later lookup finds.
    ASSERT_EQ(gathered.index, one_by_one.index);
    ASSERT_EQ(gathered.live, one_by_one.live);
    ASSERT_TRUE(gathered.free.empty());
  }
}

/// Random edits against a model of every block's cells: Full, Partial and Mixed writes,
/// single cells, and from time to time a trip through the stored form.
TEST(Chunk, RandomEditsKeepEveryInvariant) {
  // The seed is fixed, so a failing step comes back on the next run.
  std::mt19937 rng(12345);
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  std::vector<CellMaterials> rows;
  for (int i = 0; i < 24; ++i) {
    CellMaterials r{};
    for (auto& m : r) m = static_cast<MaterialId>(pick(4) == 0 ? 0 : 1 + pick(6));
    // The random ids reach only 6, so 7 and 8 here guarantee two materials and the row stays Mixed
    // once canonical.
    r[0] = 7;
    r[1] = 8;
    rows.push_back(r);
  }
  for (int phase = 0; phase < 3; ++phase) {
    Chunk chunk = Chunk::filled(kPos, static_cast<MaterialId>(phase));
    std::vector<CellMaterials> model(kChunkBlocks, row_of({}, static_cast<MaterialId>(phase)));
    // Phase 1 spreads over many contents, so the width climbs high and falls back.
    const std::uint32_t spread = phase == 1 ? 3000 : 12;
    for (int step = 1; step <= 30000; ++step) {
      // Phase 2 keeps to 64 blocks, so the same few are overwritten again and again and contents
      // are released far more often.
      const std::uint32_t i = pick(phase == 2 ? 64 : kChunkBlocks);
      BlockValue value;
      switch (pick(5)) {
        case 0:
          value = Full{static_cast<MaterialId>(pick(spread))};
          break;
        case 1:
          // The mask is a full 32-bit number; the bits above 26 must be dropped on the way in, and
          // the model gets its cells with them already ignored.
          value = Partial{static_cast<MaterialId>(pick(spread)), static_cast<std::uint32_t>(rng())};
          break;
        case 2:
          value = Mixed{rows[pick(static_cast<std::uint32_t>(rows.size()))]};
          break;
        case 3: {
          const SubNodePos cell = kPos.block_at(local(i)).cell(pick(27));
          const auto m = static_cast<MaterialId>(pick(5));
          ASSERT_TRUE(chunk.set_subnode(cell, m));
          // The model is indexed by the number of the cell inside its block, taken from the world
          // position, so this also checks that conversion.
          model[i][cell.cell_index()] = m;
          continue;
        }
        default:
          // Copies the cells of another block, always in Mixed form. They may be uniform or of one
          // material, so the chunk must recognise them as a Full or Partial it already holds.
          value = Mixed{model[pick(kChunkBlocks)]};
          break;
      }
      chunk.set_block_local(local(i), value);
      model[i] = value.cells();
      if (step % 5000 == 0) {
        for (std::uint32_t b = 0; b < kChunkBlocks; ++b) {
          ASSERT_EQ(chunk.block_cells(local(b)), model[b]) << "block " << b;
          // Cells alone could match in a wasteful form; this also requires the stored form to be
          // the canonical one.
          ASSERT_EQ(chunk.get_block_local(local(b)).to_value(),
                    BlockValue(Mixed{model[b]}).canonical());
        }
        expect_sound(chunk);
        // Later edits then run on a chunk rebuilt from parts, whose free lists and row index had
        // to be derived again.
        if (step % 10000 == 0) chunk = *Chunk::from_parts(kPos, chunk.to_parts());
      }
    }
    for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
      // Writing one material everywhere releases all other contents, so the final repack must
      // leave one slot, no words and no mixed rows.
      chunk.set_block_local(local(i), Full{static_cast<MaterialId>(phase)});
    }
    EXPECT_EQ(chunk.live(), 1u);
    EXPECT_EQ(chunk.indices().bits(), 0);
    EXPECT_EQ(chunk.palette().size(), 1u);
    EXPECT_TRUE(chunk.mixed().rows.empty());
  }
}

/// The one-pass assembler gives what writing the same blocks one by one over a filled chunk
/// gives: the stored parts, and the search state (the same later edits give the same parts).
/// Cases: few and very many contents (the index width climbs to 12 bits), partials, rows
/// that repeat and rows whose hashes collide, a base other than air.
TEST(ChunkAssembler, MatchesWritingBlockByBlock) {
  const std::vector<CellMaterials> rows = {
      colliding_row(0x60b8cc02846dd75full), colliding_row(0xb1ba4049d810e17aull),
      row_of({{0, 3}, {1, 4}}), row_of({{0, 300}, {26, 7}}), row_of({{5, 9}, {6, 2}}, 1)};
  std::mt19937 rng(77);
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  struct Case {
    MaterialId base;
    std::uint32_t materials;  // Full materials drawn from 0 .. materials - 1
    std::uint32_t keep;       // a block keeps the base one time in `keep`; 0: never
  };
  // Where no block keeps the base, the last write frees its slot: with a repack (few
  // contents fit in fewer bits) or without.
  const Case cases[] = {{0, 4, 3},  {0, 3000, 50}, {5, 6, 4}, {0, 2, 4000},
                        {9, 12, 2}, {0, 1, 0},     {0, 3, 0}, {7, 3000, 0}};
  for (const Case& c : cases) {
    ChunkAssembler assembler(kPos, c.base);
    Chunk expected = Chunk::filled(kPos, c.base);
    for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
      // The test for 0 has to come first, since pick(0) would take a remainder by zero. A kept
      // block needs no write to the expected chunk, which is filled with the base already.
      if (c.keep != 0 && pick(c.keep) == 0) {
        assembler.keep();
        continue;
      }
      CellMaterials cells;
      // Without keeps, only contents other than the base: Full of another material, rows.
      switch (c.keep == 0 ? pick(2) * 2 : pick(4)) {
        case 0: {
          // Without keeps the material starts at base + 1, so the base is never drawn; otherwise
          // ids start at 0 and may name the base itself.
          const auto m = static_cast<MaterialId>(c.keep == 0 ? c.base + 1 + pick(c.materials)
                                                             : pick(c.materials));
          assembler.full(m);
          expected.set_block_local(local(i), Full{m});
          continue;
        }
        case 1:
          // Given as plain cells, so the assembler must work out the form itself. Material 0 is
          // possible and then the block is all air.
          cells = BlockValue(Partial{static_cast<MaterialId>(pick(4)), pick(1u << 27)}).cells();
          break;
        case 2:
          cells = rows[pick(static_cast<std::uint32_t>(rows.size()))];
          break;
        default:
          // The base with one cell changed. The drawn material may equal the base, in which case
          // the cells are uniform and must end up as the Full.
          cells = row_of({{pick(27), static_cast<MaterialId>(pick(c.materials))}}, c.base);
          break;
      }
      assembler.cells(cells);
      expected.set_block_local(local(i), Mixed{cells});
    }
    Chunk built = std::move(assembler).finish();
    expect_sound(built);
    ASSERT_EQ(built.to_parts(), expected.to_parts()) << "base " << c.base;
    // Equal parts do not show that the lookups behind them agree. Later edits that find, free and
    // reuse contents would drive the two chunks apart if they did not.
    for (int step = 0; step < 3000; ++step) {
      const BlockPos at = local(pick(kChunkBlocks));
      const BlockValue value = pick(2) == 0 ? BlockValue(Full{static_cast<MaterialId>(pick(8))})
                                            : BlockValue(Mixed{rows[pick(5)]});
      built.set_block_local(at, value);
      expected.set_block_local(at, value);
    }
    ASSERT_EQ(built.to_parts(), expected.to_parts()) << "base " << c.base;
  }
}

/// The same blocks given to an assembler and written one by one over a filled chunk.
struct AssembledAndWritten {
  explicit AssembledAndWritten(MaterialId base) : assembler(kPos, base), written(Chunk::filled(kPos, base)) {}

  // Only the position moves: the written chunk already holds the base in this block.
  void keep() {
    assembler.keep();
    ++next;
  }
  void full(MaterialId m) {
    assembler.full(m);
    written.set_block_local(local(next++), Full{m});
  }
  void run(MaterialId m, std::uint32_t count) {
    assembler.full_run(m, count);
    // One call on the assembler stands against `count` single writes. A count of 0 writes nothing
    // and leaves the position alone.
    for (std::uint32_t k = 0; k < count; ++k) written.set_block_local(local(next++), Full{m});
  }
  void cells(const CellMaterials& c) {
    assembler.cells(c);
    written.set_block_local(local(next++), Mixed{c});
  }
  // Goes in as 27 cells, so the assembler has to recognise a single material with a mask by
  // itself.
  void partial(MaterialId m, std::uint32_t mask) { cells(BlockValue(Partial{m, mask}).cells()); }

  /// Both chunks sound, with the same stored bytes.
  void expect_same(const char* name) && {
    // Finishing uses up the assembler, which is why this can be called only on a moved object.
    // Blocks not given by then keep the base.
    const Chunk built = std::move(assembler).finish();
    expect_sound(built);
    EXPECT_EQ(proto::encode_to_vec(built.to_parts()), proto::encode_to_vec(written.to_parts()))
        << name;
  }

  ChunkAssembler assembler;
  Chunk written;
  // Local index of the block given next. Each method has to advance it by as many blocks as it
  // hands to the assembler, or the two chunks describe different blocks.
  std::uint32_t next = 0;
};

/// Inputs that strain the assembler's content lookup, each given in turn on one thread (so
/// each assembly reuses what the one before left: a table grown to thousands of keys, then
/// small palettes seeing the same contents in another order), and two assemblies at once.
TEST(ChunkAssembler, HostileInputsGiveTheBlockByBlockBytes) {
  std::mt19937 rng(1414);
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  struct Case {
    const char* name;
    MaterialId base;
    void (*give)(AssembledAndWritten&, const std::function<std::uint32_t(std::uint32_t)>&);
  };
  using Pick = std::function<std::uint32_t(std::uint32_t)>;
  const Case cases[] = {
      {"4096 distinct partials", 0,
       [](AssembledAndWritten& b, const Pick&) {
         // The material takes the low two bits of i and the mask the rest, so no pair repeats:
         // block 0 is (1, 1), block 5 is (2, 2) and block 4095 is (4, 1024).
         for (std::uint32_t i = 0; i < kChunkBlocks; ++i)
           b.partial(static_cast<MaterialId>(1 + (i & 3)), 1 + (i >> 2));
       }},
      {"the same partials again, reversed, after a base run", 2,
       [](AssembledAndWritten& b, const Pick&) {
         b.run(2, 96);
         // Counts down from 4095 to 96, which is 4,000 blocks; with the run of 96 before it the
         // chunk is exactly full.
         for (std::uint32_t i = kChunkBlocks - 1; i >= 96; --i)
           b.partial(static_cast<MaterialId>(1 + (i & 3)), 1 + (i >> 2));
       }},
      {"4096 distinct fulls, none the base", 0,
       [](AssembledAndWritten& b, const Pick&) {
         // No block keeps air, so the slot of the base loses its last block at the end and must be
         // gone from the result.
         for (std::uint32_t i = 0; i < kChunkBlocks; ++i) b.full(static_cast<MaterialId>(i + 1));
       }},
      {"runs crossing rows and layers, contents coming back", 4,
       [](AssembledAndWritten& b, const Pick&) {
         // The lengths add up to 1,141. The first two end exactly at a row of 16, the third
         // crosses one, and 256, 300 and 513 cross layers of 256. Material 4 is the base, given
         // here by name and not by keep.
         const std::uint32_t lengths[] = {1, 15, 17, 37, 256, 300, 2, 513};
         const MaterialId materials[] = {7, 4, 7, 9, 4, 7, 9, 0};
         for (int k = 0; k < 8; ++k) b.run(materials[k], lengths[k]);
         b.run(11, 0);  // names no block: no palette slot either
         b.run(3, kChunkBlocks - b.next);
       }},
      {"one content in every form, alternating", 0,
       [](AssembledAndWritten& b, const Pick& pick) {
         const CellMaterials mixed = row_of({{0, 3}, {1, 4}});
         const CellMaterials whole = row_of({}, 3);
         // One round gives at most 8 blocks: four fixed ones, a possible keep, a run of up to 2
         // and the closing air. The condition stops it from passing the end of the chunk.
         while (b.next + 8 <= kChunkBlocks) {
           // The Partial and the Full that follows share material 3, so a lookup by material alone
           // would mix them up.
           b.partial(3, 0b101);
           b.full(3);
           b.cells(mixed);
           b.cells(whole);  // uniform cells are the Full
           if (pick(2) == 0) b.keep();
           b.run(3, 1 + pick(2));
           b.cells(row_of({}));  // all air: the base
         }
       }},
      {"many partials and runs at random, the rest left to the base", 5,
       [](AssembledAndWritten& b, const Pick& pick) {
         // The last round may overshoot by a run of up to 40, ending at 3,039 at most, so the
         // remaining blocks are left for finish to fill with the base.
         while (b.next < 3000) {
           switch (pick(4)) {
             case 0:
               // The mask runs from 1 to kAllCells - 1, so it is neither empty nor full and the
               // content stays a Partial. With 300 materials, repeats are rare.
               b.partial(static_cast<MaterialId>(1 + pick(300)), 1 + pick(kAllCells - 1));
               break;
             case 1:
               b.run(static_cast<MaterialId>(pick(6)), 1 + pick(40));
               break;
             case 2:
               // Two materials and three masks give six contents, so these come back often and
               // must be found again among the many others.
               b.partial(static_cast<MaterialId>(1 + pick(2)), 1 + pick(3));
               break;
             default:
               b.full(static_cast<MaterialId>(pick(20)));
               break;
           }
         }
       }},
  };
  const Pick pick_fn = pick;
  // In the second pass even the first case runs after all the others, with whatever their
  // assemblies left behind.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      AssembledAndWritten both(c.base);
      c.give(both, pick_fn);
      std::move(both).expect_same(c.name);
    }
  }
  // Two assemblies side by side: each keeps its own contents.
  AssembledAndWritten a(0), b(1);
  // The calls alternate, so both assemblers are under way together on one thread. They have
  // different bases and b gets extra blocks, which would make any mixing of their contents show in
  // the bytes.
  for (std::uint32_t i = 0; i < 2000; ++i) {
    a.partial(static_cast<MaterialId>(1 + pick(5)), 1 + pick(200));
    b.full(static_cast<MaterialId>(pick(300)));
    if (i % 7 == 0) b.partial(static_cast<MaterialId>(1 + pick(5)), 1 + pick(200));
  }
  std::move(a).expect_same("first of two at once");
  std::move(b).expect_same("second of two at once");
}

/// A block given past the 4,096th is an internal error.
TEST(ChunkAssembler, A4097thBlockIsAnInternalError) {
  ChunkAssembler over(kPos, 0);
  for (std::uint32_t i = 0; i < kChunkBlocks; ++i) over.keep();
  // Kept blocks count towards the 4,096 too, so one more is refused, and so is a run of a single
  // block.
  EXPECT_THROW(over.keep(), std::logic_error);
  EXPECT_THROW(over.full_run(1, 1), std::logic_error);
}

}  // namespace
}  // namespace orrvik_core
