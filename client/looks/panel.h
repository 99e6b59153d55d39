// The one centred sheet of every full-screen page: the front menu, the pause and settings
// pages of a world, and the mod dialogs that are not compact. A fixed window sized from
// the screen and the band the HUD keeps free, the theme's sheet art behind it, a header
// row (back button, heading), a separator and the caller's content.
#pragma once

#include <optional>
#include <string_view>

#include "client/looks/pictures.h"
#include "client/looks/theme.h"

namespace client::gui {
class Toolkit;
}

namespace client::panel {

/// The sheet's smallest size, and its shape where the screen allows, in points.
inline constexpr float kMinWidth = 160.0f;
inline constexpr float kMinHeight = 120.0f;
inline constexpr float kAspect = 4.0f / 3.0f;
/// How far the sheet art reaches beyond the body, and how high its corners are, in points.
inline constexpr float kArtMargin = 18.0f;

/// The sheet's rectangle on a screen whose content rectangle is `screen`, with `reserve`
/// points kept free at the bottom (clamped to 0 .. half the height).
pictures::Rect sheet_rect(const pictures::Rect& screen, float reserve);

/// What a sheet is drawn with.
struct Sheet {
  std::string_view title;                // the window's title and identity
  float reserve = 0;                     // the HUD's band; 0 outside a world
  const theme::ThemeArt* art = nullptr;  // the worn theme's art; none for the plain look
  std::optional<std::string_view> back;  // the back button's label
  std::optional<std::string_view> heading;
  bool fixed = false;  // false: the content scrolls vertically
};

namespace detail {
struct Opened {
  bool visible = false;
  bool back = false;
  bool scrolling = false;
};
Opened begin_sheet(const gui::Toolkit& ui, const Sheet& sheet);
void end_sheet(const Opened& opened);
}  // namespace detail

/// Shows the sheet with `content` (called with no arguments, drawing into the sheet) and
/// answers whether the back button was clicked in this frame.
template <class Content>
bool sheet_with(const gui::Toolkit& ui, const Sheet& sheet, Content&& content) {
  const detail::Opened opened = detail::begin_sheet(ui, sheet);
  if (opened.visible) content();
  detail::end_sheet(opened);
  return opened.back;
}

}  // namespace client::panel
