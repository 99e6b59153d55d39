// Flattening a dialog's nested build into the flat node list that travels, and the
// pictures a tree shows.
#include "core/ui/tree.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <variant>

namespace orrvik_core::ui::tree {

std::vector<PictureHash> Tree::content() const {
  std::vector<PictureHash> hashes;
  const auto add = [&](const PictureHash& hash) {
    if (std::find(hashes.begin(), hashes.end(), hash) == hashes.end()) hashes.push_back(hash);
  };
  for (const Node& node : nodes) {
    if (const auto* image = std::get_if<Widget::Image>(&node.widget.value)) add(image->hash);
    if (node.style.nine_slice) add(*node.style.nine_slice);
  }
  return hashes;
}

Tree Build::flatten() const {
  Tree tree;
  tree.nodes.push_back(node);
  // The queue holds the builds in output order, so node i is expanded from queue[i].
  std::vector<const Build*> queue{this};
  constexpr std::size_t kMost = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const Build& build = *queue[i];
    Children& run = tree.nodes[i].children;
    const std::size_t first = tree.nodes.size();
    const std::size_t count = build.children.size();
    run.first = static_cast<std::uint32_t>(first < kMost ? first : kMost);
    run.count = count <= kMost ? static_cast<std::uint32_t>(count) : 0;
    for (const Build& child : build.children) {
      tree.nodes.push_back(child.node);
      queue.push_back(&child);
    }
  }
  return tree;
}

}  // namespace orrvik_core::ui::tree
