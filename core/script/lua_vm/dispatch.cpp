// Hook dispatch: asks the mods of a hook list in order, each under a fresh budget, and
// folds their answers into one `HookOutcome`. A handler's failure disables its mod and
// never refuses the action. An answer is read while its call's budget is still armed,
// raw where it is plain data, so no metamethod of a mod runs without a budget.
#include <fmt/format.h>

#include <algorithm>

#include "core/base/log.h"
#include "core/script/lua_vm/hooks.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/base/unicode.h"

namespace orrvik_core::script {
namespace {

using Failure = LuaVm::ResultReader::Failure;

// Shared opening of both `drops` refusals: a field that is no table gets ", not" and its type name
// after it, a pair that does not read gets a colon and the conversion's own error.
constexpr std::string_view kDropsError = "`drops` is a table of block id to units per block";

// Pushes answer.drops by ordinary indexing (the answer's metamethods apply).
lua::Result<void> get_drops(lua_State* L, int answer) {
  // The protected body finds this copy at index 1 of its own stack; the answer itself keeps its
  // slot, which `read_drops` cuts back to afterwards.
  lua_pushvalue(L, answer);
  auto body = [](lua_State* S) -> int {
    // This lookup may run the mod's `__index`, which can raise, so it happens inside `protect` and
    // the error comes back as a result.
    lua_getfield(S, 1, "drops");
    return 1;
  };
  return lua::protect(L, 1, 1, body);
}

// Reads a `drops` table (at `table`) raw: block id (text; a number key as its text) to
// units (u32). Errors: the first pair that does not read.
lua::Result<vm::HookOutcome::Drops> read_drops_table(lua_State* L, int table,
                                                     std::string_view mod_id) {
  vm::HookOutcome::Drops drops;
  // A nil key starts the walk. `lua_next` promises no order, which is why the pairs are sorted
  // before they are returned.
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    lua_pushvalue(L, -2);  // a copy of the key: converting the walk's own key breaks it
    auto id = lua::to_text(L, -1);
    lua_pop(L, 1);
    // A key that gave no text passes its error on as the units' error, so the one check below
    // covers both halves of the pair.
    lua::Result<std::uint32_t> units = id ? lua::to_integer<std::uint32_t>(L, -1)
                                          : lua::Result<std::uint32_t>(std::unexpected(id.error()));
    if (!units) {
      lua_pop(L, 2);
      return lua::fail(fmt::format("{}: {}", kDropsError, units.error().text));
    }
    // Entries are not merged: in `{[1] = 2, ["1"] = 3}` both keys read as the text `1`, so the
    // list gets two entries for that block, with 2 and 3 units.
    drops.emplace_back(named_block(mod_id, *id), *units);
    // Takes off the value only; the key has to stay on top for the next `lua_next`.
    lua_pop(L, 1);
  }
  // By id, then units: equal entries are identical, so a plain sort is as stable.
  std::sort(drops.begin(), drops.end());
  return drops;
}

// A handler's first answer, read while the call is armed.
class AnswerReader final : public LuaVm::ResultReader {
 public:
  // Holds a view of the mod id, not a copy, so the string behind it must outlive the reader;
  // `run_hook_over` passes the id of an entry it keeps for the whole loop.
  AnswerReader(std::string_view mod_id, bool observe) : mod_id_(mod_id), observe_(observe) {}

  bool refused = false;                        // `false`, or a text (outside observe)
  std::optional<std::string> reason;           // the text of a refusal by text
  // An empty `drops` table sets this to an empty list, which is not the same as unset:
  // `run_hook_over` then replaces the drops of earlier mods with nothing.
  std::optional<vm::HookOutcome::Drops> drops;  // a readable `drops` answer

  // An empty return means the answer was read, not that the mod agreed; a refusal shows in
  // `refused`. Nil, numbers and other types fall to the default and count as no opinion. Under
  // observe only a table still has an effect, through its `drops`.
  std::optional<Failure> read(lua_State* L) override {
    int answer = lua_gettop(L);
    switch (lua_type(L, answer)) {
      case LUA_TBOOLEAN:
        refused = !observe_ && lua_toboolean(L, answer) == 0;
        return std::nullopt;
      case LUA_TSTRING: {
        if (observe_) return std::nullopt;
        std::size_t size = 0;
        // The value is already a string, so this call converts nothing. The size is taken along
        // because a Lua string may contain zero bytes.
        const char* text = lua_tolstring(L, answer, &size);
        reason = vm::cut_hook_message(unicode::lossy_utf8(std::string_view(text, size)));
        refused = true;
        return std::nullopt;
      }
      case LUA_TTABLE: return read_drops(L, answer);
      default: return std::nullopt;
    }
  }

 private:
  // Returns with the stack cut back to the answer once the field has been fetched, whether or not
  // it could be read. The flag in `Failure` tells running out of memory from other errors.
  std::optional<Failure> read_drops(lua_State* L, int answer) {
    auto got = get_drops(L, answer);
    if (!got) return Failure{got.error().text, got.error().status == LUA_ERRMEM};
    int field = lua_gettop(L);
    std::optional<Failure> failure;
    if (lua_istable(L, field)) {
      auto read = read_drops_table(L, field, mod_id_);
      if (read)
        drops = std::move(*read);
      else
        failure = Failure{std::move(read).error().text, read.error().status == LUA_ERRMEM};
    } else if (!lua_isnil(L, field)) {
      failure = Failure{fmt::format("{}, not {}", kDropsError, lua::type_name(L, field))};
    }
    lua_settop(L, answer);
    return failure;
  }

  std::string_view mod_id_;
  bool observe_;
};

// Turns the list at `list` into dispatch entries; none when it is missing or not a table.
std::vector<LuaVm::DispatchEntry> list_entries(lua_State* L, std::string_view list) {
  std::vector<LuaVm::DispatchEntry> entries;
  int top = lua_gettop(L);
  if (auto got = lua::get_registry(L, list); got && lua_istable(L, -1)) {
    // The ids are copied out before a handler runs, so a handler that changes the list cannot
    // disturb the dispatch already under way.
    each_text(L, -1, false, [&](std::string_view mod_id) {
      entries.push_back({std::string(mod_id), false});
      return true;
    });
  }
  lua_settop(L, top);
  return entries;
}

const char* brush_name(vm::Brush brush) {
  switch (brush) {
    case vm::Brush::Block: return "block";
    case vm::Brush::Subnode: return "subnode";
    case vm::Brush::Whole: return "whole";
  }
  // Reached only by a value outside the named brushes, which an enum can hold after a cast.
  return "block";
}

}  // namespace

lua::Result<void> set_integer_field(lua_State* L, int table, std::string_view key,
                                    lua_Integer value) {
  // Made absolute before the push: a caller's -1 would otherwise point at the new value instead of
  // the table.
  table = lua_absindex(L, table);
  lua_pushinteger(L, value);
  return lua::set_field(L, table, key);
}

lua::Result<void> set_text_field(lua_State* L, int table, std::string_view key,
                                 std::string_view value) {
  table = lua_absindex(L, table);
  if (auto pushed = lua::push_text(L, value); !pushed) return pushed;
  return lua::set_field(L, table, key);
}

lua::Result<void> set_boolean_field(lua_State* L, int table, std::string_view key, bool value) {
  table = lua_absindex(L, table);
  lua_pushboolean(L, value ? 1 : 0);
  return lua::set_field(L, table, key);
}

// Leaves the new event table on top of the stack for the caller to fill and remove; if the player
// cannot be set, the table is popped again.
std::expected<void, std::string> LuaVm::hook_event(const identity::PlayerUuid& player) {
  lua_State* L = state();
  if (auto made = lua::new_table(L); !made) return std::unexpected(std::move(made).error().text);
  if (auto set = set_text_field(L, -1, "player", player.to_hex()); !set) {
    lua_pop(L, 1);
    return std::unexpected(std::move(set).error().text);
  }
  return {};
}

// On success exactly one table is left on top; on failure the stack is as it was before the call.
std::expected<void, std::string> LuaVm::dig_event_table(const vm::DigEvent& dig) {
  lua_State* L = state();
  ORRVIK_TRY(hook_event(dig.player));
  int event = lua_gettop(L);
  lua::Result<void> set = set_text_field(L, event, "domain", dig.domain);
  // Each step runs only if the one before it succeeded, so `set` ends up holding the first error.
  if (set) set = set_integer_field(L, event, "x", dig.cell.x);
  if (set) set = set_integer_field(L, event, "y", dig.cell.y);
  if (set) set = set_integer_field(L, event, "z", dig.cell.z);
  if (set) set = set_integer_field(L, event, "material", dig.material);
  if (set) set = set_text_field(L, event, "brush", brush_name(dig.brush));
  if (!set) {
    lua_settop(L, event - 1);
    return std::unexpected(std::move(set).error().text);
  }
  return {};
}

vm::HookOutcome LuaVm::run_hook(std::string_view hook, std::string_view list, int event) {
  return run_hook_over(hook, list_entries(state(), list), event, false);
}

vm::HookOutcome LuaVm::observe_hook(std::string_view hook, std::string_view list, int event) {
  return run_hook_over(hook, list_entries(state(), list), event, true);
}

// Each handler gets the same event table, so a field one mod writes is seen by the mods asked
// after it. The stack returns to `top` after each call, which keeps the event at its index.
vm::HookOutcome LuaVm::run_hook_over(std::string_view hook, std::vector<DispatchEntry> entries,
                                     int event, bool observe) {
  lua_State* L = state();
  event = lua_absindex(L, event);
  int top = lua_gettop(L);
  vm::HookOutcome outcome;
  for (const auto& entry : entries) {
    // Checked at each entry's turn rather than once before the loop, so a fault that arises while
    // earlier handlers run still counts.
    if (is_faulted(entry.mod_id)) continue;
    auto got = lua::get_registry(L, handler_key(hook, entry.mod_id, entry.scoped));
    if (!got) continue;
    if (!lua_isfunction(L, -1)) {
      lua_settop(L, top);
      continue;
    }
    lua_pushvalue(L, event);
    // A new reader for each entry, so no refusal or drops carry over from the mod before.
    AnswerReader reader(entry.mod_id, observe);
    auto result = enter(entry.mod_id, hook, 1, 1, &reader);
    // The reader has already copied the answer into C++ values, so the Lua result can go before
    // the status is looked at.
    lua_settop(L, top);
    switch (result.status) {
      case Entry::Skipped:
      case Entry::Stopped:
      // These three end like a mod with no opinion: nothing is logged or added to `failures`, and
      // the next mod is asked.
      case Entry::NotArmed: continue;
      case Entry::Failed:
        log_fault(
            fmt::format("disabling mod after a {} failure; the action is allowed to proceed", hook),
            entry.mod_id, *result.error);
        // The error text is moved out only after `log_fault` has used it; the other order would
        // log an emptied string.
        outcome.failures.push_back({entry.mod_id, std::move(*result.error)});
        continue;
      case Entry::Unreadable:
        log_fault(fmt::format("disabling mod after a {} answer the engine could not read; the "
                              "action is allowed to proceed",
                              hook),
                  entry.mod_id, *result.error);
        outcome.failures.push_back({entry.mod_id, std::move(*result.error)});
        continue;
      case Entry::Ran: break;
    }
    // The last readable `drops` wins whole, without merging: if one mod answers `{a = 1}` and a
    // later one `{b = 2}`, only `b` remains. A mod that gives none leaves the earlier list
    // standing.
    if (reader.drops) outcome.drops = std::move(reader.drops);
    // The first refusal ends the walk, so later mods are not asked. A plain `false` leaves
    // `reason` unset, and drops set by earlier mods stay in the outcome.
    if (reader.refused) {
      outcome.reason = std::move(reader.reason);
      outcome.proceed = false;
      return outcome;
    }
  }
  return outcome;
}

// Asks one mod only and reads its answer straight from the stack, without a reader. The answer
// sets `taken`, and only the boolean `true` does so; a number or text does not, although Lua
// treats both as true.
vm::HookOutcome LuaVm::run_owner_hook(std::string_view owner, std::string_view hook, int event) {
  lua_State* L = state();
  event = lua_absindex(L, event);
  int top = lua_gettop(L);
  vm::HookOutcome outcome;
  if (is_faulted(owner)) return outcome;
  auto got = lua::get_registry(L, handler_key(hook, owner));
  if (!got) return outcome;
  if (!lua_isfunction(L, -1)) {
    lua_settop(L, top);
    return outcome;
  }
  lua_pushvalue(L, event);
  auto result = enter(owner, hook, 1, 1);
  // Read before the stack is cut, which would discard the answer. Both calls look at the raw value
  // and run no metamethod.
  if (result.status == Entry::Ran)
    outcome.taken = lua_type(L, -1) == LUA_TBOOLEAN && lua_toboolean(L, -1) != 0;
  lua_settop(L, top);
  if (result.status == Entry::Failed) {
    log_fault(fmt::format("disabling mod after a {} failure", hook), owner, *result.error);
    outcome.failures.push_back({std::string(owner), std::move(*result.error)});
  }
  return outcome;
}

vm::HookOutcome LuaVm::run_dig_hook(std::string_view hook, std::string_view list,
                                    const vm::DigEvent& dig) {
  lua_State* L = state();
  int top = lua_gettop(L);
  // If the event cannot be built, no mod is asked and the action goes ahead.
  if (!dig_event_table(dig)) return vm::HookOutcome::proceeding();
  auto outcome = run_hook(hook, list, lua_gettop(L));
  lua_settop(L, top);
  return outcome;
}

vm::HookOutcome LuaVm::run_domain_hook(std::string_view hook, std::string_view list,
                                       const vm::DomainMove& move) {
  lua_State* L = state();
  int top = lua_gettop(L);
  // Built in a lambda so that each early failure arrives at the one cleanup below; on success the
  // event table is left on top, where `run_hook` is pointed at it.
  auto built = [&]() -> lua::Result<void> {
    if (auto made = lua::new_table(L); !made) return made;
    int event = lua_gettop(L);
    // Entity ids are the same 64 bits as a Lua integer.
    lua::Result<void> set =
        set_integer_field(L, event, "entity", static_cast<lua_Integer>(move.entity));
    if (set) set = set_text_field(L, event, "from", move.from);
    if (set) set = set_text_field(L, event, "to", move.to);
    return set;
  }();
  if (!built) {
    lua_settop(L, top);
    return vm::HookOutcome::proceeding();
  }
  auto outcome = run_hook(hook, list, lua_gettop(L));
  lua_settop(L, top);
  return outcome;
}

}  // namespace orrvik_core::script
