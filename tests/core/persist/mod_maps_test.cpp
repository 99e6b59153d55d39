/*
 * Checks that height maps saved by a mod come back unchanged and that unusable ones are kept out
 * at both ends. Good maps go in through `save_map` and are compared bit by bit after `all_maps`;
 * broken rows are written with plain SQL, because `save_map` would turn such shapes away. On load
 * a row with bad values costs only that row and one warning, while a column of the wrong SQL type
 * fails the whole read. The helpers take the open database or finished maps and share no state.
 */
#include <gtest/gtest.h>

#include "core/base/log.h"
#include "core/base/frame.h"
#include "core/persist/world_db.h"
#include "tests/core/persist/world_fixture.h"

namespace orrvik_core::persist {
namespace {

using ModMapsTest = testing::WorldFixture;

// Sample `i` is `seed + i / 2`, so side 2 with seed 1 gives 1, 1.5, 2, 2.5. Neighbouring samples
// differ, which exposes a shifted or reordered load, and halves are exact in a float even at side
// 1024.
detgen::map::Map map_of(std::uint32_t side, float seed) {
  detgen::map::Map map;
  map.side = side;
  map.scale = 4;
  map.origin_x = -100;
  map.origin_z = 2'000'000;
  map.samples.resize(static_cast<std::size_t>(side) * side);
  for (std::size_t i = 0; i < map.samples.size(); ++i) {
    map.samples[i] = seed + static_cast<float>(i) * 0.5f;
  }
  return map;
}

// Samples are compared as bit patterns, since `==` would take -0.0 for 0.0. The size check is an
// ASSERT because the loop indexes both vectors by the length of `a`; it leaves this helper only,
// not the calling test.
void expect_same(const detgen::map::Map& a, const detgen::map::Map& b) {
  EXPECT_EQ(a.side, b.side);
  EXPECT_EQ(a.scale, b.scale);
  EXPECT_EQ(a.origin_x, b.origin_x);
  EXPECT_EQ(a.origin_z, b.origin_z);
  ASSERT_EQ(a.samples.size(), b.samples.size());
  for (std::size_t i = 0; i < a.samples.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.samples[i]),
              std::bit_cast<std::uint32_t>(b.samples[i]));
  }
}

/// Inserts a raw row with the given shape and samples frame.
void insert_row(WorldDb& db, std::string_view name, std::int64_t side, std::int64_t scale,
                std::int64_t origin_x, std::span<const std::uint8_t> frame) {
  // The values follow the table's column order, as no column list is given. Binding 64-bit
  // integers lets a test store numbers that the map's own fields cannot hold.
  auto st = db.connection().prepare(
      "INSERT OR REPLACE INTO mod_maps VALUES ('m', ?1, ?2, ?3, ?4, 0, ?5)");
  ASSERT_TRUE(st->bind_text(1, name).has_value());
  ASSERT_TRUE(st->bind_int64(2, side).has_value());
  ASSERT_TRUE(st->bind_int64(3, scale).has_value());
  ASSERT_TRUE(st->bind_int64(4, origin_x).has_value());
  ASSERT_TRUE(st->bind_blob(5, frame).has_value());
  ASSERT_TRUE(st->execute().has_value());
}

TEST_F(ModMapsTest, MapsRoundTripBitForBit) {
  auto db = open_ok();
  detgen::map::Map tiny = map_of(1, 0.0f);
  // Negative zero has only its sign bit set, 0x80000000, so the little-endian sample bytes below
  // are 0, 0, 0, 0x80. A path that lost the sign would store four zeros.
  tiny.samples[0] = -0.0f;
  ASSERT_TRUE(db.save_map("m", "tiny", tiny).has_value());
  // Four bytes of samples before compression.
  auto st = db.connection().prepare("SELECT samples FROM mod_maps WHERE name = 'tiny'");
  ASSERT_TRUE(st->step_row().has_value());
  EXPECT_EQ(*decompress_bounded(*st->column_blob(0), kMapContentBound),
            (std::vector<std::uint8_t>{0, 0, 0, 0x80}));

  // 1024 is the largest side that still loads; the broken rows below show 1025 being skipped.
  const detgen::map::Map big = map_of(1024, 3.0f);
  ASSERT_TRUE(db.save_map("other", "height", big).has_value());
  const auto maps = *db.all_maps();
  ASSERT_EQ(maps.size(), 2u);
  // Maps are matched by name, so the test does not depend on the order in which they are returned.
  for (const auto& named : maps) {
    if (named.name == "tiny") {
      EXPECT_EQ(named.mod_id, "m");
      expect_same(named.map, tiny);
    } else {
      EXPECT_EQ(named.mod_id, "other");
      expect_same(named.map, big);
    }
  }

  // Storing under the same name replaces shape and samples together.
  ASSERT_TRUE(db.save_map("m", "tiny", map_of(2, 1.0f)).has_value());
  const auto replaced = *db.all_maps();
  for (const auto& named : replaced) {
    if (named.name == "tiny") expect_same(named.map, map_of(2, 1.0f));
  }
}

TEST_F(ModMapsTest, BrokenRowsAreSkippedWithAWarning) {
  auto db = open_ok();
  ASSERT_TRUE(db.save_map("m", "good", map_of(3, 0.0f)).has_value());
  // Four zero bytes are the one float a map of side 1 needs, so rows using this frame are broken
  // by their numbers alone.
  const auto four = *compress_frame(std::vector<std::uint8_t>(4, 0));
  // 60 bytes hold 15 floats, one fewer than the 16 of side 4.
  std::vector<std::uint8_t> short_samples(4 * 4 * 4 - 4, 0);
  const std::vector<std::uint8_t> past_bound(kMapContentBound + 1, 0);
  struct Row {
    const char* name;
    std::int64_t side, scale, origin_x;
    std::vector<std::uint8_t> frame;
    const char* warning;
  };
  // 2'147'483'648 is one past the largest 32-bit signed integer and -1 does not fit an unsigned
  // side, so both fail on conversion. 0 and 1025 convert but lie outside the sides 1 to 1024. The
  // oversized frame is valid zstd whose content is one byte over the bound.
  const std::vector<Row> rows{
      {"wide_origin", 1, 1, 2'147'483'648, four, "skipping a map whose shape will not fit"},
      {"negative_side", -1, 1, 0, four, "skipping a map whose shape will not fit"},
      {"side_zero", 0, 1, 0, four, "skipping a map with an impossible shape"},
      {"side_1025", 1025, 1, 0, four, "skipping a map with an impossible shape"},
      {"scale_zero", 1, 0, 0, four, "skipping a map with an impossible shape"},
      {"not_zstd", 1, 1, 0, {1, 2, 3}, "skipping a map that will not decompress"},
      {"too_big", 1, 1, 0, *compress_frame(past_bound), "skipping a map that will not decompress"},
      {"short", 4, 1, 0, *compress_frame(short_samples), "skipping a map of the wrong length"},
  };
  for (const auto& row : rows) {
    insert_row(db, row.name, row.side, row.scale, row.origin_x, row.frame);
    // A new capture for each row, started after the insert, counts only the warnings of the load
    // that follows.
    log::Capture capture;
    const auto maps = *db.all_maps();
    ASSERT_EQ(maps.size(), 1u) << row.name;
    EXPECT_EQ(maps[0].name, "good");
    EXPECT_EQ(capture.count(row.warning), 1u) << row.name;
    EXPECT_TRUE(capture.contains(std::string("mod_id=m name=") + row.name)) << row.name;
    // Removing the broken row leaves one fault at a time, so each warning belongs to the row just
    // inserted.
    ASSERT_TRUE(db.connection().execute_batch("DELETE FROM mod_maps WHERE name != 'good'"));
  }
}

// A map that `all_maps` would skip for ever is refused when stored, instead of being reported
// as saved and then silently missing from every later load.
TEST_F(ModMapsTest, AMapThatCouldNeverBeReadBackIsRefused) {
  auto db = open_ok();
  struct Case {
    const char* name;
    std::uint32_t side, scale;
    std::size_t samples;
  };
  // The first case has 15 samples where side 4 needs 16. In the others the sample count equals
  // side times side, so only the shape can cause the refusal.
  const Case cases[] = {
      {"short", 4, 1, 15},
      {"side_zero", 0, 1, 0},
      {"scale_zero", 2, 0, 4},
      {"side_1025", 1025, 1, 1025u * 1025u},
  };
  for (const Case& c : cases) {
    detgen::map::Map map;
    map.side = c.side;
    map.scale = c.scale;
    map.samples.assign(c.samples, 1.0f);
    const auto saved = db.save_map("m", c.name, map);
    ASSERT_FALSE(saved.has_value()) << c.name;
    EXPECT_TRUE(saved.error().is<world_error::ModStorage>()) << c.name;
  }
  // The name refused above is accepted once its map has all 16 samples.
  EXPECT_EQ(db.save_map("m", "short", map_of(4, 0.0f)).has_value(), true);
  // Side 2 needs four samples and gets one. The lambda leaves the scale at its default, which the
  // message reports as 1.
  const auto refused = db.save_map("m", "x", [] {
    detgen::map::Map m;
    m.side = 2;
    m.samples = {1.0f};
    return m;
  }());
  EXPECT_EQ(refused.error().message(),
            "mod `m` storage key `x`: a map of side 2 and scale 1 holding 1 samples could never "
            "be read back");
  const auto maps = *db.all_maps();
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0].name, "short");
  EXPECT_EQ(maps[0].map.revision, 1u);
}

TEST_F(ModMapsTest, AColumnOfTheWrongTypeFailsTheLoad) {
  auto db = open_ok();
  ASSERT_TRUE(db.save_map("m", "good", map_of(1, 0.0f)).has_value());
  // SQLite keeps text it cannot convert, so the column now holds a string. That is a database
  // error, unlike a number out of range, which only gets its row skipped.
  ASSERT_TRUE(db.connection().execute_batch("UPDATE mod_maps SET side = 'one'"));
  auto maps = db.all_maps();
  ASSERT_FALSE(maps.has_value());
  EXPECT_TRUE(maps.error().is<world_error::Sql>());
}

}  // namespace
}  // namespace orrvik_core::persist
