// Slots: a holder's inventory as named rows of slots plus the stack on the cursor, with
// every click of an inventory dialog and the give/take operations of engine and scripts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/inventory/stack.h"
#include "core/world/material.h"

namespace orrvik_core::inventory {

/// Name of every player's main view.
inline constexpr std::string_view kMainView = "player:main";
/// Slots of the main view when the mods fix no size.
inline constexpr std::size_t kDefaultMainSlots = 28;
/// Index of the offhand slot in a view of more than 27 slots.
inline constexpr std::size_t kOffhandSlot = 27;
/// Where the server splits a view for a quick move: the hotbar against the rest.
inline constexpr std::size_t kHotbarSplit = 9;

/// The item materials: they move only as whole items.
using ItemSet = std::set<MaterialId>;

/// One named row of slots.
struct View {
  std::string name;                         // found by exact byte comparison
  std::vector<std::optional<Stack>> slots;  // its length is the view's size

  /// Fills `stack` into the view: first topping up slots of its kind to the stack limit
  /// (in whole batches), then empty slots. With `at`, only that slot is considered.
  /// Returns the part that did not fit.
  std::optional<Stack> fill_by(const ItemSet& items, std::optional<std::size_t> at, Stack stack);
  /// `fill_by` with no item materials and every slot.
  std::optional<Stack> fill(Stack stack) { return fill_by({}, std::nullopt, std::move(stack)); }

  /// Takes up to `units` units of `kind`, in whole batches per slot, slots in ascending
  /// order (only `at` when given); returns the units taken.
  std::uint32_t draw_by(const ItemSet& items, std::optional<std::size_t> at, const StackKind& kind,
                        std::uint32_t units);
  /// `draw_by` with no item materials and every slot.
  std::uint32_t draw(const StackKind& kind, std::uint32_t units) {
    return draw_by({}, std::nullopt, kind, units);
  }
};

/// A mod's definition of a slot view.
struct ViewDef {
  std::string name;   // the view's name
  std::size_t slots;  // its number of slots
};

/// The stack held on the cursor, if any.
using Grab = std::optional<Stack>;

/// How much `Slots::take_held` takes from the cursor (any other value takes a batch).
enum class TakeMode : std::uint8_t { All = 0, Step = 1, Batch = 2 };

/// A holder's inventory. No operation fails: a missing view, an out-of-range slot or an
/// empty source does nothing and reports false, 0 or the whole stack back.
struct Slots {
  std::vector<View> views;  // "player:main" first
  Grab held;                // the stack on the cursor
  ItemSet items;            // materials that move only as whole items
  std::uint32_t grain = 1;  // right-click step of loose material, in units
  bool bounded = false;     // the main view has a fixed size and does not grow

  /// A player's inventory: the main view of `size` slots (28 when none) and one empty
  /// view per definition (a definition of the main view is skipped).
  static Slots for_player_sized(std::optional<std::size_t> size, const std::vector<ViewDef>& defs);

  /// The first view named `name`, or null.
  View* find(std::string_view name);
  const View* find(std::string_view name) const;

  /// Units that move together: whole pieces for item materials and per-cell stacks,
  /// else 1.
  std::uint32_t batch(const Stack& s) const;
  /// What one right-click moves of `s`.
  std::uint32_t step(const Stack& s) const;

  // Clicks: true when the inventory may have changed.

  /// Picks up, puts down, joins or swaps between the slot and the cursor.
  bool left_click(std::string_view view, std::size_t slot);
  /// Right-click: picks up half of the slot, or puts one step of the cursor into it.
  bool split_or_place(std::string_view view, std::size_t slot, bool single);
  /// Quick move of a slot to the other side of `split` within one view.
  bool stow(std::string_view view, std::size_t slot, std::size_t split);
  /// Moves a slot's stack into another view as far as it fits.
  bool transfer(std::string_view from, std::size_t slot, std::string_view to);
  /// Exchanges a slot with the offhand slot.
  bool swap_offhand(std::string_view view, std::size_t slot);

  // Giving and taking.

  /// Gives `stack` to the view, growing it unless it is the bounded main view;
  /// returns what did not fit.
  std::optional<Stack> insert_within(std::string_view view, Stack stack);
  /// Puts all of `stack` into one slot, or nothing.
  bool give_into(std::string_view view, std::size_t slot, Stack stack);
  /// Whether every stack would fit into the view, tried in order on a copy.
  bool fits(std::string_view view, const std::vector<Stack>& stacks) const;
  /// Takes up to `units` units of `kind` from the view; returns the units taken.
  std::uint32_t take(std::string_view view, const StackKind& kind, std::uint32_t units);
  /// Takes up to `units` units of `kind` from one slot; returns the units taken.
  std::uint32_t take_from(std::string_view view, std::size_t slot, const StackKind& kind,
                          std::uint32_t units);

  // The held stack.

  /// Takes from the cursor: all of it, one step or one batch.
  std::optional<Stack> take_held(TakeMode mode);
  /// Gives back what a use did not consume: onto the cursor, else into the view.
  std::optional<Stack> untake_held(std::string_view view, Stack stack);
  /// Puts the cursor stack into the view; true when any of it went in.
  bool return_held(std::string_view view);

  /// The view's stacks, one per kind, in canonical order.
  std::vector<Stack> consolidated(std::string_view view) const;
};

}  // namespace orrvik_core::inventory
