#include "client/gui/toolkit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "client/app/interface.h"
#include "client/fonts.h"
#include "client/gui/builtin_font.h"

namespace client::gui {
namespace {

texture::Image rgba(std::uint32_t width, std::uint32_t height) {
  return texture::Image::solid(width, height, {10, 20, 30, 255});
}

TEST(TextureStore, AHandleFreesItsTextureWhenDroppedOrReleased) {
  Toolkit ui;
  {
    TextureHandle held = ui.register_texture("a", rgba(2, 3), TextureOptions{});
    ASSERT_NE(held.id(), 0u);
    auto described = ui.textures().describe(held.id());
    ASSERT_TRUE(described.has_value());
    EXPECT_EQ(described->name, "a");
    EXPECT_EQ(described->width, 2u);
    EXPECT_EQ(described->height, 3u);
    EXPECT_TRUE(ui.textures().with(held.id(), [](const Texture& t) {
      EXPECT_EQ(t.pixels.size(), 2u * 3 * 4);
      EXPECT_EQ(t.pixels[0], 10);
    }));

    TextureHandle moved = std::move(held);
    EXPECT_EQ(held.id(), 0u);  // NOLINT(bugprone-use-after-move): a moved handle is empty
    EXPECT_EQ(ui.textures().named("a").size(), 1u);
    const TextureId id = moved.id();
    moved.release();
    EXPECT_FALSE(ui.textures().describe(id).has_value());
    EXPECT_EQ(moved.id(), 0u);
  }
  TextureId dropped = 0;
  {
    TextureHandle held = ui.register_texture("b", rgba(1, 1), TextureOptions{});
    dropped = held.id();
  }
  EXPECT_FALSE(ui.textures().describe(dropped).has_value());
}

TEST(TextureStore, TexturesAreFreedByIdOrByName) {
  Toolkit ui;
  auto one = ui.register_texture("model-icon:a", rgba(1, 1), TextureOptions{});
  auto two = ui.register_texture("model-icon:a", rgba(1, 1), TextureOptions{});
  auto other = ui.register_texture("model-icon:b", rgba(1, 1), TextureOptions{});
  const std::size_t before = ui.textures().size();

  EXPECT_TRUE(ui.release_texture(one.id()));
  EXPECT_FALSE(ui.release_texture(one.id()));
  EXPECT_EQ(ui.release_texture(std::string_view("model-icon:a")), 1u);
  EXPECT_EQ(ui.textures().size(), before - 2);
  EXPECT_TRUE(ui.textures().describe(other.id()).has_value());
  // The handles of freed textures free nothing more when they go.
  one = TextureHandle();
  two = TextureHandle();
  EXPECT_TRUE(ui.textures().describe(other.id()).has_value());
}

TEST(TextureStore, AHandleOutlivingItsToolkitFreesNothing) {
  TextureHandle survivor;
  {
    Toolkit ui;
    survivor = ui.register_texture("late", rgba(1, 1), TextureOptions{});
  }
  survivor.release();  // the store is gone: nothing to do, nothing to crash
  EXPECT_EQ(survivor.id(), 0u);
}

TEST(TextureStore, AnImageWhoseSizeIsALieIsRegisteredEmpty) {
  Toolkit ui;
  texture::Image lying{.width = 65535, .height = 65535, .pixels = {1, 2, 3, 4}};
  auto handle = ui.register_texture("lie", lying, TextureOptions{});
  auto described = ui.textures().describe(handle.id());
  ASSERT_TRUE(described.has_value());
  EXPECT_EQ(described->width, 0u);
  EXPECT_EQ(described->height, 0u);
}

TEST(Fonts, TheClientsOwnFontIsTheOnlyFontOfBothFamilies) {
  Toolkit ui;
  app::install_fonts(ui);
  const FontDefinitions& fonts = ui.fonts();
  ASSERT_EQ(fonts.families.size(), 2u);
  EXPECT_EQ(fonts.families.at(std::string(kProportional)), std::vector<std::string>{"go-mono"});
  EXPECT_EQ(fonts.families.at(std::string(kMonospace)), std::vector<std::string>{"go-mono"});
  ASSERT_EQ(fonts.data.size(), 1u);
  // Used in place, not copied.
  EXPECT_EQ(fonts.data.at("go-mono").bytes.data(), go_mono().data());
  EXPECT_EQ(fonts.data.at("go-mono").keep, nullptr);

  ASSERT_TRUE(ui.rebuild_fonts());
  ASSERT_NE(ui.family(kProportional), nullptr);
  ASSERT_NE(ui.family(kMonospace), nullptr);
  EXPECT_NE(ui.atlas_texture(), 0u);
  EXPECT_EQ(ui.family(kProportional)->FontSize, fonts::kFontSettings.size_pixels);
  // Go Mono is fixed-width: 'i' and 'W' advance alike.
  ImFont* body = ui.family(kProportional);
  EXPECT_EQ(body->FindGlyph('i')->AdvanceX, body->FindGlyph('W')->AdvanceX);
}

TEST(Fonts, TheEmbeddedFontIsAFont) {
  EXPECT_TRUE(fonts::readable_font(go_mono()));
  EXPECT_TRUE(font_loads(go_mono(), fonts::kFontSettings));
}

TEST(Fonts, AHeadlessFrameDrawsTextInTheClientsFont) {
  Toolkit ui;
  app::install_fonts(ui);
  ui.begin_frame(320, 200, 1.0f / 60);
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(200, 100));
  ImGui::Begin("status");
  ImGui::TextUnformatted("hello");
  ImGui::End();
  ImDrawData* drawn = ui.end_frame();
  ASSERT_NE(drawn, nullptr);
  EXPECT_GT(drawn->TotalVtxCount, 0);
  bool text_drawn = false;
  for (int i = 0; i < drawn->CmdListsCount; ++i) {
    for (const ImDrawCmd& command : drawn->CmdLists[i]->CmdBuffer) {
      text_drawn |= command.TextureId == to_imgui(ui.atlas_texture());
    }
  }
  EXPECT_TRUE(text_drawn);
}

TEST(Fonts, GarbageNeverLoadsAndNeverTakesTheAtlasDown) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> noise(4096);
  for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
  // The real font's table directory in front of noise: the tables point into garbage.
  std::vector<std::uint8_t> headed(go_mono().begin(), go_mono().end());
  for (std::size_t i = 512; i < headed.size(); ++i) headed[i] = static_cast<std::uint8_t>(random());
  const std::vector<std::uint8_t> cases[] = {{}, {0, 1, 0, 0}, noise, headed};
  for (const auto& bytes : cases) {
    EXPECT_FALSE(font_loads(bytes, fonts::kFontSettings)) << bytes.size();
  }

  // Installed as mod fonts: each named as failed, the atlas still builds.
  Toolkit ui;
  app::install_fonts(ui);
  fonts::Fonts mods;
  mods.offer("noise", noise);
  mods.offer("headed", headed);
  mods.offer("good", std::vector<std::uint8_t>(go_mono().begin(), go_mono().end()));
  EXPECT_EQ(mods.install(ui, go_mono()), (std::vector<std::string>{"headed", "noise"}));
  EXPECT_TRUE(mods.waiting().empty());
  EXPECT_TRUE(ui.rebuild_fonts());
  EXPECT_NE(ui.family("mod-font-good"), nullptr);
  EXPECT_EQ(ui.family("mod-font-noise"), nullptr);
}

TEST(Fonts, AModFontIsAFamilyOfItsOwnBeforeTheClientsFont) {
  Toolkit ui;
  app::install_fonts(ui);
  fonts::Fonts mods;
  EXPECT_TRUE(mods.offer("runes", std::vector<std::uint8_t>(go_mono().begin(), go_mono().end())));
  EXPECT_TRUE(mods.install(ui, go_mono()).empty());
  EXPECT_EQ(ui.fonts().families.at("mod-font-runes"),
            (std::vector<std::string>{"mod-font-runes", "go-mono"}));
  // The client's own families stay as they were.
  EXPECT_EQ(ui.fonts().families.at(std::string(kProportional)),
            std::vector<std::string>{"go-mono"});
  ASSERT_TRUE(ui.rebuild_fonts());
  EXPECT_NE(ui.family("mod-font-runes"), nullptr);
  EXPECT_NE(ui.family(kProportional), nullptr);

  // The same id again with bytes that fail: the family goes, its text falls back.
  mods.offer("runes", {1, 2, 3});
  EXPECT_EQ(mods.install(ui, go_mono()), std::vector<std::string>{"runes"});
  EXPECT_FALSE(ui.fonts().families.contains("mod-font-runes"));
}

TEST(Fonts, FontsChangedDuringAFrameAreBuiltBeforeTheNext) {
  Toolkit ui;
  app::install_fonts(ui);
  ui.begin_frame(100, 100, 0.016f);
  fonts::Fonts mods;
  mods.offer("late", std::vector<std::uint8_t>(go_mono().begin(), go_mono().end()));
  mods.install(ui, go_mono());
  EXPECT_FALSE(ui.rebuild_fonts());  // the atlas is in use
  EXPECT_EQ(ui.family("mod-font-late"), nullptr);
  ui.end_frame();
  ui.begin_frame(100, 100, 0.016f);
  ui.end_frame();
  EXPECT_NE(ui.family("mod-font-late"), nullptr);
}

TEST(Fonts, DefinitionsThatDoNotBuildLeaveTheToolkitsOwnFont) {
  Toolkit ui;
  FontDefinitions broken;
  broken.data.emplace("junk", FontData::owned({0, 1, 0, 0, 0, 0, 0, 0}, fonts::kFontSettings));
  broken.families.emplace(std::string(kProportional), std::vector<std::string>{"junk"});
  ui.set_fonts(std::move(broken));
  EXPECT_FALSE(ui.rebuild_fonts());
  EXPECT_EQ(ui.family(kProportional), nullptr);
  // Frames still run, in the toolkit's own font.
  ui.begin_frame(100, 100, 0.016f);
  ImGui::TextUnformatted("still drawn");
  EXPECT_NE(ui.end_frame(), nullptr);
}

TEST(Fonts, TheStylesTextFamilyIsTheDefaultFont) {
  Toolkit ui;
  app::install_fonts(ui);
  fonts::Fonts mods;
  mods.offer("body", std::vector<std::uint8_t>(go_mono().begin(), go_mono().end()));
  mods.install(ui, go_mono());
  ui.set_style_fonts(StyleFonts{.text = "mod-font-body", .heading = std::nullopt});
  ui.begin_frame(100, 100, 0.016f);
  EXPECT_EQ(ImGui::GetFont(), ui.family("mod-font-body"));
  ui.end_frame();
  ui.set_style_fonts(StyleFonts{});
  ui.begin_frame(100, 100, 0.016f);
  EXPECT_EQ(ImGui::GetFont(), ui.family(kProportional));
  ui.end_frame();
}

TEST(Toolkit, EachToolkitHasItsOwnContext) {
  Toolkit a;
  Toolkit b;
  EXPECT_NE(a.context(), b.context());
  a.style().Colors[ImGuiCol_Text] = ImVec4(1, 0, 0, 1);
  EXPECT_NE(b.style().Colors[ImGuiCol_Text].y, 0.0f);
}

}  // namespace
}  // namespace client::gui
