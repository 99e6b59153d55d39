// The fonts mods pushed: each is checked when it arrives and waits until the interface
// installs it beside the client's own font.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/gui/fonts.h"

namespace client::gui {
class Toolkit;
}

namespace client::fonts {

/// How every interface font is rasterised, the client's own and the mods'.
inline constexpr gui::FontSettings kFontSettings{.size_pixels = 16.0f};
/// The name of the client's own font in the toolkit.
inline constexpr std::string_view kOwnFont = "go-mono";

/// The font family a mod font of `id` is installed as: "mod-font-" and the id.
std::string family_of(std::string_view id);

class Fonts {
 public:
  /// Keeps `bytes` under `id` waiting for installation (replacing a font of that id), and
  /// answers whether they are a font the client can draw with: an OpenType or TrueType
  /// file (or the first font of a collection) whose tables lie inside it, with a character
  /// map and glyph outlines.
  bool offer(std::string id, std::vector<std::uint8_t> bytes);
  /// Installs every waiting font in `ui` as the family "mod-font-{id}" (the font, then
  /// `own_font` for the characters it lacks), empties the waiting list, and answers the
  /// ids of the fonts that could not be loaded, in id order. A font that fails leaves no
  /// family behind, so its text draws in the client's own font.
  std::vector<std::string> install(gui::Toolkit& ui, std::span<const std::uint8_t> own_font);
  /// Forgets every font pushed by the server, installed or waiting.
  void clear();

  /// Fonts waiting to be installed, by id.
  const std::map<std::string, std::vector<std::uint8_t>>& waiting() const { return waiting_; }

 private:
  std::map<std::string, std::vector<std::uint8_t>> waiting_;
};

/// Whether `bytes` hold a font with a character map and glyph outlines (see `offer`).
bool readable_font(std::span<const std::uint8_t> bytes);

}  // namespace client::fonts
