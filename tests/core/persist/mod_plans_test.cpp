/*
 * Checks how building plans are stored per mod: their exact bytes, replacement, refusal, listing
 * and deletion. Plans normally pass through `save_plan` and `load_plan`, and a loaded result has
 * two layers, the outer for database errors and the inner for whether a readable plan exists.
 * Blobs that cannot be read count as no plan, but a value of the wrong SQL type is an error.
 */
#include <gtest/gtest.h>

#include "core/base/frame.h"
#include "core/persist/world_db.h"
#include "core/base/codec.h"
#include "tests/core/persist/world_fixture.h"

namespace orrvik_core::persist {
namespace {

using ModPlansTest = testing::WorldFixture;

// The smallest plan with content: one position whose mask has its low 27 bits set, 0x07FFFFFF.
plan::Plan stone_block() {
  plan::Plan plan;
  plan.size = {1, 1, 1};
  EXPECT_TRUE(plan.set(0, 0, 0, "example:stone", (1u << 27) - 1).has_value());
  return plan;
}

// Fetches the compressed frame without `load_plan`, so the stored bytes can be judged on their
// own. The checks are EXPECTs because an ASSERT needs a function returning void. The lookup
// ignores the mod, so the name must be unique across mods.
std::vector<std::uint8_t> stored_blob(sqlite::Connection conn, std::string_view name) {
  auto st = conn.prepare("SELECT data FROM mod_plans WHERE name = ?1");
  EXPECT_TRUE(st->bind_text(1, name).has_value());
  EXPECT_TRUE(st->step_row().has_value());
  return *st->column_blob(0);
}

TEST_F(ModPlansTest, APlanIsItsCompactFormInOneFrame) {
  auto db = open_ok();
  ASSERT_TRUE(db.save_plan("m", "hut", stone_block()).has_value());
  const auto content = *decompress_bounded(stored_blob(raw(), "hut"), kPlanContentBound);
  // The three extents come first, and 0x0D is the 13-byte length of the name that follows.
  std::vector<std::uint8_t> expected{0x01, 0x01, 0x01, 0x01, 0x0D};
  for (const char c : std::string_view("example:stone")) expected.push_back(c);
  // The last four bytes are the mask as a varint: three groups of seven bits, then 0x3F for the
  // other six, 27 in all.
  for (const std::uint8_t b : {0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x3F}) expected.push_back(b);
  EXPECT_EQ(content, expected);
}

TEST_F(ModPlansTest, PlansRoundTripAndAreReplacedWhole) {
  auto db = open_ok();
  // (2, 1, 3) is the far corner of the 3 x 2 x 4 box and is written twice, so the round trip
  // covers an edge position and an overwritten one.
  plan::Plan plan;
  plan.size = {3, 2, 4};
  ASSERT_TRUE(plan.set(2, 1, 3, "b:glass", 5).has_value());
  ASSERT_TRUE(plan.set(0, 0, 0, "gone:mod", 1).has_value());  // no mod registers it: kept
  ASSERT_TRUE(plan.set(2, 1, 3, "a:wood", 2).has_value());
  ASSERT_TRUE(db.save_plan("m", "ruin", plan).has_value());
  EXPECT_EQ(**db.load_plan("m", "ruin"), plan);
  EXPECT_FALSE(db.load_plan("other", "ruin")->has_value());

  // The new plan has a smaller box and another name, so equality fails if anything of the old plan
  // survives.
  ASSERT_TRUE(db.save_plan("m", "ruin", stone_block()).has_value());
  EXPECT_EQ(**db.load_plan("m", "ruin"), stone_block());
}

// `load_plan` refuses a box with a zero extent, so storing one would report success for a
// plan that can never come back.
TEST_F(ModPlansTest, APlanWithAZeroExtentIsRefused) {
  auto db = open_ok();
  // One zero on each axis in turn, so a check that missed an axis would let one of these through.
  for (const std::array<std::uint16_t, 3> size :
       {std::array<std::uint16_t, 3>{0, 1, 1}, {1, 0, 1}, {1, 1, 0}}) {
    plan::Plan plan;
    plan.size = size;
    const auto saved = db.save_plan("m", "flat", plan);
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().is<world_error::ModStorage>());
  }
  plan::Plan flat;
  flat.size = {2, 0, 3};
  EXPECT_EQ(db.save_plan("m", "flat", flat).error().message(),
            "mod `m` storage key `flat`: a plan's box has a zero extent (2 x 0 x 3) and could "
            "never be read back");
  EXPECT_TRUE(db.plan_names("m")->empty());
}

TEST_F(ModPlansTest, UnreadableBlobsAreNoPlan) {
  auto db = open_ok();
  EXPECT_FALSE(db.load_plan("m", "never").value().has_value());

  const auto encoded = proto::encode_to_vec(stone_block());
  const std::vector<std::uint8_t> past_bound(kPlanContentBound + 1, 0);
  // The second row loses two bytes before compression, so its frame opens and the plan inside
  // fails to decode. The third is a valid frame whose content is one byte too long.
  const std::pair<const char*, std::vector<std::uint8_t>> rows[] = {
      {"not_zstd", {1, 2, 3, 4}},
      {"truncated", *compress_frame(std::span(encoded).first(encoded.size() - 2))},
      {"too_big", *compress_frame(past_bound)},
  };
  for (const auto& [name, blob] : rows) {
    auto st = db.connection().prepare("INSERT INTO mod_plans VALUES ('m', ?1, ?2)");
    ASSERT_TRUE(st->bind_text(1, name).has_value());
    ASSERT_TRUE(st->bind_blob(2, blob).has_value());
    ASSERT_TRUE(st->execute().has_value());
    auto loaded = db.load_plan("m", name);
    // The outer result must be a success: damaged content is reported as absence, not as an error.
    ASSERT_TRUE(loaded.has_value()) << name;
    EXPECT_FALSE(loaded->has_value()) << name;
  }
  ASSERT_TRUE(db.connection().execute_batch("UPDATE mod_plans SET data = 'x'").has_value());
  EXPECT_TRUE(db.load_plan("m", "not_zstd").error().is<world_error::Sql>());
}

TEST_F(ModPlansTest, NamesInByteOrderAndDeletion) {
  auto db = open_ok();
  // Saved out of order on purpose. By bytes "A" is 0x41, "a" 0x61 and "b" 0x62, so capitals come
  // before small letters.
  for (const char* name : {"b", "A", "a"}) {
    ASSERT_TRUE(db.save_plan("m", name, stone_block()).has_value());
  }
  ASSERT_TRUE(db.save_plan("other", "c", stone_block()).has_value());
  EXPECT_EQ(*db.plan_names("m"), (std::vector<std::string>{"A", "a", "b"}));

  // The result tells whether a row was removed. An error compares unequal to both true and false,
  // so these checks also catch a failed statement.
  EXPECT_EQ(db.delete_plan("m", "missing"), false);
  EXPECT_EQ(db.delete_plan("other", "a"), false);  // another mod's name space
  EXPECT_EQ(db.delete_plan("m", "a"), true);
  EXPECT_FALSE(db.load_plan("m", "a")->has_value());
  EXPECT_EQ(*db.plan_names("m"), (std::vector<std::string>{"A", "b"}));
}

}  // namespace
}  // namespace orrvik_core::persist
