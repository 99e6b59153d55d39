// The session's material tables and block atlas as built from a material table and its
// delivered textures, with the adoption's log line.
#include "client/app/atlas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "client/app/app.h"
#include "client/net/connection.h"
#include "core/base/log.h"
#include "core/script/hud_vm/hud_vm.h"
#include "core/world/chunk.h"
#include "tests/client/support/recording_renderer.h"

namespace client::app {
namespace {

using orrvik_core::MaterialId;
using orrvik_core::proto::MaterialDef;
using texture::Image;
using Ids = std::set<MaterialId>;

/// A plain solid block: placeable, not see-through, friction 1.
MaterialDef block(MaterialId id, std::string name = "") {
  // An empty name becomes one made from the id, such as "test:m5" for 5, so records with different
  // ids also differ by name.
  MaterialDef m;
  m.id = id;
  m.name = name.empty() ? "test:m" + std::to_string(id) : std::move(name);
  return m;
}

MaterialDef textured(MaterialId id) {
  MaterialDef m = block(id);
  // Having a texture set is what makes a record count as offering one. The id goes into the first
  // byte, so small ids give different values.
  m.texture = orrvik_core::proto::Bytes32{static_cast<std::uint8_t>(id)};
  return m;
}

/// A 16 × 16 tile of one colour that names `id`.
Image tile_of(MaterialId id) {
  // The red channel carries the low 8 bits of the id, so a tile placed under the wrong id shows up
  // as a different image for ids below 256.
  return Image::solid(16, 16, {static_cast<std::uint8_t>(id), 40, 50, 255});
}

/// The 16 × 16 texels of tile `t` in the atlas (without its border).
Image tile_in(const texture::Atlas& atlas, std::uint32_t t) {
  Image out = Image::solid(16, 16, {});
  // A tile sits in a 32 × 32 cell with an 8 texel border on each side. Tile 5 with 4 per row is in
  // column 1 and row 1, so its texels start at 1 × 32 + 8 = 40 both across and down.
  const std::uint32_t left = t % atlas.per_row * 32 + 8, top = t / atlas.per_row * 32 + 8;
  // Each pass copies one row of 16 texels, 64 bytes at 4 bytes a texel. Both images are stored row
  // by row, but the atlas steps by its own full width.
  for (std::uint32_t y = 0; y < 16; ++y)
    std::copy_n(&atlas.image.pixels[((top + y) * std::size_t{atlas.image.width} + left) * 4], 64,
                &out.pixels[y * 64]);
  return out;
}

/// One record of every kind, and what each table holds for them.
std::vector<MaterialDef> every_kind() {
  // The ids are out of order on purpose, to show which tables sort. There are ten records, but the
  // highest id is 10 and no record has id 1, so an atlas built from them has 11 tiles.
  std::vector<MaterialDef> m;
  m.push_back(block(0, "engine:air"));
  m.back().passable = true;
  m.push_back(block(9, "test:glass"));
  m.back().transparent = true;
  m.push_back(block(3, "test:leaves"));
  m.back().cutout = true;
  m.back().step_sound = "test:rustle";
  m.push_back(block(7, "test:fern"));
  m.back().billboard = true;
  // The fern is both a billboard and crossed, while the tall grass at the end is only a billboard.
  // Together they tell the billboard and crossed sets apart.
  m.back().cross = true;
  m.back().passable = true;
  m.push_back(block(4, "test:torch"));
  m.back().model = "test:torch_model";  // whole false
  m.back().flicker = orrvik_core::proto::MaterialFlicker{.rate = 10, .depth = 3};
  m.push_back(block(2, "test:ice"));
  // Zero is a real friction value and has to be listed. It must not be taken for an unset one.
  m.back().friction = 0.0f;
  m.back().whole = true;
  m.push_back(block(5, "test:mud"));
  m.back().friction = 0.5f;
  m.push_back(block(6, "test:stone"));
  // Written out although it equals the default, to show that a friction of 1 is left out of the
  // table.
  m.back().friction = 1.0f;
  m.back().step_sound = "test:tap";
  m.push_back(block(8, "test:apple"));
  // Not being a block is what puts the apple among the items.
  m.back().is_block = false;
  m.back().texture = orrvik_core::proto::Bytes32{8};
  m.push_back(block(10, "test:tallgrass"));
  m.back().billboard = true;
  return m;
}

// Each set is named with the rule that fills it, and one record can land in several: the torch is
// modelled, listed for its flicker and also counted as whole in block_models.
TEST(MaterialTables, EachTableHoldsTheRecordsOfItsRule) {
  const MaterialTables t = material_tables(every_kind());
  EXPECT_EQ(t.material_names.size(), 10u);
  EXPECT_EQ(t.material_names.at(0), "engine:air");
  EXPECT_EQ(t.material_names.at(8), "test:apple");
  EXPECT_EQ(t.step_sounds,
            (std::map<MaterialId, std::string>{{3, "test:rustle"}, {6, "test:tap"}}));
  const struct {
    const char* table;
    // The sets are gathered in one array so that a single loop can check them and a failure names
    // the table it came from.
    Ids got, expected;
  } sets[] = {
      {"items (not placeable)", t.items, {8}},
      {"sight.see_through", t.sight.see_through, {9}},
      {"sight.cutout", t.sight.cutout, {3}},
      {"sight.billboard", t.sight.billboard, {7, 10}},
      {"sight.crossed", t.sight.crossed, {7}},
      {"sight.modelled (a model without whole)", t.sight.modelled, {4}},
      {"sight.listed (flickering)", t.sight.listed, {4}},
      {"block_models.whole (whole or modelled)", t.block_models.whole, {2, 4}},
      {"billboards (billboard or cross)", t.billboards, {7, 10}},
  };
  for (const auto& s : sets) EXPECT_EQ(s.got, s.expected) << s.table;
  EXPECT_EQ(t.block_models.models, (std::map<MaterialId, std::string>{{4, "test:torch_model"}}));
  ASSERT_EQ(t.block_models.flickers.size(), 1u);
  EXPECT_EQ(t.block_models.flickers.at(4),
            (orrvik_core::proto::MaterialFlicker{.rate = 10, .depth = 3}));
  EXPECT_EQ(t.passable, (std::vector<MaterialId>{0, 7}));
  // Friction 1.0 is not listed; 0.0 is; ascending by id whatever the record order.
  ASSERT_EQ(t.friction.size(), 2u);
  EXPECT_EQ(t.friction[0].material, 2);
  EXPECT_EQ(t.friction[0].friction, 0.0f);
  EXPECT_EQ(t.friction[1].material, 5);
  EXPECT_EQ(t.friction[1].friction, 0.5f);
}

/// Whether every table of `a` equals that of `b`.
bool same_tables(const MaterialTables& a, const MaterialTables& b) {
  // Friction entries are compared field by field with exact float equality, which suits values
  // that are passed on without any arithmetic.
  const auto same_friction = [](const orrvik_core::phys::Friction& x,
                                const orrvik_core::phys::Friction& y) {
    return x.material == y.material && x.friction == y.friction;
  };
  return a.material_names == b.material_names && a.step_sounds == b.step_sounds &&
         a.items == b.items && a.sight == b.sight && a.block_models.whole == b.block_models.whole &&
         a.block_models.models == b.block_models.models &&
         a.block_models.flickers == b.block_models.flickers && a.billboards == b.billboards &&
         a.passable == b.passable && std::ranges::equal(a.friction, b.friction, same_friction);
}

TEST(MaterialTables, AnEmptyTableGivesEmptyTables) {
  EXPECT_TRUE(same_tables(material_tables({}), MaterialTables{}));
  // Shows that same_tables can tell tables apart. Without this, a helper that always returned true
  // would pass the check above.
  EXPECT_FALSE(same_tables(material_tables(every_kind()), MaterialTables{}));
}

TEST(MaterialTables, AnIdThatComesTwiceKeepsTheLaterValueInMapsOnceInSetsAndTwiceInLists) {
  // Id 4 comes twice with id 2 between, so the two records are not neighbours and a rule that only
  // looked at the previous record would not be enough.
  std::vector<MaterialDef> m{block(4, "test:first"), block(2), block(4, "test:second")};
  m[0].passable = m[2].passable = true;
  m[0].friction = 0.25f;
  m[2].friction = 0.75f;
  m[0].model = "test:a";
  m[2].model = "test:b";
  const MaterialTables t = material_tables(m);
  EXPECT_EQ(t.material_names.at(4), "test:second");
  EXPECT_EQ(t.block_models.models.at(4), "test:b");
  // A set holds the id once whatever the number of records, but the passable list below keeps one
  // entry for each record.
  EXPECT_EQ(t.sight.modelled, Ids{4});
  EXPECT_EQ(t.passable, (std::vector<MaterialId>{4, 4}));
  // Both entries belong to id 4. Id 2 has friction 1 and is not listed.
  ASSERT_EQ(t.friction.size(), 2u);
  EXPECT_EQ(t.friction[0].friction, 0.25f);  // in record order within the id
  EXPECT_EQ(t.friction[1].friction, 0.75f);
}

TEST(BuildAtlas, AnEmptyTableGivesOneMissingTextureTile) {
  // Even with no records there is one tile, so tile 0 can always be looked up. The two images
  // given here belong to no record and are not used.
  const texture::Atlas atlas = build_atlas({}, {{0, tile_of(0)}, {3, tile_of(3)}});
  EXPECT_EQ(atlas.per_row, 1u);
  EXPECT_EQ(atlas.tiles, std::vector<std::uint32_t>{0});
  EXPECT_EQ(tile_in(atlas, 0), Image::missing());
  EXPECT_EQ(atlas.present, 0u);
}

// A tile exists for each id from 0 to the highest, even where no record has that id, so an id can
// serve directly as an index into tiles.
TEST(BuildAtlas, TilesCoverEveryIdUpToTheHighestAndOnlyNamedNonAirIdsTakeAnImage) {
  // Ids 0, 1 and 5; images for 0 (air), 5 and 3 (named by no record).
  const std::vector<MaterialDef> m{block(0, "engine:air"), block(1, "engine:unknown"), block(5)};
  const texture::Atlas atlas = build_atlas(m, {{0, tile_of(0)}, {3, tile_of(3)}, {5, tile_of(5)}});
  EXPECT_EQ(atlas.tiles, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  // Six tiles give a row of 4 although 3 would hold up to nine, so the row length is not just the
  // rounded-up square root of the tile count.
  EXPECT_EQ(atlas.per_row, 4u);
  // Tile 0 stays missing although an image was given, because air never takes one. Tile 3 stays
  // missing because no record names id 3.
  for (std::uint32_t t : {0, 1, 2, 3, 4}) EXPECT_EQ(tile_in(atlas, t), Image::missing()) << t;
  EXPECT_EQ(tile_in(atlas, 5), tile_of(5));
  // Only the image that was really placed counts, not the three that were passed in.
  EXPECT_EQ(atlas.present, 1u);
}

TEST(BuildAtlas, CutoutBillboardsAndItemsAreAlphaTested) {
  // Ids 3, 7, 8 and 10 are marked: the cutout leaves, the two billboards and the item. The glass,
  // id 9, is transparent but not alpha tested. No images are passed, so the marks come from the
  // records alone.
  const texture::Atlas atlas = build_atlas(every_kind(), {});
  // One entry for each tile, so ids 0 to 10 give 11 entries, with id 1 among them though it has no
  // record.
  ASSERT_EQ(atlas.alpha_test.size(), 11u);
  //                                 0  1  2  3  4  5  6  7  8  9  10
  const std::vector<std::uint8_t> expected{0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1};
  EXPECT_EQ(atlas.alpha_test, expected);
}

TEST(BuildAtlas, ImagesOfOtherSizesAreReducedToTiles) {
  const std::vector<MaterialDef> m{block(1)};
  const Image big = Image::solid(64, 32, {1, 2, 3, 255});
  // The reduction is compared with what to_tile gives, so this test covers its use in the atlas
  // and not the way it reduces an image.
  EXPECT_EQ(tile_in(build_atlas(m, {{1, big}}), 1), big.to_tile());
}

TEST(AdoptMaterials, LogsWhetherEveryOfferedTextureArrived) {
  // The number wanted counts records with a texture, and the number got counts the images
  // delivered. Three wanted and two got is a warning. One wanted and three got is plain
  // information, and its count still includes the images under air and under an id with no record.
  const struct {
    const char* what;
    std::vector<MaterialDef> materials;
    std::map<MaterialId, Image> tiles;
    std::string line;
  } cases[] = {
      {"an empty table", {}, {}, "info atlas built materials=0 textures=0"},
      {"three offered, two arrived",
       {textured(1), textured(2), textured(3)},
       {{1, tile_of(1)}, {2, tile_of(2)}},
       "warning textures are missing and those materials will draw as the missing-texture chequer "
       "— the server offered more than arrived or decoded wanted=3 got=2"},
      {"more images than offered, one under air and one under no record",
       {textured(1), block(2)},
       {{0, tile_of(0)}, {1, tile_of(1)}, {7, tile_of(7)}},
       "info atlas built materials=2 textures=3"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the lines of the case before out of the exact comparison.
    orrvik_core::log::Capture capture;
    const Adoption adoption = adopt_materials(c.materials, c.tiles);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{c.line}) << c.what;
  }
}

TEST(AdoptMaterials, KeepsTheAtlasTileMapAndTheCountOfTilesWithAnImage) {
  const std::vector<MaterialDef> m{textured(1), textured(2), textured(3)};
  // Fully transparent, so its mask must come out empty even though the tile has an image.
  Image see_through = Image::solid(16, 16, {9, 9, 9, 0});
  const Adoption adoption = adopt_materials(m, {{1, tile_of(1)}, {2, see_through}});
  // Counts tiles 1 and 2. The third material offered a texture that did not arrive, so its tile
  // shows the chequer and is not counted, and neither is tile 0.
  EXPECT_EQ(adoption.atlas_textures, 2u);
  EXPECT_EQ(adoption.tile_map.tiles, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  // Ids 0 to 3 make four tiles, laid out two by two.
  EXPECT_EQ(adoption.tile_map.per_row, 2u);
  ASSERT_EQ(adoption.tile_map.masks.size(), 4u);
  EXPECT_EQ(adoption.tile_map.masks[2], texture::TileMask{});
  texture::TileMask full;
  // Each entry has 16 bits set, which is the mask of a tile whose 16 × 16 texels are all opaque.
  full.fill(0xFFFF);
  EXPECT_EQ(adoption.tile_map.masks[1], full);
  EXPECT_EQ(adoption.tile_map.masks[3], full);  // the chequer is opaque
  EXPECT_EQ(tile_in(adoption.atlas, 3), Image::missing());
  // The tables inside the adoption must be the same as those built directly from the records.
  // Missing textures have no effect on them.
  EXPECT_TRUE(same_tables(adoption.tables, material_tables(m)));
}

// ---- The session's adoption ---------------------------------------------------------

/// A session over an in-process connection that records what reaches its renderer.
struct AdoptingSession {
  // Sets up the App with a HUD factory that fails, so no script runtime is needed. The clock is
  // left alone, as nothing here depends on time.
  AdoptingSession() {
    auto link = net::Connection::in_process();
    // Both ends are kept as members so that the link stays open while the App is in use.
    events = std::move(link.events);
    commands = std::move(link.commands);
    auto owned = std::make_unique<::client::test::RecordingRenderer>();
    // Taken before the unique_ptr is moved into the App, which owns the renderer from then on.
    renderer = owned.get();
    Seams seams;
    seams.hud_vm = [](const auto&) -> std::expected<std::unique_ptr<HudVm>, std::string> {
      return std::unexpected("not in these tests");
    };
    app.emplace(
        App::with_seams({}, std::move(link.connection), std::move(owned), {}, std::move(seams)));
  }

  /// Holds a chunk at each of `positions` and meshes them all, so none is dirty.
  void hold_meshed(std::initializer_list<orrvik_core::ChunkPos> positions) {
    for (const auto& pos : positions) app->chunks.insert(pos, orrvik_core::Chunk::filled(pos, 2));
    // Taking a chunk removes it from the dirty set, and the loop ends when none is left. No mesh
    // is really made. With an empty list the call inserts nothing and only clears the marks that
    // are already there.
    while (app->chunks.take_nearest_dirty({0, 0, 0})) {
    }
  }

  std::optional<orrvik_server::runtime::ThreadSender<net::Event>> events;
  std::optional<orrvik_server::runtime::ThreadReceiver<net::Command>> commands;
  ::client::test::RecordingRenderer* renderer = nullptr;  // owned by the session
  // Declared last so that the App is destroyed before the channel ends above.
  std::optional<App> app;
};

TEST(AdoptAtlas, RebuildsEveryTableAndHandsTheAtlasAndTintsToTheRenderer) {
  AdoptingSession session;
  // The chunks start out clean, so any dirty mark found after the adoption must come from the
  // adoption. One lies at a negative height and away from the others, to show that distance plays
  // no part.
  session.hold_meshed({{0, 0, 0}, {1, 0, 0}, {0, -3, 2}});
  App& app = *session.app;
  const std::vector<MaterialDef> materials = every_kind();
  const std::map<MaterialId, Image> tiles{{8, tile_of(8)}, {9, tile_of(9)}};
  session.renderer->calls.clear();  // what creation did
  // Started after the session exists, so what creation logs cannot get into the exact comparison
  // at the end.
  orrvik_core::log::Capture capture;
  app.adopt_atlas(materials, tiles);

  // The expected values come from material_tables, whose rules the tests above check. What is
  // tested here is that each table reaches its own field of the App.
  const MaterialTables t = material_tables(materials);
  EXPECT_EQ(app.material_names, t.material_names);
  EXPECT_EQ(app.step_sounds, t.step_sounds);
  EXPECT_EQ(app.icon_art.items, t.items);
  EXPECT_EQ(app.sight, t.sight);
  EXPECT_EQ(app.block_models.whole, t.block_models.whole);
  EXPECT_EQ(app.block_models.models, t.block_models.models);
  EXPECT_EQ(app.block_models.flickers, t.block_models.flickers);
  EXPECT_EQ(app.icon_art.billboards, t.billboards);
  EXPECT_EQ(app.passable, t.passable);
  ASSERT_EQ(app.friction.size(), 2u);
  EXPECT_EQ(app.friction[0].material, 2);
  EXPECT_EQ(app.friction[1].material, 5);
  // Two tiles got an image, for ids 8 and 9. The glass counts although its record offered no
  // texture, because an image was delivered under its id.
  EXPECT_EQ(app.textured_materials, 2u);
  EXPECT_TRUE(app.atlas_changed);
  // Eleven tiles for ids 0 to 10, although there are only ten records.
  EXPECT_EQ(app.tile_map.tiles.size(), 11u);
  EXPECT_EQ(app.tile_map.per_row, 4u);

  // The renderer gets the atlas, marked for alpha testing, and then the records' tints.
  EXPECT_EQ(session.renderer->calls, (std::vector<std::string>{"set_atlas", "set_tints"}));
  ASSERT_TRUE(session.renderer->last_atlas.has_value());
  const texture::Atlas& atlas = *session.renderer->last_atlas;
  EXPECT_EQ(atlas.alpha_test, build_atlas(materials, tiles).alpha_test);
  EXPECT_EQ(tile_in(atlas, 8), tile_of(8));
  // The App's own tile map and the atlas given to the renderer must agree on which texels are
  // see-through.
  EXPECT_EQ(app.tile_map.masks, atlas.masks);
  EXPECT_EQ(session.renderer->tinted_materials, materials.size());

  // Every held chunk waits to be meshed again.
  EXPECT_EQ(app.chunks.dirty(),
            (std::set<orrvik_core::ChunkPos>{{0, 0, 0}, {1, 0, 0}, {0, -3, 2}}));
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"info atlas built materials=10 textures=2"});
}

TEST(AdoptAtlas, AnEmptyTableEmptiesTheTablesAndStillMarksEveryHeldChunk) {
  AdoptingSession session;
  session.hold_meshed({{4, 4, 4}});
  App& app = *session.app;
  // Fills the tables first, so that finding them empty later shows that they were cleared and not
  // just never set.
  app.adopt_atlas(every_kind(), {});
  // Started after the first adoption, so only the line of the second one is captured.
  orrvik_core::log::Capture capture;
  // The first adoption has marked the held chunk. This clears the mark again, otherwise the final
  // check would pass even if the empty table marked nothing.
  session.hold_meshed({});
  app.adopt_atlas({}, {});
  EXPECT_TRUE(app.material_names.empty());
  EXPECT_TRUE(app.step_sounds.empty());
  EXPECT_TRUE(app.icon_art.items.empty());
  EXPECT_EQ(app.sight, mesher::Sight{});
  EXPECT_TRUE(app.block_models.whole.empty());
  EXPECT_TRUE(app.block_models.models.empty());
  EXPECT_TRUE(app.block_models.flickers.empty());
  EXPECT_TRUE(app.icon_art.billboards.empty());
  EXPECT_TRUE(app.passable.empty());
  EXPECT_TRUE(app.friction.empty());
  EXPECT_EQ(app.textured_materials, 0u);
  // The map keeps one tile, the missing texture, and does not become empty.
  EXPECT_EQ(app.tile_map.tiles, std::vector<std::uint32_t>{0});
  EXPECT_EQ(app.tile_map.per_row, 1u);
  ASSERT_TRUE(session.renderer->last_atlas.has_value());
  EXPECT_EQ(tile_in(*session.renderer->last_atlas, 0), Image::missing());
  EXPECT_EQ(app.chunks.dirty(), (std::set<orrvik_core::ChunkPos>{{4, 4, 4}}));
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"info atlas built materials=0 textures=0"});
}

TEST(AdoptAtlas, ASecondSmallerTableLeavesNoTraceOfTheFirstAndEmptiesTheModelIconsAgain) {
  AdoptingSession session;
  App& app = *session.app;
  app.adopt_atlas(every_kind(), {{8, tile_of(8)}});
  // The HUD painter holds the icon map of the first table while icons are made for it.
  auto icons = std::make_shared<IconMap>();
  (*icons)[4] = std::make_shared<const icons::ModelIcon>(
      icons::ModelIcon{.indices = {0, 1, 2}, .vertices = {}, .texture = 0});
  app.icon_art.icons = icons;
  // A second reference to the same map, which keeps it alive after the App lets go of its own.
  const std::shared_ptr<const IconMap> held = app.icon_art.icons;
  // The first adoption left the flag true. It is lowered here so that the check below shows the
  // second adoption raising it again.
  app.atlas_changed = false;

  // Plain records with no model, flicker, sound or item, so whatever is still in those tables
  // afterwards could only have come from the first table.
  std::vector<MaterialDef> second{block(0, "engine:air"), block(3, "test:sand")};
  second[1].friction = 0.8f;
  app.adopt_atlas(second, {{3, tile_of(3)}});
  EXPECT_EQ(app.material_names,
            (std::map<std::uint16_t, std::string>{{0, "engine:air"}, {3, "test:sand"}}));
  EXPECT_TRUE(app.step_sounds.empty());
  EXPECT_TRUE(app.icon_art.items.empty());
  EXPECT_EQ(app.sight, mesher::Sight{});
  EXPECT_TRUE(app.block_models.whole.empty());
  EXPECT_TRUE(app.block_models.models.empty());
  EXPECT_TRUE(app.block_models.flickers.empty());
  EXPECT_TRUE(app.icon_art.billboards.empty());
  EXPECT_TRUE(app.passable.empty());
  ASSERT_EQ(app.friction.size(), 1u);
  EXPECT_EQ(app.friction[0].material, 3);
  // Four tiles, for ids 0 to 3. The eleven of the first table are gone.
  EXPECT_EQ(app.tile_map.tiles, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(app.textured_materials, 1u);
  EXPECT_TRUE(app.atlas_changed);
  // One call for each adoption. The recorded calls were not cleared here, so this also shows that
  // creating the session sets no atlas.
  EXPECT_EQ(session.renderer->count("set_atlas"), 2u);
  EXPECT_EQ(session.renderer->last_atlas->alpha_test, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  // A new, empty icon map; the painter's reference still reads the old one.
  ASSERT_NE(app.icon_art.icons, nullptr);
  EXPECT_TRUE(app.icon_art.icons->empty());
  // The map has to be replaced and not cleared in place, because clearing it would empty the one
  // the painter is still reading. The old map therefore keeps its single icon.
  EXPECT_NE(app.icon_art.icons, held);
  EXPECT_EQ(held->size(), 1u);
}

}  // namespace
}  // namespace client::app
