// Inventories and held stacks in the endpoint's shared state: their life, reading,
// changes with dirty marks, the wire form of stacks, and the player's tools.
#include <utility>

#include "core/base/log.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::transport::endpoint {

namespace inv = orrvik_core::inventory;

namespace {

/// `change` applied to the player's inventory under its lock; `missing` without one.
template <class Change, class Result>
Result with_slots(Table<Slots>& table, const PlayerUuid& player, Result missing, Change change) {
  // Holds the lock for the whole run of `change`, so the callback may work on the slots in place
  // but must not call anything that locks the inventory table again; the dirty lock is allowed, as
  // it ranks after this one. `Result` is deduced from `missing`, which is why callers pass
  // `std::uint32_t{0}` and not a plain 0, which would make it an int.
  std::lock_guard lock(table.mutex);
  const auto it = table.map.find(player);
  if (it == table.map.end()) return missing;
  return change(it->second);
}

void log_lost(std::string_view message, const PlayerUuid& player, std::uint32_t units) {
  orrvik_core::log::error(message, {{"player", player.to_hex()}, {"units", units}});
}

}  // namespace

Slots Shared::fresh_slots() const {
  Slots slots = Slots::for_player_sized(main_slots, views);
  slots.items = inventory_items;
  slots.grain = slot_grain;
  return slots;
}

void Shared::ensure_inventory(const PlayerUuid& player) {
  std::lock_guard lock(inventories_.mutex);
  // An inventory that is already there is left as it is, so a repeated call costs a lookup and
  // never empties a player's slots.
  if (!inventories_.map.contains(player)) inventories_.map.emplace(player, fresh_slots());
}

void Shared::restore_inventory(const PlayerUuid& player, Slots stored) {
  // The item table and grain come from this server and replace whatever `stored` carried, the same
  // two fields that `fresh_slots` fills. An inventory the player already has is overwritten.
  stored.items = inventory_items;
  stored.grain = slot_grain;
  {
    std::lock_guard lock(inventories_.mutex);
    inventories_.map.insert_or_assign(player, std::move(stored));
  }
  mark_inventory_dirty(player);
}

void Shared::forget_inventory(const PlayerUuid& player) {
  std::lock_guard lock(inventories_.mutex);
  // Only the slots go. The selected slot and a dirty mark live in tables of their own and stay
  // untouched here.
  inventories_.map.erase(player);
}

std::vector<std::pair<PlayerUuid, Slots>> Shared::all_inventories() const {
  std::lock_guard lock(inventories_.mutex);
  // The copy is finished before the lock is released, so the caller gets every inventory as of one
  // moment and can work on it without blocking players.
  return {inventories_.map.begin(), inventories_.map.end()};
}

std::optional<Slots> Shared::slots_of(const PlayerUuid& player) const {
  return with_slots(inventories_, player, std::optional<Slots>(),
                    [](const Slots& s) { return std::optional<Slots>(s); });
}

std::vector<Stack> Shared::inventory_of(const PlayerUuid& player) const {
  return contents_of(player, inv::kMainView);
}

std::vector<Stack> Shared::contents_of(const PlayerUuid& player, std::string_view view) const {
  return with_slots(inventories_, player, std::vector<Stack>(),
                    [&](const Slots& s) { return s.consolidated(view); });
}

bool Shared::can_carry(const PlayerUuid& player, const std::vector<Stack>& stacks) const {
  // Without `main_slots` there is no size to check against. A player with no inventory also gets
  // true, through the `missing` value. The answer holds only while nothing else changes the slots,
  // so a later `credit` still has to handle a remainder.
  if (!main_slots) return true;
  return with_slots(inventories_, player, true,
                    [&](const Slots& s) { return s.fits(inv::kMainView, stacks); });
}

std::pair<std::optional<Stack>, std::optional<Stack>> Shared::hands_of(
    const PlayerUuid& player) const {
  // A player who never selected a slot holds what is in slot 0. The lookup has its own scope, so
  // its lock is released before the inventory lock is taken and the two are not nested.
  std::size_t selected = 0;
  {
    std::lock_guard lock(selected_slots_.mutex);
    const auto it = selected_slots_.map.find(player);
    if (it != selected_slots_.map.end()) selected = it->second;
  }
  using Hands = std::pair<std::optional<Stack>, std::optional<Stack>>;
  return with_slots(inventories_, player, Hands(), [&](const Slots& s) {
    const inv::View* main = s.find(inv::kMainView);
    if (main == nullptr) return Hands();
    Hands hands;
    // `set_selected_slot` stores any index unchecked, so the bound is tested here: with 36 slots,
    // a selection of 40 reads as an empty hand. The offhand slot needs the same test, since the
    // view may be too small to have one.
    if (selected < main->slots.size()) hands.first = main->slots[selected];
    if (inv::kOffhandSlot < main->slots.size()) hands.second = main->slots[inv::kOffhandSlot];
    return hands;
  });
}

void Shared::set_selected_slot(const PlayerUuid& player, std::size_t slot) {
  std::lock_guard lock(selected_slots_.mutex);
  selected_slots_.map.insert_or_assign(player, slot);
}

std::uint32_t Shared::give(const PlayerUuid& player, std::string_view view,
                           std::optional<std::size_t> slot, Stack stack) {
  {
    std::lock_guard lock(bodies_->mutex);
    // The result is the number of units not given, so returning all of them means that nothing was
    // placed. A player without a body gets no inventory created either.
    if (!bodies_->map.contains(player)) return stack.units;
  }
  // Read before the stack is moved from; the count is needed afterwards to tell whether anything
  // was placed.
  const std::uint32_t units = stack.units;
  std::uint32_t left = units;
  {
    std::lock_guard lock(inventories_.mutex);
    auto it = inventories_.map.find(player);
    if (it == inventories_.map.end()) it = inventories_.map.emplace(player, fresh_slots()).first;
    if (slot) {
      // A named slot takes the whole stack or none of it. Without a slot the view may take a part:
      // 10 units with room for 6 leave 4.
      left = it->second.give_into(view, *slot, std::move(stack)) ? 0 : units;
    } else {
      const auto rest = it->second.insert_within(view, std::move(stack));
      left = rest ? rest->units : 0;
    }
  }
  // Any unit placed is a change: 4 left of 10 sets the mark, 10 left of 10 does not.
  if (left != units) mark_inventory_dirty(player);
  return left;
}

std::uint32_t Shared::take(const PlayerUuid& player, std::string_view view,
                           std::optional<std::size_t> slot, const Stack& kind,
                           std::uint32_t units) {
  // `kind` only says what to match; the amount comes from `units`, and the units inside `kind` are
  // not read. Without a slot the whole view is searched.
  const std::uint32_t taken = with_slots(inventories_, player, std::uint32_t{0}, [&](Slots& s) {
    return slot ? s.take_from(view, *slot, kind.kind(), units) : s.take(view, kind.kind(), units);
  });
  if (taken > 0) mark_inventory_dirty(player);
  return taken;
}

std::uint32_t Shared::debit(const PlayerUuid& player, const Stack& kind, std::uint32_t units) {
  return with_slots(inventories_, player, std::uint32_t{0}, [&](Slots& s) {
    const std::uint32_t taken = s.take(inv::kMainView, kind.kind(), units);
    // Marking here follows the lock order, as the dirty set ranks after the inventories. No other
    // thread can see the reduced slots before the mark is set.
    if (taken > 0) mark_inventory_dirty(player);  // still under `inventories`
    return taken;
  });
}

void Shared::credit(const PlayerUuid& player, std::vector<Stack> stacks) {
  // Returning early also keeps an empty credit from creating an inventory.
  if (stacks.empty()) return;
  std::uint32_t lost = 0;
  bool changed = false;
  {
    std::lock_guard lock(inventories_.mutex);
    // Unlike `debit`, this creates a missing inventory. All stacks go in under one lock, so no
    // reader sees half of a credit.
    auto it = inventories_.map.find(player);
    if (it == inventories_.map.end()) it = inventories_.map.emplace(player, fresh_slots()).first;
    for (Stack& stack : stacks) {
      const std::uint32_t units = stack.units;
      const auto rest = it->second.insert_within(inv::kMainView, std::move(stack));
      const std::uint32_t left = rest ? rest->units : 0;
      // One stack that fits even partly is enough to set the mark, while the remainders add up: if
      // the first stack fits whole and the second leaves 3 of its 5 units, `changed` is true and
      // `lost` is 3.
      changed = changed || left != units;
      lost += left;
    }
  }
  // Units that fit nowhere are gone; say so rather than lose them silently.
  if (lost > 0) log_lost("a credited stack fitted nowhere and is lost", player, lost);
  if (changed) mark_inventory_dirty(player);
}

bool Shared::click_slot(const PlayerUuid& player, std::string_view view, std::size_t slot,
                        Click click, std::optional<std::string_view> second_view) {
  return with_slots(inventories_, player, false, [&](Slots& s) {
    bool changed = false;
    switch (click) {
      case Click::Left:
        changed = s.left_click(view, slot);
        break;
      case Click::Right:
        changed = s.split_or_place(view, slot, false);
        break;
      case Click::ShiftLeft:
        if (second_view) {
          // With a second view open, a shift-click moves the stack across: from the second view
          // into the main one, from any other view into the second. Without the comparison, a
          // click in the second view would name itself as the target.
          changed = s.transfer(view, slot, *second_view == view ? inv::kMainView : *second_view);
        } else {
          changed = s.stow(view, slot, inv::kHotbarSplit);
        }
        break;
      case Click::ShiftRight:
        changed = s.split_or_place(view, slot, true);
        break;
    }
    if (changed) mark_inventory_dirty(player);  // still under `inventories`
    return changed;
  });
}

void Shared::swap_offhand(const PlayerUuid& player, std::size_t slot) {
  const bool changed = with_slots(inventories_, player, false,
                                  [&](Slots& s) { return s.swap_offhand(inv::kMainView, slot); });
  if (changed) mark_inventory_dirty(player);
}

std::optional<Stack> Shared::take_held(const PlayerUuid& player, inv::TakeMode mode) {
  auto taken = with_slots(inventories_, player, std::optional<Stack>(),
                          [&](Slots& s) { return s.take_held(mode); });
  // A mark is needed only if something left the hand; an empty result means that the slots are as
  // before. `untake_held` is the way back for a stack taken here.
  if (taken) mark_inventory_dirty(player);
  return taken;
}

bool Shared::return_held(const PlayerUuid& player) {
  const bool changed = with_slots(inventories_, player, false,
                                  [](Slots& s) { return s.return_held(inv::kMainView); });
  if (changed) mark_inventory_dirty(player);
  return changed;
}

void Shared::untake_held(const PlayerUuid& player, Stack stack) {
  const std::uint32_t units = stack.units;
  // `units` is the fallback because a player without an inventory can take nothing back, so the
  // whole stack counts as lost and is logged.
  const std::uint32_t lost = with_slots(inventories_, player, units, [&](Slots& s) {
    const auto rest = s.untake_held(inv::kMainView, std::move(stack));
    return rest ? rest->units : std::uint32_t{0};
  });
  if (lost > 0) log_lost("an unclaimed drop fitted nowhere and is lost", player, lost);
  mark_inventory_dirty(player);
}

void Shared::mark_inventory_dirty(const PlayerUuid& player) {
  std::lock_guard lock(inventory_dirty_mutex_);
  // The dirty table is a set, so several changes before the next read leave a single mark.
  inventory_dirty_.insert(player);
}

bool Shared::take_inventory_dirty(const PlayerUuid& player) {
  std::lock_guard lock(inventory_dirty_mutex_);
  // Reading the mark also clears it, so of two callers only one gets true. Take the mark before
  // reading the slots: a change that lands in between then sets a new one.
  return inventory_dirty_.erase(player) > 0;
}

bool Shared::with_inventory(const PlayerUuid& player, const std::function<void(Slots&)>& change) {
  // True means that the inventory exists and `change` ran, not that anything changed. No dirty
  // mark is set here, so a caller that alters the slots must set it.
  return with_slots(inventories_, player, false, [&](Slots& s) {
    change(s);
    return true;
  });
}

MaterialId Shared::wire_material(MaterialId material) const {
  if (material_map.is_identity()) return material;
  const auto& table = material_map.world_ids();
  // The id is used as an index, so one past the end of the table must be caught first. An id with
  // no entry goes out as `kUnknown`, not as its local number, which could name another material on
  // the wire.
  if (material < table.size() && table[material]) return *table[material];
  return orrvik_core::material::kUnknown;
}

orrvik_core::proto::StackDef Shared::wire_stack(const Stack& stack) const {
  orrvik_core::proto::StackDef def;
  def.material = wire_material(stack.material);
  def.units = stack.units;
  def.shape = stack.shape.cut_mask();
  if (stack.detail) def.detail = std::string(stack.detail->begin(), stack.detail->end());
  if (stack.cells) {
    def.cells.reserve(stack.cells->size());
    for (const MaterialId cell : *stack.cells) {
      // Air stands for an empty cell and skips the mapping; a table without an entry for it would
      // turn every gap into `kUnknown`.
      def.cells.push_back(cell == orrvik_core::material::kAir ? cell : wire_material(cell));
    }
  }
  return def;
}

std::vector<ServerMessage> Shared::view_updates(const PlayerUuid& player) const {
  // Working from a copy frees the lock while the messages are built, and all views show the same
  // moment.
  const auto slots = slots_of(player);
  if (!slots) return {};
  const auto wire = [this](const std::optional<Stack>& s) {
    return s ? std::optional(wire_stack(*s)) : std::nullopt;
  };
  std::vector<ServerMessage> out;
  out.reserve(slots->views.size());
  for (const inv::View& view : slots->views) {
    // The held stack is repeated in each message: three views give three messages with the same
    // `held`.
    ServerMessage::ViewContents contents{view.name, {}, wire(slots->held)};
    contents.slots.reserve(view.slots.size());
    for (const auto& s : view.slots) contents.slots.push_back(wire(s));
    out.emplace_back(std::move(contents));
  }
  return out;
}

void Shared::select_tool(const PlayerUuid& player, std::optional<std::string_view> tool) {
  std::optional<std::string> known;
  // An unregistered name is stored as no tool, which `resolve_tool` later answers with the
  // default.
  if (tool && tools.contains(*tool)) known = std::string(*tool);
  std::lock_guard lock(bodies_->mutex);
  const auto it = bodies_->map.find(player);
  if (it == bodies_->map.end()) return;
  it->second.tool = std::move(known);
  // Dig progress is dropped on every selection, even of the tool already in use, so progress made
  // with one tool is not carried to another.
  it->second.dig.reset();
}

const orrvik_core::script::vm::Tool* Shared::resolve_tool(
    std::optional<std::string_view> tool) const {
  // The named tool comes first, then the default, then null, which callers must check. The pointer
  // leads into `tools` and lasts only as long as that entry.
  if (tool) {
    if (const auto it = tools.find(*tool); it != tools.end()) return &it->second;
  }
  if (default_tool) {
    if (const auto it = tools.find(*default_tool); it != tools.end()) return &it->second;
  }
  return nullptr;
}

std::uint8_t Shared::place_brush(const PlayerUuid& player) const {
  std::optional<std::string> tool;
  {
    std::lock_guard lock(bodies_->mutex);
    const auto it = bodies_->map.find(player);
    if (it == bodies_->map.end()) return orrvik_core::dig::kModeBlock;
    // The name is copied so that the lookup can run after the body lock is released.
    tool = it->second.tool;
  }
  const auto* found = resolve_tool(tool);
  return found != nullptr ? orrvik_core::script::vm::mode_of(found->brush) : orrvik_core::dig::kModeBlock;
}

}  // namespace orrvik_server::transport::endpoint
