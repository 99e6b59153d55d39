// A dialog's tree worked out once for painting: every widget measured and its text look
// resolved when the tree or the toolkit's fonts change, and every node reached from the root
// placed when the room changes as well. Frames paint from it and measure nothing again.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/ui/layout.h"
#include "core/ui/tree.h"

namespace client::gui {
class Toolkit;
}
namespace client::fonts {
class Fonts;
}

namespace client::dialog {

class UiRuler;

/// How a node's texts draw: the font and size its style resolves to, and the size of its
/// widget's own text (a label's, button's or checkbox's) laid out on one line.
struct TextLook {
  ImFont* font = nullptr;  // none only while the toolkit has no font
  float size = 0;          // points
  ImVec2 text{0, 0};       // points; (0, 0) for the other kinds
  // A dropdown's shown option, measured when it first shows (the player picks it).
  std::optional<std::uint16_t> measured_choice;
  ImVec2 choice_text{0, 0};
};

/// One node reached from the root, in the order the painter walks them (parent first).
struct Placed {
  orrvik_core::ui::layout::Rect rect;  // layout coordinates
  // Layout coordinates of all that it and its descendants may paint (its text past its
  // rectangle too; not what a scroll clips away): nothing of it shows outside.
  ImVec2 reach_min{0, 0};
  ImVec2 reach_max{0, 0};
  std::uint32_t node = 0;      // its index in the tree
  std::uint32_t children = 0;  // laid children: the first follows it, each next one at
                               // the `end` of the one before
  std::uint32_t end = 0;       // the index past its subtree
  bool slots = false;          // its subtree holds an item slot or grid
};

class Plan {
 public:
  /// Measures every widget of `tree` with `ruler` and resolves its looks with `ui`'s fonts
  /// of `atlas` (`Toolkit::atlas_number`) and the session's `fonts` (none: every font draws
  /// in the proportional family).
  Plan(orrvik_core::ui::tree::Tree tree, UiRuler& ruler, const gui::Toolkit& ui,
       const fonts::Fonts* fonts, std::uint64_t atlas);
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  /// Whether this plan is the one for `tree` measured with the fonts of `atlas`.
  bool made_of(const orrvik_core::ui::tree::Tree& tree, std::uint64_t atlas) const {
    return atlas == atlas_ && tree == tree_;
  }
  const orrvik_core::ui::tree::Tree& tree() const { return tree_; }

  /// The root's natural size; (0, 0) for an empty tree.
  orrvik_core::ui::layout::Size natural();
  /// Places the tree in (0, 0, `width`, `height`) unless it is placed there already; true
  /// when it was placed now.
  bool place(std::int32_t width, std::int32_t height);
  /// The root's rectangle: the room of the last `place`.
  orrvik_core::ui::layout::Rect root() const { return root_; }
  /// The placed nodes; empty for an empty tree.
  std::span<const Placed> placed() const { return placed_; }
  TextLook& look(std::uint32_t node) { return looks_[node]; }

 private:
  /// The widget sizes measured once, answered to the layout by widget.
  class Measured : public orrvik_core::ui::layout::Measure {
   public:
    orrvik_core::ui::layout::Size natural(const orrvik_core::ui::tree::Widget& widget,
                                          const orrvik_core::ui::tree::Style& style) override;
    std::unordered_map<const orrvik_core::ui::tree::Widget*, orrvik_core::ui::layout::Size> sizes;
  };
  /// Appends `laid` (of node `index`) and its subtree to `placed_`; its entry's index.
  std::uint32_t flatten(const orrvik_core::ui::layout::Laid& laid, std::uint32_t index);

  orrvik_core::ui::tree::Tree tree_;
  std::uint64_t atlas_ = 0;
  std::vector<TextLook> looks_;  // by node
  Measured measured_;
  orrvik_core::ui::layout::Naturals naturals_{tree_, measured_};  // kept across rooms
  std::optional<orrvik_core::ui::layout::Size> natural_;
  orrvik_core::ui::layout::Rect root_;
  std::optional<std::pair<std::int32_t, std::int32_t>> room_;
  std::vector<Placed> placed_;
};

}  // namespace client::dialog
