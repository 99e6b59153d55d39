// A mod's look for the interface: two fonts, five colours and the nine-slice art of sheets
// and buttons. A server sends one for its world; in the front menu the last enabled local
// mod with a `[theme]` gives one. Also the client's secondary (small, dimmed) text.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/launcher/library.h"
#include "client/looks/fonts.h"
#include "client/looks/pictures.h"
#include "core/proto/records.h"

namespace client::gui {
class Toolkit;
}

namespace client::theme {

using Hash = orrvik_core::proto::Bytes32;

/// The most bytes a theme file of a local mod may hold.
inline constexpr std::uint64_t kMaxThemeFileBytes = 16'777'216;

/// A colour as the toolkit paints it (straight alpha, packed as the toolkit packs it).
using Colour = ImU32;

/// RGBA bytes (unmultiplied) as a toolkit colour: alpha 0 is the fully transparent colour
/// whatever the other bytes say, alpha 255 the colour unchanged.
std::optional<Colour> colour(const std::optional<orrvik_core::proto::Rgba>& rgba);

/// What a worn theme gives the painters; each absent without art or without its picture.
struct ThemeArt {
  std::optional<pictures::Drawable> sheet;
  std::optional<pictures::Drawable> button;
  std::optional<Colour> heading;

  bool operator==(const ThemeArt&) const = default;
};

struct Theme {
  std::string mod_id;                    // empty for no theme
  std::optional<std::string> font;       // name offered to the fonts: headings and buttons
  std::optional<std::string> text_font;  // name offered to the fonts: all other text
  std::optional<Colour> text;
  std::optional<Colour> heading;  // carried to the art, not into the styles
  std::optional<Colour> background;
  std::optional<Colour> button;
  std::optional<Colour> accent;
  std::optional<Hash> sheet_art;
  std::optional<Hash> button_art;

  /// The theme a server's definition describes.
  static Theme from_def(const orrvik_core::proto::ThemeDef& def);
  /// Whether it sets nothing at all.
  bool empty() const;
  /// Puts both of the toolkit's looks back to their defaults, then sets them from the
  /// theme (see theme.cpp for the order); an empty theme leaves the defaults. Fonts draw
  /// only once bound.
  void apply(gui::Toolkit& ui, const fonts::Fonts& fonts) const;
  /// The art hashes: the sheet's, then the button's, where set.
  std::vector<Hash> art() const;
  /// The art with its resolved pictures, and the heading colour.
  ThemeArt dress(const pictures::Resolved& resolved) const;

  bool operator==(const Theme&) const = default;
};

/// The front menu's theme, loaded from the local mods.
struct Local {
  Theme theme;
  fonts::Fonts fonts;
  std::optional<std::string> worn;  // the mod whose theme was loaded last
  pictures::Pictures pictures;

  /// Wears the theme of the last enabled listing with a `[theme]` (reloading its files only
  /// when that mod changed), installs its waiting fonts with `fallback`, applies it and
  /// answers its art.
  ThemeArt wear(gui::Toolkit& ui, std::span<const launcher::Listing> listings,
                std::span<const std::uint8_t> fallback);

 private:
  void load(const launcher::Listing& listing);
};

/// Sizes the Small text style of both looks at 0.85 times their Body size (10.625 without
/// a Body entry).
void size_secondary_text(gui::Toolkit& ui);
/// Adds `text` as a label in the Small text style, dimmed.
void secondary(const gui::Toolkit& ui, std::string_view text);

}  // namespace client::theme
