// The rules every content registration function shares: qualified ids, paths inside a
// mod's directory, the registration window, spec reading and the material counter.
#include "core/script/lua_vm/registration.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <variant>

#include "core/base/unicode.h"

namespace orrvik_core::script::registration {

// Only the first ':' splits the name. For mod `a`, `b` becomes `a:b`, `a:b:c` passes unchanged
// because its prefix is `a`, and `c:b` is refused. A name such as `:b` has an empty prefix, so it
// counts as another namespace, not as an unqualified name.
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
  // Works on a copy so that backslashes become '/' before any test. `a\..\b` is therefore seen as
  // the segments `a`, `..` and `b`, and is refused like its slash form.
  std::string copy(path);
  std::replace(copy.begin(), copy.end(), '\\', '/');
  // Trimming serves only this test: a path of blanks counts as empty, while spaces around a real
  // path stay in the result. Passing it also means `front()` below has a character to read.
  if (unicode::trim_white_space(copy).empty()) return std::unexpected("is empty");
  // A ':' anywhere is refused, which covers drive forms such as `C:/x` as well as a leading '/'.
  if (copy.front() == '/' || copy.find(':') != std::string::npos)
    return std::unexpected("is absolute");
  std::string_view rest = copy;
  // Looks at one segment per turn, the last one being what follows the final slash. A segment
  // exactly equal to `..` is refused even where the path would resolve inside the directory, as in
  // `a/../b`; a name such as `a..b` passes.
  while (true) {
    auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return std::unexpected("escapes the mod directory");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return copy;
}

// The path rule with its refusal worded "<context><between> `<path>` <reason>. ...", the
// text made only for a refusal.
std::expected<std::string, std::string> checked_path(std::string_view format,
                                                     std::string_view context,
                                                     std::string_view path) {
  // The refusal is built in two steps: `format` takes the context, then the path and reason
  // follow. With "{}: path", context `x` and path `/a.png`, it begins "x: path `/a.png` is
  // absolute." The path is quoted as the caller gave it, before slashes are changed.
  auto normal = normalise_path(path);
  if (normal) return std::move(*normal);
  return std::unexpected(fmt::format("{} `{}` {}. Paths are relative to your mod's own directory.",
                                     fmt::format(fmt::runtime(format), context), path,
                                     normal.error()));
}

}  // namespace

std::expected<std::string, std::string> validate_mod_path(std::string_view context,
                                                          std::string_view path) {
  return checked_path("{}: path", context, path);
}

std::expected<std::string, std::string> validate_texture_path(std::string_view block_id,
                                                              std::string_view path) {
  return checked_path("register_block(\"{}\"): texture path", block_id, path);
}

// A missing argument is told apart from an explicit nil, so this has to run before the stack is
// resized to one value.
lua::Result<void> expect_table(lua_State* L, std::string_view function) {
  if (lua_istable(L, 1)) return {};
  return lua::fail(fmt::format("bad argument #1 to '{}' (table expected, got {})", function,
                               lua_isnone(L, 1) ? "no value" : lua::type_name(L, 1)));
}

lua::Result<void> check_open(lua_State* L, std::string_view mod_id) {
  auto flag = lua::get_registry(L, vm::kFrozenKey);
  if (!flag) return {};  // an unreadable flag lets the call go on
  // The flag is read before it is popped, and popped before the branch, so both outcomes leave the
  // stack as it was on entry.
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
  // Extra arguments are dropped so that the spec stays at index 1 and is also the top. It comes
  // after `expect_table`, because growing an empty stack to one value would turn "no value" into
  // nil.
  lua_settop(L, 1);
  ORRVIK_TRY(check_open(L, mod_id));
  ORRVIK_TRY(field(L, 1, "id"));
  auto id = lua::to_text(L, -1);
  lua_pop(L, 1);
  if (!id) return lua::fail(fmt::format("{}: missing required field `id`", function));
  return std::move(*id);
}

// Reading into `fields` after `lua_settop` puts any raw slots straight above the spec: with three
// known names they stand at 2, 3 and 4. Callers must leave those indices in place while they still
// use `fields`. The id is popped again, so the slots end up on top.
lua::Result<std::string> open_spec(lua_State* L, std::string_view function,
                                   std::string_view mod_id, SpecFields& fields) {
  ORRVIK_TRY(expect_table(L, function));
  lua_settop(L, 1);
  ORRVIK_TRY(check_open(L, mod_id));
  fields.read(L, 1);
  ORRVIK_TRY(fields.push(L, "id"));
  auto id = lua::to_text(L, -1);
  lua_pop(L, 1);
  if (!id) return lua::fail(fmt::format("{}: missing required field `id`", function));
  return std::move(*id);
}

namespace {

// The one place that words the refusal, so both `refuse_unknown` forms give the same text however
// the key was found.
lua::Result<void> refuse_key(std::optional<std::string> key, std::string_view function,
                             std::string_view id, std::string_view tail) {
  if (key)
    return lua::fail(fmt::format("{}(\"{}\"): unknown field `{}`{}", function, id, *key, tail));
  return {};
}

}  // namespace

lua::Result<void> refuse_unknown(lua_State* L, std::string_view function, std::string_view id,
                                 std::span<const std::string_view> known, std::string_view tail) {
  // Reads stack index 1, so the spec must still be the first argument, as `open_spec` leaves it.
  return refuse_key(unknown_key(L, 1, known), function, id, tail);
}

lua::Result<void> refuse_unknown(lua_State* L, std::string_view function, std::string_view id,
                                 const SpecFields& fields, std::string_view tail) {
  return refuse_key(fields.unknown(L), function, id, tail);
}

// Fills the buckets once, so that most lookups can compare one name instead of scanning the list.
// The span is kept and not copied, so the array behind `known` must outlive this object.
SpecFields::SpecFields(std::span<const std::string_view> known) : known_(known) {
  buckets_.fill(kNone);
  for (std::size_t i = 0; i < known_.size(); ++i) {
    auto& bucket = buckets_[bucket_of(known_[i])];
    // The first name in a bucket stores its position; a second one turns the bucket to kShared,
    // and it stays so because it is no longer kNone. Positions above 127 do not fit in the int8_t
    // and are marked shared too, which sends them to the scan.
    bucket = bucket == kNone && i <= INT8_MAX ? static_cast<std::int8_t>(i) : kShared;
  }
}

// An empty bucket proves that the key is unknown. A bucket with a position still needs the
// comparison, since an unknown key can hash to the same place as a known one.
int SpecFields::position_of(std::string_view key) const {
  const std::int8_t bucket = buckets_[bucket_of(key)];
  if (bucket == kNone) return -1;
  if (bucket != kShared) return known_[static_cast<std::size_t>(bucket)] == key ? bucket : -1;
  auto at = std::find(known_.begin(), known_.end(), key);
  return at == known_.end() ? -1 : static_cast<int>(at - known_.begin());
}

// Resets the results of an earlier read first. `slots_` stays 0 on every early return, and that 0
// is what sends `push` and `unknown` to their slower ways.
void SpecFields::read(lua_State* L, int spec) {
  spec_ = lua_absindex(L, spec);
  slots_ = 0;
  unknown_.reset();
  const int count = static_cast<int>(known_.size());
  // The room asked for is one slot per known name plus the traversal's key and value, with one to
  // spare.
  if (!lua_istable(L, spec_) || !lua_checkstack(L, count + 3)) return;
  // A metatable may supply fields that a raw traversal would not see, so such a spec is left to
  // `field`. Nothing has been pushed at this point.
  if (lua_getmetatable(L, spec_) != 0) {
    lua_pop(L, 1);
    return;
  }
  const int base = lua_gettop(L) + 1;
  // Every slot starts as nil, so a known field that the spec does not give reads back as nil, just
  // as an index would. The further nil pushed after the loop is the starting key of the traversal.
  for (int i = 0; i < count; ++i) lua_pushnil(L);
  lua_pushnil(L);
  // lua_next only raises for a key the traversal did not hand out; none is pushed here.
  while (lua_next(L, spec_) != 0) {
    // The type is tested before `lua_tolstring`, which would convert a number key in place and so
    // confuse the next `lua_next`.
    if (lua_type(L, -2) == LUA_TSTRING) {
      std::size_t size = 0;
      const char* data = lua_tolstring(L, -2, &size);
      const std::string_view key(data, size);
      // The value is copied into the slot of its name: with `base` 2, the name at position 1 goes
      // to index 3. Only the first unknown key is kept, and the traversal goes on, since known
      // fields may still follow.
      if (const int at = position_of(key); at >= 0)
        lua_copy(L, -1, base + at);
      else if (!unknown_)
        unknown_ = unicode::lossy_utf8(key);
    }
    lua_pop(L, 1);
  }
  // Set only when the traversal has finished, so a nonzero `slots_` means that all the slots are
  // filled.
  slots_ = base;
}

// Falls through to an ordinary field read when there are no slots, when the key is not a known
// name or when the stack cannot grow. The slot itself is left in place, so a field can be pushed
// more than once.
lua::Result<void> SpecFields::push(lua_State* L, std::string_view key) const {
  if (slots_ != 0) {
    if (const int at = position_of(key); at >= 0 && lua_checkstack(L, 1)) {
      lua_pushvalue(L, slots_ + at);
      return {};
    }
  }
  return field(L, spec_, key);
}

std::optional<std::string> SpecFields::unknown(lua_State* L) const {
  if (slots_ != 0) return unknown_;
  return unknown_key(L, spec_, known_);
}

lua::Result<std::string> qualify(std::string_view mod_id, std::string_view name) {
  auto qualified = qualify_id(mod_id, name);
  if (!qualified) return lua::fail(std::move(qualified).error());
  return std::move(*qualified);
}

// On success only the registry table is left, on top and at the returned index. On a refusal the
// table and the value found are still on the stack.
lua::Result<int> fresh_entry(lua_State* L, std::string_view registry, std::string_view qualified,
                             std::string refusal) {
  ORRVIK_TRY(registry_table(L, registry));
  int table = lua_gettop(L);
  ORRVIK_TRY(lua::get_field(L, table, qualified));
  if (!lua_isnil(L, -1)) return lua::fail(std::move(refusal));
  lua_pop(L, 1);
  return table;
}

namespace {

// The value on top (left there) as `optional_table` answers it.
lua::Result<bool> table_or_nil(lua_State* L, std::string_view key, std::string_view prefix) {
  // Both answers leave the value on the stack, so the caller has to pop the nil of an absent field
  // as well.
  if (lua_istable(L, -1)) return true;
  if (lua_isnil(L, -1)) return false;
  return conversion(
      prefix, key,
      lua::Failure{LUA_ERRRUN, fmt::format("expected a table, got {}", lua::type_name(L, -1))});
}

}  // namespace

lua::Result<bool> optional_table(lua_State* L, int spec, std::string_view key,
                                 std::string_view prefix) {
  ORRVIK_TRY(field(L, spec, key));
  return table_or_nil(L, key, prefix);
}

// `lua_settop` pushes the nils: with five values present and three keys, `slots_` becomes 6 and
// the new top 8. This must come before `put` or `file_into`, which work from `slots_`, and the
// slots must stay in place until filing. The extra room of 8 is for the values pushed while fields
// are checked.
lua::Result<void> EntrySlots::reserve(lua_State* L) {
  const int count = static_cast<int>(keys_.size());
  if (!lua_checkstack(L, count + 8)) return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
  slots_ = lua_gettop(L) + 1;
  lua_settop(L, slots_ + count - 1);
  return {};
}

void EntrySlots::put(lua_State* L, std::string_view key) const {
  auto at = std::find(keys_.begin(), keys_.end(), key);
  if (at == keys_.end()) throw std::logic_error(fmt::format("no slot for entry key `{}`", key));
  // The replacement pops the value, so the top returns to where it was before the caller pushed
  // it.
  lua_replace(L, slots_ + static_cast<int>(at - keys_.begin()));
}

// The slots are copied as arguments, so the originals stay on the stack after filing and the
// caller must drop them.
lua::Result<void> EntrySlots::file_into(lua_State* L, int table, std::string_view key) const {
  // Made absolute before anything is pushed; a relative index would point elsewhere once the slot
  // copies are on top.
  table = lua_absindex(L, table);
  const int count = static_cast<int>(keys_.size());
  if (!lua_checkstack(L, count + 4)) return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
  // The protected body sees only its arguments: the slots, then the table.
  for (int i = 0; i < count; ++i) lua_pushvalue(L, slots_ + i);
  lua_pushvalue(L, table);
  auto body = [&](lua_State* S) -> int {
    int given = 0;
    // Counts the values present so that the new table is created with room for exactly those
    // fields.
    for (int i = 1; i <= count; ++i) given += lua_isnil(S, i) ? 0 : 1;
    lua_pushlstring(S, key.data(), key.size());
    lua_createtable(S, 0, given);
    // Inside the body, slot i holds the value of `keys_[i - 1]`, and the table to store into is at
    // `count + 1`. Nil slots are skipped, so those keys do not appear in the entry.
    for (int i = 1; i <= count; ++i) {
      if (lua_isnil(S, i)) continue;
      const std::string_view name = keys_[static_cast<std::size_t>(i - 1)];
      lua_pushlstring(S, name.data(), name.size());
      lua_pushvalue(S, i);
      lua_rawset(S, -3);
    }
    // Stores the finished entry as the last step, so a failed allocation while it is being filled
    // leaves the target table without a half-built entry.
    lua_rawset(S, count + 1);
    return 0;
  };
  return lua::protect(L, count + 1, 0, body);
}

namespace {

// Pushes the table of `fields` (inside a protected call).
void make_record(lua_State* S, std::span<const RecordField> fields) {
  // Sized for all the fields up front. Each turn pushes a key and a value above the table, which
  // `lua_rawset` pops again, so only the table remains at the end.
  lua_createtable(S, 0, static_cast<int>(fields.size()));
  for (const RecordField& f : fields) {
    lua_pushlstring(S, f.key.data(), f.key.size());
    // Whole numbers and other numbers are pushed by separate calls, so Lua keeps the integer or
    // float subtype chosen by the caller.
    if (const auto* whole = std::get_if<lua_Integer>(&f.value))
      lua_pushinteger(S, *whole);
    else if (const auto* number = std::get_if<lua_Number>(&f.value))
      lua_pushnumber(S, *number);
    else if (const auto* text = std::get_if<std::string_view>(&f.value))
      lua_pushlstring(S, text->data(), text->size());
    else
      lua_pushboolean(S, std::get<bool>(f.value) ? 1 : 0);
    lua_rawset(S, -3);
  }
}

}  // namespace

lua::Result<void> push_record(lua_State* L, std::span<const RecordField> fields) {
  if (!lua_checkstack(L, 4)) return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
  auto body = [&](lua_State* S) -> int {
    make_record(S, fields);
    return 1;
  };
  return lua::protect(L, 0, 1, body);
}

lua::Result<void> file_record(lua_State* L, int table, std::string_view key,
                              std::span<const RecordField> fields) {
  if (!lua_checkstack(L, 5)) return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
  // The table is copied before anything else is pushed, so `table` may be a relative index. In the
  // body it is index 1, with the key and the record above it.
  lua_pushvalue(L, table);
  auto body = [&](lua_State* S) -> int {
    lua_pushlstring(S, key.data(), key.size());
    make_record(S, fields);
    lua_rawset(S, 1);
    return 0;
  };
  return lua::protect(L, 1, 0, body);
}

lua::Result<bool> optional_table(lua_State* L, const SpecFields& spec, std::string_view key,
                                 std::string_view prefix) {
  ORRVIK_TRY(spec.push(L, key));
  return table_or_nil(L, key, prefix);
}

lua::Result<std::array<std::int64_t, 3>> read_channels(lua_State* L, int table,
                                                       std::string_view prefix,
                                                       std::string_view name, std::int64_t max,
                                                       std::int64_t absent) {
  // Starts from `absent`, which is not checked against `max`. With `max` 255, a table {r = 10} and
  // `absent` 255 gives 10, 255, 255, while r = 256 is refused.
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
    // Pops the channel in both cases, nil or read. The two refusals above return before this and
    // leave the value on the stack.
    lua_pop(L, 1);
  }
  return channels;
}

std::optional<std::string> unknown_key(lua_State* L, int table,
                                       std::span<const std::string_view> known) {
  table = lua_absindex(L, table);
  // Without room to traverse, the answer is the same as when every key is known.
  if (!lua_checkstack(L, 2)) return std::nullopt;
  lua_pushnil(L);
  // lua_next only raises for a key the traversal did not hand out; none is pushed here.
  while (lua_next(L, table) != 0) {
    if (lua_type(L, -2) == LUA_TSTRING) {
      std::size_t size = 0;
      const char* data = lua_tolstring(L, -2, &size);
      std::string_view key(data, size);
      if (std::find(known.begin(), known.end(), key) == known.end()) {
        // The text is copied out while the key is still on the stack, because `key` points into
        // Lua's own string. Leaving the loop early means popping both the key and the value.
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
  // Keeps the failure's status and rewrites only its text, so the kind of error passes through.
  return std::unexpected(
      lua::Failure{failure.status, fmt::format("{}: `{}`: {}", prefix, name, failure.text)});
}

lua::Result<void> registry_table(lua_State* L, std::string_view key) {
  ORRVIK_TRY(lua::get_registry(L, key));
  if (lua_istable(L, -1)) return {};
  lua_pop(L, 1);
  return lua::fail(fmt::format("registry table `{}` is missing", key));
}

// The protected body only reports through `claim` and `material`; the refusals are worded after it
// has returned.
lua::Result<MaterialId> claim_material(lua_State* L, std::string_view registry,
                                       std::string_view qualified, std::string_view taken,
                                       std::string_view prefix) {
  ORRVIK_TRY(registry_table(L, registry));
  const int table = lua_gettop(L);
  // The id free and the counter a plain integer in range: all of it in one protected call.
  // Anything else goes the long way, which words its refusal.
  enum class Claim { Claimed, Taken, LongWay };
  // Starts as LongWay, so each plain `return 0` in the body below means that the counter was not
  // usable as it stands.
  Claim claim = Claim::LongWay;
  lua_Integer material = 0;
  lua_pushvalue(L, table);
  auto body = [&](lua_State* S) -> int {
    // The body's stack is fixed: 1 the table, 2 the id, 3 the value found under it, 4 the
    // counter's key, 5 the counter. The id and key are pushed once and copied for later use, as
    // the raw calls consume their keys.
    lua_pushlstring(S, qualified.data(), qualified.size());
    lua_pushvalue(S, 2);
    if (lua_rawget(S, 1) != LUA_TNIL) {
      claim = Claim::Taken;
      return 0;
    }
    lua_pushlstring(S, vm::kNextMaterialKey.data(), vm::kNextMaterialKey.size());
    lua_pushvalue(S, 4);
    lua_rawget(S, LUA_REGISTRYINDEX);
    if (!lua_isinteger(S, 5)) return 0;
    const lua_Integer next = lua_tointeger(S, 5);
    // 65,535 is still claimed here and leaves 65,536 behind, which the next call finds out of
    // range and passes on to `draw_material` to be refused.
    if (next < 2 || next > 65535) return 0;
    lua_pushvalue(S, 4);
    lua_pushinteger(S, next + 1);
    // The counter moves on before the id is filed. If filing then fails to allocate, that number
    // is skipped and not given to two ids.
    lua_rawset(S, LUA_REGISTRYINDEX);
    lua_pushvalue(S, 2);
    lua_pushinteger(S, next);
    lua_rawset(S, 1);
    material = next;
    claim = Claim::Claimed;
    return 0;
  };
  ORRVIK_TRY(lua::protect(L, 1, 0, body));
  if (claim == Claim::Taken)
    return lua::fail(fmt::format("{}`{}` is already registered", taken, qualified));
  if (claim == Claim::LongWay) {
    // The body reaches LongWay only after finding the id free, so it is not looked up again here.
    material = ORRVIK_TRY(draw_material(L, prefix));
    lua_pushinteger(L, material);
    ORRVIK_TRY(lua::set_field(L, table, qualified));
  }
  // Drops the registry table and whatever is above it, so a successful claim leaves the stack as
  // it was on entry.
  lua_settop(L, table - 1);
  return static_cast<MaterialId>(material);
}

// A raw store under `qualified`, so a second call for the same id replaces the earlier record.
lua::Result<void> store_texture(lua_State* L, std::string_view qualified,
                                std::string_view mod_id, std::string_view path) {
  ORRVIK_TRY(registry_table(L, vm::kBlockTexturesKey));
  // One protected call for the record and its filing; the registry table is its argument.
  auto body = [&](lua_State* S) -> int {
    lua_pushlstring(S, qualified.data(), qualified.size());
    push_texture_record(S, mod_id, path);
    lua_rawset(S, 1);
    return 0;
  };
  return lua::protect(L, 1, 0, body);
}

void push_texture_record(lua_State* S, std::string_view mod_id, std::string_view path) {
  lua_createtable(S, 0, 2);
  lua_pushlstring(S, mod_id.data(), mod_id.size());
  lua_setfield(S, -2, "mod");
  lua_pushlstring(S, path.data(), path.size());
  lua_setfield(S, -2, "path");
}

lua::Result<MaterialId> draw_material(lua_State* L, std::string_view prefix) {
  ORRVIK_TRY(lua::get_registry(L, vm::kNextMaterialKey));
  auto next = lua::to_integer<std::int64_t>(L, -1);
  lua_pop(L, 1);
  // This message starts with the counter's own key and not with `prefix`, unlike the refusal for
  // used-up ids.
  if (!next) return lua::fail(fmt::format("{}: {}", vm::kNextMaterialKey, next.error().text));
  // Ids 0 and 1 are the engine's; a counter past 65,535 means every id is taken.
  if (*next < 2 || *next > 65535)
    return lua::fail(fmt::format("{}: material ids are exhausted", prefix));
  // The counter is written only after the range check, so a refused draw leaves it unchanged.
  lua_pushinteger(L, *next + 1);
  ORRVIK_TRY(lua::set_registry(L, vm::kNextMaterialKey));
  return static_cast<MaterialId>(*next);
}

// The names stay on the stack after success and the caller removes them, as the walkers do by
// restoring their saved top. With four values present and three names, `base` is 5 and the names
// stand at 5 to 7.
bool RawKeys::push(lua_State* L, std::span<const std::string_view> names) {
  if (!lua_checkstack(L, static_cast<int>(names.size()) + 32)) return false;
  int top = lua_gettop(L);
  auto body = [&](lua_State* S) -> int {
    for (auto name : names) lua_pushlstring(S, name.data(), name.size());
    return static_cast<int>(names.size());
  };
  if (!lua::protect(L, 0, static_cast<int>(names.size()), body)) {
    // Restores the saved top, which also removes anything the failed call may have left.
    lua_settop(L, top);
    return false;
  }
  base = top + 1;
  return true;
}

// A value that fails to convert gives the same empty answer as nil, so a reader cannot tell the
// two apart. The pop happens either way.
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

// Only nil takes `absent`; an explicit false stays false even when `absent` is true.
bool pop_truth(lua_State* L, bool absent) {
  bool out = lua_isnil(L, -1) ? absent : lua::to_boolean(L, -1);
  lua_pop(L, 1);
  return out;
}

bool push_registry_for_reading(lua_State* L, std::string_view key) {
  // The room for four values covers the table pushed here and the key and value that a walk puts
  // above it.
  if (!lua_checkstack(L, 4) || !lua::get_registry(L, key)) return false;
  if (lua_istable(L, -1)) return true;
  lua_pop(L, 1);
  return false;
}

}  // namespace orrvik_core::script::registration
