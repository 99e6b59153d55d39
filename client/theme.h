// The look a server gives the in-world interface: colours, fonts and the art of buttons
// and sheets. The default theme sets nothing and leaves the interface's own style.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/proto/records.h"

namespace client::theme {

using Rgba = orrvik_core::proto::Rgba;
using Hash = orrvik_core::proto::Bytes32;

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

  bool operator==(const Theme&) const = default;
};

}  // namespace client::theme
