// The tables clients receive: asset hashes and their missing files, the settings cap,
// the theme with its appended entries, and the material table.
#include <algorithm>

#include "tests/server/handle/start_fixture.h"

namespace orrvik_server::handle {
namespace {

namespace proto = orrvik_core::proto;

class TablesTest : public testing::StartFixture {
 protected:
  // Loads the mods and builds the client tables over an identity material map.
  ClientTables build() {
    // Loading reads the mod files from disk, so a test has to write them before it calls build().
    // The result is kept in a member because the tables are built through a raw pointer to its
    // host.
    mods_ = load(materials_);
    return build_client_tables(mods_.host.get(), mods_.content, materials_,
                               orrvik_core::persist::MaterialMap::identity());
  }
  // Declared before mods_, so it is destroyed after the mods that were loaded with it.
  orrvik_core::material::Registry materials_;
  LoadedMods mods_;
};

// Of the files the script names, gone.ogg, cow.png and two.png are not written. Each entry keeps
// its row and loses just the hash, so the table sizes still match the registrations.
TEST_F(TablesTest, AssetsWithoutFilesStayWithoutHashes) {
  dir_.write("mods/m/ding.ogg", "ogg");
  dir_.write("mods/m/cow.glb", "glb");
  dir_.write("mods/m/one.png", "png");
  write_mod("m",
            "game.register_sound{id = 'ding', file = 'ding.ogg', gain = 0.5}\n"
            "game.register_sound{id = 'gone', file = 'gone.ogg'}\n"
            "game.register_model{id = 'cow', file = 'cow.glb', texture = 'cow.png', scale = 2}\n"
            "game.register_model{id = 'pig', file = 'cow.glb'}\n"
            "game.register_block{id = 'one', textures = {all = 'one.png'}}\n"
            "game.register_block{id = 'two', textures = {all = 'two.png'}, model = 'm:horse'}\n"
            "game.register_item{id = 'gem'}\n");
  const ClientTables t = build();

  ASSERT_EQ(t.sounds.size(), 2u);
  EXPECT_TRUE(t.sounds[0].hash.has_value());
  EXPECT_EQ(t.sounds[0].gain, 0.5f);
  EXPECT_FALSE(t.sounds[1].hash.has_value());
  EXPECT_EQ(log_.count("error sound declares a file that is not in the mod directory; clients "
                       "will play nothing mod_id=m path=gone.ogg sound=m:gone"),
            1u);

  // The pig shares cow.glb and declares no texture. Declaring none is no error, so the
  // missing-texture message below appears once, for the cow.
  ASSERT_EQ(t.models.size(), 2u);
  EXPECT_TRUE(t.models[0].model.has_value());
  EXPECT_FALSE(t.models[0].texture.has_value());
  EXPECT_EQ(t.models[0].model_scale, 2.0f);
  EXPECT_EQ(log_.count("model declares a texture that is not in the mod directory"), 1u);
  EXPECT_EQ(log_.count("error block names a model nobody registered; clients will draw nothing "
                       "for it block=m:two model=m:horse"),
            1u);

  // engine:air, engine:unknown, m:one, m:two, m:gem by world id.
  ASSERT_EQ(t.materials.size(), 5u);
  // With the identity map a material's registry id is also its row here. The two engine materials
  // take 0 and 1, so m:one is row 2.
  EXPECT_TRUE(t.materials[2].texture.has_value());
  EXPECT_FALSE(t.materials[3].texture.has_value());
  // The row still carries the unregistered model name; the problem shows up in the log, not in the
  // table.
  EXPECT_EQ(t.materials[3].model, "m:horse");
  EXPECT_EQ(t.materials[4].name, "m:gem");
  EXPECT_FALSE(t.materials[4].is_block);
  EXPECT_TRUE(t.materials[2].is_block);
  // m:one's texture is found and m:gem declares none, which leaves m:two as the single complaint
  // and m:one as the single textured row of the five.
  EXPECT_EQ(log_.count("block declares a texture that is not in the mod directory"), 1u);
  EXPECT_TRUE(log_.contains("info material table built materials=5 textured=1"));
  EXPECT_TRUE(log_.contains("info sound table built sounds=2"));
  EXPECT_TRUE(log_.contains("info model table built models=2"));
}

TEST_F(TablesTest, MoreThanSixtyFourSettingsKeepTheFirst) {
  write_mod("m", "for i = 1, 65 do game.register_setting{id = 's' .. i, default = 1} end");
  const ClientTables t = build();
  ASSERT_EQ(t.settings.size(), 64u);
  // The order of registration is kept. Sorted as text, the first 64 names would end at s8 instead
  // of s64, and s9 would be the one dropped.
  EXPECT_EQ(t.settings.front().setting_id, "m:s1");
  EXPECT_EQ(t.settings.back().setting_id, "m:s64");
  // A setting that declares just the default 1 comes out as a checkbox.
  EXPECT_EQ(t.settings.front().kind, proto::SettingKind::Checkbox);
  EXPECT_EQ(log_.count("warning more mod settings than a screen holds; the rest are dropped "
                       "declared=65 cap=64"),
            1u);
  EXPECT_TRUE(log_.contains("info mod setting table built settings=64"));
}

TEST_F(TablesTest, TheLaterLoadedThemeWinsAndAppendsItsFiles) {
  // Both mods name their font f.ttf, so the file name cannot tell whose font was taken; the mod id
  // of the table entry does.
  dir_.write("mods/a/f.ttf", "font a");
  write_mod("a", "", "[theme]\nfont = \"f.ttf\"\n");
  dir_.write("mods/b/f.ttf", "font b");
  write_mod("b", "game.register_font{id = 'own', file = 'f.ttf'}",
            "[theme]\nfont = \"f.ttf\"\nsheet = \"sheet.png\"\n"
            "[theme.colours]\ntext = \"#102030\"\nheading = \"#10203040\"\n");
  const ClientTables t = build();
  ASSERT_TRUE(t.theme.has_value());
  EXPECT_EQ(t.theme->theme_mod_id, "b");
  // The theme refers to its font by an id, and the file itself travels as an extra entry at the
  // end of the font table, after the mod's own registered font.
  EXPECT_EQ(t.theme->theme_font, "engine:theme_font");
  EXPECT_FALSE(t.theme->theme_text_font.has_value());
  EXPECT_FALSE(t.theme->sheet_art.has_value());
  // Six hex digits give an opaque colour, with alpha filled in as 0xff. Eight digits carry their
  // own alpha, 0x40 for the heading.
  EXPECT_EQ(t.theme->text, (proto::Rgba{0x10, 0x20, 0x30, 0xff}));
  EXPECT_EQ(t.theme->heading, (proto::Rgba{0x10, 0x20, 0x30, 0x40}));
  EXPECT_FALSE(t.theme->accent.has_value());
  EXPECT_FALSE(t.theme->background.has_value());
  ASSERT_EQ(t.fonts.size(), 2u);
  EXPECT_EQ(t.fonts[1].id, "engine:theme_font");
  EXPECT_EQ(t.fonts[1].mod_id, "b");
  // The missing sheet adds no picture entry, so nothing in the theme points at art that clients
  // cannot fetch.
  EXPECT_TRUE(t.pictures.empty());
  EXPECT_TRUE(
      log_.contains("error theme names a file that is not in the mod directory; that part "
                    "of the look will be the client's own mod_id=b path=sheet.png what=sheet"));
  // The log counts registered fonts: it says 1 although the finished table holds 2, the second
  // being the theme's.
  EXPECT_TRUE(log_.contains("info font table built fonts=1"));
  EXPECT_TRUE(log_.contains("info theme chosen theme=b"));
}

TEST_F(TablesTest, AFailedModsThemeGivesWayToTheEarlierOne) {
  write_mod("a", "", "[theme]\n[theme.colours]\ntext = \"#ffffff\"\n");
  // The script error disables b, so its manifest theme is passed over even though b loads after a.
  write_mod("b", "error('boom')", "[theme]\n[theme.colours]\ntext = \"#000000\"\n");
  const ClientTables t = build();
  ASSERT_TRUE(t.theme.has_value());
  EXPECT_EQ(t.theme->theme_mod_id, "a");
}

TEST_F(TablesTest, AThemeFontBeyondAFullFontTableIsLeftOut) {
  dir_.write("mods/m/f.ttf", "font");
  // Eight registered fonts fill the table, so the theme's own would be the ninth. It is dropped
  // with a log entry, while the theme stays in place without a font id.
  write_mod("m", "for i = 1, 8 do game.register_font{id = 'f' .. i, file = 'f.ttf'} end",
            "[theme]\nfont = \"f.ttf\"\n");
  const ClientTables t = build();
  EXPECT_EQ(t.fonts.size(), 8u);
  ASSERT_TRUE(t.theme.has_value());
  EXPECT_FALSE(t.theme->theme_font.has_value());
  EXPECT_EQ(log_.count("the theme's file does not fit in a full table"), 1u);
}

}  // namespace
}  // namespace orrvik_server::handle
