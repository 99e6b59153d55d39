// Player, block, dialog, dismount and fluid-flow events: each entry point builds its
// event table, hands it to its hook list (a dialog event to its owner alone) and answers
// the mods' combined outcome. An event that cannot be built reaches nobody and proceeds.
// `use_block` orders its handlers itself: the listed handlers of the used block first,
// then the unlisted ones. Players' setting answers are stored here too.
#include <fmt/format.h>

#include <bit>
#include <set>
#include <variant>

#include "core/base/log.h"
#include "core/script/lua_vm/hooks.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/script/lua_vm/readers.h"

namespace orrvik_core::script {
namespace {

// Builds an event on top of `hook_event` with `fill(L, event)`, dispatches it with
// `dispatch(event)` and leaves the stack as it found it.
template <class Fill, class Dispatch>
vm::HookOutcome dispatch_event(LuaVm& vm, const identity::PlayerUuid& player, Fill&& fill,
                               Dispatch&& dispatch) {
  lua_State* L = vm.state();
  int top = lua_gettop(L);
  if (!vm.hook_event(player)) return vm::HookOutcome::proceeding();
  // `hook_event` has left the new event table on top; its index is kept so that `fill` and
  // `dispatch` can address it whatever they push above it.
  int event = lua_gettop(L);
  if (!fill(L, event)) {
    // A failed `fill` may leave a half-built event and loose values above it. Cutting back to
    // `top` removes them all, and no handler sees the partial table.
    lua_settop(L, top);
    return vm::HookOutcome::proceeding();
  }
  auto outcome = dispatch(event);
  lua_settop(L, top);
  return outcome;
}

// Shared by the events that go through `run_hook`. Moves and dismounts call `dispatch_event`
// themselves because they use `observe_hook`, and the use and dialog events because they choose
// their handlers in their own way.
template <class Fill>
vm::HookOutcome cancellable(LuaVm& vm, const identity::PlayerUuid& player, std::string_view hook,
                            std::string_view list, Fill&& fill) {
  return dispatch_event(vm, player, fill, [&](int event) { return vm.run_hook(hook, list, event); });
}

lua::Result<void> set_optional_table(lua_State* L, int event, std::string_view key,
                                     const std::optional<inventory::Stack>& stack) {
  // With no stack the key is not set at all, so a handler reads nil and need not tell an empty
  // table from a missing one.
  if (!stack) return {};
  if (auto made = stack_table(L, *stack); !made) return made;
  return lua::set_field(L, event, key);
}

// Serves both punches and entity uses, so that an entity without an owner looks the same in each:
// the key is absent.
lua::Result<void> set_owner(lua_State* L, int event,
                            const std::optional<identity::PlayerUuid>& owner) {
  if (!owner) return {};
  return set_text_field(L, event, "owner", owner->to_hex());
}

lua::Result<void> set_number_field(lua_State* L, int table, std::string_view key, double value) {
  // Fixes the target before the push, which would otherwise shift what a negative index refers to.
  table = lua_absindex(L, table);
  lua_pushnumber(L, value);
  return lua::set_field(L, table, key);
}

// t[key] = {x, y, z}. A failure may leave the half-built table: callers reset the stack.
lua::Result<void> set_position(lua_State* L, int table, std::string_view key, BlockPos pos) {
  table = lua_absindex(L, table);
  // Each step runs only if the one before it succeeded, so the first error is the one returned and
  // later steps cannot overwrite it. The event builders below follow the same pattern.
  lua::Result<void> set = lua::new_table(L, 0, 3);
  if (set) set = set_integer_field(L, -1, "x", pos.x);
  if (set) set = set_integer_field(L, -1, "y", pos.y);
  if (set) set = set_integer_field(L, -1, "z", pos.z);
  // Uses up the finished position table, so after a success the stack is as high as before the
  // call.
  if (set) set = lua::set_field(L, table, key);
  return set;
}

// The dialog interaction's `kind` and its own fields; indexes counted from 1.
lua::Result<void> set_interaction(lua_State* L, int event, const proto::DialogEvent& interaction) {
  using namespace proto::dialog_event;
  lua::Result<void> set = set_text_field(L, event, "kind", interaction.kind_name());
  if (!set) return set;
  auto name = [&](const std::string& widget) { return set_text_field(L, event, "name", widget); };
  auto slot_click = [&](proto::SlotClick click) {
    return set_text_field(L, event, "click", proto::name(click));
  };
  return std::visit(
      [&](const auto& v) -> lua::Result<void> {
        using V = std::decay_t<decltype(v)>;
        // Starts out as success, so an interaction that matches none of the branches is still a
        // valid event carrying just its `kind`.
        lua::Result<void> done;
        if constexpr (std::is_same_v<V, Pressed>) {
          done = name(v.widget);
          if (done) done = set_text_field(L, event, "click", proto::name(v.click));
        } else if constexpr (std::is_same_v<V, Submitted>) {
          done = name(v.widget);
          if (done) done = set_text_field(L, event, "text", v.text);
        } else if constexpr (std::is_same_v<V, Toggled>) {
          done = name(v.widget);
          if (done) done = set_boolean_field(L, event, "checked", v.checked);
        } else if constexpr (std::is_same_v<V, Slid>) {
          done = name(v.widget);
          if (done) done = set_integer_field(L, event, "value", v.value);
        } else if constexpr (std::is_same_v<V, Chose>) {
          done = name(v.widget);
          // Widened to `lua_Integer` before the 1 is added, so the highest index cannot wrap
          // round. The first choice, 0 here, reaches the script as 1.
          if (done) done = set_integer_field(L, event, "index", lua_Integer{v.index} + 1);
        } else if constexpr (std::is_same_v<V, Clicked>) {
          done = set_text_field(L, event, "view", v.view);
          // Slots are shifted like choices are: slot 0 is `index` 1, which fits a Lua list of the
          // same stacks.
          if (done) done = set_integer_field(L, event, "index", lua_Integer{v.slot} + 1);
          if (done) done = slot_click(v.click);
        } else if constexpr (std::is_same_v<V, Chiselled>) {
          done = name(v.widget);
          if (done) done = set_integer_field(L, event, "shape", v.shape);
          // Without cells the key is left out, so a handler tests for nil rather than for an empty
          // list.
          if (done && !v.cells.empty()) {
            done = cells_table(L, v.cells);
            if (done) done = lua::set_field(L, event, "cells");
          }
        } else if constexpr (std::is_same_v<V, Dropped>) {
          // Has no widget name to report. A stack that comes with the event is added by
          // `dialog_event`, which does so whatever the kind.
          done = slot_click(v.click);
        }
        return done;
      },
      interaction.value);
}

const char* dismount_reason(vm::DismountReason reason) {
  // Has no default branch, so that a compiler can warn when a reason is added to the enum and not
  // here. The return after the switch serves values that match no case.
  switch (reason) {
    case vm::DismountReason::Sneak:
      return "sneak";
    case vm::DismountReason::Dismount:
      return "dismount";
    case vm::DismountReason::Gone:
      return "gone";
    case vm::DismountReason::Leave:
      return "leave";
  }
  return "dismount";
}

// Whether some entry of `orrvik.settings` declares `id`; an unreadable list declares
// nothing.
bool setting_declared(lua_State* L, std::string_view id) {
  int top = lua_gettop(L);
  bool declared = false;
  if (auto got = lua::get_registry(L, vm::kSettingsKey); got && lua_istable(L, -1)) {
    int settings = lua_gettop(L);
    // `declared` is tested first, so the walk ends at a match without pushing another entry.
    // Otherwise it ends at the first nil, and entries after a gap are not seen.
    for (lua_Integer i = 1; !declared && lua_rawgeti(L, settings, i) != LUA_TNIL; ++i) {
      // The tests build on each other: the entry must be a table before its `id` is fetched. The
      // exact string type is asked for, so an `id` that is the number 5 does not match the setting
      // "5".
      if (lua_istable(L, -1) && lua::get_field(L, -1, "id") && lua_type(L, -1) == LUA_TSTRING) {
        std::size_t size = 0;
        const char* text = lua_tolstring(L, -1, &size);
        // Compared with its length, so an id containing a zero byte is not cut short. This must
        // happen before the stack is reset, since the view points into the Lua string.
        declared = std::string_view(text, size) == id;
      }
      // Drops the entry and its `id` but keeps the settings table, so a long list does not fill
      // the stack.
      lua_settop(L, settings);
    }
  }
  lua_settop(L, top);
  return declared;
}

// Fills leave events as well; `player_leave` passes its own event here.
lua::Result<void> set_join(lua_State* L, int event, const vm::JoinEvent& e) {
  return set_text_field(L, event, "name", e.name);
}

// The ordered `on_use` entries for a use at a block of `block_id` (none: no block
// registered with that material). Errors: a list or materials table that is not a
// table, or a list entry that is not text.
lua::Result<std::vector<LuaVm::DispatchEntry>> use_entries(
    lua_State* L, const std::optional<std::string>& block_id) {
  int top = lua_gettop(L);
  // Each way out goes through here, which clears whatever lists are still on the stack. The
  // results hold C++ values only, so they stay valid after that.
  auto done = [&](auto result) {
    lua_settop(L, top);
    return result;
  };
  using Entries = lua::Result<std::vector<LuaVm::DispatchEntry>>;
  // On success the list stays on the stack and its index is the answer, so the caller has to
  // remove it or leave it to `done`.
  auto read_list = [&](std::string_view key) -> lua::Result<int> {
    if (auto got = lua::get_registry(L, key); !got) return std::unexpected(got.error());
    if (!lua_istable(L, -1))
      return lua::fail(fmt::format("`{}` is {}, not a table", key, lua::type_name(L, -1)));
    return lua_gettop(L);
  };
  // Calls `each(mod)` for the list's entries from 1 up to the first nil; each must be text.
  auto walk = [&](int list, std::string_view key, auto&& each) -> lua::Result<void> {
    lua::Result<void> result;
    // The callback stops the walk by returning false, and `result` keeps its reason. The returned
    // index is about something else: the position of an entry that is not text, or 0 when there
    // was none.
    lua_Integer bad = each_text(L, list, true, [&](std::string_view mod) {
      result = each(std::string(mod));
      return result.has_value();
    });
    if (bad == 0) return result;
    // The offending entry is fetched again just to name its type in the message.
    lua_rawgeti(L, list, bad);
    auto refused =
        lua::fail(fmt::format("entry {} of `{}` is {}, not text", bad, key, lua::type_name(L, -1)));
    lua_pop(L, 1);
    return refused;
  };

  std::vector<LuaVm::DispatchEntry> entries;
  // Mods whose listed block was hit. It keeps a mod that appears twice in the scoped list from
  // being added twice, and lets the second pass skip mods that are already in.
  std::set<std::string, std::less<>> matched;
  auto scoped = read_list(vm::kUseScopedList);
  if (!scoped) return done(Entries(std::unexpected(scoped.error())));
  auto listed = walk(*scoped, vm::kUseScopedList, [&](std::string mod) -> lua::Result<void> {
    // With no block name nothing can match, so no scoped handler is added. The list is still
    // walked to its end, and an entry that is not text still fails the whole ordering.
    if (!block_id) return {};
    std::string key = use_materials_key(mod);
    auto materials = read_list(key);
    if (!materials) return std::unexpected(materials.error());
    bool hit = false;
    each_text(L, *materials, false, [&](std::string_view listed) {
      hit = listed == *block_id;
      // The walk must stop at the first match: `hit` is written anew for each entry, so a later
      // one that differs would clear it.
      return !hit;
    });
    // Removes this mod's materials table before the next mod is looked at; the scoped list below
    // it is still being walked.
    lua_pop(L, 1);
    // `insert` copies the name before it is moved into the entry, so the order of the two matters.
    // The true marks a handler chosen by its block.
    if (hit && matched.insert(mod).second) entries.push_back({std::move(mod), true});
    return {};
  });
  if (!listed) return done(Entries(std::unexpected(listed.error())));
  auto users = read_list(vm::kUseList);
  if (!users) return done(Entries(std::unexpected(users.error())));
  auto unlisted = walk(*users, vm::kUseList, [&](std::string mod) -> lua::Result<void> {
    // With scoped {a, b}, users {c, a} and a block that only `a` lists, the result is a (true),
    // then c (false). `b` is dropped, as it is not in the second list.
    if (!matched.contains(mod)) entries.push_back({std::move(mod), false});
    return {};
  });
  if (!unlisted) return done(Entries(std::unexpected(unlisted.error())));
  return done(Entries(std::move(entries)));
}

}  // namespace

// On success the new list is left on top for the caller to store. On a failure while filling, the
// table is removed again, so the caller's stack is unchanged.
lua::Result<void> cells_table(lua_State* L, std::span<const MaterialId> cells) {
  if (auto made = lua::new_table(L, static_cast<int>(cells.size())); !made) return made;
  int table = lua_gettop(L);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    lua_pushinteger(L, cells[i]);
    // The shift by 1 makes cell 0 the first entry of the Lua list.
    if (auto set = set_index(L, table, static_cast<lua_Integer>(i) + 1); !set) {
      lua_settop(L, table - 1);
      return set;
    }
  }
  return {};
}

// Keeps the same bargain as `cells_table`: one table on top after a success, nothing added after a
// failed fill. `push_entity` uses it for an entity's item, so events and entities show stacks
// alike.
lua::Result<void> stack_table(lua_State* L, const inventory::Stack& stack) {
  if (auto made = lua::new_table(L); !made) return made;
  int table = lua_gettop(L);
  std::uint32_t piece = stack.piece_cells();
  // Runs as a lambda so that every step that fails comes out at one place, where the half-built
  // table is taken off the stack.
  auto filled = [&]() -> lua::Result<void> {
    lua::Result<void> set = set_integer_field(L, table, "material", stack.material);
    if (set) set = set_integer_field(L, table, "units", stack.units);
    // `blocks` and `nodes` split the same total: two full blocks and one unit more give `blocks` 2
    // and `nodes` 1.
    if (set) set = set_integer_field(L, table, "blocks", stack.units / inventory::kBlockUnits);
    if (set) set = set_integer_field(L, table, "nodes", stack.units % inventory::kBlockUnits);
    // Whole pieces, rounded down: 10 units in pieces of 4 count as 2. A piece size of 0 has to be
    // caught first, since dividing by it is undefined.
    if (set) set = set_integer_field(L, table, "count", piece == 0 ? 0 : stack.units / piece);
    // A cut answers its mask, a block-filling set of cells the full mask; loose
    // material has no shape.
    if (set && !stack.shape.is_whole())
      set = set_integer_field(L, table, "shape", stack.shape.cut_mask());
    else if (set && stack.cells)
      set = set_integer_field(L, table, "shape", kAllCells);
    if (set && stack.cells) {
      // `cells_table` takes a contiguous span, so the cells are copied one by one into a plain
      // array of 27 first.
      std::array<MaterialId, 27> cells{};
      for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = (*stack.cells)[i];
      set = cells_table(L, cells);
      if (set) set = lua::set_field(L, table, "cells");
    }
    if (set && stack.detail) {
      const auto& bytes = *stack.detail;
      // Passed with its length as raw bytes, so zero bytes inside the detail survive. Scripts get
      // a Lua string that need not be readable text.
      set = set_text_field(L, table, "detail",
                           std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    return set;
  }();
  if (!filled) lua_settop(L, table - 1);
  return filled;
}

vm::HookOutcome LuaVm::player_join(const vm::JoinEvent& e) {
  return cancellable(*this, e.player, vm::kPlayerJoinHook, vm::kPlayerJoinList,
                     [&](lua_State* L, int event) { return set_join(L, event, e); });
}

vm::HookOutcome LuaVm::player_leave(const vm::LeaveEvent& e) {
  return cancellable(*this, e.player, vm::kPlayerLeaveHook, vm::kPlayerLeaveList,
                     [&](lua_State* L, int event) { return set_join(L, event, e); });
}

vm::HookOutcome LuaVm::player_move(const vm::MoveEvent& e) {
  auto fill = [&](lua_State* L, int event) -> lua::Result<void> {
    // The plain coordinates are where the player has arrived. Where the move began is added under
    // `from`, and only when it is known.
    lua::Result<void> set = set_integer_field(L, event, "x", e.to.x);
    if (set) set = set_integer_field(L, event, "y", e.to.y);
    if (set) set = set_integer_field(L, event, "z", e.to.z);
    if (set) set = set_text_field(L, event, "domain", e.domain);
    if (set && e.from) set = set_position(L, event, "from", *e.from);
    return set;
  };
  return dispatch_event(*this, e.player, fill, [&](int event) {
    return observe_hook(vm::kPlayerMoveHook, vm::kPlayerMoveList, event);
  });
}

vm::HookOutcome LuaVm::chat(const vm::ChatEvent& e) {
  return cancellable(*this, e.player, vm::kChatHook, vm::kChatList, [&](lua_State* L, int event) {
    return set_text_field(L, event, "text", e.text);
  });
}

vm::HookOutcome LuaVm::action(const vm::ActionEvent& e) {
  return cancellable(*this, e.player, vm::kActionHook, vm::kActionList,
                     [&](lua_State* L, int event) -> lua::Result<void> {
                       lua::Result<void> set = set_text_field(L, event, "id", e.id);
                       if (set) set = set_boolean_field(L, event, "pressed", e.pressed);
                       return set;
                     });
}

vm::HookOutcome LuaVm::place(const vm::PlaceEvent& e) {
  return cancellable(*this, e.player, vm::kPlaceHook, vm::kPlaceList,
                     [&](lua_State* L, int event) -> lua::Result<void> {
                       lua::Result<void> set = set_text_field(L, event, "domain", e.domain);
                       if (set) set = set_integer_field(L, event, "x", e.pos.x);
                       if (set) set = set_integer_field(L, event, "y", e.pos.y);
                       if (set) set = set_integer_field(L, event, "z", e.pos.z);
                       if (set) set = set_integer_field(L, event, "material", e.material);
                       if (set) set = set_integer_field(L, event, "occupancy", e.occupancy);
                       if (set) set = set_integer_field(L, event, "units", e.units);
                       if (set) set = set_boolean_field(L, event, "swept", e.swept);
                       // `cells` is set only for a placement that carries them; otherwise the
                       // handler goes by `material` and `occupancy`.
                       if (set && e.cells) {
                         set = cells_table(L, *e.cells);
                         if (set) set = lua::set_field(L, event, "cells");
                       }
                       return set;
                     });
}

// The attacker is the event's player, so `player` and `attacker` hold the same value in a handler.
vm::HookOutcome LuaVm::punch(const vm::PunchEvent& e) {
  return cancellable(*this, e.attacker, vm::kPunchHook, vm::kPunchList,
                     [&](lua_State* L, int event) -> lua::Result<void> {
                       // `attacker` is read back from the event's own `player` field.
                       lua::Result<void> set = lua::get_field(L, event, "player");
                       // `get_field` left the value on top and this store uses it up, so the
                       // player need not be built a second time.
                       if (set) set = lua::set_field(L, event, "attacker");
                       if (set)
                         set = set_integer_field(L, event, "target",
                                                 static_cast<lua_Integer>(e.target));
                       if (set) set = set_owner(L, event, e.owner);
                       return set;
                     });
}

vm::HookOutcome LuaVm::use_entity(const vm::UseEntityEvent& e) {
  return cancellable(*this, e.player, vm::kUseEntityHook, vm::kUseEntityList,
                     [&](lua_State* L, int event) -> lua::Result<void> {
                       lua::Result<void> set = set_integer_field(
                           L, event, "target", static_cast<lua_Integer>(e.target));
                       if (set) set = set_owner(L, event, e.owner);
                       if (set) set = set_optional_table(L, event, "held", e.held);
                       return set;
                     });
}

vm::HookOutcome LuaVm::use_block(const vm::UseBlockEvent& e) {
  auto fill = [&](lua_State* L, int event) -> lua::Result<void> {
    lua::Result<void> set;
    // Without a target the event has no coordinates and no `material`, which is how a handler can
    // tell a use in the air. `domain` and `held` are filled either way.
    if (e.target) {
      const auto& [cell, material] = *e.target;
      set = set_integer_field(L, event, "x", cell.x);
      if (set) set = set_integer_field(L, event, "y", cell.y);
      if (set) set = set_integer_field(L, event, "z", cell.z);
      if (set) set = set_integer_field(L, event, "material", material);
    }
    if (set) set = set_text_field(L, event, "domain", e.domain);
    if (set) set = set_optional_table(L, event, "held", e.held);
    return set;
  };
  return dispatch_event(*this, e.player, fill, [&](int event) {
    // A use without a block has nothing to order by, so it goes to a list of its own through the
    // ordinary `run_hook`.
    if (!e.target) return run_hook(vm::kUseHook, vm::kUseAnywhereList, event);
    lua_State* L = state();
    // Failure and absence differ here: an error ends the use unhandled, while a block without a
    // name goes on to `use_entries`, which then returns the unlisted handlers alone.
    auto block = lua_vm::block_name_of(L, e.target->second);
    auto entries = block ? use_entries(L, *block)
                         : lua::Result<std::vector<DispatchEntry>>(std::unexpected(block.error()));
    // A list that cannot be read stops all handlers of this use, since a partial order could let
    // the wrong mod answer first. The use itself proceeds, and the error goes to the log.
    if (!entries) {
      log::error("could not order the on_use handlers; the use is unhandled",
                 {{"error", entries.error().text}});
      return vm::HookOutcome::proceeding();
    }
    // The entries are already chosen and sorted, so they are handed over directly and no list name
    // is looked up again.
    return run_hook_over(vm::kUseHook, std::move(*entries), event, false);
  });
}

vm::HookOutcome LuaVm::dialog_event(const vm::DialogEvent& e) {
  auto fill = [&](lua_State* L, int event) -> lua::Result<void> {
    lua::Result<void> set = set_text_field(L, event, "form", e.form);
    if (set) set = set_interaction(L, event, e.event);
    if (set) set = set_optional_table(L, event, "stack", e.stack);
    return set;
  };
  // Only the dialog's owner is asked, whoever else registered the hook.
  return dispatch_event(*this, e.player, fill, [&](int event) {
    // Takes the owner's mod id in place of a list name.
    return run_owner_hook(e.mod_id, vm::kDialogEventHook, event);
  });
}

vm::HookOutcome LuaVm::dismounted(const vm::DismountEvent& e) {
  auto fill = [&](lua_State* L, int event) -> lua::Result<void> {
    lua::Result<void> set =
        set_integer_field(L, event, "entity", static_cast<lua_Integer>(e.entity));
    if (set) set = set_text_field(L, event, "reason", dismount_reason(e.reason));
    if (set) set = set_text_field(L, event, "domain", e.domain);
    // Written as Lua floats and not integers, as the position here may lie inside a block.
    if (set) set = set_number_field(L, event, "x", e.x);
    if (set) set = set_number_field(L, event, "y", e.y);
    if (set) set = set_number_field(L, event, "z", e.z);
    return set;
  };
  return dispatch_event(*this, e.player, fill, [&](int event) {
    return observe_hook(vm::kDismountHook, vm::kDismountList, event);
  });
}

vm::HookOutcome LuaVm::fluid_flow(const vm::FluidFlowEvent& e) {
  // No player is behind a flow, so the event does not come from `hook_event` and has no `player`
  // field. The table and the stack cleanup that `dispatch_event` gives the others are therefore
  // done here by hand.
  lua_State* L = state();
  int top = lua_gettop(L);
  auto block = block_id_of(e.material);
  auto built = [&]() -> lua::Result<void> {
    // Room for the eight keys set below; `block` and `meets` may be missing.
    if (auto made = lua::new_table(L, 0, 8); !made) return made;
    int event = lua_gettop(L);
    lua::Result<void> set = set_position(L, event, "from", e.from);
    if (set) set = set_position(L, event, "into", e.into);
    if (set) set = set_text_field(L, event, "fluid", e.fluid);
    if (set) set = set_integer_field(L, event, "volume", e.volume);
    if (set) set = set_integer_field(L, event, "occupancy", e.occupancy);
    // One unit for each set bit of the mask: an occupancy of binary 1011 gives 3.
    if (set) set = set_integer_field(L, event, "units", std::popcount(e.occupancy));
    if (set && block) set = set_text_field(L, event, "block", *block);
    if (set && e.other) set = set_text_field(L, event, "meets", *e.other);
    return set;
  }();
  // As with the player events, a table that could not be completed is dropped and the flow goes
  // ahead unasked.
  if (!built) {
    lua_settop(L, top);
    return vm::HookOutcome::proceeding();
  }
  // Each field setter used up what it pushed, so the event table is on top again and the current
  // top is its index.
  auto outcome = run_hook(vm::kFluidFlowHook, vm::kFluidFlowList, lua_gettop(L));
  lua_settop(L, top);
  return outcome;
}

void LuaVm::set_player_setting(const identity::PlayerUuid& player, std::string_view setting,
                               std::uint32_t answer) {
  // Answers are kept in the registry as a table of tables: first the player's UUID in hex, then
  // the setting id. An answer given again replaces the earlier one.
  lua_State* L = state();
  int top = lua_gettop(L);
  // Only declared settings are kept: the ids come from clients, and every stored answer
  // takes from the memory all mods share.
  if (!setting_declared(L, setting)) return;
  auto got = lua::get_registry(L, vm::kAnswersKey);
  if (!got) return;
  // Without an answers table there is nowhere to store, so the answer is dropped quietly.
  if (!lua_istable(L, -1)) return lua_settop(L, top);
  int answers = lua_gettop(L);
  std::string key = player.to_hex();
  if (auto entry = lua::get_field(L, answers, key); !entry) return lua_settop(L, top);
  // Met on a player's first stored answer: the value found is taken off and a fresh table takes
  // its place.
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    if (!lua::new_table(L)) return lua_settop(L, top);
    // Storing the table uses up one reference, so a second is pushed first. The one that remains
    // on top receives the answer below.
    lua_pushvalue(L, -1);
    if (!lua::set_field(L, answers, key)) return lua_settop(L, top);
  }
  lua_pushinteger(L, answer);
  (void)lua::set_field(L, -2, setting);  // a failure leaves the earlier answer
  lua_settop(L, top);
}

}  // namespace orrvik_core::script
