/*
 * Checks how a player's inventory becomes a stored row and returns. Encoding translates runtime
 * material ids to the world's own ids and decoding translates them back, fitting the stored views
 * into a template; both count the stacks they could not carry over. The database puts a format
 * byte before the payload. Tests without a database use an identity map, so ids pass unchanged.
 * The later ones use the fixture's registry, whose names must be registered before the world is
 * opened, and the last follows a row that cannot be read through repeated saves.
 */
#include "core/persist/playerdata.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/base/log.h"
#include "core/base/codec.h"
#include "tests/core/persist/world_fixture.h"

namespace orrvik_core::persist {
namespace {

using inventory::Slots;
using inventory::Stack;
using inventory::View;
using playerdata::StoredSlotsOf;
using PlayerDataTest = testing::WorldFixture;

constexpr std::string_view kUuid =
    "00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff";

// `resize` adds empty optionals, so the main view starts with `size` free slots and nothing is
// held.
Slots main_only(std::size_t size) {
  Slots slots;
  slots.views.push_back({std::string(inventory::kMainView), {}});
  slots.views[0].slots.resize(size);
  return slots;
}

TEST(PlayerData, MainViewWithOneStackHasItsStatedBytes) {
  Slots slots = main_only(28);
  slots.views[0].slots[0] = Stack::of(7, 5);
  const auto encoded = playerdata::encode(slots, MaterialMap::identity());
  EXPECT_EQ(encoded.dropped, 0u);

  // One view, then the length 11 of its name.
  std::vector<std::uint8_t> expected{0x01, 0x0B};
  for (char c : std::string_view("player:main")) expected.push_back(static_cast<std::uint8_t>(c));
  // 0x1C is the slot count of 28. The first slot is present (0x01) with material 7 and count 5,
  // and the three zeros are its absent optional fields.
  expected.insert(expected.end(), {0x1C, 0x01, 0x07, 0x05, 0x00, 0x00, 0x00});
  // One zero for each of the 27 empty slots; the zero after them says that no stack is held.
  expected.insert(expected.end(), 27, 0x00);
  expected.push_back(0x00);
  EXPECT_EQ(encoded.payload, expected);
  // The payload is 1 + 1 + 11 + 1 + 6 + 27 + 1 = 48 bytes, and the format byte makes 49.
  EXPECT_EQ(encoded.payload.size() + 1, 49u);
}

TEST_F(PlayerDataTest, SavedRowIsVersionThreeWithTheFormatByteFirst) {
  // In a new world the sixth registered name takes runtime and world id 7.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(registry_.register_name("t:m" + std::to_string(i)));
  auto db = open_ok();
  // The comparison at the end encodes with the identity map, which gives the same bytes only if
  // material 7 has world id 7.
  ASSERT_EQ(db.materials().to_world(7), 7);
  Slots slots = main_only(28);
  slots.views[0].slots[0] = Stack::of(7, 5);
  ASSERT_TRUE(db.save_player_slots(kUuid, slots));
  EXPECT_EQ(count("SELECT version FROM players"), 3);
  const auto data = db.load_player(kUuid)->value();
  ASSERT_EQ(data.size(), 49u);
  EXPECT_EQ(data[0], 0x03);
  EXPECT_EQ(std::vector<std::uint8_t>(data.begin() + 1, data.end()),
            playerdata::encode(slots, MaterialMap::identity()).payload);
}

TEST(PlayerData, OlderFormatsRestoreLikeTheCurrentOne) {
  // The same stacks in each format: a whole stack and a cut one.
  StoredSlotsOf<playerdata::StoredStackV1> v1{{{"player:main", {{{7, 5, std::nullopt}}, {}}}},
                                              {{9, 3, 0x7u}}};
  // A stack has one optional field more in each format: three fields in format 1, four in 2 and
  // five in 3. The extra ones are left absent, so all three describe the same stacks.
  StoredSlotsOf<playerdata::StoredStackV2> v2{
      {{"player:main", {{{7, 5, std::nullopt, std::nullopt}}, {}}}}, {{9, 3, 0x7u, std::nullopt}}};
  StoredSlotsOf<playerdata::StoredStack> v3{
      {{"player:main", {{{7, 5, std::nullopt, std::nullopt, std::nullopt}}, {}}}},
      {{9, 3, 0x7u, std::nullopt, std::nullopt}}};
  const auto map = MaterialMap::identity();
  const Slots tmpl = main_only(4);

  // The current format is decoded first and becomes the reference for the older two.
  auto from_v3 = playerdata::decode(3, proto::encode_to_vec(v3), tmpl, map);
  ASSERT_TRUE(from_v3.has_value());
  EXPECT_EQ(from_v3->lost, 0u);
  ASSERT_TRUE(from_v3->slots.views[0].slots[0].has_value());
  EXPECT_EQ(*from_v3->slots.views[0].slots[0], Stack::of(7, 5));
  ASSERT_TRUE(from_v3->slots.held.has_value());
  EXPECT_EQ(from_v3->slots.held->shape.cut_mask(), 0x7u);
  // Two slots are stored, but the template's four remain.
  EXPECT_EQ(from_v3->slots.views[0].slots.size(), 4u);

  for (const auto& [format, payload] : {std::pair{std::uint8_t{1}, proto::encode_to_vec(v1)},
                                        std::pair{std::uint8_t{2}, proto::encode_to_vec(v2)}}) {
    auto older = playerdata::decode(format, payload, tmpl, map);
    ASSERT_TRUE(older.has_value()) << int(format);
    EXPECT_EQ(older->lost, 0u);
    EXPECT_EQ(older->slots.views[0].slots, from_v3->slots.views[0].slots) << int(format);
    EXPECT_EQ(older->slots.held, from_v3->slots.held) << int(format);
  }
}

TEST(PlayerData, RefusalsNameTheFormat) {
  const auto map = MaterialMap::identity();
  const Slots tmpl = main_only(2);
  Slots one = main_only(1);
  one.views[0].slots[0] = Stack::of(7, 5);
  // With one slot the payload ends in 01 07 05 00 00 00 00. Taking off three bytes removes the
  // held marker and two of the stack's optional fields.
  const auto full = playerdata::encode(one, map).payload;
  const std::vector<std::uint8_t> cut(full.begin(), full.end() - 3);  // inside the stack

  struct Case {
    std::uint8_t format;
    std::vector<std::uint8_t> payload;
    const char* text;
  };
  // The format is judged before the payload: `full` is valid as format 3 but is refused as 4, and
  // an empty payload under 0 gets the version message. Under 3 the empty payload lacks even its
  // view count.
  const Case cases[] = {
      {4, full, "player data is version 4; this build writes 3"},
      {0, {}, "player data is version 0; this build writes 3"},
      {3, cut, "player data version 3 did not decode"},
      {3, {}, "player data version 3 did not decode"},
      {1,
       {0x01, 0x00, 0x01, 0x00},
       "player data version 1 did not decode"},  // view count 1, then a text cut short
  };
  for (const auto& c : cases) {
    auto out = playerdata::decode(c.format, c.payload, tmpl, map);
    ASSERT_FALSE(out.has_value()) << c.text;
    EXPECT_EQ(out.error().message(), c.text);
  }

  // Reading stops after the held stack, so bytes beyond it do no harm.
  auto trailing = full;
  trailing.insert(trailing.end(), {0xFF, 0xFF, 0x07});
  auto read = playerdata::decode(3, trailing, tmpl, map);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->slots.views[0].slots[0], Stack::of(7, 5));
}

TEST(PlayerData, StoredViewsMeetTheTemplate) {
  const auto map = MaterialMap::identity();
  // The template gives the pouch six slots and the spare view three. What is stored below differs
  // in length from each, to show which side wins.
  Slots tmpl = main_only(28);
  tmpl.views.push_back({"mod:pouch", std::vector<std::optional<Stack>>(6)});
  tmpl.views.push_back({"mod:spare", std::vector<std::optional<Stack>>(3)});
  tmpl.views[2].slots[2] = Stack::of(4, 1);  // beyond what is stored: kept
  tmpl.views[1].slots[0] = Stack::of(4, 1);  // replaced by an empty stored slot

  // Main is stored with 36 slots against 28. The pouch has ten against six, with stacks at 5, 6
  // and 9, of which only 5 fits.
  Slots stored = main_only(36);
  stored.views[0].slots[35] = Stack::of(2, 1);
  stored.views.push_back({"mod:pouch", std::vector<std::optional<Stack>>(10)});
  stored.views[1].slots[5] = Stack::of(3, 1);
  stored.views[1].slots[6] = Stack::of(3, 2);
  stored.views[1].slots[9] = Stack::of(3, 3);
  // Two stored slots against the template's three, so slot 2 has no stored counterpart.
  stored.views.push_back({"mod:spare", std::vector<std::optional<Stack>>(2)});
  stored.views[2].slots[0] = Stack::of(5, 1);
  stored.views.push_back({"mod:new", std::vector<std::optional<Stack>>(2)});
  stored.views[3].slots[1] = Stack::of(6, 1);

  auto out = playerdata::decode(3, playerdata::encode(stored, map).payload, tmpl, map);
  ASSERT_TRUE(out.has_value());
  // Two stacks past the pouch's six positions are lost; empty ones there count nothing.
  EXPECT_EQ(out->lost, 2u);
  const auto& views = out->slots.views;
  // Three template views plus `mod:new`, which the template does not know; it is added at the end
  // with its stored size, so its stack is not lost.
  ASSERT_EQ(views.size(), 4u);
  EXPECT_EQ(views[0].slots.size(), 36u);  // the main view grows
  EXPECT_EQ(views[0].slots[35], Stack::of(2, 1));
  EXPECT_EQ(views[1].slots.size(), 6u);
  // A stored empty slot counts as a value and clears the template's stack, whereas slot 2 of the
  // spare view, beyond the stored range, keeps it.
  EXPECT_EQ(views[1].slots[0], std::nullopt);
  EXPECT_EQ(views[1].slots[5], Stack::of(3, 1));
  EXPECT_EQ(views[2].slots.size(), 3u);
  EXPECT_EQ(views[2].slots[0], Stack::of(5, 1));
  EXPECT_EQ(views[2].slots[2], Stack::of(4, 1));
  EXPECT_EQ(views[3].name, "mod:new");
  EXPECT_EQ(views[3].slots, (std::vector<std::optional<Stack>>{std::nullopt, Stack::of(6, 1)}));
}

TEST_F(PlayerDataTest, StacksTheWorldCannotNameAreCounted) {
  ASSERT_TRUE(registry_.register_name("t:a").has_value());  // runtime 2
  auto db = open_ok();
  const MaterialMap* world = &db.materials();
  // Runtime 9 has no world id; stored world id 40 has no runtime id.
  Slots slots = main_only(3);
  slots.views[0].slots[0] = Stack::of(2, 1);
  slots.views[0].slots[1] = Stack::of(9, 1);
  slots.held = Stack::of(2, 2);

  const auto encoded = playerdata::encode(slots, *world);
  // The stack of material 9 is counted here and written as an empty slot. Decoding then finds
  // nothing wrong and reports no loss, so it is not counted twice.
  EXPECT_EQ(encoded.dropped, 1u);
  auto back = playerdata::decode(3, encoded.payload, main_only(3), *world);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->lost, 0u);
  EXPECT_EQ(back->slots.views[0].slots[0], Stack::of(2, 1));
  EXPECT_EQ(back->slots.views[0].slots[1], std::nullopt);
  EXPECT_EQ(back->slots.held, Stack::of(2, 2));

  // Built by hand because encoding writes only ids that the world knows. Here the loss shows on
  // decoding, and the slot is left empty.
  StoredSlotsOf<playerdata::StoredStack> unknown{
      {{"player:main", {{{40, 1, std::nullopt, std::nullopt, std::nullopt}}}}}, std::nullopt};
  auto lost = playerdata::decode(3, proto::encode_to_vec(unknown), main_only(3), *world);
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->lost, 1u);
  EXPECT_EQ(lost->slots.views[0].slots[0], std::nullopt);
}

TEST_F(PlayerDataTest, SlotsSurviveReopeningUnderOtherRuntimeIds) {
  for (const char* name : {"t:a", "t:b", "t:c"}) ASSERT_TRUE(registry_.register_name(name));
  const MaterialId a = *registry_.id_of("t:a");
  const MaterialId c = *registry_.id_of("t:c");
  // Nine cells of one material and three of another, so the stack carries ids inside its cells as
  // well, and those need translating too.
  CellMaterials cells{};
  for (std::size_t i = 0; i < 9; ++i) cells[i] = a;
  for (std::size_t i = 9; i < 12; ++i) cells[i] = c;
  const Stack cut_stack = *Stack::of_cells(cells, 4);

  Slots slots = main_only(28);
  slots.views[0].slots[3] = cut_stack;
  slots.views[0].slots[4] = Stack::of(c, 30);
  slots.held = Stack::of(a, 1);
  {
    // The block closes the database before the registry is replaced, so the later open builds its
    // id map afresh.
    auto db = open_ok();
    ASSERT_TRUE(db.save_player_slots(kUuid, slots).has_value());
  }
  EXPECT_EQ(count("SELECT version FROM players"), 3);

  // The next run registers the materials the other way round.
  registry_ = material::Registry();
  // Runtime ids follow registration order from 2: `t:a` moves from 2 to 4, `t:c` from 4 to 2, and
  // `t:b` keeps 3. Had runtime ids been stored, the two materials would come back swapped.
  for (const char* name : {"t:c", "t:b", "t:a"}) ASSERT_TRUE(registry_.register_name(name));
  const MaterialId a2 = *registry_.id_of("t:a");
  const MaterialId c2 = *registry_.id_of("t:c");
  // If the ids had not changed, the comparisons below would prove nothing.
  ASSERT_NE(a2, a);
  auto db = open_ok();
  auto loaded = db.load_player_slots(kUuid, main_only(28));
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->lost, 0u);
  const auto& got = (*loaded)->slots;
  CellMaterials cells2{};
  for (std::size_t i = 0; i < 9; ++i) cells2[i] = a2;
  for (std::size_t i = 9; i < 12; ++i) cells2[i] = c2;
  EXPECT_EQ(got.views[0].slots[3], Stack::of_cells(cells2, 4));
  EXPECT_EQ(got.views[0].slots[4], Stack::of(c2, 30));
  EXPECT_EQ(got.held, Stack::of(a2, 1));

  // A player without a row is a success holding nothing, which callers can tell from a row that
  // failed to load.
  auto absent = db.load_player_slots("ab", main_only(28));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

TEST_F(PlayerDataTest, UnreadableRowIsKeptForTheRun) {
  { auto db = open_ok(); }
  // The column says 3 but the data begins with format byte 4. The error below names version 4, so
  // it is the byte that counts.
  exec("INSERT INTO players (uuid, version, data) VALUES ('" + std::string(kUuid) +
       "', 3, x'0409'), ('empty', 3, x'')");
  auto db = open_ok();
  log::Capture capture;

  auto failed = db.load_player_slots(kUuid, main_only(28));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<world_error::Player>());
  EXPECT_EQ(failed.error().message(),
            "player `" + std::string(kUuid) + "`: player data is version 4; this build writes 3");
  EXPECT_TRUE(capture.contains("could not read a saved inventory: player `"));

  // Saves of that player leave the row alone, with one warning for the run.
  Slots slots = main_only(28);
  slots.views[0].slots[0] = Stack::of(2, 1);
  // The save reports success although it writes nothing. The failed load above is what marks this
  // player's row as one to keep.
  ASSERT_TRUE(db.save_player_slots(kUuid, slots).has_value());
  ASSERT_TRUE(db.save_player_slots(kUuid, slots).has_value());
  EXPECT_EQ(capture.count("a saved inventory that could not be read is kept"), 1u);
  EXPECT_EQ(db.load_player(kUuid)->value(), (std::vector<std::uint8_t>{0x04, 0x09}));

  // An empty row holds nothing: it fails to load but is written over.
  auto empty = db.load_player_slots("empty", main_only(28));
  // With no bytes there is nothing to preserve, so this failure does not block later saves.
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "player `empty`: the stored row is empty");
  ASSERT_TRUE(db.save_player_slots("empty", slots).has_value());
  EXPECT_EQ(db.load_player("empty")->value().front(), 3);

  // Once the row reads, saves reach it again.
  exec("UPDATE players SET data = x'030000' WHERE uuid = '" + std::string(kUuid) + "'");
  // x'030000' is format 3 with no views and nothing held, the shortest readable row. Loading it
  // succeeds, and the save after it writes again.
  ASSERT_TRUE(db.load_player_slots(kUuid, main_only(28)).has_value());
  ASSERT_TRUE(db.save_player_slots(kUuid, slots).has_value());
  // The row is the format byte followed by the payload encoded with the world's own id map, not
  // the identity one.
  std::vector<std::uint8_t> expected{3};
  const auto payload = playerdata::encode(slots, db.materials()).payload;
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(db.load_player(kUuid)->value(), expected);
}

}  // namespace
}  // namespace orrvik_core::persist
