/*
 * Tests a plan, a box of blocks stored as entries that join a block index and a cell mask to a
 * slot in a list of names. Most plans are filled through set and then compared by entries, names,
 * cells, tally or encoded bytes. Some tests write to the lists directly to reach a limit or a
 * damaged state.
 */
#include "core/world/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/codec.h"

namespace orrvik_core::plan {
namespace {

// The low 27 bits, one for each cell of a block.
constexpr std::uint32_t kWhole = (1u << 27) - 1;

Plan box(std::uint16_t sx, std::uint16_t sy, std::uint16_t sz) {
  Plan p;
  p.size = {sx, sy, sz};
  return p;
}

std::vector<PlanCell> cells_of(const Plan& p) {
  std::vector<PlanCell> out;
  for (const PlanCell& c : p.cells()) out.push_back(c);
  return out;
}

TEST(Plan, IndexesBlocksXFastestAndReadsThemBack) {
  Plan p = box(2, 3, 4);
  ASSERT_TRUE(p.set(1, 2, 3, "game:stone", kWhole));
  ASSERT_TRUE(p.set(0, 0, 0, "game:dirt", 0b111));
  ASSERT_TRUE(p.set(1, 0, 2, "game:stone", 1));
  // The index is x + sx * (y + sy * z), so (1, 2, 3) in a 2 x 3 x 4 box gives 1 + 2 * (2 + 9) =
  // 23. Slots follow the first use of a name, so the second stone entry reuses slot 0.
  EXPECT_EQ(p.entries, (std::vector<PlanEntry>{{23, 0, kWhole}, {0, 1, 0b111}, {13, 0, 1}}));
  EXPECT_EQ(p.names, (std::vector<std::string>{"game:stone", "game:dirt"}));
  EXPECT_EQ(cells_of(p),
            (std::vector<PlanCell>{{1, 2, 3, 0, kWhole}, {0, 0, 0, 1, 0b111}, {1, 0, 2, 0, 1}}));
}

TEST(Plan, OutsideTheBoxIsRefusedEvenWithAnEmptyMask) {
  Plan p = box(2, 3, 4);
  for (const std::uint32_t mask : {0u, kWhole}) {
    const auto r = p.set(2, 0, 0, "game:stone", mask);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<plan_error::OutOfBox>());
    EXPECT_EQ(r.error().get<plan_error::OutOfBox>()->position,
              (std::array<std::uint16_t, 3>{2, 0, 0}));
    EXPECT_EQ(r.error().get<plan_error::OutOfBox>()->size,
              (std::array<std::uint16_t, 3>{2, 3, 4}));
    EXPECT_EQ(r.error().message(),
              "position (2, 0, 0) is outside the plan's box of 2 x 3 x 4 blocks");
  }
  EXPECT_FALSE(p.set(0, 3, 0, "game:stone", 1));
  EXPECT_FALSE(p.set(0, 0, 4, "game:stone", 1));
  // A refused call leaves no trace, neither an entry nor a new name.
  EXPECT_EQ(p, box(2, 3, 4));
}

TEST(Plan, EntryLimitRefusesTheNextEntryButNotAnEmptyMask) {
  Plan p = box(1, 1, 1);
  // Setting the same block again appends another entry instead of merging, so one block is enough
  // to reach the limit.
  for (std::size_t i = 0; i < kMaxEntries; ++i) ASSERT_TRUE(p.set(0, 0, 0, "game:stone", 1));
  const Plan full = p;
  const auto r = p.set(0, 0, 0, "game:stone", 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<plan_error::TooManyBlocks>());
  EXPECT_EQ(r.error().message(), "the plan already holds 65536 entries");
  EXPECT_TRUE(p.set(0, 0, 0, "game:stone", 0));
  EXPECT_EQ(p, full);
}

TEST(Plan, PaletteLimitRefusesOnlyANewName) {
  Plan p = box(1, 1, 1);
  // Filled by hand because each name added through set also costs an entry, and both limits are
  // 65536. Name "65535" ends up in the slot of the same number.
  for (std::size_t i = 0; i < kMaxNames; ++i) p.names.push_back(std::to_string(i));
  const auto r = p.set(0, 0, 0, "new", 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<plan_error::PaletteFull>());
  EXPECT_EQ(r.error().message(), "the plan already names 65536 materials");
  EXPECT_TRUE(p.entries.empty());
  ASSERT_TRUE(p.set(0, 0, 0, "65535", 1));
  EXPECT_EQ(p.entries.back().slot, 65535);
}

TEST(Plan, TallyCountsCellsPerNameAndSkipsUnknownSlots) {
  Plan p = box(4, 1, 1);
  ASSERT_TRUE(p.set(0, 0, 0, "game:stone", kWhole));
  ASSERT_TRUE(p.set(1, 0, 0, "game:stone", 0x1ff));  // 9 cells
  ASSERT_TRUE(p.set(2, 0, 0, "game:dirt", 0b101));
  p.entries.push_back({3, 7, kWhole});  // damaged: slot 7 names nothing
  EXPECT_EQ(p.names.size(), 2u);
  // Stone is 27 + 9 = 36 and dirt has two bits set. The entry with slot 7 is skipped, not looked
  // up past the two names.
  EXPECT_EQ(p.tally(),
            (std::map<std::string, std::uint32_t>{{"game:dirt", 2}, {"game:stone", 36}}));
}

TEST(Plan, CompactFormRoundTrips) {
  Plan p = box(2, 3, 4);
  ASSERT_TRUE(p.set(1, 2, 3, "game:stone", kWhole));
  const auto bytes = proto::encode_to_vec(p);
  // sx, sy, sz; one name; one entry (23, 0, 0x7ffffff as a 4-byte varint).
  EXPECT_EQ(bytes,
            (std::vector<std::uint8_t>{2,   3,   4,   1,   10, 'g', 'a', 'm',  'e',  ':',  's',
                                       't', 'o', 'n', 'e', 1,  23,  0,   0xff, 0xff, 0xff, 0x3f}));
  EXPECT_EQ(proto::decode_prefix<Plan>(bytes), p);
}

TEST(Plan, DecodingRefusesAZeroExtent) {
  for (const auto& size : {std::array<std::uint16_t, 3>{0, 3, 4}, {2, 0, 4}, {2, 3, 0}}) {
    Plan p;
    p.size = size;
    p.names = {"game:stone"};
    p.entries = {{5, 0, kWhole}};
    // Encoding lets a zero extent through; it is the decoder that refuses it. Names and entries
    // are well formed, so the box is the only reason to fail.
    const auto decoded = proto::decode_prefix<Plan>(proto::encode_to_vec(p));
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().is<proto::decode_error::BadValue>());
    EXPECT_EQ(decoded.error().message(),
              "the value did not decode: a plan's box has a zero extent (" +
                  std::to_string(size[0]) + " x " + std::to_string(size[1]) + " x " +
                  std::to_string(size[2]) + ")");
    // Built by hand instead of read, it still yields no cells rather than dividing by zero.
    if (size[0] == 0 || size[1] == 0) {
      // Unpacking an x-fastest index divides by the x and y extents but not by z, so the third
      // size is left out here.
      EXPECT_TRUE(cells_of(p).empty());
    }
  }
}

}  // namespace
}  // namespace orrvik_core::plan
