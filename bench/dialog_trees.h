// Dialog trees the dialog benchmarks share.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/ui/tree.h"

namespace orrvik_bench {

/// A chain of `levels` containers, rows and columns in turn, each holding the next one and
/// `leaves` widgets beside it (the outermost `extra` more): labels, buttons, checkboxes and
/// item grids of 27 slots of the view "chest", in turn.
inline orrvik_core::ui::tree::Tree nested(int levels, int leaves, int extra) {
  namespace tree = orrvik_core::ui::tree;
  using tree::Widget;
  tree::Build root;
  tree::Build* at = &root;
  for (int level = 0; level < levels; ++level) {
    at->node.widget.value = Widget::Container{static_cast<tree::Direction>(level % 2), 2, 4,
                                              static_cast<tree::Align>(level % 4)};
    at->node.grow = 1;
    for (int k = 0; k < leaves + (level == 0 ? extra : 0); ++k) {
      tree::Build leaf;
      switch (k % 4) {
        case 0:
          leaf.node.widget.value = Widget::Label{"Label " + std::to_string(k)};
          break;
        case 1:
          leaf.node.widget.value = Widget::Button{"Press"};
          break;
        case 2:
          leaf.node.widget.value = Widget::Checkbox{"Keep it", true};
          break;
        default:
          leaf.node.widget.value = Widget::ItemGrid{"chest", 9, 0, 27};
          break;
      }
      leaf.node.grow = static_cast<std::uint16_t>(k % 3);
      at->children.push_back(std::move(leaf));
    }
    if (level + 1 < levels) {
      at->children.emplace_back();
      at = &at->children.back();
    }
  }
  return root.flatten();
}

}  // namespace orrvik_bench
