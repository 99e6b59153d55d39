// Taking a server's dialog in: its texts made valid once, its weight counted against what
// all open dialogs may hold together.
#include <fmt/format.h>

#include <type_traits>
#include <variant>

#include "client/dialog/dialog.h"
#include "core/base/unicode.h"

namespace client::dialog {

namespace {

namespace tree = orrvik_core::ui::tree;
using Widget = tree::Widget;

/// Calls `visit` with every text of `t` (a `Tree` or a `const Tree`).
template <class T, class Visit>
void for_each_text(T& t, Visit&& visit) {
  // Constness follows `T`, so `weigh` reads and `admit` rewrites through this one walk. A text
  // left out here would be neither counted nor repaired.
  for (auto& node : t.nodes) {
    visit(node.name);
    if (node.tooltip) visit(*node.tooltip);
    if (node.style.font) visit(*node.style.font);
    std::visit(
        [&](auto& w) {
          using W = std::remove_cvref_t<decltype(w)>;
          // Any widget kind with a `text` member is picked up by this check; texts under other
          // member names need a branch of their own below.
          if constexpr (requires { w.text; }) visit(w.text);
          if constexpr (std::is_same_v<W, Widget::TextInput>) {
            visit(w.initial);
            visit(w.placeholder);
          } else if constexpr (std::is_same_v<W, Widget::Dropdown>) {
            for (auto& option : w.options) visit(option);
          } else if constexpr (requires { w.view; }) {
            visit(w.view);
          }
        },
        node.widget.value);
  }
}

// A grid counts by its slots, not as one widget: an item slot beside a grid of 27 gives 28.
std::size_t slots_of(const tree::Node& node) {
  if (std::holds_alternative<Widget::ItemSlot>(node.widget.value)) return 1;
  if (const auto* grid = std::get_if<Widget::ItemGrid>(&node.widget.value)) return grid->count;
  return 0;
}

}  // namespace

Weight weigh(const tree::Tree& t) {
  Weight weight{.widgets = t.nodes.size(), .slots = 0, .text = 0};
  for (const tree::Node& node : t.nodes) weight.slots += slots_of(node);
  // Text is weighed in bytes, so a character of three UTF-8 bytes counts three.
  for_each_text(t, [&](const std::string& text) { weight.text += text.size(); });
  return weight;
}

std::string OverOpenLimits::message() const {
  return fmt::format("dialog `{}`: open dialogs would hold {} {}, over the limit of {}", form,
                     found, what, limit);
}

// On refusal `open` is left untouched, so a screen already open under `form` stays as it was.
std::expected<void, OverOpenLimits> admit(std::map<std::string, Screen>& open,
                                          const std::string& form, Screen screen) {
  // Text the wire checked is valid already; a tree made in the client itself may not be.
  for_each_text(screen.tree, [](std::string& text) {
    if (orrvik_core::unicode::first_invalid_utf8(text))
      text = orrvik_core::unicode::lossy_utf8(text);
  });
  // Weighed only after the repair, since repaired text can differ in length from what came in.
  screen.weight = weigh(screen.tree);

  Weight total = screen.weight;
  for (const auto& [name, other] : open) {
    // The old screen's weight is left out because the new one takes its place; counting both could
    // refuse a mere update of a dialog near the limit.
    if (name == form) continue;  // replaced
    total.widgets += other.weight.widgets;
    total.slots += other.weight.slots;
    total.text += other.weight.text;
  }
  const auto over = [&](std::string_view what, std::size_t found,
                        std::size_t limit) -> std::expected<void, OverOpenLimits> {
    // The limit itself is still allowed; only a total above it is refused.
    if (found <= limit) return {};
    return std::unexpected(
        OverOpenLimits{.form = form, .what = what, .found = found, .limit = limit});
  };
  // The first limit exceeded is the one reported: widgets, then slots, then text.
  if (auto checked = over("widgets", total.widgets, kOpenLimits.widgets); !checked) return checked;
  if (auto checked = over("item slots", total.slots, kOpenLimits.slots); !checked) return checked;
  if (auto checked = over("bytes of text", total.text, kOpenLimits.text); !checked) return checked;
  // The stored screen keeps its weight, so later calls add it up without walking this tree again.
  open.insert_or_assign(form, std::move(screen));
  return {};
}

}  // namespace client::dialog
