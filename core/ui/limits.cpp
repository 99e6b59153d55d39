/*
 * Decides whether a dialog tree may be shown and words the error when it may not. The check tests
 * the node count first, then each node on its own in index order, and last walks the children from
 * the root to measure nesting and catch nodes claimed twice. That order matters: the walk indexes
 * the node list without bounds tests because check_node has already verified every children run.
 * Failures travel back as UiError values, and the first one ends the check.
 */
#include "core/ui/limits.h"

#include <array>
#include <charconv>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/world/block.h"

namespace orrvik_core::ui::limits {

namespace ui_error {

// The level found is that of the first node the walk met past the limit, so it is one more than
// the limit and not the deepest level of the tree.
std::string TooDeep::message() const {
  return fmt::format("dialog nests {} deep, over the limit of {}", found, limit);
}

std::string TooManyNodes::message() const {
  return fmt::format("dialog has {} widgets, over the limit of {}", found, limit);
}

// Reads, for example, "a tooltip of 300 bytes is over the limit of 256". The count is of bytes,
// not characters.
std::string TextTooLong::message() const {
  std::string text = "a ";
  text += field;
  text += " of " + std::to_string(found) + " bytes is over the limit of " + std::to_string(limit);
  return text;
}

std::string TooManyEntries::message() const {
  std::string text(field);
  text += " has " + std::to_string(found) + " entries, over the limit of " + std::to_string(limit);
  return text;
}

}  // namespace ui_error

namespace {

using tree::Node;
using tree::Tree;
using tree::Widget;

// Lower-case hexadecimal after "0x".
std::string hex(std::uint32_t v) {
  // Eight digits hold any 32-bit value, so the conversion cannot run out of room. to_chars writes
  // no terminator, so the string is built up to the returned end.
  std::array<char, 8> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), v, 16).ptr;
  return "0x" + std::string(digits.data(), end);
}

std::unexpected<UiError> malformed(std::string what) {
  return std::unexpected(UiError(ui_error::Malformed{std::move(what)}));
}

// A text of exactly the limit passes. The error keeps the field name as a view, so callers must
// pass text that outlives the error, as the literals in this file do.
[[nodiscard]] std::expected<void, UiError> text_within(std::string_view field,
                                                       const std::string& text, std::size_t limit) {
  if (text.size() > limit) return std::unexpected(ui_error::TextTooLong{field, text.size(), limit});
  return {};
}

// The checks of one widget's own values (rule 3.3 of the tree check).
[[nodiscard]] std::expected<void, UiError> check_widget(const Widget& widget,
                                                        const UiLimits& limits) {
  // A widget type without a branch of its own falls to the last one and passes, so a new type with
  // values to check needs a branch here.
  return std::visit(
      [&](const auto& w) -> std::expected<void, UiError> {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, Widget::Label>) {
          return text_within("label", w.text, limits.text);
        } else if constexpr (std::is_same_v<W, Widget::Button>) {
          return text_within("button", w.text, limits.text);
        } else if constexpr (std::is_same_v<W, Widget::Checkbox>) {
          return text_within("checkbox", w.text, limits.text);
        } else if constexpr (std::is_same_v<W, Widget::TextInput>) {
          ORRVIK_TRY(text_within("text_input", w.initial, limits.text));
          return text_within("placeholder", w.placeholder, limits.text);
        } else if constexpr (std::is_same_v<W, Widget::Slider>) {
          // Tested before the value, since with min above max no value could pass and the message
          // would blame the value. Equal bounds are allowed and leave one legal value.
          if (w.max < w.min) {
            return malformed("slider has min " + std::to_string(w.min) + " above max " +
                             std::to_string(w.max));
          }
          if (w.value < w.min || w.value > w.max) {
            return malformed("slider value " + std::to_string(w.value) + " is outside " +
                             std::to_string(w.min) + "..=" + std::to_string(w.max));
          }
          return {};
        } else if constexpr (std::is_same_v<W, Widget::Dropdown>) {
          // The count is tested before the texts, so the loop below never runs over more options
          // than the cap.
          if (w.options.size() > limits.dropdown_options) {
            return std::unexpected(ui_error::TooManyEntries{"dropdown options", w.options.size(),
                                                            limits.dropdown_options});
          }
          for (const auto& option : w.options) {
            ORRVIK_TRY(text_within("dropdown option", option, limits.text));
          }
          // An empty dropdown skips this test, as no index could satisfy it. With three options,
          // selected may be 0 to 2.
          if (!w.options.empty() && w.selected >= w.options.size()) {
            return malformed("dropdown selects option " + std::to_string(w.selected) + " of " +
                             std::to_string(w.options.size()));
          }
          return {};
        } else if constexpr (std::is_same_v<W, Widget::ItemSlot>) {
          return text_within("view", w.view, limits.text);
        } else if constexpr (std::is_same_v<W, Widget::ItemGrid>) {
          ORRVIK_TRY(text_within("view", w.view, limits.text));
          if (w.count > limits.grid_slots) {
            return std::unexpected(
                ui_error::TooManyEntries{"grid slots", w.count, limits.grid_slots});
          }
          // A grid with no slots may have zero columns.
          if (w.count > 0 && w.columns == 0) {
            return malformed("an item grid with slots must have at least one column");
          }
          return {};
        } else if constexpr (std::is_same_v<W, Widget::Progress>) {
          if (w.permille > 1000) {
            return malformed("progress of " + std::to_string(w.permille) +
                             " permille is over 1000");
          }
          return {};
        } else if constexpr (std::is_same_v<W, Widget::ShapeEditor>) {
          // Stray bits are refused here first, so the comparison with the cells below gets a mask
          // that lies within the block.
          if (w.shape > kAllCells) {
            return malformed("shape editor mask " + hex(w.shape) +
                             " has bits outside a block's 27 sub-nodes");
          }
          return check_editor_cells(w.shape, w.cells);
        } else {
          return {};  // containers, images, scrolls and spacers have nothing to check
        }
      },
      widget.value);
}

[[nodiscard]] std::expected<void, UiError> check_node(const Node& node, std::size_t i,
                                                      std::size_t n, const UiLimits& limits) {
  ORRVIK_TRY(text_within("name", node.name, limits.text));
  if (node.tooltip) ORRVIK_TRY(text_within("tooltip", *node.tooltip, limits.tooltip));
  ORRVIK_TRY(check_widget(node.widget, limits));
  const std::uint64_t first = node.children.first;
  const std::uint64_t count = node.children.count;
  if (count > 0) {
    // The end is exclusive: with 5 widgets, first 3 and count 2 ends at 5 and passes, while count
    // 3 ends at 6 and fails. A widget without children skips both tests, so its first may hold
    // anything.
    if (first + count > n) {
      return malformed("widget " + std::to_string(i) + " claims children " + std::to_string(first) +
                       ".." + std::to_string(first + count) + " of " + std::to_string(n) +
                       " widgets");
    }
    // Indexes must rise on each step from parent to child, so no path can loop back to a node
    // above it. Widget 4 with first 4 would be its own child and fails.
    if (i >= first) {
      return malformed("widget " + std::to_string(i) + " claims child " + std::to_string(first) +
                       ", which is not after it");
    }
  }
  return {};
}

// One entry of the walk's stack: a node and its nesting level.
template <class Index>
struct Visit {
  Index node;
  Index depth;
};

// Depth first from the root; the child pushed last (the highest index) is visited next.
// Runs after every children run was found inside the list, so indexes are in range; the
// stack never holds more than n entries since each node is pushed at most once.
template <class Index>
[[nodiscard]] std::expected<void, UiError> walk(const Tree& tree, const UiLimits& limits,
                                                std::span<Visit<Index>> stack,
                                                std::span<std::uint64_t> claimed) {
  // Keeps one bit a node, 64 to a word: node 70 is bit 6 of word 1. It returns true only the first
  // time a node is claimed, which relies on the caller handing over zeroed words.
  const auto claim = [&](std::size_t j) {
    const bool was = (claimed[j / 64] >> (j % 64)) & 1u;
    claimed[j / 64] |= std::uint64_t{1} << (j % 64);
    return !was;
  };
  claim(0);
  std::size_t top = 0;
  stack[top++] = {0, 1};
  while (top > 0) {
    const Visit<Index> visit = stack[--top];
    if (visit.depth > limits.depth) {
      return std::unexpected(ui_error::TooDeep{visit.depth, limits.depth});
    }
    const auto& children = tree.nodes[visit.node].children;
    for (std::size_t j = children.first; j < std::size_t{children.first} + children.count; ++j) {
      if (!claim(j))
        return malformed("widget " + std::to_string(j) + " is claimed as a child twice");
      stack[top++] = {static_cast<Index>(j), static_cast<Index>(visit.depth + 1)};
    }
  }
  return {};
}

// Trees up to this many nodes (all that the dialog caps let through) are walked in
// fixed storage, so the check allocates nothing unless it fails.
constexpr std::size_t kInlineNodes = 4096;

}  // namespace

[[nodiscard]] std::expected<void, UiError> check(const Tree& tree, const UiLimits& limits) {
  const std::size_t n = tree.nodes.size();
  // The walk starts by reading node 0, so an empty tree has to be refused before it. Refusing too
  // many nodes next keeps the per-node loop within the cap.
  if (n == 0) return malformed("a dialog has no widgets at all");
  if (n > limits.widgets) return std::unexpected(ui_error::TooManyNodes{n, limits.widgets});
  for (std::size_t i = 0; i < n; ++i) ORRVIK_TRY(check_node(tree.nodes[i], i, n, limits));

  if (n <= kInlineNodes) {
    // A depth never exceeds the node count, so both halves of a visit fit 16 bits.
    std::array<Visit<std::uint16_t>, kInlineNodes> stack;
    // The bits must start at zero because a set bit means claimed. The stack needs no clearing,
    // since the walk writes an entry before it reads it.
    std::array<std::uint64_t, kInlineNodes / 64> claimed{};
    return walk<std::uint16_t>(tree, limits, stack, claimed);
  }
  std::vector<Visit<std::size_t>> stack(n);
  // Rounds up to whole words: 4097 nodes need 65.
  std::vector<std::uint64_t> claimed((n + 63) / 64);
  return walk<std::size_t>(tree, limits, stack, claimed);
}

[[nodiscard]] std::expected<void, UiError> check_editor_cells(std::uint32_t mask,
                                                              std::span<const MaterialId> cells) {
  if (cells.empty()) return {};
  // Besides matching the block, the exact count keeps the shift below in range, as k stays under
  // 32.
  if (cells.size() != kCellsPerBlock) {
    return malformed("shape editor cells has " + std::to_string(cells.size()) +
                     " entries; it is empty or one per cell, 27");
  }
  std::uint32_t occupancy = 0;
  for (std::size_t k = 0; k < cells.size(); ++k) {
    // If only cells 0 and 2 are not air, the occupancy is 1 + 4 = 5, and just that mask is
    // accepted.
    if (cells[k] != material::kAir) occupancy |= 1u << k;
  }
  if (occupancy != mask) {
    return malformed("shape editor mask " + hex(mask) + " is not its cells' occupancy " +
                     hex(occupancy));
  }
  return {};
}

}  // namespace orrvik_core::ui::limits
