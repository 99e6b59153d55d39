/*
 * Gives each kind of widget its natural size in whole points: a fixed size, or measured text with
 * room added around it. `natural` picks the rule by widget kind and calls `text` where words
 * matter, which chooses the font and rounds the result up. Sums on text sizes saturate, so very
 * long text cannot overflow them.
 */
#include "client/dialog/dialog_ruler.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include <imgui_internal.h>

#include "client/gui/toolkit.h"
#include "core/base/saturating.h"

namespace client::dialog {

namespace {

using orrvik_core::ui::layout::Size;
using orrvik_core::ui::tree::Style;
using orrvik_core::ui::tree::Widget;

/// Size of an item slot, and of each slot of a grid.
constexpr std::int32_t kSlot = 36;

// Rounds up so that the box is not smaller than its text: 12.1 gives 13.
std::int32_t ceiling(float v) {
  return orrvik_core::saturating_floor(std::ceil(v));
}

Size grown(Size s, std::int32_t w, std::int32_t h) {
  return {orrvik_core::saturating_add(s.width, w), orrvik_core::saturating_add(s.height, h)};
}

}  // namespace

UiRuler::UiRuler(const gui::Toolkit& ui, BoundFamily bound_family)
    : ui_(ui), bound_family_(std::move(bound_family)) {}

int text_size(const Style& style) {
  // A style asking for 4 gets 8, one asking for 100 gets 48.
  return std::clamp<int>(style.text_size.value_or(kTextSizeDefault), kTextSizeMin, kTextSizeMax);
}

Size UiRuler::text(std::string_view text, const Style& style) const {
  const int size = text_size(style);
  ImFont* font = nullptr;
  // `bound_family_` is tested first because calling an empty `std::function` throws.
  if (style.font && bound_family_) {
    if (const auto family = bound_family_(*style.font)) font = ui_.family(*family);
  }
  if (font == nullptr) font = ui_.family(gui::kProportional);
  // Last resort when the proportional family has no font either: the first font in the atlas.
  if (font == nullptr && ui_.context()->IO.Fonts->Fonts.Size > 0) {
    font = ui_.context()->IO.Fonts->Fonts[0];
  }
  if (font == nullptr || !font->IsLoaded()) return {};
  const ImVec2 laid = font->CalcTextSizeA(static_cast<float>(size), FLT_MAX, 0.0f, text.data(),
                                          text.data() + text.size());
  return {ceiling(laid.x), ceiling(laid.y)};
}

Size UiRuler::natural(const Widget& widget, const Style& style) {
  return std::visit(
      [&](const auto& w) -> Size {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, Widget::Label>) {
          return text(w.text, style);
        } else if constexpr (std::is_same_v<W, Widget::Button>) {
          // The additions are totals for both sides: text of 40 by 14 makes a button of 56 by 22.
          return grown(text(w.text, style), 16, 8);
        } else if constexpr (std::is_same_v<W, Widget::Image>) {
          return {64, 64};
        } else if constexpr (std::is_same_v<W, Widget::TextInput>) {
          // The placeholder sets only the height; neither it nor the initial text widens the
          // field.
          return {160, orrvik_core::saturating_add(text(w.placeholder, style).height, 8)};
        } else if constexpr (std::is_same_v<W, Widget::Checkbox>) {
          const Size t = text(w.text, style);
          // The 24 matches where `own_reach` in the plan starts the checkbox's text; the height
          // has to hold the 16-point box even beside small text.
          return {orrvik_core::saturating_add(t.width, 24), std::max(t.height, 16)};
        } else if constexpr (std::is_same_v<W, Widget::Slider>) {
          return {160, 20};
        } else if constexpr (std::is_same_v<W, Widget::Dropdown>) {
          // A selection past the last option measures as empty text instead of indexing out of
          // range. Only the tree's own selection counts here, not the widest option.
          const std::string_view chosen =
              w.selected < w.options.size() ? std::string_view(w.options[w.selected]) : "";
          return grown(text(chosen, style), 32, 8);
        } else if constexpr (std::is_same_v<W, Widget::ItemSlot>) {
          return {kSlot, kSlot};
        } else if constexpr (std::is_same_v<W, Widget::ItemGrid>) {
          const std::int32_t columns = std::max<std::int32_t>(w.columns, 1);
          // An empty grid still takes one row: 0 slots in 4 columns give 144 by 36 points, and 9
          // slots give three rows, 144 by 108.
          const std::int32_t rows = std::max<std::int32_t>((w.count + columns - 1) / columns, 1);
          return {columns * kSlot, rows * kSlot};
        } else if constexpr (std::is_same_v<W, Widget::Progress>) {
          return {120, 12};
        } else if constexpr (std::is_same_v<W, Widget::ShapeEditor>) {
          return {192, 192};
        } else {
          // Kinds without a rule above, containers and scrolls among them, have no size of their
          // own here.
          return {0, 0};
        }
      },
      widget.value);
}

}  // namespace client::dialog
