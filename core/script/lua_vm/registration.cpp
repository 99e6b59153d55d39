// The rules every content registration function shares: qualified ids, paths inside a
// mod's directory, the registration window, spec reading and the material counter.
#include "core/script/lua_vm/registration.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "core/base/unicode.h"

namespace orrvik_core::script::registration {

std::expected<std::string, std::string> qualify_id(std::string_view mod_id, std::string_view name) {
  auto colon = name.find(':');
  if (colon == std::string_view::npos) return fmt::format("{}:{}", mod_id, name);
  std::string_view prefix = name.substr(0, colon);
  if (prefix == mod_id) return std::string(name);
  return std::unexpected(fmt::format(
      "mod `{}` may not register into namespace `{}`: a mod owns only its own id as a namespace",
      mod_id, prefix));
}

namespace {

// The path rule: the normalised path, or the reason it is refused.
std::expected<std::string, std::string_view> normalise_path(std::string_view path) {
  std::string copy(path);
  std::replace(copy.begin(), copy.end(), '\\', '/');
  if (unicode::trim_white_space(copy).empty()) return std::unexpected("is empty");
  if (copy.front() == '/' || copy.find(':') != std::string::npos)
    return std::unexpected("is absolute");
  std::string_view rest = copy;
  while (true) {
    auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return std::unexpected("escapes the mod directory");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return copy;
}

// The path rule with its refusal worded "<lead> `<path>` <reason>. ...".
std::expected<std::string, std::string> checked_path(std::string_view lead, std::string_view path) {
  auto normal = normalise_path(path);
  if (normal) return std::move(*normal);
  return std::unexpected(fmt::format("{} `{}` {}. Paths are relative to your mod's own directory.",
                                     lead, path, normal.error()));
}

}  // namespace

std::expected<std::string, std::string> validate_mod_path(std::string_view context,
                                                          std::string_view path) {
  return checked_path(fmt::format("{}: path", context), path);
}

std::expected<std::string, std::string> validate_texture_path(std::string_view block_id,
                                                              std::string_view path) {
  return checked_path(fmt::format("register_block(\"{}\"): texture path", block_id), path);
}

lua::Result<void> expect_table(lua_State* L, std::string_view function) {
  if (lua_istable(L, 1)) return {};
  return lua::fail(fmt::format("bad argument #1 to '{}' (table expected, got {})", function,
                               lua_isnone(L, 1) ? "no value" : lua::type_name(L, 1)));
}

lua::Result<void> check_open(lua_State* L, std::string_view mod_id) {
  auto flag = lua::get_registry(L, vm::kFrozenKey);
  if (!flag) return {};  // an unreadable flag lets the call go on
  bool frozen = lua::to_boolean(L, -1);
  lua_pop(L, 1);
  if (frozen) return lua::fail(fmt::format("mod `{}`: registration is closed", mod_id));
  return {};
}

lua::Result<void> field(lua_State* L, int spec, std::string_view key) {
  return lua::index_field(L, spec, key);
}

lua::Result<std::string> open_spec(lua_State* L, std::string_view function,
                                   std::string_view mod_id) {
  ORRVIK_TRY(expect_table(L, function));
  lua_settop(L, 1);
  ORRVIK_TRY(check_open(L, mod_id));
  ORRVIK_TRY(field(L, 1, "id"));
  auto id = lua::to_text(L, -1);
  lua_pop(L, 1);
  if (!id) return lua::fail(fmt::format("{}: missing required field `id`", function));
  return std::move(*id);
}

lua::Result<void> refuse_unknown(lua_State* L, std::string_view function, std::string_view id,
                                 std::span<const std::string_view> known, std::string_view tail) {
  if (auto key = unknown_key(L, 1, known))
    return lua::fail(fmt::format("{}(\"{}\"): unknown field `{}`{}", function, id, *key, tail));
  return {};
}

lua::Result<std::string> qualify(std::string_view mod_id, std::string_view name) {
  auto qualified = qualify_id(mod_id, name);
  if (!qualified) return lua::fail(std::move(qualified).error());
  return std::move(*qualified);
}

lua::Result<int> fresh_entry(lua_State* L, std::string_view registry, std::string_view qualified,
                             std::string refusal) {
  ORRVIK_TRY(registry_table(L, registry));
  int table = lua_gettop(L);
  ORRVIK_TRY(lua::get_field(L, table, qualified));
  if (!lua_isnil(L, -1)) return lua::fail(std::move(refusal));
  lua_pop(L, 1);
  return table;
}

lua::Result<bool> optional_table(lua_State* L, int spec, std::string_view key,
                                 std::string_view prefix) {
  ORRVIK_TRY(field(L, spec, key));
  if (lua_istable(L, -1)) return true;
  if (lua_isnil(L, -1)) return false;
  return conversion(
      prefix, key,
      lua::Failure{LUA_ERRRUN, fmt::format("expected a table, got {}", lua::type_name(L, -1))});
}

lua::Result<std::array<std::int64_t, 3>> read_channels(lua_State* L, int table,
                                                       std::string_view prefix,
                                                       std::string_view name, std::int64_t max,
                                                       std::int64_t absent) {
  std::array<std::int64_t, 3> channels{absent, absent, absent};
  const char* names[3] = {"r", "g", "b"};
  for (int c = 0; c < 3; ++c) {
    ORRVIK_TRY(field(L, table, names[c]));
    if (!lua_isnil(L, -1)) {
      auto value = lua::to_integer<std::int64_t>(L, -1);
      if (!value) return conversion(prefix, fmt::format("{}.{}", name, names[c]), value.error());
      if (*value < 0 || *value > max)
        return lua::fail(
            fmt::format("{}: {}.{} must be 0..={}, got {}", prefix, name, names[c], max, *value));
      channels[c] = *value;
    }
    lua_pop(L, 1);
  }
  return channels;
}

std::optional<std::string> unknown_key(lua_State* L, int table,
                                       std::span<const std::string_view> known) {
  table = lua_absindex(L, table);
  if (!lua_checkstack(L, 2)) return std::nullopt;
  lua_pushnil(L);
  // lua_next only raises for a key the traversal did not hand out; none is pushed here.
  while (lua_next(L, table) != 0) {
    if (lua_type(L, -2) == LUA_TSTRING) {
      std::size_t size = 0;
      const char* data = lua_tolstring(L, -2, &size);
      std::string_view key(data, size);
      if (std::find(known.begin(), known.end(), key) == known.end()) {
        std::string text = unicode::lossy_utf8(key);
        lua_pop(L, 2);
        return text;
      }
    }
    lua_pop(L, 1);
  }
  return std::nullopt;
}

std::unexpected<lua::Failure> conversion(std::string_view prefix, std::string_view name,
                                         const lua::Failure& failure) {
  return std::unexpected(
      lua::Failure{failure.status, fmt::format("{}: `{}`: {}", prefix, name, failure.text)});
}

lua::Result<void> registry_table(lua_State* L, std::string_view key) {
  ORRVIK_TRY(lua::get_registry(L, key));
  if (lua_istable(L, -1)) return {};
  lua_pop(L, 1);
  return lua::fail(fmt::format("registry table `{}` is missing", key));
}

lua::Result<MaterialId> draw_material(lua_State* L, std::string_view prefix) {
  ORRVIK_TRY(lua::get_registry(L, vm::kNextMaterialKey));
  auto next = lua::to_integer<std::int64_t>(L, -1);
  lua_pop(L, 1);
  if (!next) return lua::fail(fmt::format("{}: {}", vm::kNextMaterialKey, next.error().text));
  // Ids 0 and 1 are the engine's; a counter past 65,535 means every id is taken.
  if (*next < 2 || *next > 65535)
    return lua::fail(fmt::format("{}: material ids are exhausted", prefix));
  lua_pushinteger(L, *next + 1);
  ORRVIK_TRY(lua::set_registry(L, vm::kNextMaterialKey));
  return static_cast<MaterialId>(*next);
}

bool RawKeys::push(lua_State* L, std::span<const std::string_view> names) {
  if (!lua_checkstack(L, static_cast<int>(names.size()) + 32)) return false;
  int top = lua_gettop(L);
  auto body = [&](lua_State* S) -> int {
    for (auto name : names) lua_pushlstring(S, name.data(), name.size());
    return static_cast<int>(names.size());
  };
  if (!lua::protect(L, 0, static_cast<int>(names.size()), body)) {
    lua_settop(L, top);
    return false;
  }
  base = top + 1;
  return true;
}

std::optional<double> pop_number(lua_State* L) {
  std::optional<double> out;
  if (!lua_isnil(L, -1))
    if (auto value = lua::to_number(L, -1)) out = *value;
  lua_pop(L, 1);
  return out;
}

std::optional<float> pop_f32(lua_State* L) {
  auto value = pop_number(L);
  return value ? std::optional<float>(static_cast<float>(*value)) : std::nullopt;
}

std::optional<std::string> pop_text(lua_State* L) {
  std::optional<std::string> out;
  if (!lua_isnil(L, -1))
    if (auto value = lua::to_text(L, -1)) out = std::move(*value);
  lua_pop(L, 1);
  return out;
}

bool pop_truth(lua_State* L, bool absent) {
  bool out = lua_isnil(L, -1) ? absent : lua::to_boolean(L, -1);
  lua_pop(L, 1);
  return out;
}

bool push_registry_for_reading(lua_State* L, std::string_view key) {
  if (!lua_checkstack(L, 4) || !lua::get_registry(L, key)) return false;
  if (lua_istable(L, -1)) return true;
  lua_pop(L, 1);
  return false;
}

}  // namespace orrvik_core::script::registration
