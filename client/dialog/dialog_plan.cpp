/*
 * Measures a dialog's tree once and turns its layout into a flat, parent-first array for painting.
 * The constructor resolves each node's font and text size and stores the ruler's sizes by widget
 * address, and the layout reads them back through `Measured`. `place` then lays the tree out for a
 * room, and `flatten` records each node with the end of its subtree and the box it may paint in. A
 * new room reuses the measurements, while a changed tree or font atlas needs a new plan.
 */
#include "client/dialog/dialog_plan.h"

#include <algorithm>
#include <cfloat>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "client/dialog/dialog_host.h"
#include "client/dialog/dialog_ruler.h"

namespace client::dialog {

namespace {

namespace tree = orrvik_core::ui::tree;
namespace layout = orrvik_core::ui::layout;
using Widget = tree::Widget;

/// A grid's cells, in points.
constexpr float kCell = 36.0f;
/// How far a shape editor's arrows reach past a rectangle smaller than they are.
constexpr float kArrowReach = 30.0f;

// With no width limit and a wrap width of 0 the text is measured without wrapping; without a font
// it counts as empty.
ImVec2 measure(const TextLook& look, std::string_view text) {
  if (look.font == nullptr) return {0, 0};
  return look.font->CalcTextSizeA(look.size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

/// A box of layout coordinates that grows to take in others.
struct Box {
  // Starts inside out, so the first box taken sets all four sides.
  ImVec2 min{FLT_MAX, FLT_MAX};
  ImVec2 max{-FLT_MAX, -FLT_MAX};

  void take(float x0, float y0, float x1, float y1) {
    min = ImVec2(std::min(min.x, x0), std::min(min.y, y0));
    max = ImVec2(std::max(max.x, x1), std::max(max.y, y1));
  }
  /// A `size` box with its left edge at `x` and its vertical centre at `cy`.
  void take_left(float x, float cy, ImVec2 size) {
    take(x, cy - size.y / 2, x + size.x, cy + size.y / 2);
  }
  void take_centred(float cx, float cy, ImVec2 size) {
    take(cx - size.x / 2, cy - size.y / 2, cx + size.x / 2, cy + size.y / 2);
  }
};

/// All that node `node` placed at `rect` paints itself, in layout coordinates.
Box own_reach(const tree::Node& node, const layout::Rect& rect, const TextLook& look) {
  const float x0 = static_cast<float>(rect.x), y0 = static_cast<float>(rect.y);
  const float x1 = x0 + static_cast<float>(rect.width), y1 = y0 + static_cast<float>(rect.height);
  const float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  Box box;
  box.take(x0, y0, x1, y1);
  std::visit(
      [&](const auto& w) {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, Widget::Label>) {
          // Text is not cut to the rectangle here: a label at x 10 that is 50 wide with text 80
          // wide reaches to 90, not 60.
          box.take_left(x0, cy, look.text);
        } else if constexpr (std::is_same_v<W, Widget::Button>) {
          box.take_centred(cx, cy, look.text);
        } else if constexpr (std::is_same_v<W, Widget::Checkbox>) {
          box.take(x0, y0, x0 + 16, y0 + 16);
          // This square grows with the text size and can pass the 16-point box: at size 48 it
          // starts 16 points left of `x0`.
          box.take_centred(x0 + 8, y0 + 8, ImVec2(look.size, look.size));
          box.take_left(x0 + 24, cy, look.text);
        } else if constexpr (std::is_same_v<W, Widget::Dropdown>) {
          // Any option may show: the widest of them.
          ImVec2 widest{0, 0};
          for (const std::string& option : w.options) {
            const ImVec2 size = measure(look, option);
            widest = ImVec2(std::max(widest.x, size.x), std::max(widest.y, size.y));
          }
          box.take_left(x0 + 6, cy, widest);
        } else if constexpr (std::is_same_v<W, Widget::Slider>) {
          // The value, up to eleven characters of about an em each.
          box.take_centred(cx, cy, ImVec2(12 * look.size, 2 * look.size));
        } else if constexpr (std::is_same_v<W, Widget::ItemGrid>) {
          const std::uint32_t columns = std::max<std::uint32_t>(w.columns, 1);
          // Rounds up so that a part-filled last row counts: 10 slots in 4 columns give (10 + 3) /
          // 4 = 3 rows. The clamp of `columns` to 1 keeps the division valid.
          const std::uint32_t rows = (std::uint32_t{w.count} + columns - 1) / columns;
          if (w.count > 0) {
            box.take(x0, y0,
                     x0 + kCell * static_cast<float>(std::min<std::uint32_t>(w.count, columns)),
                     y0 + kCell * static_cast<float>(rows));
          }
        } else if constexpr (std::is_same_v<W, Widget::ShapeEditor>) {
          box.take(x0 - kArrowReach, y0 - kArrowReach, x1 + kArrowReach, y1 + kArrowReach);
        }
      },
      node.widget.value);
  return box;
}

}  // namespace

layout::Size Plan::Measured::natural(const Widget& widget, const tree::Style&) {
  // The lookup is by address, so it works only for widgets inside `tree_` itself, not for equal
  // copies. Kinds that were not measured answer (0, 0).
  const auto found = sizes.find(&widget);
  return found == sizes.end() ? layout::Size{} : found->second;
}

Plan::Plan(tree::Tree tree, UiRuler& ruler, const gui::Toolkit& ui, const fonts::Fonts* fonts,
           std::uint64_t atlas)
    : tree_(std::move(tree)), atlas_(atlas), looks_(tree_.nodes.size()) {
  // Reads `tree_`, since the parameter `tree` has been moved from by now.
  for (std::size_t i = 0; i < tree_.nodes.size(); ++i) {
    const tree::Node& node = tree_.nodes[i];
    TextLook& look = looks_[i];
    look.font = detail::font_of(ui, fonts, node.style);
    look.size = detail::text_size_of(node.style);
    std::visit(
        [&](const auto& w) {
          if constexpr (requires { w.text; }) look.text = measure(look, w.text);
        },
        node.widget.value);
    const bool laid_out_here = std::holds_alternative<Widget::Container>(node.widget.value) ||
                               std::holds_alternative<Widget::Scroll>(node.widget.value);
    // Containers and scrolls get no entry, as the ruler has no size of its own for them. The
    // addresses stored for the rest hold because `tree_.nodes` is not changed after this.
    if (!laid_out_here)
      measured_.sizes.emplace(&node.widget, ruler.natural(node.widget, node.style));
  }
}

layout::Size Plan::natural() {
  // Worked out on the first call and kept, since it does not depend on the room.
  if (!natural_) natural_ = tree_.nodes.empty() ? layout::Size{} : naturals_.at(0, 0);
  return *natural_;
}

bool Plan::place(std::int32_t width, std::int32_t height) {
  // `room_` is empty until the first call, so that call places the tree even for a room of 0 by 0.
  if (room_ == std::pair{width, height}) return false;
  room_ = {width, height};
  root_ = {0, 0, width, height};
  placed_.clear();
  if (tree_.nodes.empty()) return true;
  const layout::Laid laid = naturals_.place(0, root_, 0);
  flatten(laid, 0);
  return true;
}

std::uint32_t Plan::flatten(const layout::Laid& laid, std::uint32_t index) {
  // The entry is remembered by index because the recursive calls below append to `placed_`, which
  // may move its storage and leave a reference dangling.
  const auto at = static_cast<std::uint32_t>(placed_.size());
  placed_.push_back(Placed{.rect = laid.rect, .node = index});
  const tree::Node& node = tree_.nodes[index];
  Box reach = own_reach(node, laid.rect, looks_[index]);
  bool slots = std::holds_alternative<Widget::ItemSlot>(node.widget.value) ||
               std::holds_alternative<Widget::ItemGrid>(node.widget.value);
  // Layout gives children only to valid runs, and the painter walks them as it does.
  const bool scroll = std::holds_alternative<Widget::Scroll>(node.widget.value);
  // Taking the smaller count keeps the walk within both the node's children and the laid ones.
  const std::size_t walked = std::min<std::size_t>(node.children.count, laid.children.size());
  for (std::size_t k = 0; k < walked; ++k) {
    const std::uint32_t child =
        flatten(laid.children[k], static_cast<std::uint32_t>(node.children.first + k));
    // Valid only until the next `flatten` call, so everything needed from the child is folded in
    // within this pass.
    const Placed& placed = placed_[child];
    // A scroll's children show only inside it.
    if (!scroll)
      reach.take(placed.reach_min.x, placed.reach_min.y, placed.reach_max.x, placed.reach_max.y);
    // Unlike the reach, this passes up through a scroll too, so slots scrolled out of sight still
    // count.
    slots = slots || placed.slots;
  }
  Placed& self = placed_[at];
  self.children = static_cast<std::uint32_t>(walked);
  // All descendants are in by now, so the size is the index past the subtree. A root with two
  // leaves gets end 3 and the leaves 2 and 3; the second leaf is found at the first one's end, 2.
  self.end = static_cast<std::uint32_t>(placed_.size());
  self.reach_min = reach.min;
  self.reach_max = reach.max;
  self.slots = slots;
  return at;
}

}  // namespace client::dialog
