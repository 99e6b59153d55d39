// The instruction budget as the VM arms it, the classification of a failed entry, the
// faulted set, and the guarded call every entry into a mod's code follows.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/base/log.h"
#include "core/script/budget.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/script/lua_vm/registry_keys.h"
#include "core/script/memory_cap.h"

namespace orrvik_core::script {

vm::ScriptError install_error(std::string detail) {
  return vm::script_error::Vm{std::string(LuaVm::kBackend), std::move(detail)};
}

vm::ScriptError classify(std::string_view text, bool memory_error, bool budget_exceeded,
                         std::string_view mod_id, std::string_view context,
                         std::string time_fault) {
  if (budget_exceeded || text.find(budget::kExceededText) != std::string_view::npos)
    return vm::script_error::BudgetExceeded{std::string(mod_id), std::string(context),
                                            std::move(time_fault)};
  if (memory_error || text.find(lua::kMemoryErrorText) != std::string_view::npos)
    return vm::script_error::OutOfMemory{std::string(mod_id), std::string(context)};
  return vm::script_error::Runtime{std::string(mod_id), std::string(context), std::string(text)};
}

void LuaVm::fault(std::string_view mod_id) {
  if (faulted_->with([&](auto& set) { return set.emplace(mod_id).second; }))
    unreleased_.emplace_back(mod_id);
}

void LuaVm::settle_faults() {
  lua_State* L = state();
  lua_Debug running;
  // Inside a script's call the state still runs its code: the entry settles when over.
  if (lua_getstack(L, 0, &running) != 0) return;
  trail_.unwinding = false;
  for (auto& met : std::exchange(trail_.faults, {})) {
    vm::ScriptError error = vm::script_error::Runtime{
        met.mod_id, fmt::format("a call from `{}`", met.caller), std::move(met.text)};
    fault_notes_->note(met.mod_id, vm::fault_note(error));
    fault_errors_.try_emplace(met.mod_id, std::move(error));
    unreleased_.push_back(std::move(met.mod_id));
  }
}

void LuaVm::release_faulted() {
  lua_State* L = state();
  lua_Debug running;
  if (unreleased_.empty() || lua_getstack(L, 0, &running) != 0) return;
  for (const auto& mod_id : std::exchange(unreleased_, {})) {
    release_mod(mod_id);
    memory_cap::retire(memory_account(), memory_cap::owner_of(memory_account(), mod_id));
  }
  lua_gc(L, LUA_GCCOLLECT);
}

void LuaVm::settle_memory(std::string_view mod_id, std::string_view context) {
  lua_Debug running;
  if (lua_getstack(state(), 0, &running) != 0) return;
  const auto hoarder = memory_cap::take_hoarder(memory_account());
  if (!hoarder) return;
  if (!is_faulted(hoarder->mod_id)) {
    const std::string where = hoarder->mod_id == mod_id
                                  ? std::string(context)
                                  : fmt::format("`{}`'s {}", mod_id, context);
    vm::ScriptError error = vm::script_error::OutOfMemory{hoarder->mod_id, where, hoarder->held};
    log_fault("disabling the mod that held the most script memory at the limit", hoarder->mod_id,
              error);
    fault_notes_->note(hoarder->mod_id, vm::fault_note(error));
    fault_errors_.try_emplace(hoarder->mod_id, std::move(error));
    fault(hoarder->mod_id);
  }
  release_faulted();
}

void LuaVm::release_mod(std::string_view mod_id) {
  lua_State* L = state();
  const auto found = environments_.find(mod_id);
  const int env = found != environments_.end() ? found->second : LUA_NOREF;
  // Hook handlers stand under "orrvik.<hook>.<mod>" and "orrvik.<hook>.scoped.<mod>"; ids
  // hold no dot, so the suffix names one mod.
  const std::string suffix = fmt::format(".{}", mod_id);
  // Raw reads and clearing fields; only pushing the id may allocate.
  auto body = [&](lua_State* S) -> int {
    // Emptied: the mod's functions that something still holds (a block definition, a view
    // of its export) keep the table, but not what its globals held. The map keeps it, so
    // the mod still reads as loaded (and faulted).
    if (lua_rawgeti(S, LUA_REGISTRYINDEX, env) == LUA_TTABLE) {
      lua_pushnil(S);
      while (lua_next(S, -2) != 0) {
        lua_pop(S, 1);
        lua_pushvalue(S, -1);
        lua_pushnil(S);
        lua_rawset(S, -4);
      }
    }
    lua_pop(S, 1);
    lua_pushnil(S);
    while (lua_next(S, LUA_REGISTRYINDEX) != 0) {
      std::size_t size = 0;
      const char* key = lua_type(S, -2) == LUA_TSTRING ? lua_tolstring(S, -2, &size) : nullptr;
      const std::string_view name = key != nullptr ? std::string_view(key, size) : "";
      const bool handler = lua_isfunction(S, -1) && name.starts_with(vm::kRegistryPrefix) &&
                           name.ends_with(suffix);
      lua_pop(S, 1);
      if (handler) {
        lua_pushvalue(S, -1);
        lua_pushnil(S);
        lua_rawset(S, LUA_REGISTRYINDEX);
      }
    }
    // Its random tick handlers: material to handler, beside material to owner.
    lua_pushlstring(S, vm::kRandomTicksKey.data(), vm::kRandomTicksKey.size());
    const int handlers = lua_gettop(S);
    lua_rawget(S, LUA_REGISTRYINDEX);
    lua_pushlstring(S, vm::kRandomTickOwnersKey.data(), vm::kRandomTickOwnersKey.size());
    const int owners = lua_gettop(S);
    lua_rawget(S, LUA_REGISTRYINDEX);
    if (lua_istable(S, owners) && lua_istable(S, handlers)) {
      lua_pushnil(S);
      while (lua_next(S, owners) != 0) {
        std::size_t size = 0;
        const char* owner = lua_type(S, -1) == LUA_TSTRING ? lua_tolstring(S, -1, &size) : nullptr;
        const bool theirs = owner != nullptr && std::string_view(owner, size) == mod_id;
        lua_pop(S, 1);
        if (theirs) {
          lua_pushvalue(S, -1);
          lua_pushnil(S);
          lua_rawset(S, handlers);
        }
      }
    }
    lua_settop(S, 0);
    // Its export: views already handed out keep the table, as their readers may read on.
    lua_pushlstring(S, vm::kExportsKey.data(), vm::kExportsKey.size());
    if (lua_rawget(S, LUA_REGISTRYINDEX) == LUA_TTABLE) {
      lua_pushlstring(S, mod_id.data(), mod_id.size());
      lua_pushnil(S);
      lua_rawset(S, -3);
    }
    return 0;
  };
  // Only naming the export may allocate, and it comes last: a refusal keeps only that.
  (void)lua::protect(L, 0, 0, body);
}

bool LuaVm::is_faulted(std::string_view mod_id) const {
  return faulted_->with([&](const auto& set) { return set.contains(mod_id); });
}

void LuaVm::log_fault(std::string_view message, std::string_view mod_id,
                      const vm::ScriptError& error) {
  const auto line = fault_lines_.note(mod_id, message, log::Repeats::Clock::now());
  if (!line) return;
  const std::string detail = vm::logged_detail(error);
  if (detail.empty()) {
    log::error(*line, {{"mod_id", mod_id}, {"error", error.message()}});
    return;
  }
  log::error(*line, {{"mod_id", mod_id}, {"error", error.message()}, {"detail", detail}});
}

std::optional<vm::ScriptError> LuaVm::fault_error(std::string_view mod_id) const {
  const auto found = fault_errors_.find(mod_id);
  if (found == fault_errors_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> LuaVm::faulted_mods() const {
  return faulted_->with(
      [](const auto& set) { return std::vector<std::string>(set.begin(), set.end()); });
}

std::expected<void, vm::ScriptError> LuaVm::arm_budget() {
  return arm_budget(instruction_budget_);
}

std::expected<void, vm::ScriptError> LuaVm::arm_budget(std::uint32_t limit) {
  release_faulted();  // every entry arms first
  collect_after_refusal();
  auto armed = budget::arm(state(), limit);
  if (!armed) return std::unexpected(install_error(std::move(armed).error()));
  return {};
}

LuaVm::EntryResult LuaVm::enter(std::string_view mod_id, std::string_view context, int nargs,
                                int nresults, ResultReader* reader,
                                std::optional<std::uint32_t> limit) {
  lua_State* L = state();
  if (is_faulted(mod_id)) {
    lua_pop(L, nargs + 1);
    return {Entry::Skipped, std::nullopt};
  }
  if (auto armed = arm_budget(limit.value_or(instruction_budget_)); !armed) {
    lua_pop(L, nargs + 1);
    return {Entry::NotArmed, std::move(armed).error()};
  }
  int base = lua_gettop(L) - nargs - 1;
  std::optional<ResultReader::Failure> unreadable;
  auto called = [&] {
    memory_cap::RunningAs as(&memory_account(), memory_cap::owner_of(memory_account(), mod_id));
    auto made = lua::call(L, nargs, nresults);
    if (made && reader != nullptr) unreadable = reader->read(L);
    return made;
  }();
  budget::disarm(L);
  if (called && !unreadable) {
    settle_faults();
    settle_memory(mod_id, context);
    return {Entry::Ran, std::nullopt};
  }
  if (budget::stopped(L)) {  // the owner stops: no fault of the mod's
    settle_faults();
    settle_memory(mod_id, context);
    lua_settop(L, base);
    return {Entry::Stopped, std::nullopt};
  }
  lua::Failure failure = called ? lua::Failure{unreadable->memory ? LUA_ERRMEM : LUA_ERRRUN,
                                               std::move(unreadable->text)}
                                : std::move(called).error();
  auto error = classify(failure.text, failure.status == LUA_ERRMEM || budget::out_of_memory(L),
                        budget::exceeded(L), mod_id, context, budget::time_fault(L));
  settle_faults();  // a fault a cross-mod call met first is the cause
  fault_errors_.try_emplace(std::string(mod_id), error);
  fault_notes_->note(mod_id, vm::fault_note(error));
  fault(mod_id);
  settle_memory(mod_id, context);
  if (called) {
    lua_settop(L, base);
    return {Entry::Unreadable, std::move(error)};
  }
  return {Entry::Failed, std::move(error)};
}

}  // namespace orrvik_core::script
