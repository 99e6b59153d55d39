// The entries through which the engine drives mods on its own schedule: the tick, the
// world pre-pass, random ticks and entity steps. Every call is a guarded entry of its
// own (a fresh budget per mod, per block, per entity); a failing mod is disabled, logged
// and reported, and the others go on.
#include <fmt/format.h>

#include <limits>

#include "core/base/log.h"
#include "core/script/lua_vm/hooks.h"
#include "core/script/lua_vm/lua_vm.h"

namespace orrvik_core::script {
namespace {

constexpr std::uint32_t kWorldInitFactor = 1024;

// The ids of a registry list of mods, raw from 1 up to the first nil, entries that are
// not text passed over. Errors: the list cannot be read as a table.
lua::Result<std::vector<std::string>> listed_mods(lua_State* L, std::string_view list) {
  int top = lua_gettop(L);
  if (auto got = lua::get_registry(L, list); !got) return std::unexpected(got.error());
  if (!lua_istable(L, -1)) {
    auto refused = lua::fail(fmt::format("`{}` is {}, not a table", list, lua::type_name(L, -1)));
    lua_settop(L, top);
    return refused;
  }
  std::vector<std::string> ids;
  each_text(L, -1, false, [&](std::string_view id) {
    ids.emplace_back(id);
    return true;
  });
  lua_settop(L, top);
  return ids;
}

// Pushes the function at registry `key`. Errors: the read, or a value that is not one.
lua::Result<void> push_handler(lua_State* L, const std::string& key) {
  if (auto got = lua::get_registry(L, key); !got) return got;
  if (lua_isfunction(L, -1)) return {};
  auto refused = lua::fail(fmt::format("`{}` is {}, not a function", key, lua::type_name(L, -1)));
  lua_pop(L, 1);
  return refused;
}

// One run over a list of mods: `tick` and `world_init`.
struct ListedRun {
  std::string_view list;                // the registry list of mods
  std::string_view hook;                // handler slot "orrvik.<hook>.<mod>", and the context
  std::string_view message;             // the fault log's message
  std::optional<lua_Integer> argument;  // the one argument, or none
  std::uint32_t budget;                 // per mod
};

}  // namespace

std::uint32_t LuaVm::world_init_budget() const {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{instruction_budget_} * kWorldInitFactor, kMax));
}

namespace {

std::expected<std::vector<vm::Fault>, vm::ScriptError> run_listed(LuaVm& vm, const ListedRun& run) {
  lua_State* L = vm.state();
  int top = lua_gettop(L);
  auto ids = listed_mods(L, run.list);
  if (!ids) return std::unexpected(install_error(std::move(ids).error().text));
  std::vector<vm::Fault> reports;
  for (const auto& mod_id : *ids) {
    if (vm.is_faulted(mod_id)) continue;
    if (auto pushed = push_handler(L, handler_key(run.hook, mod_id)); !pushed)
      return std::unexpected(install_error(std::move(pushed).error().text));
    if (run.argument) lua_pushinteger(L, *run.argument);
    auto result = vm.enter(mod_id, run.hook, run.argument ? 1 : 0, 0, nullptr, run.budget);
    lua_settop(L, top);
    switch (result.status) {
      case LuaVm::Entry::NotArmed:
        return std::unexpected(std::move(*result.error));
      case LuaVm::Entry::Failed:
      case LuaVm::Entry::Unreadable:
        vm.log_fault(run.message, mod_id, *result.error);
        reports.push_back({mod_id, std::move(*result.error)});
        break;
      case LuaVm::Entry::Ran:
      case LuaVm::Entry::Skipped:
      case LuaVm::Entry::Stopped:
        break;
    }
  }
  return reports;
}

}  // namespace

std::expected<std::vector<vm::Fault>, vm::ScriptError> LuaVm::tick(std::uint32_t dt_ticks) {
  return run_listed(*this, {vm::kTickList, vm::kTickHook, "disabling mod after tick failure",
                            lua_Integer{dt_ticks}, instruction_budget_});
}

std::expected<std::vector<vm::Fault>, vm::ScriptError> LuaVm::world_init() {
  return run_listed(
      *this, {vm::kWorldInitList, vm::kWorldInitHook,
              "disabling mod after a world pre-pass failure", std::nullopt, world_init_budget()});
}

vm::HookOutcome LuaVm::random_tick(BlockPos pos, MaterialId material) {
  lua_State* L = state();
  int top = lua_gettop(L);
  vm::HookOutcome outcome;
  // One protected step for the lookups and one for the event: this runs for many blocks
  // per tick. The handler and its owner's entry (nil when either is missing or of the
  // wrong kind) are read raw.
  auto lookup = [material](lua_State* S) -> int {
    lua_pushlstring(S, vm::kRandomTicksKey.data(), vm::kRandomTicksKey.size());
    if (lua_rawget(S, LUA_REGISTRYINDEX) != LUA_TTABLE ||
        lua_rawgeti(S, -1, material) != LUA_TFUNCTION) {
      lua_pushnil(S);
      lua_pushnil(S);
      return 2;
    }
    lua_pushlstring(S, vm::kRandomTickOwnersKey.data(), vm::kRandomTickOwnersKey.size());
    if (lua_rawget(S, LUA_REGISTRYINDEX) == LUA_TTABLE)
      lua_rawgeti(S, -1, material);
    else
      lua_pushnil(S);
    lua_remove(S, -2);
    return 2;  // the handler and its owner's entry
  };
  if (!lua_checkstack(L, 4) || !lua::protect(L, 0, 2, lookup) || !lua_isfunction(L, top + 1)) {
    lua_settop(L, top);
    return outcome;
  }
  // A handler without a recorded owner runs as the empty mod id.
  std::string owner;
  if (lua_type(L, top + 2) == LUA_TSTRING) {
    std::size_t size = 0;
    const char* text = lua_tolstring(L, top + 2, &size);
    owner.assign(text, size);
  }
  lua_settop(L, top + 1);
  if (is_faulted(owner)) {
    lua_settop(L, top);
    return outcome;
  }
  auto event = [pos, material](lua_State* S) -> int {
    lua_createtable(S, 0, 4);
    const std::pair<const char*, lua_Integer> fields[] = {
        {"x", pos.x}, {"y", pos.y}, {"z", pos.z}, {"material", material}};
    for (const auto& [key, value] : fields) {
      lua_pushinteger(S, value);
      lua_setfield(S, -2, key);  // a fresh table: no metamethod to meet
    }
    return 1;
  };
  if (!lua::protect(L, 0, 1, event)) {
    lua_settop(L, top);
    return outcome;
  }
  auto result = enter(owner, vm::kRandomTickHook, 1, 0);
  if (result.status == Entry::Failed) {
    log_fault("disabling mod after a random_tick failure", owner, *result.error);
    outcome.failures.push_back({std::move(owner), std::move(*result.error)});
  }
  lua_settop(L, top);
  return outcome;
}

std::vector<std::string> LuaVm::entity_steppers() {
  return listed_mods(state(), vm::kEntityStepList).value_or(std::vector<std::string>{});
}

std::expected<std::optional<vm::Fault>, vm::ScriptError> LuaVm::entity_step(
    std::string_view mod_id, std::span<const std::uint64_t> entities, std::uint32_t dt) {
  if (entities.empty() || is_faulted(mod_id)) return std::nullopt;
  lua_State* L = state();
  int top = lua_gettop(L);
  if (!lua_checkstack(L, 4) || !push_handler(L, handler_key(vm::kEntityStepHook, mod_id))) {
    lua_settop(L, top);
    return std::nullopt;
  }
  int step = lua_gettop(L);
  for (std::uint64_t entity : entities) {
    lua_pushvalue(L, step);
    lua_pushinteger(L, static_cast<lua_Integer>(entity));  // the same 64 bits
    lua_pushinteger(L, dt);
    auto result = enter(mod_id, vm::kEntityStepHook, 2, 0);
    lua_settop(L, step);
    switch (result.status) {
      case Entry::Ran:
        continue;
      // Disabled meanwhile (through a callback it handed another mod), or the owner stops:
      // nothing more runs.
      case Entry::Skipped:
      case Entry::Stopped:
        break;
      case Entry::NotArmed:
        lua_settop(L, top);
        return std::unexpected(std::move(*result.error));
      case Entry::Failed:
      case Entry::Unreadable:
        log_fault("disabling mod after an entity step failure", mod_id, *result.error);
        lua_settop(L, top);
        return vm::Fault{std::string(mod_id), std::move(*result.error)};
    }
    break;
  }
  lua_settop(L, top);
  return std::nullopt;
}

}  // namespace orrvik_core::script
