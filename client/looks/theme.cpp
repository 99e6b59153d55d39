/*
 * Turns a theme into toolkit colours, font families and drawable art. A theme comes either from a
 * server's definition or from the files of a local mod, whose fonts, pictures and text colours are
 * loaded first. Applying it always starts from the toolkit's defaults, so repeated calls do not
 * pile up. Art takes a second path: the theme holds only hashes, the pictures are resolved for the
 * toolkit, and the result goes back to the caller with the heading colour, which no style slot
 * receives. Fonts must be installed before the theme is applied, since a family is set only once
 * it is bound.
 */
#include "client/looks/theme.h"

#include <imgui_internal.h>

#include <array>
#include <utility>

#include "client/gui/toolkit.h"
#include "client/texture/decode.h"
#include "core/base/fileio.h"
#include "core/modload/content.h"
#include "core/modload/manifest.h"

namespace client::theme {

namespace {

// Where each theme colour goes in the toolkit's style.
/// `background`: the window and panel fills, and the fill behind text fields.
constexpr std::array kBackgroundSlots{ImGuiCol_WindowBg, ImGuiCol_ChildBg, ImGuiCol_PopupBg,
                                      ImGuiCol_FrameBg};
/// `button`: the fill behind text fields again, and widgets at rest.
constexpr std::array kButtonSlots{ImGuiCol_FrameBg,       ImGuiCol_Button,
                                  ImGuiCol_Tab,           ImGuiCol_TabUnfocused,
                                  ImGuiCol_ScrollbarGrab, ImGuiCol_SliderGrab};
/// `accent`: the outline of widgets, hovered and pressed widgets, and the selection.
constexpr std::array kAccentSlots{
    ImGuiCol_Border,           ImGuiCol_ButtonHovered,        ImGuiCol_ButtonActive,
    ImGuiCol_FrameBgHovered,   ImGuiCol_FrameBgActive,        ImGuiCol_HeaderHovered,
    ImGuiCol_HeaderActive,     ImGuiCol_TabHovered,           ImGuiCol_TabActive,
    ImGuiCol_SliderGrabActive, ImGuiCol_ScrollbarGrabHovered, ImGuiCol_ScrollbarGrabActive,
    ImGuiCol_Header,           ImGuiCol_TextSelectedBg};
/// The accent outline is one point wide.
constexpr float kAccentStroke = 1.0f;
/// Dimmed text keeps this share of the text colour's alpha.
constexpr float kWeakAlpha = 0.6f;
/// Small text is this share of Body text.
constexpr float kSecondaryShare = 0.85f;
// Equal to 0.85 × 12.5, so a look without a Body entry gets the Small size that a 12.5 Body would
// give.
constexpr float kSecondaryWithoutBody = 10.625f;

// An unset colour leaves its slots as they are, so the default or an earlier paint shows through.
template <std::size_t N>
void paint(ImGuiStyle& style, const std::optional<Colour>& colour,
           const std::array<ImGuiCol_, N>& slots) {
  if (!colour) return;
  for (ImGuiCol_ slot : slots) style.Colors[slot] = ImGui::ColorConvertU32ToFloat4(*colour);
}

// Absent both when the theme names no art and when the lookup has no picture for its hash;
// painters need not tell the two apart.
std::optional<pictures::Drawable> resolved_art(const std::optional<Hash>& hash,
                                               const pictures::Resolved& resolved) {
  if (!hash) return std::nullopt;
  return resolved.get(*hash);
}

/// The bytes of `path` when it is a regular file of at most `kMaxThemeFileBytes`.
std::optional<std::vector<std::uint8_t>> read_theme_file(const std::filesystem::path& path) {
  auto file = orrvik_core::fileio::InputFile::open(path);
  // The size is tested before reading, so an oversized file costs no memory.
  if (!file || !file->regular() || file->size() > kMaxThemeFileBytes) return std::nullopt;
  // Asking for one byte over the limit exposes a file that grew after the size test: a result
  // longer than the limit is refused, not cut short.
  auto bytes = file->read_up_to(kMaxThemeFileBytes + 1);
  if (!bytes || bytes->size() > kMaxThemeFileBytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->data(), bytes->data() + bytes->size());
}

// Text that does not parse counts as an unset colour, so one bad entry leaves the rest of the
// theme working.
std::optional<Colour> parsed_colour(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = orrvik_core::modload::manifest::parse_colour(*text);
  if (!parsed) return std::nullopt;
  return colour(orrvik_core::proto::Rgba{(*parsed)[0], (*parsed)[1], (*parsed)[2], (*parsed)[3]});
}

}  // namespace

std::optional<Colour> colour(const std::optional<orrvik_core::proto::Rgba>& rgba) {
  if (!rgba) return std::nullopt;
  const auto [r, g, b, a] = *rgba;
  if (a == 0) return IM_COL32(0, 0, 0, 0);
  return IM_COL32(r, g, b, a);
}

Theme Theme::from_def(const orrvik_core::proto::ThemeDef& def) {
  return Theme{.mod_id = def.theme_mod_id,
               .font = def.theme_font,
               .text_font = def.theme_text_font,
               .text = colour(def.text),
               .heading = colour(def.heading),
               .background = colour(def.background),
               .button = colour(def.button),
               .accent = colour(def.accent),
               .sheet_art = def.sheet_art,
               .button_art = def.button_art};
}

// Compares every field, mod_id included: a theme with just a mod_id is not empty, though applying
// it changes no colour or font.
bool Theme::empty() const {
  return *this == Theme{};
}

std::vector<Hash> Theme::art() const {
  std::vector<Hash> hashes;
  if (sheet_art) hashes.push_back(*sheet_art);
  if (button_art) hashes.push_back(*button_art);
  return hashes;
}

void Theme::apply(gui::Toolkit& ui, const fonts::Fonts& fonts) const {
  // A theme is worn over the defaults, never over the last one: what a theme no longer
  // sets (a mod unticked, a server left, a server sending none) comes off.
  ui.restore_looks();
  if (empty()) return;
  std::optional<std::string> heading_family;
  if (font) heading_family = fonts.bound_family(ui, *font);
  std::optional<std::string> body_family;
  if (text_font) body_family = fonts.bound_family(ui, *text_font);
  // The fallback goes one way: body text borrows the heading family when its own is unset or not
  // yet bound, but headings never borrow the body's.
  if (!body_family) body_family = heading_family;

  ui.edit_looks([&](gui::Look& look) {
    ImGuiStyle& style = look.style;
    // Background goes first because both lists hold FrameBg: with both colours set, text fields
    // end up in the button colour, and with only a background they take that.
    paint(style, background, kBackgroundSlots);
    paint(style, button, kButtonSlots);
    if (text) {
      ImVec4 shade = ImGui::ColorConvertU32ToFloat4(*text);
      style.Colors[ImGuiCol_Text] = shade;
      // Scales the theme's own alpha: an opaque text colour gives 0.6, and one at alpha 0.5 gives
      // 0.3.
      shade.w *= kWeakAlpha;
      style.Colors[ImGuiCol_TextDisabled] = shade;
    }
    if (accent) {
      paint(style, accent, kAccentSlots);
      // ImGui draws a frame border only when this size is above zero, so the Border colour needs
      // it to show.
      style.FrameBorderSize = kAccentStroke;
    }
    for (auto& [kind, entry] : look.text) {
      const bool headline = kind == gui::TextStyle::Button || kind == gui::TextStyle::Heading;
      const std::optional<std::string>& family = headline ? heading_family : body_family;
      // Without a bound family the entry keeps its default one; sizes are not touched here.
      if (family) entry.family = *family;
    }
  });
}

ThemeArt Theme::dress(const pictures::Resolved& resolved) const {
  return ThemeArt{.sheet = resolved_art(sheet_art, resolved),
                  .button = resolved_art(button_art, resolved),
                  .heading = heading};
}

ThemeArt Local::wear(gui::Toolkit& ui, std::span<const launcher::Listing> listings,
                     std::span<const std::uint8_t> fallback) {
  const launcher::Listing* themed = nullptr;
  for (const launcher::Listing& listing : listings) {
    // No break, so a later enabled listing replaces an earlier one.
    if (listing.on && listing.theme) themed = &listing;
  }
  const std::string key = themed != nullptr ? themed->id : std::string();
  // An empty optional means nothing was ever loaded, while an empty string means no mod is themed;
  // the first call therefore always goes through the reset.
  if (!worn || *worn != key) {
    // Recorded before loading, so files that fail are not read again on each call, only after the
    // themed mod changes.
    worn = key;
    pictures.clear();
    fonts.clear();
    theme = Theme{};
    if (themed != nullptr) load(*themed);
  }
  // Runs before apply, which asks the fonts for their bound families.
  if (fonts.has_pending()) (void)fonts.install(ui, fallback);
  theme.apply(ui, fonts);
  const std::vector<Hash> hashes = theme.art();
  return theme.dress(pictures.resolve_hashes(ui, hashes));
}

// The listing must have a theme, as it is dereferenced unchecked; wear picks only such listings.
void Local::load(const launcher::Listing& listing) {
  const auto& declared = *listing.theme;
  auto picture = [&](const std::optional<std::string>& file) -> std::optional<Hash> {
    if (!file) return std::nullopt;
    auto bytes = read_theme_file(listing.dir / *file);
    if (!bytes) return std::nullopt;
    auto image = texture::decode_png(*bytes);
    if (!image) return std::nullopt;
    // Hashes the file's bytes, not the decoded pixels, so the same file used for sheet and button
    // gives one hash.
    const Hash hash = orrvik_core::content::hash_bytes(*bytes);
    pictures.insert(hash, std::move(*image));
    return hash;
  };
  theme.sheet_art = picture(declared.sheet);
  theme.button_art = picture(declared.button);
  auto font = [&](const std::optional<std::string>& file,
                  std::string_view key) -> std::optional<std::string> {
    if (!file) return std::nullopt;
    auto bytes = read_theme_file(listing.dir / *file);
    if (!bytes) return std::nullopt;
    // The mod id keeps names of different mods apart: id "moss" gives "moss:theme_font" and
    // "moss:theme_text_font".
    std::string name = listing.id + ":theme_" + std::string(key);
    if (!fonts.offer(name, std::move(*bytes))) return std::nullopt;
    return name;
  };
  theme.font = font(declared.font, "font");
  theme.text_font = font(declared.text_font, "text_font");
  theme.mod_id = listing.id;
  theme.text = parsed_colour(declared.colours.text);
  theme.heading = parsed_colour(declared.colours.heading);
  theme.background = parsed_colour(declared.colours.background);
  theme.button = parsed_colour(declared.colours.button);
  theme.accent = parsed_colour(declared.colours.accent);
}

// Works from each look's current Body size, so it must run again after that size changes: a Body
// of 20 gives a Small of 17.
void size_secondary_text(gui::Toolkit& ui) {
  ui.edit_looks([](gui::Look& look) {
    auto body = look.text.find(gui::TextStyle::Body);
    const float size =
        body != look.text.end() ? body->second.size * kSecondaryShare : kSecondaryWithoutBody;
    auto small = look.text.find(gui::TextStyle::Small);
    if (small != look.text.end()) {
      // Only the size changes, so a family set by a theme stays.
      small->second.size = size;
    } else {
      look.text.emplace(gui::TextStyle::Small,
                        gui::TextFont{std::string(gui::kProportional), size});
    }
  });
}

void secondary(const gui::Toolkit& ui, std::string_view text) {
  gui::TextStyleScope small(ui, gui::TextStyle::Small);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  // Passing both ends means the view needs no closing zero, and percent signs are shown as
  // written.
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

}  // namespace client::theme
