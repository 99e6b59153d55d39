/*
 * Moves units between the slots of named views and the stack on the cursor. The operations look a
 * view up by name, check the slot index, then act on the slot directly or through shared helpers
 * that top up slots of the same kind before using empty ones. Topping up and drawing work in whole
 * batches, so pieces of item materials and per-cell stacks stay intact there. A slot or cursor
 * whose units reach 0 is reset, because an engaged optional stands for at least one unit. Left
 * clicks and quick moves join stacks up to the 32-bit range, whereas filling and giving stop at
 * the stack limit.
 */
#include "core/inventory/slots.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace orrvik_core::inventory {
namespace {

constexpr std::uint32_t kMaxSlotUnits = std::numeric_limits<std::uint32_t>::max();

// The result is at least 1, which round_down needs for its modulo: a whole block gives 27, and the
// mask of a cut is nonzero.
std::uint32_t batch_of(const Stack& s, const ItemSet& items) {
  if (items.contains(s.material) || s.cells) return s.piece_cells();
  return 1;
}

// With a batch of 27, 70 units become 54 and 20 become 0, so callers must cope with a result of 0.
std::uint32_t round_down(std::uint32_t amount, std::uint32_t batch) {
  return amount - amount % batch;
}

bool sum_fits(const Stack& a, const Stack& b) {
  // Subtracting from the maximum avoids the wraparound that a.units + b.units could suffer before
  // the comparison.
  return a.units <= kMaxSlotUnits - b.units;
}

// Takes `n` units (at most those held) off `from` into a new stack of its kind.
Stack part_of(Stack& from, std::uint32_t n) {
  Stack part = from;
  part.units = n;
  from.units -= n;
  return part;
}

// Moves `n` units of `from` into `into` (same kind, the sum known to fit).
void move_units(Stack& from, Stack& into, std::uint32_t n) {
  from.units -= n;
  into.units += n;
}

// Tops up the slots [first, last) that hold `stack`'s kind to their stack limit, in whole
// batches. True when the stack is used up.
bool top_up(std::vector<std::optional<Stack>>& slots, std::size_t first, std::size_t last,
            Stack& stack, std::uint32_t batch) {
  for (std::size_t i = first; i < last && stack.units > 0; ++i) {
    auto& slot = slots[i];
    if (!slot || !slot->same_kind(stack)) continue;
    const std::uint32_t limit = slot->stack_limit();
    // A slot can already be above its limit, since left_click joins without regard to it; the test
    // keeps the unsigned subtraction from wrapping.
    const std::uint32_t room = slot->units >= limit ? 0 : limit - slot->units;
    // The amount may round to 0, which leaves both stacks as they are and lets the loop go on to
    // the next slot.
    move_units(stack, *slot, round_down(std::min(room, stack.units), batch));
  }
  return stack.units == 0;
}

// Fills `stack` into a view: top-up pass, then pieces of at most the stack limit (in
// whole batches) into empty slots, appending slots when `grows`.
std::optional<Stack> insert_into(View& view, const ItemSet& items, bool grows, Stack stack) {
  if (stack.units == 0) return std::nullopt;
  const std::uint32_t batch = batch_of(stack, items);
  if (top_up(view.slots, 0, view.slots.size(), stack, batch)) return std::nullopt;
  const std::uint32_t limit = stack.stack_limit();
  std::size_t free = 0;
  while (stack.units > 0) {
    // For an item material in whole blocks the limit is 2430, so 2500 units left after topping up
    // give one slot of 2430 and then one of 54, and 16 remain.
    const std::uint32_t amount = round_down(std::min(limit, stack.units), batch);
    // Less than one batch is left and no empty slot can take it, so it goes back to the caller.
    // Without this exit the loop would never end.
    if (amount == 0) return stack;
    while (free < view.slots.size() && view.slots[free]) ++free;
    if (free == view.slots.size()) {
      if (!grows) return stack;
      // The new slot is empty and sits at index free, so the assignment below fills it. Growth
      // comes after the check for a zero amount, so no unused slot is appended.
      view.slots.emplace_back();
    }
    view.slots[free] = part_of(stack, amount);
  }
  return std::nullopt;
}

// Takes up to `units` of `kind` from the slots [first, last), in whole batches per slot.
std::uint32_t draw_from(std::vector<std::optional<Stack>>& slots, std::size_t first,
                        std::size_t last, const ItemSet& items, const StackKind& kind,
                        std::uint32_t units) {
  std::uint32_t remaining = units;
  for (std::size_t i = first; i < last && remaining > 0; ++i) {
    auto& slot = slots[i];
    if (!slot || !slot->matches(kind)) continue;
    // Rounding applies to each slot on its own: asking for 40 units of a 27-cell item takes 27,
    // and the 13 still wanted round to 0 at the slots after it.
    const std::uint32_t n = round_down(std::min(remaining, slot->units), batch_of(*slot, items));
    slot->units -= n;
    remaining -= n;
    if (slot->units == 0) slot.reset();
  }
  return units - remaining;
}

// The null test comes first, so the result of find can be passed in unchecked.
bool in_range(const View* view, std::size_t slot) {
  return view != nullptr && slot < view->slots.size();
}

}  // namespace

std::optional<Stack> View::fill_by(const ItemSet& items, std::optional<std::size_t> at,
                                   Stack stack) {
  if (stack.units == 0) return std::nullopt;
  std::size_t first = 0, last = slots.size();
  if (at) {
    if (*at >= slots.size()) return stack;
    // A given slot becomes a range of length one, so both passes below serve the single-slot and
    // the whole-view case alike.
    first = *at;
    last = *at + 1;
  }
  if (top_up(slots, first, last, stack, batch_of(stack, items))) return std::nullopt;
  const std::uint32_t limit = stack.stack_limit();
  for (std::size_t i = first; i < last && stack.units > 0; ++i) {
    // Pieces for empty slots are capped at the limit but not rounded to a batch, unlike in
    // insert_into, so the last one can hold less than a whole piece. The view never grows here;
    // the rest is returned.
    if (!slots[i]) slots[i] = part_of(stack, std::min(limit, stack.units));
  }
  if (stack.units == 0) return std::nullopt;
  return stack;
}

std::uint32_t View::draw_by(const ItemSet& items, std::optional<std::size_t> at,
                            const StackKind& kind, std::uint32_t units) {
  if (!at) return draw_from(slots, 0, slots.size(), items, kind, units);
  // This check also keeps *at + 1 within the slots in the call below.
  if (*at >= slots.size()) return 0;
  return draw_from(slots, *at, *at + 1, items, kind, units);
}

Slots Slots::for_player_sized(std::optional<std::size_t> size, const std::vector<ViewDef>& defs) {
  Slots s;
  // The main view goes in first, and a definition with its name is skipped, so find cannot meet a
  // second one built here.
  s.views.push_back(View{std::string(kMainView),
                         std::vector<std::optional<Stack>>(size.value_or(kDefaultMainSlots))});
  for (const ViewDef& def : defs) {
    if (def.name == kMainView) continue;
    s.views.push_back(View{def.name, std::vector<std::optional<Stack>>(def.slots)});
  }
  // Only an explicit size fixes the main view; with the default size insert_within may still
  // append slots to it.
  s.bounded = size.has_value();
  return s;
}

// The pointer refers into views, so adding or removing views can invalidate it.
View* Slots::find(std::string_view name) {
  auto it = std::ranges::find(views, name, &View::name);
  return it == views.end() ? nullptr : &*it;
}

const View* Slots::find(std::string_view name) const {
  auto it = std::ranges::find(views, name, &View::name);
  return it == views.end() ? nullptr : &*it;
}

std::uint32_t Slots::batch(const Stack& s) const {
  return batch_of(s, items);
}

std::uint32_t Slots::step(const Stack& s) const {
  const std::uint32_t b = batch(s);
  if (b >= 2) return b;
  // Loose material moves by the grain, at least 1 and at most one piece: for whole blocks a grain
  // of 9 gives 9 and a grain of 40 gives 27. An item of a single cell has batch 1 and also ends up
  // with 1 here.
  return std::min(std::max(grain, 1u), s.piece_cells());
}

bool Slots::left_click(std::string_view view, std::size_t slot) {
  View* v = find(view);
  if (!in_range(v, slot)) return false;
  auto& target = v->slots[slot];
  if (!target && !held) return false;
  // Stacks of one kind whose sum would exceed 32 bits fall through to the swap, so no units are
  // lost.
  if (target && held && target->same_kind(*held) && sum_fits(*target, *held)) {
    target->units += held->units;
    held.reset();
    return true;
  }
  std::swap(target, held);  // also covers pick-up and put-down
  return true;
}

bool Slots::split_or_place(std::string_view view, std::size_t slot, bool single) {
  View* v = find(view);
  if (!in_range(v, slot)) return false;
  auto& target = v->slots[slot];
  if (!target && !held) return false;
  if (!held) {
    // Pick up the larger half of the whole pieces.
    const std::uint32_t p = std::max(single ? batch(*target) : step(*target), 1u);
    // Less than one portion is there, so the whole stack goes to the cursor; the swap leaves the
    // slot empty because held is empty.
    if (target->units < p) {
      std::swap(target, held);
      return true;
    }
    const std::uint32_t n = target->units / p;
    // Halving counts portions, and a remainder stays in the slot: 100 units with p = 27 give n =
    // 3, so 54 go to the cursor and 46 stay.
    held = part_of(*target, p * (n - n / 2));
    if (target->units == 0) target.reset();
    return true;
  }
  // Put one step of the cursor down.
  const std::uint32_t p = std::min(std::max(single ? batch(*held) : step(*held), 1u), held->units);
  if (!target) {
    target = part_of(*held, p);
  } else if (target->same_kind(*held) && target->units <= kMaxSlotUnits - p) {
    move_units(*held, *target, p);
  }
  if (held->units == 0) held.reset();
  return true;
}

bool Slots::stow(std::string_view view, std::size_t slot, std::size_t split) {
  View* v = find(view);
  if (!in_range(v, slot) || !v->slots[slot]) return false;
  Stack s = std::move(*v->slots[slot]);
  v->slots[slot].reset();
  const std::size_t size = v->slots.size();
  // The target range is the side of split that does not contain the slot, so the emptied source is
  // not chosen as a free place. If split lies beyond the end of the view, the range is empty and
  // the stack returns to its slot.
  const std::size_t first = slot < split ? split : 0;
  const std::size_t last = slot < split ? size : std::min(split, size);
  const std::uint32_t b = batch(s);
  for (std::size_t i = first; i < last && s.units > 0; ++i) {
    auto& t = v->slots[i];
    if (!t || !t->same_kind(s)) continue;
    // Joining here is bounded by the 32-bit range and not by the stack limit, still in whole
    // batches.
    move_units(s, *t, round_down(std::min(s.units, kMaxSlotUnits - t->units), b));
  }
  if (s.units == 0) return true;
  for (std::size_t i = first; i < last; ++i) {
    if (!v->slots[i]) {
      // The rest goes into one empty slot undivided, even when it exceeds the stack limit.
      v->slots[i] = std::move(s);
      return true;
    }
  }
  v->slots[slot] = std::move(s);
  return true;
}

bool Slots::transfer(std::string_view from, std::size_t slot, std::string_view to) {
  if (from == to) return false;
  View* source = find(from);
  if (!in_range(source, slot)) return false;
  View* target = find(to);
  if (target == nullptr || !source->slots[slot]) return false;
  const std::uint32_t before = source->slots[slot]->units;
  auto rest = target->fill_by(items, std::nullopt, std::move(*source->slots[slot]));
  // The slot holds a moved-from stack until this assignment, which clears it or puts back what did
  // not fit.
  source->slots[slot] = std::move(rest);
  return !source->slots[slot] || source->slots[slot]->units < before;
}

bool Slots::swap_offhand(std::string_view view, std::size_t slot) {
  View* v = find(view);
  if (v == nullptr || slot == kOffhandSlot || slot >= v->slots.size() ||
      v->slots.size() <= kOffhandSlot) {
    return false;
  }
  if (!v->slots[slot] && !v->slots[kOffhandSlot]) return false;
  // One of the two may be empty, in which case the stack simply moves across.
  std::swap(v->slots[slot], v->slots[kOffhandSlot]);
  return true;
}

std::optional<Stack> Slots::insert_within(std::string_view view, Stack stack) {
  if (stack.units == 0) return std::nullopt;
  View* v = find(view);
  if (v == nullptr) return stack;
  const bool grows = !(bounded && view == kMainView);
  return insert_into(*v, items, grows, std::move(stack));
}

bool Slots::give_into(std::string_view view, std::size_t slot, Stack stack) {
  // Units above the limit or not in whole batches are refused up front, so an empty slot can take
  // the stack as it is.
  if (stack.units == 0 || stack.units > stack.stack_limit() || stack.units % batch(stack) != 0) {
    return false;
  }
  View* v = find(view);
  if (!in_range(v, slot)) return false;
  auto& target = v->slots[slot];
  if (!target) {
    target = std::move(stack);
    return true;
  }
  if (!target->same_kind(stack)) return false;
  const std::uint32_t limit = target->stack_limit();
  const std::uint32_t room = target->units >= limit ? 0 : limit - target->units;
  if (room < stack.units) return false;
  target->units += stack.units;
  return true;
}

bool Slots::fits(std::string_view view, const std::vector<Stack>& stacks) const {
  if (view != kMainView || !bounded) return true;
  const View* main = find(kMainView);
  if (main == nullptr) {
    return std::ranges::all_of(stacks, [](const Stack& s) { return s.units == 0; });
  }
  // Only the main view takes part, so a copy of it stands in for a copy of everything.
  View trial = *main;
  // The stacks share one trial view, so each finds only the room left by those before it.
  for (const Stack& s : stacks) {
    if (insert_into(trial, items, false, s)) return false;
  }
  return true;
}

std::uint32_t Slots::take(std::string_view view, const StackKind& kind, std::uint32_t units) {
  View* v = find(view);
  if (v == nullptr) return 0;
  return v->draw_by(items, std::nullopt, kind, units);
}

std::uint32_t Slots::take_from(std::string_view view, std::size_t slot, const StackKind& kind,
                               std::uint32_t units) {
  View* v = find(view);
  if (!in_range(v, slot)) return 0;
  return v->draw_by(items, slot, kind, units);
}

std::optional<Stack> Slots::take_held(TakeMode mode) {
  if (!held) return std::nullopt;
  const std::uint32_t n = mode == TakeMode::All    ? held->units
                          : mode == TakeMode::Step ? step(*held)
                                                   : batch(*held);
  // The cap covers a cursor holding less than a step or batch; then all of it is taken.
  Stack part = part_of(*held, std::min(n, held->units));
  if (held->units == 0) held.reset();
  return part;
}

std::optional<Stack> Slots::untake_held(std::string_view view, Stack stack) {
  if (stack.units == 0) return std::nullopt;  // nothing to give back; keep the cursor valid
  if (!held) {
    held = std::move(stack);
    return std::nullopt;
  }
  if (held->same_kind(stack) && sum_fits(*held, stack)) {
    held->units += stack.units;
    return std::nullopt;
  }
  return insert_within(view, std::move(stack));
}

bool Slots::return_held(std::string_view view) {
  if (!held) return false;
  const std::uint32_t before = held->units;
  // A copy is inserted, so the cursor is still intact if nothing went in.
  auto rest = insert_within(view, *held);
  if (rest && rest->units == before) return false;
  held = std::move(rest);
  return true;
}

std::vector<Stack> Slots::consolidated(std::string_view view) const {
  const View* v = find(view);
  if (v == nullptr) return {};
  std::vector<Stack> stacks;
  for (const auto& slot : v->slots) {
    if (slot) stacks.push_back(*slot);
  }
  return consolidate(std::move(stacks));
}

}  // namespace orrvik_core::inventory
