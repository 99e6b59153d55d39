// Whether a dialog's widget tree may be shown: its size, depth and text lengths stay
// within caps, and its structure and widget values can be laid out and painted (at least
// one node, every children run inside the list and after its parent, no node claimed
// twice). The same check runs on the server before a dialog is queued and on the client
// for every dialog message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/world/material.h"
#include "core/ui/tree.h"

namespace orrvik_core::ui::limits {

/// The caps handed to `check`.
struct UiLimits {
  std::size_t depth = 0;             // most nesting levels; the root is level 1
  std::size_t widgets = 0;           // most nodes
  std::size_t text = 0;              // most bytes of a name, label, button, checkbox or input
                                     // text, placeholder, dropdown option or view name
  std::size_t tooltip = 0;           // most bytes of a tooltip
  std::size_t dropdown_options = 0;  // most options of one dropdown
  std::size_t grid_slots = 0;        // largest `count` of an item grid
};

/// The caps both ends use for dialogs.
inline constexpr UiLimits kDialogLimits{.depth = 32,
                                        .widgets = 4096,
                                        .text = 1024,
                                        .tooltip = 256,
                                        .dropdown_options = 256,
                                        .grid_slots = 1024};

namespace ui_error {

struct TooDeep {
  std::size_t found = 0;
  std::size_t limit = 0;
  std::string message() const;
};
struct TooManyNodes {
  std::size_t found = 0;
  std::size_t limit = 0;
  std::string message() const;
};
struct TextTooLong {
  std::string_view field;  // fixed name: "name", "tooltip", "label", ...
  std::size_t found = 0;
  std::size_t limit = 0;
  std::string message() const;
};
struct TooManyEntries {
  std::string_view field;  // "dropdown options" or "grid slots"
  std::size_t found = 0;
  std::size_t limit = 0;
  std::string message() const;
};
/// A tree or shape editor whose structure or values make no sense.
struct Malformed {
  std::string what;  // the whole text
  std::string message() const { return what; }
};

}  // namespace ui_error

struct UiError : ErrorOf<ui_error::TooDeep, ui_error::TooManyNodes, ui_error::TextTooLong,
                         ui_error::TooManyEntries, ui_error::Malformed> {
  using ErrorOf::ErrorOf;
};

/// Success when `tree` keeps within `limits` and is well formed, else the first failure
/// in this order: `Malformed` for no nodes; `TooManyNodes`; per node in index order its
/// texts (`TextTooLong`), widget values (`Malformed`, `TooManyEntries`) and children run
/// (`Malformed`); then, walking depth first from the root, `TooDeep` or `Malformed` for a
/// node claimed twice. Changes nothing. Allocates only for an error's text, and for its
/// walk when the tree has more than 4096 nodes.
[[nodiscard]] std::expected<void, UiError> check(const tree::Tree& tree, const UiLimits& limits);

/// Success when `cells` is empty, or holds 27 entries whose occupancy (bit i set when
/// entry i is not air) equals `mask`; otherwise `Malformed` naming the count or the two
/// masks.
[[nodiscard]] std::expected<void, UiError> check_editor_cells(std::uint32_t mask,
                                                              std::span<const MaterialId> cells);

}  // namespace orrvik_core::ui::limits
