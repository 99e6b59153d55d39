/*
 * Works out how large dialog nodes want to be and splits one outer rectangle into a tree of
 * rectangles. Sizes flow upwards: natural_of combines the child sizes it gets from a callback, and
 * leaf widgets ask the Measure. Rectangles flow downwards: place_with sets the children's
 * rectangles from the node's own, then recurses into each. Both are templates over the source of
 * child sizes, so the free functions recompute them while Naturals answers from its memo through
 * the same arithmetic. A change to sizing therefore belongs in the templates, or the two routes
 * stop agreeing.
 */
#include "core/ui/layout.h"

#include <algorithm>
#include <limits>
#include <variant>

namespace orrvik_core::ui::layout {

namespace {

using tree::Align;
using tree::Direction;
using tree::Node;
using tree::Tree;
using tree::Widget;

constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();

std::int32_t to_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp(v, kI32Min, kI32Max));
}

/// The node's children as layout uses them: none unless the run lies inside the list and
/// is not empty.
struct Run {
  std::size_t first = 0;
  std::size_t count = 0;
};
// A run that does not fit counts as no children, so callers can index tree.nodes with first + k
// unchecked. With 5 nodes, first 3 and count 2 is accepted, while count 3 would end at 6 and gives
// an empty run.
Run run_of(const Tree& tree, const Node& node) {
  const std::uint64_t n = tree.nodes.size();
  const std::uint64_t first = node.children.first;
  const std::uint64_t count = node.children.count;
  if (first >= n || first + count > n || count == 0) return {};
  return {static_cast<std::size_t>(first), static_cast<std::size_t>(count)};
}

/// The natural size of `node` (at `index`, depth already checked), with the natural size
/// of each child taken from `child(index)`.
template <class Child>
Size natural_of(const Tree& tree, const Node& node, Measure& measure, Child&& child) {
  // Two fixed sizes settle the answer before any child or the measurer is asked. With just one
  // set, the node is still measured and its parent applies the fixed one.
  if (node.size && node.cross_size) return {*node.size, *node.cross_size};
  if (const auto* box = std::get_if<Widget::Container>(&node.widget.value)) {
    const bool column = box->direction == Direction::Column;
    const Run run = run_of(tree, node);
    std::int64_t main = 0;
    std::int64_t cross = 0;
    for (std::size_t k = 0; k < run.count; ++k) {
      const Node& c = tree.nodes[run.first + k];
      const Size s = child(run.first + k);
      // A child's own size overrides its measured extent along this box's axis. In a column with
      // padding 4 and gap 2, children of 20 by 10 and 30 by 10 give height 10 + 2 + 10 + 8 = 30
      // and width 30 + 8 = 38.
      main += c.size ? *c.size : column ? s.height : s.width;
      if (k > 0) main += box->gap;
      cross = std::max<std::int64_t>(cross, c.cross_size ? *c.cross_size
                                            : column     ? s.width
                                                         : s.height);
    }
    const std::int64_t pad = 2 * std::int64_t{box->padding};
    return column ? Size{to_i32(cross + pad), to_i32(main + pad)}
                  : Size{to_i32(main + pad), to_i32(cross + pad)};
  }
  if (std::holds_alternative<Widget::Scroll>(node.widget.value)) {
    const Run run = run_of(tree, node);
    std::int64_t width = 0;
    std::int64_t height = 0;
    for (std::size_t k = 0; k < run.count; ++k) {
      const Node& c = tree.nodes[run.first + k];
      const Size s = child(run.first + k);
      width = std::max<std::int64_t>(width, c.cross_size ? *c.cross_size : s.width);
      height += c.size ? *c.size : s.height;
    }
    return {to_i32(width), to_i32(height)};
  }
  return measure.natural(node.widget, node.style);
}

/// Node `index` placed in `rect`, the natural size of any node taken from `natural(index)`
/// (always from depth 0).
template <class Natural>
Laid place_with(const Tree& tree, std::size_t index, Rect rect, std::uint32_t depth,
                Natural& natural) {
  Laid out{rect, {}};
  // The node keeps its rectangle even when the descent ends here. The depth test also bounds the
  // recursion if the children runs form a loop.
  if (depth >= kMaxDepth || index >= tree.nodes.size()) return out;
  const Node& node = tree.nodes[index];
  const Run run = run_of(tree, node);
  if (std::holds_alternative<Widget::Scroll>(node.widget.value)) {
    out.children.reserve(run.count);
    for (std::size_t k = 0; k < run.count; ++k) {
      const std::size_t c = run.first + k;
      // Each child starts at the scroll's origin and is at least as high as it: in a scroll 100
      // high, a child of 250 stays 250 and one of 40 is raised to 100.
      const std::int32_t height = std::max(natural(c).height, rect.height);
      out.children.push_back(
          place_with(tree, c, Rect{rect.x, rect.y, rect.width, height}, depth + 1, natural));
    }
    return out;
  }
  const auto* box = std::get_if<Widget::Container>(&node.widget.value);
  if (box == nullptr || run.count == 0) return out;

  const bool column = box->direction == Direction::Column;
  const std::int64_t p = box->padding;
  const std::int64_t g = box->gap;
  const std::int64_t inner_x = std::int64_t{rect.x} + p;
  const std::int64_t inner_y = std::int64_t{rect.y} + p;
  // Padding wider than the rectangle leaves zero room, not negative room: width 10 with padding 8
  // gives max(-6, 0) = 0.
  const std::int64_t inner_w = std::max<std::int64_t>(std::int64_t{rect.width} - 2 * p, 0);
  const std::int64_t inner_h = std::max<std::int64_t>(std::int64_t{rect.height} - 2 * p, 0);
  const std::int64_t main_room = column ? inner_h : inner_w;
  const std::int64_t cross_room = column ? inner_w : inner_h;

  // Main sizes and natural cross extents, children in order.
  struct Slot {
    std::int64_t main;
    std::int64_t cross;
  };
  std::vector<Slot> slots(run.count);
  // The early return above guarantees at least one child, so count - 1 cannot wrap.
  std::int64_t total = static_cast<std::int64_t>(run.count - 1) * g;
  std::int64_t grow_sum = 0;
  for (std::size_t k = 0; k < run.count; ++k) {
    const Node& c = tree.nodes[run.first + k];
    const Size s = natural(run.first + k);
    slots[k].main = c.size ? *c.size : column ? s.height : s.width;
    slots[k].cross = column ? s.width : s.height;
    total += slots[k].main;
    grow_sum += c.grow;
  }
  grow_sum = std::min(grow_sum, kI32Max);
  const std::int64_t free = main_room - total;

  if (free > 0 && grow_sum > 0) {
    // 64-bit products: a grow of 65,535 times a free space near 2^31 does not fit 32 bits.
    std::int64_t handed = 0;
    for (std::size_t k = 0; k < run.count; ++k) {
      const std::int64_t w = tree.nodes[run.first + k].grow;
      if (w == 0) continue;
      // Shares round down, so the next loop hands out the leftover points one by one from the
      // first growing child on. A free space of 10 over three grows of 1 gives 3 each, then the
      // first child gets the tenth point.
      const std::int64_t share = w * free / grow_sum;
      slots[k].main += share;
      handed += share;
    }
    std::int64_t rest = free - handed;
    for (std::size_t k = 0; k < run.count && rest > 0; ++k) {
      if (tree.nodes[run.first + k].grow == 0) continue;
      slots[k].main += 1;
      rest -= 1;
    }
  } else if (total > 0 && free < 0) {
    const std::int64_t room = std::max<std::int64_t>(main_room, 0);
    // Children shrink in proportion to their size, whatever their grow: without gaps, 100 and 50
    // in a room of 90 become 60 and 30.
    for (Slot& slot : slots) slot.main = std::max<std::int64_t>(slot.main * room / total, 0);
  }

  out.children.reserve(run.count);
  std::int64_t cursor = column ? inner_y : inner_x;
  for (std::size_t k = 0; k < run.count; ++k) {
    const Node& c = tree.nodes[run.first + k];
    // A set cross_size wins over the alignment and is not capped by the room, so the offset can be
    // negative: with Center, 70 in a room of 50 starts at -10.
    const std::int64_t cross = c.cross_size ? *c.cross_size
                               : box->align == Align::Stretch
                                   ? cross_room
                                   : std::min(cross_room, slots[k].cross);
    const std::int64_t offset = box->align == Align::Center ? (cross_room - cross) / 2
                                : box->align == Align::End  ? cross_room - cross
                                                            : 0;
    const std::int32_t main = to_i32(slots[k].main);
    const Rect child = column ? Rect{to_i32(inner_x + offset), to_i32(cursor), to_i32(cross), main}
                              : Rect{to_i32(cursor), to_i32(inner_y + offset), main, to_i32(cross)};
    out.children.push_back(place_with(tree, run.first + k, child, depth + 1, natural));
    cursor += main + g;
  }
  return out;
}

}  // namespace

Size natural_at(const Tree& tree, std::size_t index, Measure& measure, std::uint32_t depth) {
  if (depth >= kMaxDepth || index >= tree.nodes.size()) return {};
  return natural_of(tree, tree.nodes[index], measure,
                    [&](std::size_t child) { return natural_at(tree, child, measure, depth + 1); });
}

Laid place(const Tree& tree, std::size_t index, Rect rect, Measure& measure, std::uint32_t depth) {
  auto natural = [&](std::size_t child) { return natural_at(tree, child, measure, 0); };
  return place_with(tree, index, rect, depth, natural);
}

Naturals::Naturals(const Tree& tree, Measure& measure)
    : tree_(tree), measure_(measure), memo_(tree.nodes.size()) {}

Size Naturals::at(std::size_t index, std::uint32_t depth) {
  return find(index, depth).size;
}

Laid Naturals::place(std::size_t index, Rect rect, std::uint32_t depth) {
  auto natural = [&](std::size_t child) { return find(child, 0).size; };
  return place_with(tree_, index, rect, depth, natural);
}

Naturals::Found Naturals::find(std::size_t index, std::uint32_t depth) {
  if (index >= tree_.nodes.size()) return {};
  // The cut mark travels up through the callers, so no ancestor stores a size that was computed
  // from this zero.
  if (depth >= kMaxDepth) return {.size = {}, .height = 0, .cut = true};
  // A walk of `height` levels from `depth` visits depths up to depth + height − 1: below
  // the limit, so the stored answer is the one a fresh walk from here would give.
  Entry& entry = memo_[index];
  // An entry of height 3 serves depth 29, since 29 + 3 = 32, but at depth 30 the walk is done
  // again and gets cut.
  if (entry.known && depth + entry.height <= kMaxDepth) return {entry.size, entry.height, false};
  std::uint32_t below = 0;
  bool cut = false;
  const Size size = natural_of(tree_, tree_.nodes[index], measure_, [&](std::size_t child) {
    const Found found = find(child, depth + 1);
    below = std::max(below, found.height);
    cut = cut || found.cut;
    return found.size;
  });
  // A cut result holds only for the depth its walk began at, so it is returned but not kept. A
  // later call from nearer the root can still reach the full answer.
  if (!cut) memo_[index] = Entry{size, below + 1, true};
  return {size, below + 1, cut};
}

}  // namespace orrvik_core::ui::layout
