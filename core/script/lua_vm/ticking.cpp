// The mods' tick hooks: once per simulation step, each registered hook in registration
// order under its own budget; a hook that fails disables its mod and the rest go on.
#include <fmt/format.h>

#include <set>

#include "core/base/log.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"

namespace orrvik_core::script {

std::expected<std::vector<vm::Fault>, vm::ScriptError> LuaVm::tick(std::uint32_t dt_ticks) {
  lua_State* L = state();
  const int top = lua_gettop(L);
  auto result = [&]() -> std::expected<std::vector<vm::Fault>, vm::ScriptError> {
    if (auto read = lua::get_registry(L, "orrvik.tickers"); !read)
      return std::unexpected(install_error(read.error().text));
    if (!lua_istable(L, -1))
      return std::unexpected(install_error("`orrvik.tickers` is not a table"));
    const int tickers = lua_gettop(L);
    std::vector<vm::Fault> faults;
    // A mod that registered twice is listed twice but has one hook: it runs once a step.
    std::set<std::string, std::less<>> called;
    const auto count = static_cast<lua_Integer>(lua_rawlen(L, tickers));
    for (lua_Integer i = 1; i <= count; ++i) {
      lua_rawgeti(L, tickers, i);
      std::string mod = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : std::string();
      lua_pop(L, 1);
      if (is_faulted(mod) || !called.insert(mod).second) continue;
      const std::string key = fmt::format("orrvik.on_tick.{}", mod);
      if (auto read = lua::get_registry(L, key); !read)
        return std::unexpected(install_error(read.error().text));
      if (!lua_isfunction(L, -1))
        return std::unexpected(install_error(fmt::format("`{}` holds no function", key)));
      lua_pushinteger(L, static_cast<lua_Integer>(dt_ticks));
      EntryResult entry = enter(mod, "on_tick", 1, 0);
      if (entry.status == Entry::NotArmed) return std::unexpected(std::move(*entry.error));
      if (entry.status == Entry::Failed) {
        log::error("disabling mod after tick failure",
                   {{"mod_id", mod}, {"error", entry.error->message()}});
        faults.push_back(vm::Fault{std::move(mod), std::move(*entry.error)});
      }
    }
    return faults;
  }();
  lua_settop(L, top);
  return result;
}

}  // namespace orrvik_core::script
