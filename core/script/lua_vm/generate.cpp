// The generation call and the two questions asked of every generated or served chunk:
// the mods' generators fill a fresh buffer through one `BufferHandle`, then the tint and
// fog callbacks answer in registration order, the last real answer winning.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/log.h"
#include "core/world/block.h"
#include "core/world/chunk.h"
#include "core/script/budget.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/buffer_handle.h"
#include "core/script/lua_vm/hooks.h"
#include "core/script/lua_vm/lua_vm.h"

namespace orrvik_core::script {
namespace {

using lua_vm::BufferHandle;

// Keeps only the failure's text. Where this is used the whole call ends, and no mod is faulted for
// it.
vm::ScriptError machinery_error(const lua::Failure& failure) { return install_error(failure.text); }

/// The position table of a generator or callback: x, y, z, seed (its 64 bits as a Lua
/// integer) and domain, set in that order. Built in one protected call: each step under a
/// call of its own cost more than the rest of the table, three times a chunk.
lua::Result<void> push_position(lua_State* L, std::string_view domain, std::uint64_t seed,
                                ChunkPos pos) {
  // A seed above the signed range shows up negative in Lua with the same bits:
  // 18446744073709551615 reads as -1.
  const lua_Integer numbers[] = {pos.x, pos.y, pos.z, static_cast<lua_Integer>(seed)};
  auto body = [&](lua_State* S) -> int {
    lua_createtable(S, 0, 5);
    const char* const keys[] = {"x", "y", "z", "seed"};
    // `keys` and `numbers` are matched by position, so a field added to one needs its partner at
    // the same place in the other.
    for (std::size_t i = 0; i < std::size(keys); ++i) {
      lua_pushstring(S, keys[i]);
      lua_pushinteger(S, numbers[i]);
      lua_rawset(S, -3);
    }
    lua_pushliteral(S, "domain");
    lua_pushlstring(S, domain.data(), domain.size());
    lua_rawset(S, -3);
    return 1;
  };
  // Allocation inside the body may raise. The body owns nothing with a destructor, so a raise
  // halfway through skips no cleanup.
  return lua::protect(L, 0, 1, body);
}

/// Calls `each(key index, value index)` for every pair of the registry table `key`; a
/// missing table or one that is not a table calls nothing. Traversal reads raw.
template <class F>
void for_each_pair(lua_State* L, std::string_view key, F each) {
  const int top = lua_gettop(L);
  if (lua::get_registry(L, key) && lua_istable(L, -1)) {
    const int table = lua_gettop(L);
    lua_pushnil(L);
    // `lua_next` needs the previous key back on top, so only the value is popped and `each` must
    // leave the stack as it found it. `each` must not add keys to the table either, as that breaks
    // the traversal.
    while (lua_next(L, table) != 0) {
      each(lua_gettop(L) - 1, lua_gettop(L));
      lua_pop(L, 1);
    }
  }
  lua_settop(L, top);
}

/// The registry's fluid names and ids; pairs of the wrong kinds are left out.
std::map<std::string, fluid::FluidId, std::less<>> read_fluid_ids(lua_State* L) {
  std::map<std::string, fluid::FluidId, std::less<>> ids;
  for_each_pair(L, vm::kFluidIdsKey, [&](int key, int value) {
    // The key's type is tested before `lua_tolstring` below, which would turn a numeric key into a
    // string in place and confuse `lua_next`. An id stored as the float 3.0 is no Lua integer and
    // is left out.
    if (lua_type(L, key) != LUA_TSTRING || !lua_isinteger(L, value)) return;
    const lua_Integer id = lua_tointeger(L, value);
    // Checked before the narrowing cast, which would otherwise wrap an oversized id into some
    // other fluid's id.
    if (id < 0 || id > std::numeric_limits<fluid::FluidId>::max()) return;
    std::size_t size = 0;
    const char* name = lua_tolstring(L, key, &size);
    ids.emplace(std::string(name, size), static_cast<fluid::FluidId>(id));
  });
  return ids;
}

/// Walks `orrvik.blocks` with each block's rules table from `orrvik.block_rules`, calling
/// `each(material, rules index)`; blocks without a usable pair or rules table are passed
/// over, and nothing is walked when either registry table is missing.
template <class F>
void for_each_block_rules(lua_State* L, F each) {
  const int top = lua_gettop(L);
  if (!lua::get_registry(L, vm::kBlockRulesKey) || !lua_istable(L, -1)) {
    lua_settop(L, top);
    return;
  }
  // This absolute index stays good during the walk, because the rules table lies below everything
  // `for_each_pair` pushes.
  const int rules = lua_gettop(L);
  for_each_pair(L, vm::kBlocksKey, [&](int key, int value) {
    if (lua_type(L, key) != LUA_TSTRING || !lua_isinteger(L, value)) return;
    const lua_Integer material = lua_tointeger(L, value);
    if (material < 0 || material > std::numeric_limits<MaterialId>::max()) return;
    // `lua_rawget` replaces the key it is given, so it gets a copy and the original stays in place
    // for `lua_next`.
    lua_pushvalue(L, key);
    lua_rawget(L, rules);
    if (lua_istable(L, -1)) each(static_cast<MaterialId>(material), lua_gettop(L));
    lua_pop(L, 1);
  });
  lua_settop(L, top);
}

/// The (mod id, registry key) pairs of the generators that run for `domain`.
std::expected<std::vector<std::pair<std::string, std::string>>, vm::ScriptError> generators_for(
    lua_State* L, std::string_view domain) {
  // The pairs are copied into C++ strings, so the stack can be cleared here and the list stays as
  // it is while the generators run. The overworld runs its whole list in order; another domain has
  // at most one generator.
  std::vector<std::pair<std::string, std::string>> list;
  const int top = lua_gettop(L);
  const bool overworld = domain == "overworld";
  const std::string_view table_key = overworld ? vm::kGenerateList : vm::kDomainGenerateList;
  if (auto read = lua::get_registry(L, table_key); !read) return std::unexpected(machinery_error(read.error()));
  if (!lua_istable(L, -1)) {
    lua_settop(L, top);
    return std::unexpected(install_error(fmt::format("`{}` is not a table", table_key)));
  }
  const int table = lua_gettop(L);
  if (overworld) {
    const auto count = static_cast<lua_Integer>(lua_rawlen(L, table));
    for (lua_Integer i = 1; i <= count; ++i) {
      lua_rawgeti(L, table, i);
      if (lua_type(L, -1) == LUA_TSTRING) {
        std::string mod = lua_tostring(L, -1);
        // Built before `mod` is moved from on the next line.
        std::string key = handler_key(vm::kGenerateHook, mod);
        list.emplace_back(std::move(mod), std::move(key));
      }
      lua_pop(L, 1);
    }
  } else {
    // Every instance of a template shares the template's generator.
    const std::string_view id = domain.substr(0, domain.find('/'));
    // A domain `cave/3` looks up `cave`, and so does `cave/9`; a name without a slash is looked up
    // whole. An entry that is not a string gives an empty list, so no generator runs.
    if (auto entry = lua::get_field(L, table, id); !entry) {
      lua_settop(L, top);
      return std::unexpected(machinery_error(entry.error()));
    }
    if (lua_type(L, -1) == LUA_TSTRING)
      list.emplace_back(lua_tostring(L, -1), fmt::format("{}{}", vm::kDomainGeneratePrefix, id));
  }
  lua_settop(L, top);
  return list;
}

/// Pushes the function under registry `key`. Errors: none stored there.
lua::Result<bool> push_function_at(lua_State* L, const std::string& key) {
  // A value stays on the stack only when the answer is true. Anything that is not a function is
  // popped and answered with false, and the two callers treat that differently: `generate_chunk`
  // fails, `place_answer` moves on to the next mod.
  ORRVIK_TRY(lua::get_registry(L, key));
  if (lua_isfunction(L, -1)) return true;
  lua_pop(L, 1);
  return false;
}

}  // namespace

std::vector<MaterialId> LuaVm::passable_materials() const {
  lua_State* L = state();
  std::vector<MaterialId> passable;
  for_each_block_rules(L, [&](MaterialId material, int rules) {
    lua_pushliteral(L, "passable");  // a short literal: interned, never allocates anew
    lua_rawget(L, rules);
    // Lua truth applies: any value but nil and false counts, 0 included.
    if (lua_toboolean(L, -1)) passable.push_back(material);
    lua_pop(L, 1);
  });
  // `lua_next` visits the names in no fixed order, so sorting is what makes the list the same from
  // one VM to the next.
  std::sort(passable.begin(), passable.end());
  return passable;
}

std::map<MaterialId, std::uint32_t> LuaVm::whole_shapes() const {
  lua_State* L = state();
  std::map<MaterialId, std::uint32_t> shapes;
  for_each_block_rules(L, [&](MaterialId material, int rules) {
    lua_pushliteral(L, "shape");
    lua_rawget(L, rules);
    // A shape that is missing, a float, negative or beyond 32 bits is passed over. One equal to
    // `kAllCells` is not stored either, so the map holds just the materials whose shape differs
    // from it.
    if (lua_isinteger(L, -1)) {
      const lua_Integer shape = lua_tointeger(L, -1);
      if (shape >= 0 && shape <= std::numeric_limits<std::uint32_t>::max() &&
          shape != kAllCells)
        shapes.emplace(material, static_cast<std::uint32_t>(shape));
    }
    lua_pop(L, 1);
  });
  return shapes;
}

std::expected<vm::GeneratedChunk, vm::ScriptError> LuaVm::generate_chunk(std::string_view domain,
                                                                         std::uint64_t seed,
                                                                         ChunkPos pos,
                                                                         MaterialId fill) {
  lua_State* L = state();
  const int top = lua_gettop(L);
  // The work sits in a lambda so that each early return still reaches the `lua_settop` after it,
  // which drops the handle and whatever the failed step left on the stack.
  auto result = [&]() -> std::expected<vm::GeneratedChunk, vm::ScriptError> {
    std::shared_ptr<const lua_vm::GenLookups> lookups = gen_lookups_;
    // Until `frozen_` is set the lookups are read again on each call, so changes to the registry
    // tables are picked up. After that the first result is kept and shared by later chunks.
    if (!lookups) {
      lookups = std::make_shared<const lua_vm::GenLookups>(
          lua_vm::GenLookups{read_fluid_ids(L), passable_materials(), whole_shapes()});
      if (frozen_) gen_lookups_ = lookups;
    }
    // Measured before `lookups` is moved into the handle, which leaves the local pointer empty.
    const std::size_t held = BufferHandle::held_bytes_of(*lookups);
    // Built in place: each move of a buffer moves its working memory, kept per program.
    auto pushed = lua::push_handle(
        L, BufferHandle::type(),
        BufferHandle{detgen::buffer::ChunkBuffer(pos, fill,
                                                 buffer_memory_
                                                     ? std::exchange(*buffer_memory_, {})
                                                     : detgen::buffer::BufferMemory{}),
                     std::move(lookups), seed},
        held);
    // By now `buffer_memory_` has been emptied into the buffer. It is filled again only when a
    // chunk is finished, so after an early return the next call starts without reused memory.
    if (!pushed) return std::unexpected(machinery_error(pushed.error()));
    const int handle = lua_gettop(L);
    const auto generators = ORRVIK_TRY(generators_for(L, domain));
    for (const auto& [mod, key] : generators) {
      if (is_faulted(mod)) continue;
      auto found = push_function_at(L, key);
      if (!found) return std::unexpected(machinery_error(found.error()));
      // The list named this mod, so a missing function is an error here rather than something to
      // skip.
      if (!*found)
        return std::unexpected(install_error(fmt::format("`{}` holds no function", key)));
      // Pushes a second reference to the same handle as the first argument, with the position as
      // the second. The original stays at `handle` for the next generator and for taking the chunk
      // out at the end.
      lua_pushvalue(L, handle);
      if (auto position = push_position(L, domain, seed, pos); !position) {
        lua_settop(L, handle);
        return std::unexpected(machinery_error(position.error()));
      }
      EntryResult entry = enter(mod, vm::kGenerateHook, 2, 0);
      if (entry.status == Entry::NotArmed) return std::unexpected(std::move(*entry.error));
      // A chunk a stopped generator left half made is no chunk.
      if (entry.status == Entry::Stopped)
        return std::unexpected(install_error(std::string(budget::kStoppedText)));
      // A failed mod does not end the chunk: the loop goes on with the buffer as it stands.
      // `NotArmed` and `Stopped` above end the whole call.
      if (entry.status == Entry::Failed) {
        log_fault("disabling mod after generation failure", mod, *entry.error);
      }
    }
    auto self = lua::borrow<BufferHandle>(L, handle, BufferHandle::type(),
                                          lua::MethodCall{"generate_chunk"}, true);
    if (!self) return std::unexpected(machinery_error(self.error()));
    // The chunk and then the fluid are taken out, in that order, before `take_memory` below
    // empties the buffer.
    vm::GeneratedChunk made_chunk{(*self)->buffer.to_chunk(), (*self)->buffer.take_fluid()};
    // The next chunk works in this one's memory, its cells included: fresh cells would
    // cost a page fault every 4 KiB.
    if (!buffer_memory_) buffer_memory_ = std::make_unique<detgen::buffer::BufferMemory>();
    (*self)->cells_handed_on = (*self)->buffer.is_expanded();
    (*self)->spent = true;
    *buffer_memory_ = (*self)->buffer.take_memory(true);
    return made_chunk;
  }();
  lua_settop(L, top);
  return result;
}

std::array<std::uint8_t, 3> LuaVm::colour_bytes(const std::array<float, 3>& channels) {
  std::array<std::uint8_t, 3> bytes{};
  for (std::size_t i = 0; i < 3; ++i) {
    const float v = channels[i];
    // Truncates after clamping: 0.5 gives 127, 1.7 gives 255 and -0.2 gives 0. NaN needs its own
    // case because `std::clamp` passes it through and casting it to an integer is undefined.
    bytes[i] = std::isnan(v) ? 255 : static_cast<std::uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f);
  }
  return bytes;
}

// Reads one fog answer into the form sent on; an error is plain text, for which `place_answer`
// faults the mod. Only `visibility` is required. A missing colour channel counts as 1.0, and a
// missing `top` or `bottom` stays empty.
std::expected<proto::ChunkFog, std::string> LuaVm::fog_of(lua_State* L, int answer) {
  if (!lua_istable(L, answer)) return std::unexpected("a fog is a table with a `visibility`, or nil for none");
  answer = lua_absindex(L, answer);
  // Each field raw: an answer is plain data, and no metamethod runs outside a budget.
  auto number = [&](const char* key) -> std::expected<std::optional<float>, std::string> {
    lua_pushstring(L, key);
    lua_rawget(L, answer);
    std::optional<float> value;
    // The error is held back in a flag until the value has been popped, so the stack is level on
    // both ways out.
    bool bad = false;
    if (!lua_isnil(L, -1)) {
      auto converted = lua::to_number(L, -1);
      if (converted) value = static_cast<float>(*converted);
      else bad = true;
    }
    lua_pop(L, 1);
    if (bad) return std::unexpected(fmt::format("a fog's `{}` is a number", key));
    return value;
  };
  const auto visibility = ORRVIK_TRY(number("visibility"));
  // NaN is refused here because the clamp further down would let it through to an integer cast.
  if (!visibility || std::isnan(*visibility))
    return std::unexpected("a fog needs a `visibility`: how many blocks a player sees into it");
  std::array<float, 3> colour{1.0f, 1.0f, 1.0f};
  const char* channels[3] = {"r", "g", "b"};
  for (std::size_t i = 0; i < 3; ++i) {
    if (const auto channel = ORRVIK_TRY(number(channels[i]))) colour[i] = *channel;
  }
  // Rounds down rather than toward zero: 70.9 gives 70 and -0.5 gives -1. The limits are tested
  // before the cast, which is undefined outside the range, so infinities end up at the limits; NaN
  // counts as not given.
  auto height = [](std::optional<float> v) -> std::optional<std::int32_t> {
    if (!v || std::isnan(*v)) return std::nullopt;
    const float floored = std::floor(*v);
    if (floored >= 0x1p31f) return std::numeric_limits<std::int32_t>::max();
    if (floored <= -0x1p31f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(floored);
  };
  const auto top = height(ORRVIK_TRY(number("top")));
  const auto bottom = height(ORRVIK_TRY(number("bottom")));
  // Clamped before the narrowing: 0.3 becomes 1, 12.8 becomes 12 and 1000000 becomes 65535.
  const auto seen = static_cast<std::uint16_t>(std::clamp(*visibility, 1.0f, 65535.0f));
  return proto::ChunkFog{colour_bytes(colour), seen, top, bottom};
}

template <class Answer>
std::expected<std::optional<Answer>, vm::ScriptError> LuaVm::place_answer(
    const Question<Answer>& question, std::string_view domain, std::uint64_t seed, ChunkPos pos) {
  lua_State* L = state();
  const int top = lua_gettop(L);
  // The names are copied out before any callback runs, so a callback that changes the list cannot
  // disturb this walk. A missing list leaves no mods and so no answer.
  std::vector<std::string> mods;
  if (lua::get_registry(L, question.list) && lua_istable(L, -1)) {
    const auto count = static_cast<lua_Integer>(lua_rawlen(L, -1));
    for (lua_Integer i = 1; i <= count; ++i) {
      lua_rawgeti(L, -1, i);
      if (lua_type(L, -1) == LUA_TSTRING) mods.emplace_back(lua_tostring(L, -1));
      lua_pop(L, 1);
    }
  }
  lua_settop(L, top);
  std::optional<Answer> answer;
  for (const std::string& mod : mods) {
    if (is_faulted(mod)) continue;
    auto found = push_function_at(L, handler_key(question.hook, mod));
    if (!found || !*found) {
      lua_settop(L, top);
      continue;  // no callback: passed over silently
    }
    if (auto position = push_position(L, domain, seed, pos); !position) {
      lua_settop(L, top);
      return std::unexpected(machinery_error(position.error()));
    }
    EntryResult entry = enter(mod, question.hook, 1, question.results);
    if (entry.status == Entry::NotArmed) return std::unexpected(std::move(*entry.error));
    if (entry.status == Entry::Failed) {
      log_fault(
          fmt::format("disabling mod after a {} failure; the place keeps its looks", question.hook),
          mod, *entry.error);
      continue;
    }
    // A stopped callback merely gives no answer here, and an earlier mod's answer stands; in
    // `generate_chunk` a stop ends the call.
    if (entry.status != Entry::Ran) continue;
    // Counted back from the top, so values left lower on the stack do not matter: with 3 results
    // and the top at 9, the first is at 7.
    const int first = lua_gettop(L) - question.results + 1;
    // Only the first result decides whether there is an answer. If three mods give red, nil and
    // blue, blue wins; if they give red, nil and nil, red stays.
    if (!lua_isnil(L, first)) {
      auto read = question.read(L, first);
      if (read) {
        answer = std::move(*read);
      } else {
        // The callback itself returned normally, so a malformed answer has to be faulted here. The
        // earlier answer is left as it was.
        fault(mod);
        fault_notes()->note(
            mod, fmt::format("mod `{}` gave a {} answer that is not one", mod, question.hook));
        log::error(fmt::format("disabling mod after a {} answer that is not one; the place keeps "
                               "its looks",
                               question.hook),
                   {{"mod_id", mod}, {"error", read.error()}});
      }
    }
    lua_settop(L, top);
  }
  return answer;
}

std::expected<std::array<std::uint8_t, 3>, vm::ScriptError> LuaVm::chunk_tint(
    std::string_view domain, std::uint64_t seed, ChunkPos pos) {
  // Asks for three separate results. One that does not convert rejects the whole tint, so channels
  // from two mods are never mixed.
  static const Question<std::array<std::uint8_t, 3>> kTint{
      vm::kChunkTintList, vm::kChunkTintHook, 3,
      [](lua_State* L, int first) -> std::expected<std::array<std::uint8_t, 3>, std::string> {
        std::array<std::uint8_t, 3> bytes{};
        for (int i = 0; i < 3; ++i) {
          auto channel = lua::to_number(L, first + i);
          if (!channel)
            return std::unexpected(
                fmt::format("a tint is three numbers, r, g, b: {}", channel.error().text));
          bytes[static_cast<std::size_t>(i)] = vm::tint_channel(static_cast<float>(*channel));
        }
        return bytes;
      }};
  auto answer = ORRVIK_TRY(place_answer(kTint, domain, seed, pos));
  // With no answer from any mod, each channel is 128.
  return answer.value_or(std::array<std::uint8_t, 3>{128, 128, 128});
}

std::expected<std::optional<proto::ChunkFog>, vm::ScriptError> LuaVm::chunk_fog(
    std::string_view domain, std::uint64_t seed, ChunkPos pos) {
  // Asks for one result, a table read by `fog_of`. Unlike the tint there is no default: an empty
  // optional is passed on. A mod answering nil cannot remove the fog an earlier mod gave.
  static const Question<proto::ChunkFog> kFog{vm::kChunkFogList, vm::kChunkFogHook, 1,
                                              &LuaVm::fog_of};
  return place_answer(kFog, domain, seed, pos);
}

}  // namespace orrvik_core::script
