/*
 * Checks how a container's slots become a stored blob and come back, first through the free encode
 * and decode functions and then through rows in a world database. A blob is one format byte
 * followed by the payload, and decode takes those two parts separately. Materials are translated
 * between runtime and world ids on the way, so the codec tests use an identity map, while the
 * database tests go through the opened world's own map. Rows that cannot be read stay as they are,
 * and later saves and deletes of those names report success without touching them.
 */
#include "core/persist/containers.h"

#include <gtest/gtest.h>

#include "core/base/log.h"
#include "core/base/codec.h"
#include "tests/core/persist/world_fixture.h"

namespace orrvik_core::persist {
namespace {

using containers::StoredContainerOf;
using inventory::Stack;
using inventory::View;
using ContainersTest = testing::WorldFixture;
using Positions = std::vector<std::optional<Stack>>;

// Joins the current format byte and the encoded payload into the form a row's data column holds.
// The map is the identity, so the result equals a saved row only when the runtime and world ids of
// its materials are the same.
std::vector<std::uint8_t> data_of(const View& view) {
  std::vector<std::uint8_t> out{containers::kCurrentFormat};
  const auto payload = containers::encode(view, MaterialMap::identity()).payload;
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(Containers, StatedBytes) {
  // After format 2 and a count of 3, the first slot reads 01 (present), 07 (material), 05 (units)
  // and three zero tags for the absent shape, detail and cells. The last two zeros are the empty
  // slots, one byte each.
  EXPECT_EQ(
      data_of({"chest", {Stack::of(7, 5), std::nullopt, std::nullopt}}),
      (std::vector<std::uint8_t>{0x02, 0x03, 0x01, 0x07, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(data_of({"chest", {}}), (std::vector<std::uint8_t>{0x02, 0x00}));
}

TEST_F(ContainersTest, SavedRowIsVersionTwo) {
  // The names are registered before the world opens so that material 7 has a world id. Without one
  // the save would drop the stack and the bytes below would differ.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(registry_.register_name("t:m" + std::to_string(i)));
  auto db = open_ok();
  ASSERT_TRUE(
      db.save_container_view("chest", {"chest", {Stack::of(7, 5), std::nullopt, std::nullopt}}));
  EXPECT_EQ(count("SELECT version FROM containers"), 2);
  auto rows = db.load_containers();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).second, (std::vector<std::uint8_t>{0x02, 0x03, 0x01, 0x07, 0x05, 0x00, 0x00,
                                                           0x00, 0x00, 0x00}));
}

TEST(Containers, FormatOneReadsWithoutCells) {
  const auto map = MaterialMap::identity();
  // A format 1 stack ends after the detail, while format 2 adds an optional cells field. The same
  // stack is encoded through both types so that the decoded slots can be compared. Mask 0x1FF sets
  // bits 0 to 8, which is nine cells.
  const StoredContainerOf<containers::StoredStackV1> v1{
      {std::nullopt, {{7, 5, 0x1FFu, std::vector<std::uint8_t>{'h', 'i'}}}}};
  const StoredContainerOf<containers::StoredStack> v2{
      {std::nullopt, {{7, 5, 0x1FFu, std::vector<std::uint8_t>{'h', 'i'}, std::nullopt}}}};
  auto old = containers::decode(1, proto::encode_to_vec(v1), "chest", 3, map);
  auto now = containers::decode(2, proto::encode_to_vec(v2), "chest", 3, map);
  ASSERT_TRUE(old.has_value());
  ASSERT_TRUE(now.has_value());
  // The payload holds slots only, so the name comes from decode's argument.
  EXPECT_EQ(old->view.name, "chest");
  EXPECT_EQ(old->view.slots, now->view.slots);
  ASSERT_TRUE(old->view.slots[1].has_value());
  EXPECT_EQ(old->view.slots[1]->shape.cut_mask(), 0x1FFu);
  EXPECT_EQ(old->view.slots[1]->detail, (std::vector<std::uint8_t>{'h', 'i'}));
}

TEST(Containers, RefusalsNameTheFormat) {
  const auto map = MaterialMap::identity();
  const auto full = data_of({"c", {Stack::of(7, 5), Stack::of(8, 300)}});
  const std::vector<std::uint8_t> payload(full.begin() + 1, full.end());
  // The last stack ends in three absent tags, so dropping two bytes leaves its final fields
  // without input.
  const std::vector<std::uint8_t> cut(payload.begin(), payload.end() - 2);
  struct Case {
    std::uint8_t format;
    std::vector<std::uint8_t> payload;
    const char* text;
  };
  // Formats 3 and 0 are refused by number, whatever the payload: the one given with 3 would decode
  // as format 2. The other two cases have known formats and fail while decoding, which gives a
  // different message.
  const Case cases[] = {
      {3, payload, "container data is version 3; this build writes 2"},
      {0, {}, "container data is version 0; this build writes 2"},
      {2, cut, "container data version 2 did not decode"},
      {1, {0x01, 0x02}, "container data version 1 did not decode"},  // an optional tag of 2
  };
  for (const auto& c : cases) {
    auto out = containers::decode(c.format, c.payload, "c", 4, map);
    ASSERT_FALSE(out.has_value()) << c.text;
    EXPECT_EQ(out.error().message(), c.text);
  }
  // A byte left over after the counted slots is ignored, and the positions missing up to the slot
  // count of 4 are filled with empty slots.
  auto trailing = payload;
  trailing.push_back(0xFF);
  auto read = containers::decode(2, trailing, "c", 4, map);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->view.slots, (Positions{Stack::of(7, 5), Stack::of(8, 300), std::nullopt, std::nullopt}));
}

TEST(Containers, StoredPositionsMeetTheSlotCount) {
  const auto map = MaterialMap::identity();
  // Ten stored positions are fitted into six. Index 5 is the last one kept, and the stacks at 6
  // and 9 fall off the end. Cut positions that were empty do not count as lost, so the result is 2
  // and not 4.
  Positions ten(10);
  ten[5] = Stack::of(2, 1);
  ten[6] = Stack::of(2, 2);
  ten[9] = Stack::of(2, 3);
  const auto payload = containers::encode({"c", ten}, map).payload;
  auto six = containers::decode(2, payload, "c", 6, map);
  ASSERT_TRUE(six.has_value());
  EXPECT_EQ(six->lost, 2u);
  EXPECT_EQ(six->view.slots.size(), 6u);
  EXPECT_EQ(six->view.slots[5], Stack::of(2, 1));

  auto many = containers::decode(
      2, containers::encode({"c", Positions(4, Stack::of(3, 1))}, map).payload, "c", 27, map);
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->lost, 0u);
  ASSERT_EQ(many->view.slots.size(), 27u);
  for (std::size_t i = 0; i < 27; ++i) EXPECT_EQ(many->view.slots[i].has_value(), i < 4) << i;
}

TEST_F(ContainersTest, RowsSurviveReopeningAndUnknownMaterialsAreCounted) {
  ASSERT_TRUE(registry_.register_name("t:a").has_value());
  const MaterialId a = *registry_.id_of("t:a");
  {
    auto db = open_ok();
    log::Capture capture;
    // Runtime 99 has no world id: written as an empty slot and counted.
    ASSERT_TRUE(db.save_container_view("chest", {"chest", {Stack::of(a, 5), Stack::of(99, 1)}}));
    EXPECT_TRUE(capture.contains(
        "some stacks hold a material this world cannot name and were not saved container=chest "
        "dropped=1"));
    // Saving a name again replaces its row, so two rows remain after this block. Deleting a name
    // that has no row still succeeds.
    ASSERT_TRUE(db.save_container_view("other", {"other", {std::nullopt}}));
    ASSERT_TRUE(db.save_container_view("other", {"other", {Stack::of(a, 2)}}));
    ASSERT_TRUE(db.delete_container("never saved"));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM containers"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM containers WHERE version = 2"), 2);

  // A stored world id this world does not hold comes back as an empty slot, counted.
  exec(
      "INSERT INTO containers (name, version, data) VALUES ('odd', 2, x'020101c8010100000000'),"
      " ('blank', 2, x'')");
  // In the odd blob, c8 01 is a variable-length 200 (72 + 1 * 128), followed by 1 unit and three
  // absent tags. The final zero is left over and ignored.
  auto db = open_ok();
  log::Capture capture;
  // The callback gives the slot count for a name, and nullopt selects kDefaultSlots, as the chest
  // check below shows.
  auto loaded = db.load_container_views([](std::string_view name) -> std::optional<std::size_t> {
    if (name == "other") return 1;
    return std::nullopt;
  });
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(capture.contains("a container row is empty and was skipped container=blank"));
  std::map<std::string, containers::Decoded> by_name;
  // The map's pair builds its key before its value, so the name is copied before the move takes it
  // out of d.
  for (auto& d : *loaded) by_name.emplace(d.view.name, std::move(d));
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name.at("chest").view.slots.size(), containers::kDefaultSlots);
  EXPECT_EQ(by_name.at("chest").view.slots[0], Stack::of(a, 5));
  EXPECT_EQ(by_name.at("chest").view.slots[1], std::nullopt);
  EXPECT_EQ(by_name.at("other").view.slots, (Positions{Stack::of(a, 2)}));
  EXPECT_EQ(by_name.at("odd").lost, 1u);

  ASSERT_TRUE(db.delete_container("chest"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM containers WHERE name = 'chest'"), 0);
}

TEST_F(ContainersTest, UnreadableRowIsKeptForTheRun) {
  ASSERT_TRUE(registry_.register_name("t:a").has_value());
  const MaterialId a = *registry_.id_of("t:a");
  { auto db = open_ok(); }
  // Both rows have 2 in the version column, but the first byte of the blob decides the format: bad
  // starts with 03 and is refused, while good is format 2 with zero slots.
  exec(
      "INSERT INTO containers (name, version, data) VALUES ('bad', 2, x'0305'), "
      "('good', 2, x'0200')");
  auto db = open_ok();
  log::Capture capture;
  auto loaded = db.load_container_views({});
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_TRUE(capture.contains(
      "could not read a container: container data is version 3; this build writes 2 "
      "container=bad"));

  // Neither a save nor a delete reaches the kept row; one warning for the run.
  ASSERT_TRUE(db.save_container_view("bad", {"bad", {Stack::of(a, 1)}}));
  ASSERT_TRUE(db.delete_container("bad"));
  EXPECT_EQ(capture.count("a container row that could not be read is kept"), 1u);
  ASSERT_TRUE(db.save_container_view("good", {"good", {Stack::of(a, 1)}}));

  auto rows = db.load_containers();
  ASSERT_TRUE(rows.has_value());
  std::map<std::string, std::vector<std::uint8_t>> stored(rows->begin(), rows->end());
  EXPECT_EQ(stored.at("bad"), (std::vector<std::uint8_t>{0x03, 0x05}));
  // data_of can stand for the saved bytes here because the single registered material has the same
  // runtime and world id.
  EXPECT_EQ(stored.at("good"), data_of({"good", {Stack::of(a, 1)}}));
}

TEST_F(ContainersTest, UnreadableTableKeepsEveryRow) {
  { auto db = open_ok(); }
  // SQLite keeps the second value as text, and one value of the wrong type fails the load as a
  // whole instead of skipping that row.
  exec(
      "INSERT INTO containers (name, version, data) VALUES ('chest', 2, x'0200'), "
      "('text', 2, 'not a blob')");
  auto db = open_ok();
  auto loaded = db.load_container_views({});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().is<world_error::Sql>());
  // After the failed load, saves and deletes report success but change nothing, even for chest,
  // whose own blob is readable. The x'0200' count shows that chest was not overwritten, and the
  // total of 2 that text was not deleted.
  ASSERT_TRUE(db.save_container_view("chest", {"chest", {Stack::of(2, 1)}}));
  ASSERT_TRUE(db.delete_container("text"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM containers WHERE data = x'0200'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM containers"), 2);
}

}  // namespace
}  // namespace orrvik_core::persist
