// Reading the block registries back after the freeze: the id map, the material ids, the
// `BlockRules` with their defaults, tints and flickers, and the textures. Only raw reads:
// nothing a mod left in a rule entry (a metatable, say) runs here.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <tuple>

#include "core/script/lua_vm/lua_vm.h"
#include "core/script/lua_vm/registration.h"

namespace orrvik_core::script {
namespace {

using registration::pop_f32;
using registration::pop_integer;
using registration::pop_number;
using registration::pop_text;
using registration::pop_truth;
using registration::RawKeys;

// Turns the Lua tables that describe blocks into C++ records, filling in a default where a field
// is absent or unreadable. The enumerators are positions in `kKeyNames`: a `RawKeys` is loaded
// with those names once per read and the helpers then fetch fields by enumerator.
// `registered_blocks` supplies the order by material id, and `registered_block_rules` walks it and
// calls `read_rules` for each block, which leans on the small readers for nested tables. Textures
// are walked from their own registry and sorted at the end. The public readers save the stack
// height on entry and restore it before returning, and the helpers keep the stack level in
// between.
enum Key : int {
  kHardness,
  kDominance,
  kDrops,
  kAbsorbs,
  kLightEmit,
  kLightFalloff,
  kStepSound,
  kTags,
  kTint,
  kFlicker,
  kTransparent,
  kCutout,
  kPassable,
  kWashesAway,
  kSway,
  kBillboard,
  kFriction,
  kWhole,
  kShape,
  kSweeps,
  kModel,
  kRate,
  kBecomes,
  kFluid,
  kR,
  kG,
  kB,
  kStrength,
  kScale,
  kLow,
  kHigh,
  kDepth,
  kMod,
  kPath,
};
// Must stand in the same order as `Key`: swapping two names here would silently read one field
// into another.
constexpr std::string_view kKeyNames[] = {
    "hardness",   "dominance",   "drops", "absorbs",   "light_emit",  "light_falloff",
    "step_sound", "tags",        "tint",  "flicker",   "transparent", "cutout",
    "passable",   "washes_away", "sway",  "billboard", "friction",    "whole",
    "shape",      "sweeps",      "model", "rate",      "becomes",     "fluid",
    "r",          "g",           "b",     "strength",  "scale",       "low",
    "high",       "depth",       "mod",   "path"};
// Catches a name added or left out, though not two in the wrong order. It relies on `kPath`
// staying the last enumerator.
static_assert(std::size(kKeyNames) == kPath + 1);

// A tint colour: elements 1..3, each absent or unreadable element counting as 1.
std::array<double, 3> pop_colour(lua_State* L) {
  std::array<double, 3> colour{1.0, 1.0, 1.0};
  int at = lua_gettop(L);
  if (lua_istable(L, at)) {
    for (int i = 0; i < 3; ++i) {
      lua_rawgeti(L, at, i + 1);
      // An element that is not a number leaves the 1 in place, so `{0.5}` gives 0.5, 1, 1, and a
      // value that is no table at all gives 1, 1, 1.
      if (auto value = pop_number(L)) colour[i] = *value;
    }
  }
  // Takes the colour value itself off the stack, so the caller has nothing to pop after its
  // `keys.get`.
  lua_pop(L, 1);
  return colour;
}

// No table means no tint. A table with fields missing still gives one, with strength 0, scale 32
// and colours of 1. The table at `tint` is left for the caller to pop.
std::optional<vm::BlockTint> read_tint(lua_State* L, const RawKeys& keys, int tint) {
  if (!lua_istable(L, tint)) return std::nullopt;
  keys.get(L, tint, kStrength);
  float strength = pop_f32(L).value_or(0.0f);
  keys.get(L, tint, kScale);
  float scale = pop_f32(L).value_or(32.0f);
  keys.get(L, tint, kLow);
  auto low = pop_colour(L);
  keys.get(L, tint, kHigh);
  auto high = pop_colour(L);
  return vm::quantise_tint(strength, scale, low, high);
}

std::optional<vm::BlockFlicker> read_flicker(lua_State* L, const RawKeys& keys, int flicker) {
  if (!lua_istable(L, flicker)) return std::nullopt;
  keys.get(L, flicker, kDepth);
  auto depth = pop_number(L);
  keys.get(L, flicker, kRate);
  auto rate = pop_number(L);
  // Depth and rate have no defaults, so a flicker lacking either is treated as absent. The test
  // waits until both are popped, which keeps the stack level.
  if (!depth || !rate) return std::nullopt;
  return vm::quantise_flicker(*depth, *rate);
}

// Keeps two cases apart: nullopt when the rule has no drops table, and an empty list when the
// table is there but holds no readable pair.
std::optional<std::vector<std::pair<std::string, std::uint32_t>>> read_drops(lua_State* L,
                                                                             int drops) {
  if (!lua_istable(L, drops)) return std::nullopt;
  std::vector<std::pair<std::string, std::uint32_t>> list;
  lua_pushnil(L);
  while (lua_next(L, drops) != 0) {
    auto key = lua::to_text(L, -2);
    auto units = lua::to_integer<std::uint32_t>(L, -1);
    if (key && units) list.emplace_back(std::move(*key), *units);
    // Pops the value and leaves the key, which `lua_next` needs to find the following pair.
    lua_pop(L, 1);
  }
  // `lua_next` visits keys in no fixed order, so sorting makes the list the same from run to run.
  std::sort(list.begin(), list.end());
  return list;
}

vm::AbsorbsRule read_absorbs(lua_State* L, const RawKeys& keys, int absorbs) {
  vm::AbsorbsRule rule;
  if (!lua_istable(L, absorbs)) return rule;
  keys.get(L, absorbs, kRate);
  // A rate that is missing or unreadable counts as 0, and a larger one is cut to `kMaxAbsorbRate`.
  rule.rate = std::min(pop_integer<std::uint32_t>(L).value_or(0), vm::kMaxAbsorbRate);
  keys.get(L, absorbs, kBecomes);
  rule.becomes = pop_text(L);
  keys.get(L, absorbs, kFluid);
  rule.fluid = pop_text(L);
  return rule;
}

// Reads from index 1 up to the first nil, so `{"a", nil, "b"}` gives only `a`. An element that is
// there but is not text is skipped without ending the list.
std::vector<std::string> read_tags(lua_State* L, int tags) {
  std::vector<std::string> list;
  if (!lua_istable(L, tags)) return list;
  for (lua_Integer i = 1;; ++i) {
    if (lua_rawgeti(L, tags, i) == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    if (auto tag = pop_text(L)) list.push_back(std::move(*tag));
  }
  return list;
}

// One rule entry (the table at `entry`; 0 or anything else gives all defaults).
vm::BlockRules read_rules(lua_State* L, const RawKeys& keys, int entry, const std::string& id) {
  vm::BlockRules rules;
  rules.id = id;
  if (entry == 0 || !lua_istable(L, entry)) return rules;
  // Pushes the field and returns its stack index. The `pop_*` readers consume that value, while
  // `read_drops`, `read_absorbs`, `read_tags`, `read_tint` and `read_flicker` leave it, which is
  // why those calls are followed by a pop.
  auto get = [&](Key key) {
    keys.get(L, entry, key);
    return lua_gettop(L);
  };
  get(kHardness);
  // The fallback is the value the record was constructed with, so the default is kept in
  // `BlockRules` and not repeated here.
  rules.hardness = pop_f32(L).value_or(rules.hardness);
  get(kDominance);
  rules.dominance = pop_f32(L).value_or(rules.dominance);
  get(kFriction);
  rules.friction = pop_f32(L).value_or(rules.friction);
  rules.drops = read_drops(L, get(kDrops));
  lua_pop(L, 1);
  rules.absorbs = read_absorbs(L, keys, get(kAbsorbs));
  lua_pop(L, 1);
  int light = get(kLightEmit);
  for (int c = 0; c < 3; ++c) {
    // `kR + c` steps through red, green and blue, so `kR`, `kG` and `kB` have to stay next to each
    // other in the enum.
    keys.get(L, light, kR + c);
    // A channel that cannot be read as an 8-bit integer counts as 0, and one above 15 is cut, so
    // 20 becomes 15.
    rules.light_emit[c] = std::min<std::uint8_t>(pop_integer<std::uint8_t>(L).value_or(0), 15);
  }
  lua_pop(L, 1);
  get(kLightFalloff);
  rules.light_falloff = pop_integer<std::uint8_t>(L).value_or(0);
  get(kStepSound);
  rules.step_sound = pop_text(L);
  get(kModel);
  rules.model = pop_text(L);
  rules.tags = read_tags(L, get(kTags));
  lua_pop(L, 1);
  rules.tint = read_tint(L, keys, get(kTint));
  lua_pop(L, 1);
  rules.flicker = read_flicker(L, keys, get(kFlicker));
  lua_pop(L, 1);
  for (auto [key, flag] :
       {std::pair{kTransparent, &rules.transparent}, std::pair{kCutout, &rules.cutout},
        std::pair{kPassable, &rules.passable}, std::pair{kWashesAway, &rules.washes_away},
        std::pair{kSway, &rules.sway}, std::pair{kWhole, &rules.whole}}) {
    get(key);
    *flag = pop_truth(L, false);
  }
  get(kSweeps);
  // Read apart from the flags above because its default is true: a block sweeps unless its rule
  // says otherwise.
  rules.sweeps = pop_truth(L, true);
  get(kBillboard);
  // The field takes two forms. A boolean sets `billboard` alone; the text `cross` sets both
  // `billboard` and `billboard_cross`, and other text sets both to false. A value of another type
  // leaves the defaults.
  if (lua_isboolean(L, -1)) {
    rules.billboard = lua_toboolean(L, -1) != 0;
  } else if (lua_type(L, -1) == LUA_TSTRING) {
    std::size_t size = 0;
    const char* text = lua_tolstring(L, -1, &size);
    rules.billboard = rules.billboard_cross = std::string_view(text, size) == "cross";
  }
  lua_pop(L, 1);
  get(kShape);
  rules.shape = pop_integer<std::uint32_t>(L).value_or(vm::kFullShape);
  return rules;
}

// Records in ascending material id order, ties by id bytes: `order` holds (material, id,
// index into `records`).
template <class T>
std::vector<T> by_material(
    std::vector<T> records,
    std::vector<std::tuple<MaterialId, std::string_view, std::size_t>> order) {
  // The sort must finish before any record is moved, because the string views in `order` look into
  // the ids held by `records`. The index as last element settles entries that are equal in both
  // material and id.
  std::sort(order.begin(), order.end());
  std::vector<T> out;
  out.reserve(records.size());
  for (const auto& entry : order) out.push_back(std::move(records[std::get<2>(entry)]));
  return out;
}

// Walks `orrvik.blocks` (on top of the stack) and hands every readable pair to `visit`
// with the key's stack index, which stays valid during the visit.
template <class F>
void walk_blocks(lua_State* L, F visit) {
  int blocks = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, blocks) != 0) {
    int value = lua_gettop(L);
    auto id = lua::to_text(L, value - 1);
    auto material = lua::to_integer<MaterialId>(L, value);
    if (id && material) visit(std::move(*id), *material, value - 1);
    // Cuts the stack back to the key, dropping the value and whatever the visitor left, so that
    // `lua_next` can go on.
    lua_settop(L, value - 1);
  }
}

}  // namespace

std::map<std::string, MaterialId, std::less<>> LuaVm::block_ids() const {
  lua_State* L = state();
  int top = lua_gettop(L);
  std::map<std::string, MaterialId, std::less<>> ids;
  // If the stack cannot grow or the registry cannot be pushed, the walk is skipped and the map
  // comes back empty.
  if (lua_checkstack(L, 8) && registration::push_registry_for_reading(L, vm::kBlocksKey))
    walk_blocks(L, [&](std::string id, MaterialId material, int) {
      ids.insert_or_assign(std::move(id), material);
    });
  lua_settop(L, top);
  return ids;
}

// Finds the id of a material, or nullopt when no block has it. When several ids share the material
// the smallest by bytes wins, the one `registered_blocks` would list first.
std::optional<std::string> LuaVm::block_id_of(MaterialId material) const {
  lua_State* L = state();
  int top = lua_gettop(L);
  std::optional<std::string> found;
  if (lua_checkstack(L, 8) && registration::push_registry_for_reading(L, vm::kBlocksKey)) {
    // The walk of `registered_blocks` without its list: the material is read first, so
    // only a matching entry's id is copied out.
    int blocks = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, blocks) != 0) {
      int value = lua_gettop(L);
      // Registration stores integers; anything else is read by the one conversion rule.
      bool matches = lua_isinteger(L, value) ? lua_tointeger(L, value) == material
                                             : lua::to_integer<MaterialId>(L, value) == material;
      if (matches) {
        auto id = lua::to_text(L, value - 1);
        // The walk goes on after a match, since `lua_next` has no fixed order and a smaller id may
        // still come: with `a:y` met before `a:x`, the result is `a:x`.
        if (id && (!found || *id < *found)) found = std::move(*id);
      }
      lua_settop(L, value - 1);
    }
  }
  lua_settop(L, top);
  return found;
}

std::vector<std::pair<std::string, MaterialId>> LuaVm::registered_blocks() const {
  lua_State* L = state();
  int top = lua_gettop(L);
  std::vector<std::pair<std::string, MaterialId>> pairs;
  if (lua_checkstack(L, 8) && registration::push_registry_for_reading(L, vm::kBlocksKey))
    walk_blocks(L, [&](std::string id, MaterialId material, int) {
      pairs.emplace_back(std::move(id), material);
    });
  lua_settop(L, top);
  // Ids are unique keys, so ordering ties by id gives what a stable sort over the walk
  // would, made deterministic.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second < b.second : a.first < b.first;
  });
  return pairs;
}

// Gives one record per registered block, so a block without a rule entry still appears, with its
// id and default rules.
std::vector<vm::BlockRules> LuaVm::registered_block_rules() const {
  // In material id order, ties by id bytes: the order of a stable sort over the id map.
  auto ids = registered_blocks();
  lua_State* L = state();
  int top = lua_gettop(L);
  std::vector<vm::BlockRules> records;
  records.reserve(ids.size());
  RawKeys keys;
  int table = 0;
  // If either push fails, `table` stays 0 and the loop yields default rules for all blocks instead
  // of an empty list.
  if (keys.push(L, kKeyNames) && registration::push_registry_for_reading(L, vm::kBlockRulesKey))
    table = lua_gettop(L);
  for (const auto& [id, material] : ids) {
    int entry = 0;
    if (table != 0 && lua::push_text(L, id)) {
      // The raw get replaces the pushed id with its rule entry, or nil when there is none, and
      // `read_rules` turns nil into defaults.
      lua_rawget(L, table);
      entry = lua_gettop(L);
    }
    records.push_back(read_rules(L, keys, entry, id));
    // Drops the entry but keeps the rules table and the keys beneath it, which the next block
    // needs.
    if (entry != 0) lua_settop(L, table);
  }
  lua_settop(L, top);
  return records;
}

std::vector<vm::BlockTexture> LuaVm::registered_block_textures() const {
  lua_State* L = state();
  int top = lua_gettop(L);
  std::vector<vm::BlockTexture> records;
  std::vector<std::tuple<MaterialId, std::string_view, std::size_t>> order;
  RawKeys keys;
  if (keys.push(L, kKeyNames) && registration::push_registry_for_reading(L, vm::kBlocksKey)) {
    int blocks = lua_gettop(L);
    if (registration::push_registry_for_reading(L, vm::kBlockTexturesKey)) {
      int textures = lua_gettop(L);
      lua_pushnil(L);
      while (lua_next(L, textures) != 0) {
        int entry = lua_gettop(L);
        // An id counts when `orrvik.blocks` holds it with a readable material id.
        std::optional<MaterialId> material;
        // Checks the key's type before the lookup, so only text ids with a table as entry are
        // matched against the blocks.
        if (lua_type(L, entry - 1) == LUA_TSTRING && lua_istable(L, entry)) {
          lua_pushvalue(L, entry - 1);
          lua_rawget(L, blocks);
          material = pop_integer<MaterialId>(L);
        }
        // A texture whose id has no readable material is left out, since without one it has no
        // place in the order.
        if (material) {
          auto id = lua::to_text(L, entry - 1);
          keys.get(L, entry, kMod);
          auto mod = pop_text(L);
          keys.get(L, entry, kPath);
          auto path = pop_text(L);
          if (id && mod && path) {
            // The view is left empty for now: `records` may reallocate as it grows, which would
            // leave views into earlier ids dangling.
            order.emplace_back(*material, std::string_view(), records.size());
            records.push_back(vm::BlockTexture{std::move(*id), std::move(*mod), std::move(*path)});
          }
        }
        lua_settop(L, entry - 1);
      }
    }
  }
  lua_settop(L, top);
  // With `records` at its final size the views can be set. Moving the vector into `by_material`
  // hands over the same storage, so they stay valid for the sort there.
  for (auto& [material, id, index] : order) id = records[index].id;
  return by_material(std::move(records), std::move(order));
}

}  // namespace orrvik_core::script
