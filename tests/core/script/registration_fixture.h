// A LuaVm for the content registration tests: calls a registration function the way a
// mod does and reads back what it left in the registry.
#pragma once

#include <initializer_list>
#include <string>

#include "mod_fixture.h"

namespace orrvik_core::script::testing {

class RegistrationFixture : public ModFixture {
 protected:
  // Calls `call` ("game.register_block{...}" and the like) in mod `id`; answers "ok: "
  // and the first result as text, or the error's text without the caller's position.
  std::string run(const std::string& id, const std::string& call) {
    std::string answer =
        eval(id, "(function() local ok, r = pcall(function() return " + call +
                     " end) if ok then return 'ok: ' .. tostring(r) end return r end)()");
    constexpr std::string_view kWhere = "eval:1: ";
    if (answer.starts_with(kWhere)) answer.erase(0, kWhere.size());
    return answer;
  }

  // The registry value at `key` and then `path` (raw reads) as text: a string or number
  // as it stands, a boolean as true/false, anything else its type name; "absent" for nil.
  std::string registry(const std::string& key, std::initializer_list<std::string> path = {}) {
    lua_State* L = vm_->state();
    int top = lua_gettop(L);
    EXPECT_TRUE(lua::get_registry(L, key));
    for (const auto& step : path) {
      if (!lua_istable(L, -1)) break;
      EXPECT_TRUE(lua::get_field(L, -1, step));
    }
    std::string text;
    if (lua_isnil(L, -1))
      text = "absent";
    else if (lua_isboolean(L, -1))
      text = lua_toboolean(L, -1) ? "true" : "false";
    else if (auto value = lua::to_text(L, -1))
      text = *value;
    else
      text = std::string(lua::type_name(L, -1));
    lua_settop(L, top);
    return text;
  }

  // Closes registration as the freeze does.
  void close_registration() {
    lua_State* L = vm_->state();
    lua_pushboolean(L, 1);
    ASSERT_TRUE(lua::set_registry(L, "orrvik.frozen"));
  }
};

}  // namespace orrvik_core::script::testing
