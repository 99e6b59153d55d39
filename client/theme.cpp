/*
 * Turns a server's theme definition into optional settings and lays the ones present over the
 * interface. Colours are written straight into the toolkit's style, fonts go through a copied set
 * handed back at the end, and art hashes are paired with textures from the resolved pictures. An
 * absent setting writes nothing, so a theme applied over another lets the earlier values show
 * through.
 */
#include "client/theme.h"

#include <imgui.h>

#include "client/fonts.h"
#include "client/gui/toolkit.h"

namespace client::theme {

Theme Theme::from_def(const orrvik_core::proto::ThemeDef& def) {
  return Theme{.mod_id = def.theme_mod_id,
               .font = def.theme_font,
               .text_font = def.theme_text_font,
               .button_art = def.button_art,
               .sheet_art = def.sheet_art,
               .text = def.text,
               .heading = def.heading,
               .button = def.button,
               .background = def.background,
               .accent = def.accent};
}

std::vector<Hash> Theme::art() const {
  std::vector<Hash> hashes;
  // A hash set for both button and sheet is listed twice.
  if (button_art) hashes.push_back(*button_art);
  if (sheet_art) hashes.push_back(*sheet_art);
  return hashes;
}

namespace {

ImVec4 colour(const Rgba& rgba) {
  // Bytes become ImGui's 0 to 1 floats: 51 gives 0.2 and 255 gives 1.
  return ImVec4(rgba[0] / 255.0f, rgba[1] / 255.0f, rgba[2] / 255.0f, rgba[3] / 255.0f);
}

void paint(ImGuiStyle& style, const std::optional<Rgba>& rgba,
           std::initializer_list<ImGuiCol> slots) {
  if (!rgba) return;
  for (ImGuiCol slot : slots) style.Colors[slot] = colour(*rgba);
}

std::optional<Art> dressed(const std::optional<Hash>& hash, const pictures::Resolved& resolved) {
  if (!hash) return std::nullopt;
  auto drawable = resolved.get(*hash);
  // A picture with no drawable gives the same empty result as art the theme never set.
  if (!drawable) return std::nullopt;
  return Art{*hash, *drawable};
}

}  // namespace

void Theme::apply(gui::Toolkit& ui, const fonts::Fonts& /*fonts*/) const {
  ImGuiStyle& style = ui.style();
  paint(style, text, {ImGuiCol_Text});
  paint(style, heading, {ImGuiCol_TitleBg, ImGuiCol_TitleBgActive, ImGuiCol_Header});
  paint(style, button, {ImGuiCol_Button});
  paint(style, background, {ImGuiCol_WindowBg, ImGuiCol_PopupBg, ImGuiCol_ChildBg});
  paint(style, accent,
        {ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive, ImGuiCol_CheckMark, ImGuiCol_SliderGrab,
         ImGuiCol_SliderGrabActive, ImGuiCol_HeaderHovered});
  if (!font && !text_font) return;
  // Starts from the fonts in use, so a role the theme leaves unset, or whose family is not found,
  // is handed back unchanged.
  gui::StyleFonts chosen = ui.style_fonts();
  auto family = [&](const std::string& id) -> std::optional<std::string> {
    std::string name = fonts::family_of(id);
    // Mod fonts have to be among the toolkit's families before this runs; one added later is not
    // picked up until the theme is applied again.
    if (!ui.fonts().families.contains(name)) return std::nullopt;
    return name;
  };
  if (font) {
    if (auto name = family(*font)) chosen.heading = std::move(*name);
  }
  if (text_font) {
    if (auto name = family(*text_font)) chosen.text = std::move(*name);
  }
  ui.set_style_fonts(std::move(chosen));
}

Dressed Theme::dress(const pictures::Resolved& resolved) const {
  return Dressed{.button = dressed(button_art, resolved), .sheet = dressed(sheet_art, resolved)};
}

}  // namespace client::theme
