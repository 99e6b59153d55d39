/*
 * Runs the toolkit without a real window and checks its texture store, fonts, looks and contexts.
 * The tests build their own Toolkit, so no state passes from one to the next. Drawing goes through
 * begin_frame, plain ImGui calls and end_frame, whose draw data shows which texture was sampled.
 * The font atlas is itself an entry in the texture store, so replacing fonts also shows up there.
 * Fonts set during a pass are taken at the next begin_frame, which is why checking them takes two
 * passes.
 */
#include "client/gui/toolkit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "client/app/interface.h"
#include "client/gui/builtin_font.h"

namespace client::gui {
namespace {

// All pixels hold the same four bytes, so a test can tell the stored copy by its first byte, 10,
// and by its length, width * height * 4.
texture::Image rgba(std::uint32_t width, std::uint32_t height) {
  return texture::Image::solid(width, height, {10, 20, 30, 255});
}

TEST(TextureStore, AHandleFreesItsTextureWhenDroppedOrReleased) {
  Toolkit ui;
  {
    TextureHandle held = ui.register_texture("a", rgba(2, 3), TextureOptions{});
    // An empty handle has id 0, so a registered texture must get another one.
    ASSERT_NE(held.id(), 0u);
    auto described = ui.textures().describe(held.id());
    ASSERT_TRUE(described.has_value());
    EXPECT_EQ(described->name, "a");
    EXPECT_EQ(described->width, 2u);
    EXPECT_EQ(described->height, 3u);
    // Expectations inside a callback that never ran could not fail, so the returned value is
    // checked as well.
    EXPECT_TRUE(ui.textures().with(held.id(), [](const Texture& t) {
      EXPECT_EQ(t.pixels.size(), 2u * 3 * 4);
      EXPECT_EQ(t.pixels[0], 10);
    }));

    TextureHandle moved = std::move(held);
    EXPECT_EQ(held.id(), 0u);  // NOLINT(bugprone-use-after-move): a moved handle is empty
    EXPECT_EQ(ui.textures().named("a").size(), 1u);
    // The id is saved first because release() resets the handle's own id to 0, and the store is
    // then asked about the old one.
    const TextureId id = moved.id();
    moved.release();
    EXPECT_FALSE(ui.textures().describe(id).has_value());
    EXPECT_EQ(moved.id(), 0u);
  }
  // Kept outside the block so the id can still be looked up once the handle's destructor has run.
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
  // The count is compared relative to this value because the store holds other textures too, such
  // as the font atlas.
  const std::size_t before = ui.textures().size();

  EXPECT_TRUE(ui.release_texture(one.id()));
  EXPECT_FALSE(ui.release_texture(one.id()));
  // Two textures had this name and one was just freed by id, so the name now matches one. Together
  // that makes the two missing from the count below.
  EXPECT_EQ(ui.release_texture(std::string_view("model-icon:a")), 1u);
  EXPECT_EQ(ui.textures().size(), before - 2);
  EXPECT_TRUE(ui.textures().describe(other.id()).has_value());
  // The handles of freed textures free nothing more when they go.
  one = TextureHandle();
  two = TextureHandle();
  EXPECT_TRUE(ui.textures().describe(other.id()).has_value());
}

TEST(TextureStore, AHandleOutlivingItsToolkitFreesNothing) {
  // Declared before the inner block so that the toolkit, and its store, are destroyed while the
  // handle still holds an id.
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
  // The stated size would need 65535 * 65535 * 4 = 17,179,344,900 bytes, more than 32 bits can
  // count, but four are given. Registering still yields a describable texture, of size 0 by 0.
  texture::Image lying{.width = 65535, .height = 65535, .pixels = {1, 2, 3, 4}};
  auto handle = ui.register_texture("lie", lying, TextureOptions{});
  auto described = ui.textures().describe(handle.id());
  ASSERT_TRUE(described.has_value());
  EXPECT_EQ(described->width, 0u);
  EXPECT_EQ(described->height, 0u);
}

/// Whether a draw command of the last frame sampled `texture`.
bool drew_with(ImDrawData* drawn, TextureId texture) {
  // The draw data holds several command lists, each with its own commands, so both levels are
  // searched until the first match.
  for (int i = 0; i < drawn->CmdListsCount; ++i) {
    for (const ImDrawCmd& command : drawn->CmdLists[i]->CmdBuffer) {
      if (command.TextureId == to_imgui(texture)) return true;
    }
  }
  return false;
}

TEST(ToolkitFonts, TheClientsOwnFontIsTheOnlyFontOfBothFamiliesFromTheStart) {
  Toolkit ui;
  const FontDefinitions& fonts = ui.fonts();
  ASSERT_EQ(fonts.families.size(), 2u);
  EXPECT_EQ(fonts.families.at(std::string(kProportional)),
            std::vector<std::string>{"orrvik-fallback"});
  EXPECT_EQ(fonts.families.at(std::string(kMonospace)),
            std::vector<std::string>{"orrvik-fallback"});
  // Used in place, not copied.
  EXPECT_EQ(fonts.data.at("orrvik-fallback").bytes.data(), go_mono().data());
  ASSERT_NE(ui.family(kProportional), nullptr);
  ASSERT_NE(ui.family(kMonospace), nullptr);
  ASSERT_NE(ui.atlas_texture(), 0u);
  EXPECT_EQ(ui.textures().describe(ui.atlas_texture())->name, "font-atlas");
  // Go Mono is fixed-width: 'i' and 'W' advance alike. The interface's own texts draw
  // whole: the back arrow, the em dash and curly quotes of the menu's texts, the shape
  // editor's turning arrows.
  ImFont* body = ui.family(kProportional);
  EXPECT_EQ(body->FindGlyphNoFallback('i')->AdvanceX, body->FindGlyphNoFallback('W')->AdvanceX);
  // The lookup without fallback gives null for a missing glyph. The ordinary lookup would return
  // the substitute glyph and hide the gap.
  for (const ImWchar code : {0x2190, 0x2014, 0x201C, 0x201D, 0x2026, 0x25C4, 0x25BA}) {
    EXPECT_NE(body->FindGlyphNoFallback(code), nullptr) << std::hex << code;
  }
  app::install_fonts(ui);
  EXPECT_EQ(ui.fonts().families.size(), 2u);
}

TEST(ToolkitFonts, AHeadlessFrameDrawsTextFromTheAtlasTexture) {
  Toolkit ui;
  ui.begin_frame(320, 200, 1.0f / 60);
  // The window lies wholly inside the 320 by 200 display, so its text is not clipped away and
  // leaves a command to find.
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(200, 100));
  ImGui::Begin("status");
  ImGui::TextUnformatted("hello");
  ImGui::End();
  ImDrawData* drawn = ui.end_frame();
  ASSERT_NE(drawn, nullptr);
  EXPECT_TRUE(drew_with(drawn, ui.atlas_texture()));
}

TEST(ToolkitFonts, NewFontsAreTakenAtTheNextPassAndTheirAtlasReplacesTheOldTexture) {
  Toolkit ui;
  const TextureId before = ui.atlas_texture();
  // Extending a copy of the current definitions keeps the built-in families in the new set.
  FontDefinitions definitions = ui.fonts();
  definitions.data.emplace("extra", FontData::borrowed(go_mono()));
  definitions.families.emplace("extra", std::vector<std::string>{"extra"});
  ui.begin_frame(100, 100, 0.016f);
  // True means the definitions were accepted, not that they are in use yet.
  ASSERT_TRUE(ui.set_fonts(definitions));
  EXPECT_EQ(ui.family("extra"), nullptr);  // the atlas in use stays for this pass
  EXPECT_EQ(ui.atlas_texture(), before);
  ImGui::TextUnformatted("drawn with the old atlas");
  ui.end_frame();
  ui.begin_frame(100, 100, 0.016f);
  EXPECT_NE(ui.family("extra"), nullptr);
  EXPECT_NE(ui.atlas_texture(), before);
  EXPECT_FALSE(ui.textures().describe(before).has_value());
  // One entry under the name shows that the new atlas took the place of the old one instead of
  // joining it.
  EXPECT_EQ(ui.textures().named("font-atlas").size(), 1u);
  ImGui::TextUnformatted("drawn with the new one");
  EXPECT_TRUE(drew_with(ui.end_frame(), ui.atlas_texture()));
}

TEST(ToolkitFonts, DefinitionsThatDoNotBuildChangeNothing) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<std::uint8_t> noise(4096);
  for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
  // The real font's table directory in front of noise: the tables point into garbage.
  std::vector<std::uint8_t> headed(go_mono().begin(), go_mono().end());
  for (std::size_t i = 512; i < headed.size(); ++i) headed[i] = static_cast<std::uint8_t>(random());
  Toolkit ui;
  const TextureId atlas = ui.atlas_texture();
  // The inputs are 0, 4 and 4096 bytes and the full length of the real font, so the size printed
  // on failure tells which one it was.
  for (const auto& bytes :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0, 1, 0, 0}, noise, headed}) {
    FontDefinitions broken = ui.fonts();
    broken.data.emplace("junk",
                        FontData::shared(std::make_shared<const std::vector<std::uint8_t>>(bytes)));
    broken.families.emplace("junk", std::vector<std::string>{"junk"});
    EXPECT_FALSE(ui.set_fonts(std::move(broken))) << bytes.size();
    EXPECT_FALSE(ui.fonts().families.contains("junk"));
  }
  ui.begin_frame(100, 100, 0.016f);
  ImGui::TextUnformatted("still drawn");
  EXPECT_NE(ui.end_frame(), nullptr);
  // Compared after a whole pass, because a wrongly accepted change would only show from the next
  // begin_frame on.
  EXPECT_EQ(ui.atlas_texture(), atlas);
}

TEST(ToolkitLooks, TheDarkAndTheLightLookAreKeptSideBySide) {
  Toolkit ui;
  EXPECT_EQ(ui.visuals(), Visuals::Dark);
  const ImVec4 dark = ui.look(Visuals::Dark).style.Colors[ImGuiCol_WindowBg];
  const ImVec4 light = ui.look(Visuals::Light).style.Colors[ImGuiCol_WindowBg];
  // The red channel stands for brightness here: the dark background has less of it than the light
  // one.
  EXPECT_LT(dark.x, light.x);
  EXPECT_EQ(ui.style().Colors[ImGuiCol_WindowBg].x, dark.x);
  // One call edits both looks, and the style in use follows at once without a call to set_visuals.
  ui.edit_looks([](Look& look) { look.style.Colors[ImGuiCol_Text] = ImVec4(1, 0, 0, 1); });
  EXPECT_EQ(ui.look(Visuals::Light).style.Colors[ImGuiCol_Text].x, 1.0f);
  EXPECT_EQ(ui.look(Visuals::Dark).style.Colors[ImGuiCol_Text].y, 0.0f);
  EXPECT_EQ(ui.style().Colors[ImGuiCol_Text].x, 1.0f);
  ui.set_visuals(Visuals::Light);
  EXPECT_EQ(ui.style().Colors[ImGuiCol_WindowBg].x, light.x);
}

TEST(ToolkitLooks, TextStylesDrawWithTheirFamilyAtTheirSize) {
  Toolkit ui;
  const TextStyles defaults = default_text_styles();
  EXPECT_EQ(defaults.at(TextStyle::Body).size, 12.5f);
  EXPECT_EQ(defaults.at(TextStyle::Heading).size, 18.0f);
  EXPECT_EQ(defaults.at(TextStyle::Monospace).family, "monospace");
  ui.begin_frame(400, 300, 0.016f);
  ImGui::Begin("styles");
  const float body = ImGui::GetFontSize();
  EXPECT_FLOAT_EQ(body, 12.5f);
  {
    // The scope changes the font size for its block only; leaving the block brings the body size
    // back.
    TextStyleScope heading(ui, TextStyle::Heading);
    EXPECT_FLOAT_EQ(ImGui::GetFontSize(), 18.0f);
    ImGui::TextUnformatted("heading");
  }
  EXPECT_FLOAT_EQ(ImGui::GetFontSize(), body);
  // A style whose family is not in the atlas draws in the proportional family.
  ui.edit_looks([](Look& look) { look.text[TextStyle::Small].family = "mod-font-gone"; });
  {
    TextStyleScope small(ui, TextStyle::Small);
    EXPECT_EQ(ImGui::GetFont(), ui.family(kProportional));
    // Only the family falls back; the size is still the style's own.
    EXPECT_FLOAT_EQ(ImGui::GetFontSize(), defaults.at(TextStyle::Small).size);
  }
  ImGui::End();
  ui.end_frame();
}

TEST(Toolkit, EachToolkitHasItsOwnContext) {
  Toolkit a;
  Toolkit b;
  // Both toolkits are alive at once, so equal pointers could only mean a shared context.
  EXPECT_NE(a.context(), b.context());
  a.style().Colors[ImGuiCol_Text] = ImVec4(1, 0, 0, 1);
  // The red set in a has green 0, so a green above or below 0 in b shows that the edit stayed in
  // a.
  EXPECT_NE(b.style().Colors[ImGuiCol_Text].y, 0.0f);
}

}  // namespace
}  // namespace client::gui
