// The small widgets the client's own menus share: a button that can wear the theme's
// button art, a row of tabs, and a slider that reports its value when the player lets go.
// Each is drawn into the current window of the toolkit's frame, on the main thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/looks/pictures.h"

namespace client::gui {
class Toolkit;
}

namespace client::widget {

/// The toolkit's answer about a widget in this frame.
struct Response {
  bool clicked = false;  // released over it, or activated from the keyboard
  bool hovered = false;
  pictures::Rect rect;
};

/// A button showing `label` (all of it: no part of the text is taken as an id) in the
/// Button text style. With `art`, its fill is fully transparent and the art is painted
/// over it as a nine-slice at scale 1; its size and clicks are the plain button's.
Response button(const gui::Toolkit& ui, const std::optional<pictures::Drawable>& art,
                std::string_view label);

/// The tab row's measures, in points.
inline constexpr float kTabTextSize = 14.0f;
inline constexpr float kTabPadding = 28.0f;
inline constexpr float kTabBarHeight = 28.0f;
inline constexpr float kTabStep = 3.0f;  // how much taller the selected tab stands

/// Where the tab row's parts go.
struct TabLayout {
  pictures::Rect bar;
  std::vector<pictures::Rect> tabs;
  float baseline_y = 0;
  std::array<std::pair<float, float>, 2> baseline{};  // the two pieces, x from and to
};

/// The tab row laid from `origin` across at least `available` points, with tabs of
/// `label_widths` plus the padding; `selected` may be past the last tab.
TabLayout layout_tabs(float x, float y, float available, std::span<const float> label_widths,
                      std::size_t selected);

/// A row of tabs with `selected` drawn raised; answers the index clicked in this frame.
std::optional<std::size_t> tabs(const gui::Toolkit& ui, std::size_t selected,
                                std::span<const std::string> labels);

/// A slider over `low`..`high` (both included) that answers a value to apply only when a
/// drag ends (the value it ended on) or when a change needed no drag (the keyboard).
/// `hold` is the caller's, kept between frames: the value being dragged. `step` 0 is none.
std::optional<float> on_release(std::string_view label, float low, float high,
                                std::optional<float>& hold, double step, float current);

}  // namespace client::widget
