// The look a server gives the in-world interface: colours, fonts and the art of buttons
// and sheets. The default theme sets nothing and leaves the interface's own style.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/pictures.h"
#include "core/proto/records.h"

namespace client::fonts {
class Fonts;
}
namespace client::gui {
class Toolkit;
}

namespace client::theme {

using Rgba = orrvik_core::proto::Rgba;
using Hash = orrvik_core::proto::Bytes32;

/// One item of the theme's art ready to paint: its picture hash and resolved texture.
struct Art {
  Hash hash{};
  pictures::Drawable drawable;

  bool operator==(const Art&) const = default;
};

/// The theme's art paired with textures; each absent without art or without its picture.
struct Dressed {
  std::optional<Art> button;
  std::optional<Art> sheet;

  bool operator==(const Dressed&) const = default;
};

struct Theme {
  std::string mod_id;                    // the mod that set it; empty for the default
  std::optional<std::string> font;       // headings and buttons
  std::optional<std::string> text_font;  // body text
  std::optional<Hash> button_art;
  std::optional<Hash> sheet_art;
  std::optional<Rgba> text;
  std::optional<Rgba> heading;
  std::optional<Rgba> button;
  std::optional<Rgba> background;
  std::optional<Rgba> accent;

  /// The theme a server's definition describes.
  static Theme from_def(const orrvik_core::proto::ThemeDef& def);
  /// The picture hashes of the theme's art: the button's, then the sheet's, where set.
  std::vector<Hash> art() const;
  /// Sets the interface style's colours and fonts from the theme; what it leaves unset
  /// stays as it was. A font names a mod font ("mod-font-" and its id) that `fonts` were
  /// installed as; one the interface does not have is left alone.
  void apply(gui::Toolkit& ui, const fonts::Fonts& fonts) const;
  /// The button and sheet art with their resolved textures.
  Dressed dress(const pictures::Resolved& resolved) const;

  bool operator==(const Theme&) const = default;
};

}  // namespace client::theme
