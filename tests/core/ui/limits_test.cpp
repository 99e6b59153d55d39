/*
 * Checks which widget trees the dialog limits accept and the exact message for those they refuse,
 * along with the encoded form of a few trees. The helpers build trees of a given width or depth,
 * or a single widget, so that a case sits right at a limit or one past it. check returns either
 * nothing or one error, and text_of turns both outcomes into a string that a table can hold.
 */
#include "core/ui/limits.h"

#include <gtest/gtest.h>

#include "core/base/codec.h"
#include "tests/core/proto/wire.h"

namespace orrvik_core::ui {
namespace {

using limits::check;
using limits::check_editor_cells;
using limits::kDialogLimits;
using limits::UiError;
using testing::hex_bytes;
using tree::Node;
using tree::Tree;
using tree::Widget;

Node make(auto widget, std::uint32_t first = 0, std::uint32_t count = 0) {
  Node n;
  n.widget.value = std::move(widget);
  n.children = {first, count};
  return n;
}

// Success becomes the word ok, so a case that should pass and one that should fail are compared in
// the same way.
std::string text_of(const std::expected<void, UiError>& result) {
  return result ? std::string("ok") : result.error().message();
}

// A root with `n - 1` leaf children.
Tree flat(std::size_t n) {
  // n must be at least 1, as n - 1 would wrap at 0. The root counts towards n: flat(4097) is a
  // root that claims nodes 1 to 4096.
  Tree t;
  t.nodes.push_back(make(Widget::Container{}, 1, static_cast<std::uint32_t>(n - 1)));
  for (std::size_t i = 1; i < n; ++i) t.nodes.push_back(make(Widget::Spacer{}));
  return t;
}

// A chain of `n` containers, each the only child of the one before.
Tree chain(std::size_t n) {
  Tree t;
  // The last container is pushed after the loop with an empty run, so the chain ends without a
  // claim past the list. Writing i + 1 < n rather than i < n - 1 keeps the bound from wrapping at
  // 0.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    t.nodes.push_back(make(Widget::Container{}, static_cast<std::uint32_t>(i + 1), 1));
  }
  t.nodes.push_back(make(Widget::Container{}));
  return t;
}

Tree single(auto widget) {
  Tree t;
  t.nodes.push_back(make(std::move(widget)));
  return t;
}

// 27 cells that all hold a non-zero material, so their occupancy is 27 set bits, 0x7FFFFFF.
std::vector<MaterialId> full_cells() {
  return std::vector<MaterialId>(27, 3);
}

TEST(UiTree, WireForms) {
  const Tree spacer = single(Widget::Spacer{});
  EXPECT_EQ(proto::encode_to_vec(spacer), testing::with_run(hex_bytes("01 0B"), 13));
  // The first byte is the widget tag, 6. The three numbers are zigzag varints, where a value v of
  // 0 or more becomes 2v and -1 becomes 1, so -1, 4, 2 are written as 01 08 04.
  EXPECT_EQ(proto::encode_to_vec(Widget{Widget::Slider{-1, 4, 2}}), hex_bytes("06 01 08 04"));

  Tree rich;
  Node root = make(Widget::Container{tree::Direction::Column, 4, 2, tree::Align::Stretch}, 1, 2);
  root.name = "root";
  root.tooltip = "tip";
  root.style.background = tree::Rgba{1, 2, 3, 4};
  root.style.nine_slice = tree::PictureHash{9};
  root.style.text_size = 12;
  root.style.font = "serif";
  root.grow = 2;
  root.size = 100;
  rich.nodes.push_back(root);
  rich.nodes.push_back(make(Widget::Dropdown{{"a", "b"}, 1}));
  rich.nodes.push_back(make(Widget::ShapeEditor{0x7FFFFFF, 4, full_cells()}));
  const auto back = proto::decode_prefix<Tree>(proto::encode_to_vec(rich));
  ASSERT_TRUE(back.has_value());
  // Comparing whole trees also covers the optional fields, the child runs and the editor's cells.
  EXPECT_EQ(*back, rich);

  // widget index 14; a checkbox whose checked byte is 2; direction 2; align 4.
  for (const char* bad : {"01 0E", "01 05 00 02", "01 00 02 00 00 00", "01 00 00 00 00 04"}) {
    EXPECT_FALSE(proto::decode_prefix<Tree>(hex_bytes(bad)).has_value()) << bad;
  }
}

TEST(UiLimits, Refusals) {
  // Both strings are one byte too long, but a check reports a single error: the name is looked at
  // first, so the tooltip is not mentioned.
  Tree long_name_and_tooltip = single(Widget::Spacer{});
  long_name_and_tooltip.nodes[0].name = std::string(1025, 'n');
  long_name_and_tooltip.nodes[0].tooltip = std::string(257, 't');
  Tree long_tooltip = single(Widget::Spacer{});
  long_tooltip.nodes[0].tooltip = std::string(257, 't');

  Tree claimed_twice;
  // Node 2 comes after both nodes that claim it, so the order rule holds and the second claim is
  // what gets refused.
  claimed_twice.nodes = {make(Widget::Container{}, 1, 2), make(Widget::Container{}, 2, 1),
                         make(Widget::Spacer{})};
  Tree not_after;
  // Node 1 claims itself. A child must have a higher index than its parent, which rules out loops.
  not_after.nodes = {make(Widget::Container{}, 1, 1), make(Widget::Container{}, 1, 1)};
  Tree past_end;
  // A run of 4 from node 1 ends before node 5, while the tree has 3 nodes.
  past_end.nodes = {make(Widget::Container{}, 1, 4), make(Widget::Spacer{}),
                    make(Widget::Spacer{})};
  Tree orphans;  // node 2 is claimed by nobody
  orphans.nodes = {make(Widget::Container{}, 1, 1), make(Widget::Spacer{}),
                   make(Widget::Label{std::string(5, 'x')})};

  std::vector<MaterialId> wrong = full_cells();
  const struct {
    const char* what;
    Tree tree;
    std::string text;
  } cases[] = {
      {"empty", Tree{}, "a dialog has no widgets at all"},
      {"4097 nodes", flat(4097), "dialog has 4097 widgets, over the limit of 4096"},
      {"4096 nodes", flat(4096), "ok"},
      {"32 deep", chain(32), "ok"},
      {"33 deep", chain(33), "dialog nests 33 deep, over the limit of 32"},
      {"1025-byte label", single(Widget::Label{std::string(1025, 'l')}),
       "a label of 1025 bytes is over the limit of 1024"},
      {"1024-byte button", single(Widget::Button{std::string(1024, 'b')}), "ok"},
      {"1025-byte checkbox", single(Widget::Checkbox{std::string(1025, 'c'), true}),
       "a checkbox of 1025 bytes is over the limit of 1024"},
      {"1025-byte placeholder", single(Widget::TextInput{"", std::string(1025, 'p')}),
       "a placeholder of 1025 bytes is over the limit of 1024"},
      {"1025-byte initial text", single(Widget::TextInput{std::string(1025, 'p'), ""}),
       "a text_input of 1025 bytes is over the limit of 1024"},
      {"257-byte tooltip", long_tooltip, "a tooltip of 257 bytes is over the limit of 256"},
      {"name before tooltip", long_name_and_tooltip,
       "a name of 1025 bytes is over the limit of 1024"},
      {"slider min above max", single(Widget::Slider{5, 3, 4}), "slider has min 5 above max 3"},
      {"slider value outside", single(Widget::Slider{0, 10, 11}),
       "slider value 11 is outside 0..=10"},
      {"slider value below", single(Widget::Slider{-5, 10, -6}),
       "slider value -6 is outside -5..=10"},
      {"slider value at max", single(Widget::Slider{0, 10, 10}), "ok"},
      {"dropdown selects past its options", single(Widget::Dropdown{{"a", "b"}, 2}),
       "dropdown selects option 2 of 2"},
      {"dropdown without options", single(Widget::Dropdown{{}, 7}), "ok"},
      {"257 dropdown options", single(Widget::Dropdown{std::vector<std::string>(257), 0}),
       "dropdown options has 257 entries, over the limit of 256"},
      {"long dropdown option", single(Widget::Dropdown{{"a", std::string(1025, 'o')}, 0}),
       "a dropdown option of 1025 bytes is over the limit of 1024"},
      {"long slot view", single(Widget::ItemSlot{std::string(1025, 'v'), 0}),
       "a view of 1025 bytes is over the limit of 1024"},
      {"grid without columns", single(Widget::ItemGrid{"v", 0, 0, 9}),
       "an item grid with slots must have at least one column"},
      {"empty grid without columns", single(Widget::ItemGrid{"v", 0, 0, 0}), "ok"},
      {"1025 grid slots", single(Widget::ItemGrid{"v", 1, 0, 1025}),
       "grid slots has 1025 entries, over the limit of 1024"},
      {"progress over 1000", single(Widget::Progress{1001}),
       "progress of 1001 permille is over 1000"},
      {"editor mask past 27 bits", single(Widget::ShapeEditor{0x8000000, 1, {}}),
       "shape editor mask 0x8000000 has bits outside a block's 27 sub-nodes"},
      {"editor with 26 cells", single(Widget::ShapeEditor{0, 1, std::vector<MaterialId>(26, 1)}),
       "shape editor cells has 26 entries; it is empty or one per cell, 27"},
      {"editor mask not the occupancy", single(Widget::ShapeEditor{0x7FFFFFE, 1, full_cells()}),
       "shape editor mask 0x7fffffe is not its cells' occupancy 0x7ffffff"},
      {"editor mask alone", single(Widget::ShapeEditor{0x7FFFFFF, 1, {}}), "ok"},
      {"child not after its parent", not_after, "widget 1 claims child 1, which is not after it"},
      {"children past the end", past_end, "widget 0 claims children 1..5 of 3 widgets"},
      {"claimed twice", claimed_twice, "widget 2 is claimed as a child twice"},
      {"unclaimed nodes", orphans, "ok"},
  };
  // The limits are inclusive: 4096 widgets, 32 levels, 1024 bytes and a slider value equal to its
  // maximum all pass. Options count from 0, so picking 2 of 2 is one too far, yet with no options
  // at all the selection is not checked. Mask 0x8000000 is bit 27, the first one past the cells,
  // and 0x7FFFFFE lacks bit 0 although cell 0 is filled.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(text_of(check(c.tree, kDialogLimits)), c.text);
  }
  // The error also carries the depth as a number, with the root counted as level 1.
  const auto deep = check(chain(33), kDialogLimits);
  ASSERT_FALSE(deep.has_value());
  ASSERT_TRUE(deep.error().is<limits::ui_error::TooDeep>());
  EXPECT_EQ(deep.error().get<limits::ui_error::TooDeep>()->found, 33u);
}

TEST(UiLimits, LargeCapsWalkBeyondTheInlineStorage) {
  limits::UiLimits roomy = kDialogLimits;
  // Both caps must go up together. A chain of 5000 would break the default 4096 widgets before its
  // depth mattered, and the chain of 6001 stays under 10000 so that depth alone refuses it.
  roomy.widgets = 10000;
  roomy.depth = 6000;
  EXPECT_EQ(text_of(check(chain(5000), roomy)), "ok");
  EXPECT_EQ(text_of(check(chain(6001), roomy)), "dialog nests 6001 deep, over the limit of 6000");
}

TEST(UiLimits, EditorCells) {
  std::vector<MaterialId> cells = full_cells();
  // Emptying cells 0 and 26 clears the lowest and highest of the 27 bits: 0x7FFFFFF - 0x1 -
  // 0x4000000 = 0x3FFFFFE.
  cells[0] = 0;
  cells[26] = 0;
  EXPECT_EQ(text_of(check_editor_cells(0x3FFFFFE, cells)), "ok");
  EXPECT_EQ(text_of(check_editor_cells(0x7FFFFFF, cells)),
            "shape editor mask 0x7ffffff is not its cells' occupancy 0x3fffffe");
  EXPECT_EQ(text_of(check_editor_cells(0, std::vector<MaterialId>(27, 0))), "ok");
  // With no cells there is nothing to compare the mask with, so this function accepts bits past
  // the 27th as well. It is check that refuses those, as the table above shows.
  EXPECT_EQ(text_of(check_editor_cells(0xFFFFFFFF, {})), "ok");
  // The mask agrees with 28 empty cells, so the refusal comes from the count.
  EXPECT_EQ(text_of(check_editor_cells(0, std::vector<MaterialId>(28, 0))),
            "shape editor cells has 28 entries; it is empty or one per cell, 27");
}

}  // namespace
}  // namespace orrvik_core::ui
