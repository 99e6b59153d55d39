/*
 * Checks the sizes and rectangles that layout works out for small trees, then compares the
 * memoised walk with the plain one on random trees. Helpers build a flat node list in which a
 * parent names its children by a run of indices. The tests hand that list to natural_at for the
 * size a node wants, or to place for its rectangles, with a node index and a starting depth.
 * Labels spell out their own size, so the expected numbers can be worked out on paper.
 */
#include "core/ui/layout.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>

namespace orrvik_core::ui::layout_cases {
namespace {

using layout::Laid;
using layout::natural_at;
using layout::Naturals;
using layout::place;
using layout::Rect;
using layout::Size;
using tree::Align;
using tree::Direction;
using tree::Node;
using tree::Tree;
using tree::Widget;

/// Labels measure as the size their text names ("30x10"); every other kind as (0, 0).
/// Counts its calls.
class Sizes : public layout::Measure {
 public:
  // Splits the text at its first x, and stoi throws if a half does not begin with a number. The
  // call is counted before the kind is looked at, so widgets that are not labels count too.
  Size natural(const Widget& widget, const tree::Style&) override {
    ++calls;
    const auto* label = std::get_if<Widget::Label>(&widget.value);
    if (label == nullptr) return {};
    const auto x = label->text.find('x');
    return {std::stoi(label->text.substr(0, x)), std::stoi(label->text.substr(x + 1))};
  }
  std::size_t calls = 0;
};

Node node(auto widget, std::uint32_t first = 0, std::uint32_t count = 0) {
  Node n;
  n.widget.value = std::move(widget);
  n.children = {first, count};
  return n;
}

Node label(std::int32_t w, std::int32_t h) {
  return node(Widget::Label{std::to_string(w) + "x" + std::to_string(h)});
}

Tree column_of_two(Align align) {
  Tree t;
  t.nodes = {node(Widget::Container{Direction::Column, 2, 4, align}, 1, 2), label(30, 10),
             label(50, 12)};
  return t;
}

std::vector<Rect> child_rects(const Laid& laid) {
  std::vector<Rect> out;
  for (const Laid& c : laid.children) out.push_back(c.rect);
  return out;
}

TEST(UiLayout, AColumnMeasuresAndPlacesItsChildrenByAlign) {
  Sizes sizes;
  // With gap 2 and padding 4 the width is 50 + 2 × 4 = 58 and the height 4 + 10 + 2 + 12 + 4 = 32.
  EXPECT_EQ(natural_at(column_of_two(Align::Start), 0, sizes, 0), (Size{58, 32}));
  const Rect box{0, 0, 100, 100};
  const struct {
    Align align;
    std::vector<Rect> rects;
  } cases[] = {
      {Align::Start, {{4, 4, 30, 10}, {4, 16, 50, 12}}},
      {Align::Center, {{35, 4, 30, 10}, {25, 16, 50, 12}}},
      {Align::End, {{66, 4, 30, 10}, {46, 16, 50, 12}}},
      {Align::Stretch, {{4, 4, 92, 10}, {4, 16, 92, 12}}},
  };
  // The padding leaves 92 of the 100 across: Center puts the first label at 4 + (92 - 30) / 2 =
  // 35, End at 4 + 92 - 30 = 66, and Stretch widens it to 92. Heights stay natural, so the second
  // child starts at y 4 + 10 + 2 = 16.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.align));
    const Laid laid = place(column_of_two(c.align), 0, box, sizes, 0);
    EXPECT_EQ(laid.rect, box);
    EXPECT_EQ(child_rects(laid), c.rects);
  }
}

Tree row_of_tens(std::uint16_t grow) {
  Tree t;
  t.nodes = {node(Widget::Container{Direction::Row, 0, 0, Align::Start}, 1, 3)};
  for (int i = 0; i < 3; ++i) {
    t.nodes.push_back(label(10, 5));
    t.nodes.back().grow = grow;
  }
  return t;
}

std::vector<std::int32_t> widths(const Laid& laid) {
  std::vector<std::int32_t> out;
  for (const Laid& c : laid.children) out.push_back(c.rect.width);
  return out;
}

TEST(UiLayout, ARowGrowsAndShrinksAlongItsMainAxis) {
  Sizes sizes;
  const struct {
    const char* what;
    std::uint16_t grow;
    std::int32_t width;
    std::vector<std::int32_t> widths;
    std::vector<std::int32_t> xs;
  } cases[] = {
      {"grow hands the remainder out in order", 1, 40, {14, 13, 13}, {0, 14, 27}},
      {"no grow shrinks in proportion", 0, 15, {5, 5, 5}, {0, 5, 10}},
      {"no grow leaves spare room", 0, 40, {10, 10, 10}, {0, 10, 20}},
      {"a negative width shrinks to nothing", 0, -5, {0, 0, 0}, {0, 0, 0}},
  };
  // Three tens need 30. At width 40 with grow 1 the spare 10 gives each child 10 / 3 = 3, and the
  // 1 left over goes to the first. At width 15 each shrinks to 10 × 15 / 30 = 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Laid laid = place(row_of_tens(c.grow), 0, Rect{0, 0, c.width, 20}, sizes, 0);
    EXPECT_EQ(widths(laid), c.widths);
    std::vector<std::int32_t> xs;
    for (const Laid& child : laid.children) xs.push_back(child.rect.x);
    EXPECT_EQ(xs, c.xs);
  }
}

TEST(UiLayout, FixedSizesWinOverNaturalOnes) {
  Sizes sizes;
  Tree t = column_of_two(Align::Start);
  // Under a column, size fixes the height and cross_size the width, so the column is 4 + 20 + 2 +
  // 12 + 4 = 42 high. At the root, further down, size comes out as the width instead.
  t.nodes[1].size = 20;
  t.nodes[1].cross_size = 7;
  EXPECT_EQ(natural_at(t, 0, sizes, 0), (Size{58, 42}));
  EXPECT_EQ(child_rects(place(t, 0, {0, 0, 100, 100}, sizes, 0))[0], (Rect{4, 4, 7, 20}));
  // Both sizes make a container's natural size, whatever its children.
  t.nodes[0].size = 11;
  t.nodes[0].cross_size = 13;
  EXPECT_EQ(natural_at(t, 0, sizes, 0), (Size{11, 13}));
}

TEST(UiLayout, AnInvalidChildrenRunLaysOutAsEmpty) {
  Sizes sizes;
  // With nodes 0 to 2 in the tree, these runs start past the end, hold nothing, or reach from 2 to
  // 7. Only the padding is left, 4 + 4 = 8 each way.
  for (const tree::Children run : {tree::Children{3, 1}, tree::Children{1, 0}, tree::Children{2, 5},
                                   tree::Children{4'000'000'000u, 1}}) {
    Tree t = column_of_two(Align::Start);
    t.nodes[0].children = run;
    EXPECT_EQ(natural_at(t, 0, sizes, 0), (Size{8, 8})) << run.first << "+" << run.count;
    EXPECT_TRUE(place(t, 0, {0, 0, 50, 50}, sizes, 0).children.empty());
  }
}

TEST(UiLayout, AScrollPlacesEveryChildAtItsCorner) {
  Sizes sizes;
  Tree t;
  t.nodes = {node(Widget::Scroll{}, 1, 2), label(30, 250), label(80, 40)};
  // The natural size takes the widest child and adds up the heights, 250 + 40 = 290. Placing does
  // not stack them: both sit at the scroll's corner, 120 wide, and as high as the larger of their
  // own height and the scroll's 100.
  EXPECT_EQ(natural_at(t, 0, sizes, 0), (Size{80, 290}));
  const Laid laid = place(t, 0, {5, 6, 120, 100}, sizes, 0);
  EXPECT_EQ(child_rects(laid), (std::vector<Rect>{{5, 6, 120, 250}, {5, 6, 120, 100}}));
}

// `levels` nested containers, the innermost holding a label of (7, 9).
Tree chain(std::size_t levels) {
  Tree t;
  for (std::size_t i = 0; i < levels; ++i) {
    // Node i claims node i + 1, so the tree has levels + 1 nodes.
    t.nodes.push_back(node(Widget::Container{Direction::Column, 0, 0, Align::Start},
                           static_cast<std::uint32_t>(i + 1), 1));
  }
  t.nodes.push_back(label(7, 9));
  return t;
}

std::size_t laid_depth(const Laid& laid) {
  std::size_t deepest = 0;
  for (const Laid& c : laid.children) deepest = std::max(deepest, laid_depth(c));
  return deepest + 1;
}

TEST(UiLayout, NodesPastDepth32AreLeftOut) {
  Sizes sizes;
  EXPECT_EQ(natural_at(chain(31), 0, sizes, 0), (Size{7, 9}));  // 32 levels
  EXPECT_EQ(natural_at(chain(32), 0, sizes, 0), (Size{0, 0}));  // 33 levels
  EXPECT_EQ(laid_depth(place(chain(31), 0, {0, 0, 50, 50}, sizes, 0)), 32u);
  // The nodes at depth 32 still get their rectangle, but none of their children do.
  EXPECT_EQ(laid_depth(place(chain(40), 0, {0, 0, 50, 50}, sizes, 0)), 33u);
  // A walk that starts at depth 32 gives a zero size at once, even for a label, and so does index
  // 9 in a tree of two nodes.
  EXPECT_EQ(natural_at(chain(1), 1, sizes, 32), (Size{0, 0}));
  EXPECT_EQ(natural_at(chain(1), 9, sizes, 0), (Size{0, 0}));
  EXPECT_TRUE(place(chain(1), 0, {0, 0, 5, 5}, sizes, 32).children.empty());
}

TEST(UiLayout, HugeGrowsAndWidthsDoNotOverflow) {
  Sizes sizes;
  // 65,535 times this width does not fit in 32 bits, so the shares need wider arithmetic.
  constexpr std::int32_t kWide = std::numeric_limits<std::int32_t>::max() - 3;
  Tree t;
  t.nodes = {node(Widget::Container{Direction::Row, 0, 0, Align::Start}, 1, 4)};
  for (int i = 0; i < 4; ++i) {
    t.nodes.push_back(label(0, 1));
    t.nodes.back().grow = 65535;
  }
  const Laid laid = place(t, 0, {0, 0, kWide, 10}, sizes, 0);
  // 65,535 × free ÷ (4 × 65,535) each, the remainder 0 (kWide is a multiple of 4).
  EXPECT_EQ(widths(laid), (std::vector<std::int32_t>(4, kWide / 4)));
  EXPECT_EQ(laid.children[3].rect.x, 3 * (kWide / 4));

  // Shrinking children whose sizes sum past 2^31, and a gap that pushes the cursor past it.
  Tree big;
  big.nodes = {node(Widget::Container{Direction::Row, 65535, 65535, Align::Center}, 1, 3)};
  for (int i = 0; i < 3; ++i)
    big.nodes.push_back(label(std::numeric_limits<std::int32_t>::max(), 1));
  // Three such labels sum far past the 32-bit range, so the width must stop at the largest value
  // and not wrap to a negative one.
  EXPECT_EQ(natural_at(big, 0, sizes, 0).width, std::numeric_limits<std::int32_t>::max());
  const Laid shrunk = place(big, 0, {0, 0, kWide, 10}, sizes, 0);
  ASSERT_EQ(shrunk.children.size(), 3u);
  for (const Laid& c : shrunk.children) EXPECT_GE(c.rect.width, 0);
}

// A random nested build, `depth` levels at most, some containers and scrolls with fixed
// sizes and grows.
tree::Build random_build(std::mt19937& rng, int depth) {
  tree::Build b;
  // Kinds 0 and 3 are containers, 1 is a scroll and 2 a label, which ends its branch. Kind 3 has
  // one child and kinds 0 and 1 have 0 to 3, so a node above the last level has (1.5 + 1.5 + 0 +
  // 1) / 4 = 1 child on average: deep trees turn up without growing huge.
  const int kind = depth <= 1 ? 2 : static_cast<int>(rng() % 4);
  if (kind == 0 || kind == 3) {
    b.node.widget.value =
        Widget::Container{static_cast<Direction>(rng() % 2), static_cast<std::uint16_t>(rng() % 4),
                          static_cast<std::uint16_t>(rng() % 4), static_cast<Align>(rng() % 4)};
  } else if (kind == 1) {
    b.node.widget.value = Widget::Scroll{};
  } else {
    b.node.widget.value =
        Widget::Label{std::to_string(rng() % 50) + "x" + std::to_string(rng() % 30)};
  }
  if (rng() % 5 == 0) b.node.size = static_cast<std::uint16_t>(rng() % 60);
  if (rng() % 5 == 0) b.node.cross_size = static_cast<std::uint16_t>(rng() % 60);
  b.node.grow = static_cast<std::uint16_t>(rng() % 3);
  if (kind != 2) {
    const int children = kind == 3 ? 1 : static_cast<int>(rng() % 4);
    for (int i = 0; i < children; ++i) b.children.push_back(random_build(rng, depth - 1));
  }
  return b;
}

TEST(UiLayout, TheMemoAnswersAsTheFreshWalkWithFewerMeasures) {
  std::mt19937 rng(78);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    // Up to 40 levels: past the limit the walks cut, and the memo must cut alike.
    const Tree t = random_build(rng, 3 + round % 38).flatten();
    const Rect box{1, 2, static_cast<std::int32_t>(rng() % 300),
                   static_cast<std::int32_t>(rng() % 300)};
    // Separate counters keep the measure calls of the two walks apart.
    Sizes fresh;
    Sizes memo_sizes;
    Naturals memo(t, memo_sizes);
    EXPECT_EQ(memo.place(0, box, 0), place(t, 0, box, fresh, 0));
    for (std::size_t i = 0; i < t.nodes.size(); i += 3) {
      // The depth limit makes a node's size depend on where the walk starts: from 31 its children
      // are already cut. An answer kept for one depth may therefore be wrong for another.
      for (std::uint32_t depth : {0u, 5u, 31u}) {
        EXPECT_EQ(memo.at(i, depth), natural_at(t, i, fresh, depth));
      }
    }
    EXPECT_LE(memo_sizes.calls, fresh.calls);
  }
}

}  // namespace
}  // namespace orrvik_core::ui::layout_cases
