/*
 * Pins down how positions convert between three integer grids, where a chunk spans 16 blocks per
 * axis and a block spans 3 cells per axis. The tests also cover packing into flat indices, map
 * ordering, hashing, the variable-length byte encoding and the debug text. Each test stands alone,
 * sharing only the integer limits and the byte-vector alias. Negative coordinates and the 32-bit
 * limits recur because rounding and wrapping matter there.
 */
#include "core/world/coords.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <unordered_set>

#include "core/base/codec.h"

namespace orrvik_core {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

TEST(Coords, BlockToChunkAndLocal) {
  struct Case {
    std::int32_t block, chunk, local;
  };
  // Division must round down, not toward zero, so the local part stays in 0 to 15: block -17 is
  // chunk -2, local 15, since -2 * 16 + 15 = -17.
  for (const Case c :
       {Case{0, 0, 0}, Case{15, 0, 15}, Case{16, 1, 0}, Case{-1, -1, 15}, Case{-16, -1, 0},
        Case{-17, -2, 15}, Case{kMax, kMax >> 4, 15}, Case{kMin, kMin >> 4, 0}}) {
    const BlockPos b{c.block, c.block, c.block};
    EXPECT_EQ(b.chunk(), (ChunkPos{c.chunk, c.chunk, c.chunk})) << c.block;
    EXPECT_EQ(b.local(), (BlockPos{c.local, c.local, c.local})) << c.block;
  }
}

TEST(Coords, CellConversions) {
  struct Case {
    std::int32_t cell, block, chunk, local_block, axis_offset;
  };
  // Cell -4 lies in block -2 at offset 2, since -2 * 3 + 2 = -4; that block is local 14 of chunk
  // -1.
  for (const Case c :
       {Case{0, 0, 0, 0, 0}, Case{2, 0, 0, 0, 2}, Case{3, 1, 0, 1, 0}, Case{-1, -1, -1, 15, 2},
        Case{-3, -1, -1, 15, 0}, Case{-4, -2, -1, 14, 2}, Case{47, 15, 0, 15, 2},
        Case{48, 16, 1, 0, 0}, Case{-48, -16, -1, 0, 0}, Case{-49, -17, -2, 15, 2},
        Case{kMin, floor_div(kMin, 3), floor_div(kMin, 48), floor_div(kMin, 3) & 15,
             floor_mod(kMin, 3)}}) {
    const SubNodePos s{c.cell, c.cell, c.cell};
    EXPECT_EQ(s.block(), (BlockPos{c.block, c.block, c.block})) << c.cell;
    EXPECT_EQ(s.chunk(), (ChunkPos{c.chunk, c.chunk, c.chunk})) << c.cell;
    EXPECT_EQ(s.local_block(), (BlockPos{c.local_block, c.local_block, c.local_block})) << c.cell;
    // The axis weights are 1, 3 and 9, so an equal offset on all three axes gives 13 times that
    // offset.
    EXPECT_EQ(s.cell_index(), static_cast<std::uint32_t>(13 * c.axis_offset)) << c.cell;
  }
  EXPECT_EQ((SubNodePos{-1, -1, -1}).cell_index(), 26u);
  EXPECT_EQ((SubNodePos{1, 0, 0}).cell_index(), 1u);
  EXPECT_EQ((SubNodePos{0, 1, 0}).cell_index(), 3u);
  EXPECT_EQ((SubNodePos{0, 0, 1}).cell_index(), 9u);
}

TEST(Coords, IndicesRoundTrip) {
  for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
    const BlockPos local = BlockPos::from_local_index(i);
    ASSERT_EQ(local.local_index(), i);
    ASSERT_EQ(local_block_index(local.x, local.y, local.z), i);
  }
  EXPECT_EQ((BlockPos{-1, -1, -1}).local_index(), 4095u);
  // x has weight 1, y 16 and z 256, giving 1 + 2 * 16 + 3 * 256.
  EXPECT_EQ((BlockPos{1, 2, 3}).local_index(), 1u + 32u + 768u);
  const BlockPos b{-5, 7, 100};
  for (std::uint32_t c = 0; c < kCellsPerBlock; ++c) {
    const SubNodePos cell = b.cell(c);
    EXPECT_EQ(cell.block(), b);
    EXPECT_EQ(cell.cell_index(), c);
  }
  EXPECT_EQ((ChunkPos{-2, 0, 3}).first_block(), (BlockPos{-32, 0, 48}));
  EXPECT_EQ((ChunkPos{-2, 0, 3}).block_at({15, 1, 2}), (BlockPos{-17, 1, 50}));
  EXPECT_EQ((BlockPos{-1, 0, 5}).first_cell(), (SubNodePos{-3, 0, 15}));
  // This block's first cell wraps to exactly kMax; its further cells wrap on past it
  // (checked at compile time, where a signed overflow would not compile).
  constexpr BlockPos kEdge{-715'827'883, 0, 0};
  // -715827883 * 3 is -2147483649, one below kMin, hence the wrap to kMax.
  static_assert(kEdge.first_cell().x == kMax);
  static_assert(kEdge.cell(1).x == kMin && kEdge.cell(2).x == kMin + 1);
}

TEST(Coords, OrderingIsLexicographicAndSigned) {
  std::map<ChunkPos, int> m;
  m[{1, -5, 0}] = 0;
  m[{-1, 9, 9}] = 1;
  m[{1, -5, -1}] = 2;
  m[{0, kMax, kMin}] = 3;
  std::vector<int> order;
  for (const auto& [pos, v] : m) order.push_back(v);
  // x decides first, then y, then z; an unsigned comparison would put the x = -1 key last.
  EXPECT_EQ(order, (std::vector<int>{1, 3, 2, 0}));
  EXPECT_LT((BlockPos{0, 0, -1}), (BlockPos{0, 0, 0}));
  EXPECT_LT((SubNodePos{0, -1, 5}), (SubNodePos{0, 0, 0}));
}

TEST(Coords, HashesSpreadNeighbours) {
  std::unordered_set<std::size_t> hashes;
  for (std::int32_t x = -8; x < 8; ++x)
    for (std::int32_t y = -8; y < 8; ++y)
      for (std::int32_t z = -8; z < 8; ++z) hashes.insert(std::hash<ChunkPos>{}({x, y, z}));
  // The set holds hash values, not positions, so a single collision in this box around the origin
  // lowers the count.
  EXPECT_EQ(hashes.size(), 16u * 16u * 16u);
}

TEST(Coords, CompactForm) {
  // Zigzag mapping keeps small magnitudes short: 0, -1, 1 become 0, 1, 2.
  EXPECT_EQ(proto::encode_to_vec(ChunkPos{0, -1, 1}), (Bytes{0x00, 0x01, 0x02}));
  // 64 zigzags to 128, which needs a second 7-bit group.
  EXPECT_EQ(proto::encode_to_vec(BlockPos{64, 0, 0}), (Bytes{0x80, 0x01, 0x00, 0x00}));
  for (const SubNodePos p : {SubNodePos{kMin, kMax, 0}, SubNodePos{-7, 3, 123456}}) {
    EXPECT_EQ(*proto::decode_prefix<SubNodePos>(proto::encode_to_vec(p)), p);
  }
  const std::vector<ChunkPos> list{{1, 2, 3}, {-1, -2, -3}};
  // A list starts with its element count, followed by the coordinates without separators.
  EXPECT_EQ(proto::encode_to_vec(list), (Bytes{0x02, 0x02, 0x04, 0x06, 0x01, 0x03, 0x05}));

  EXPECT_TRUE(proto::decode_prefix<ChunkPos>(Bytes{0x00, 0x01})
                  .error()
                  .is<proto::decode_error::UnexpectedEnd>());
  // The last byte has its continuation bit set, but no byte follows.
  EXPECT_TRUE(proto::decode_prefix<ChunkPos>(Bytes{0x00, 0x01, 0x80})
                  .error()
                  .is<proto::decode_error::UnexpectedEnd>());
  // The fifth byte starts at bit 28, so 0x10 would set bit 32, beyond the 32-bit range. The two
  // trailing zeros supply y and z, so short input cannot be the cause.
  EXPECT_TRUE(proto::decode_prefix<ChunkPos>(Bytes{0x80, 0x80, 0x80, 0x80, 0x10, 0x00, 0x00})
                  .error()
                  .is<proto::decode_error::BadVarint>());
}

TEST(Coords, DebugForm) {
  EXPECT_EQ(debug_string(ChunkPos{1, -2, 3}), "ChunkPos { x: 1, y: -2, z: 3 }");
  EXPECT_EQ(debug_string(ChunkPos{1, -2, 3}, true),
            "ChunkPos {\n    x: 1,\n    y: -2,\n    z: 3,\n}");
  EXPECT_EQ(debug_string(BlockPos{kMin, 0, kMax}),
            "BlockPos { x: -2147483648, y: 0, z: 2147483647 }");
}

}  // namespace
}  // namespace orrvik_core
