/*
 * Checks how a nested build becomes a flat tree, which pictures a tree lists, and that the reader
 * turns down damaged bytes. The damaged inputs are variations on the bytes of one spacer node or a
 * cut slider, and the intact spacer is decoded first to show that the base form is accepted.
 */
#include "core/ui/tree.h"

#include <gtest/gtest.h>

#include "core/base/codec.h"
#include "tests/core/proto/wire.h"

namespace orrvik_core::ui::tree_cases {
namespace {

using testing::concat;
using testing::hex_bytes;
using testing::with_run;
using tree::Build;
using tree::Node;
using tree::Tree;
using tree::Widget;

Build leaf(std::string name) {
  Build b;
  b.node.widget.value = Widget::Spacer{};
  b.node.name = std::move(name);
  return b;
}

TEST(UiTree, FlattenIsBreadthFirstWithContiguousRuns) {
  Build middle = leaf("b");
  middle.node.widget.value = Widget::Container{};
  middle.children = {leaf("b1"), leaf("b2")};
  Build root = leaf("root");
  root.node.widget.value = Widget::Container{};
  // A run the build carries is ignored: flattening sets every node's run.
  root.node.children = {7, 9};
  root.children = {leaf("a"), middle, leaf("c")};

  const Tree tree = root.flatten();
  ASSERT_EQ(tree.nodes.size(), 6u);
  // The root's children take 1 to 3, so the next free index is 4. Node a has no children and gets
  // {4, 0}, b takes 4 and 5, and the nodes after it start at 6. An empty run still records the
  // next free index.
  const struct {
    const char* name;
    tree::Children run;
  } expected[] = {{"root", {1, 3}}, {"a", {4, 0}},  {"b", {4, 2}},
                  {"c", {6, 0}},    {"b1", {6, 0}}, {"b2", {6, 0}}};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tree.nodes[i].name, expected[i].name);
    EXPECT_EQ(tree.nodes[i].children, expected[i].run);
  }
}

TEST(UiTree, ContentListsEachPictureOnceInFirstSeenOrder) {
  const tree::PictureHash one{1};
  const tree::PictureHash two{2};
  Tree tree;
  Node image;
  image.widget.value = Widget::Image{one};
  image.style.nine_slice = one;
  Node framed;
  framed.widget.value = Widget::Label{"x"};
  framed.style.nine_slice = two;
  Node again;
  again.widget.value = Widget::Image{two};
  tree.nodes = {image, framed, again};
  // Hash one appears as a picture and as a frame on the same node, and two on separate nodes, yet
  // both are listed once.
  EXPECT_EQ(tree.content(), (std::vector<tree::PictureHash>{one, two}));
  EXPECT_TRUE(Tree{}.content().empty());
}

TEST(UiTree, TheReaderRefusesBrokenBytes) {
  // The single spacer: count, tag 11, then thirteen zero bytes.
  const auto spacer = with_run(hex_bytes("01 0B"), 13);
  ASSERT_TRUE(proto::decode_prefix<Tree>(spacer).has_value());
  const struct {
    const char* what;
    testing::Bytes bytes;
  } cases[] = {
      {"tooltip option tag 2", with_run(hex_bytes("01 0B 00 02"), 11)},
      {"style option tag 2", with_run(hex_bytes("01 0B 00 00 02"), 10)},
      {"name that is not UTF-8", with_run(hex_bytes("01 0B 02 C3 28"), 12)},
      {"grow varint past three bytes",
       concat(with_run(hex_bytes("01 0B"), 8), with_run(hex_bytes("80 80 80 01"), 4))},
      {"first varint past five bytes",
       concat(with_run(hex_bytes("01 0B"), 11), hex_bytes("80 80 80 80 80 01 00"))},
      {"ends early", with_run(hex_bytes("01 0B"), 12)},
      {"count past the bytes", with_run(hex_bytes("02 0B"), 13)},
      {"slider cut short", hex_bytes("01 06 01")},
  };
  // C3 opens a two-byte UTF-8 character that 28 cannot finish. The grow field may use three varint
  // bytes and the first index five, so four and six are refused. A count of 2 asks for a second
  // node after the bytes have run out.
  for (const auto& c : cases) {
    EXPECT_FALSE(proto::decode_prefix<Tree>(c.bytes).has_value()) << c.what;
  }
}

}  // namespace
}  // namespace orrvik_core::ui::tree_cases
