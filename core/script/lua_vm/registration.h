// What the content registration functions share: the namespace rule for ids, the rule
// for paths inside a mod's directory, the registration window, reading a spec table, the
// one material counter of blocks and items, and the installers `build_game` calls.
// Only scripting code includes this header (it pulls in Lua's).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/modload/content.h"
#include "core/world/material.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/world/sky.h"

namespace orrvik_core::script::registration {

// ---- Ids and paths (plain text rules) ----

/// The id a mod registers `name` under: a name without ':' gets "<mod_id>:" in front, a
/// name whose part before the first ':' is `mod_id` stays as it is.
/// Errors (the refusal text): "mod `…` may not register into namespace `…`: a mod owns
/// only its own id as a namespace" for another mod's namespace.
[[nodiscard]] std::expected<std::string, std::string> qualify_id(std::string_view mod_id,
                                                                 std::string_view name);


/// A path inside the mod's directory, with '\' read as '/'.
/// Errors (the refusal text): "<context>: path `…` <is empty | is absolute | escapes the
/// mod directory>. Paths are relative to your mod's own directory."
[[nodiscard]] std::expected<std::string, std::string> validate_mod_path(std::string_view context,
                                                                        std::string_view path);

/// The same rule worded for a block's (or item's) texture: the refusal begins
/// "register_block(\"<block_id>\"): texture path `…` …".
[[nodiscard]] std::expected<std::string, std::string> validate_texture_path(
    std::string_view block_id, std::string_view path);

// ---- Reading and writing the state (bodies of engine functions) ----

/// Argument 1 must be a table. Errors: "bad argument #1 to '<function>' (table expected,
/// got <type>)".
[[nodiscard]] lua::Result<void> expect_table(lua_State* L, std::string_view function);

/// The registration window: refuses once `orrvik.frozen` reads true; an unreadable flag
/// lets the call go on. Errors: "mod `…`: registration is closed".
[[nodiscard]] lua::Result<void> check_open(lua_State* L, std::string_view mod_id);

/// A spec table's known fields, read once. A spec without a metatable is read in one raw
/// traversal into stack slots, one a known field, which also finds its first unknown field:
/// a raw read runs nothing and cannot raise, so no field needs a protected call of its own.
/// A spec with a metatable is read field by field as Lua code reads it (`__index` runs, in
/// the order the fields are asked for), as `field` reads.
class SpecFields {
 public:
  explicit SpecFields(std::span<const std::string_view> known);

  /// Reads the table at `spec`, pushing the slots when it is read raw. Never raises.
  void read(lua_State* L, int spec);
  /// Pushes spec[key]: from its slot, or as `field` reads (a key outside `known` too).
  /// Errors: those of the read.
  [[nodiscard]] lua::Result<void> push(lua_State* L, std::string_view key) const;
  /// The spec's first string key outside `known`, as `unknown_key` answers it.
  [[nodiscard]] std::optional<std::string> unknown(lua_State* L) const;

 private:
  /// Where a name of `known` stands; -1 when none does.
  [[nodiscard]] int position_of(std::string_view key) const;

  // Buckets of the names by `bucket_of`: a position, kNone, or kShared when several names
  // fall in one (those are found by a scan).
  static constexpr std::size_t kBuckets = 128;
  static constexpr std::int8_t kNone = -1;
  static constexpr std::int8_t kShared = -2;
  static std::size_t bucket_of(std::string_view key) {
    return key.empty() ? 0
                       : (key.size() * 7 + static_cast<unsigned char>(key.front()) +
                          static_cast<unsigned char>(key.back()) * 3) %
                             kBuckets;
  }

  std::span<const std::string_view> known_;
  std::array<std::int8_t, kBuckets> buckets_;
  int spec_ = 0;
  int slots_ = 0;  // stack index of known_[0]'s slot; 0 when read through Lua's indexing
  std::optional<std::string> unknown_;  // found by the raw traversal
};

/// A registry entry built in stack slots, one a key, and made into its table by one
/// protected call once every value is checked (a write as each field is checked would take
/// a protected call apiece). Nothing of it is seen before it is filed.
class EntrySlots {
 public:
  explicit EntrySlots(std::span<const std::string_view> keys) : keys_(keys) {}

  /// Pushes the slots, nil each. Errors: "stack overflow".
  [[nodiscard]] lua::Result<void> reserve(lua_State* L);
  /// Pops the value on top into `key`'s slot; nil leaves the field out. A key outside
  /// `keys` is a broken invariant (thrown, an "internal error").
  void put(lua_State* L, std::string_view key) const;
  /// Makes the entry's table and stores it as table[key] (raw). Errors: the allocator's
  /// refusal; "stack overflow".
  [[nodiscard]] lua::Result<void> file_into(lua_State* L, int table, std::string_view key) const;

 private:
  std::span<const std::string_view> keys_;
  int slots_ = 0;  // stack index of keys_[0]'s slot
};

/// A field of a table made by `push_record` or `file_record`: a whole number, a number,
/// text or a truth value.
struct RecordField {
  std::string_view key;
  std::variant<lua_Integer, lua_Number, std::string_view, bool> value;
};

/// Pushes a new table of `fields`, made in one protected call (a write a field would take
/// a protected call apiece). Errors: the allocator's refusal; "stack overflow".
[[nodiscard]] lua::Result<void> push_record(lua_State* L, std::span<const RecordField> fields);
/// Makes the table of `fields` and stores it as table[key] (raw), in one protected call.
/// Errors: as `push_record`.
[[nodiscard]] lua::Result<void> file_record(lua_State* L, int table, std::string_view key,
                                            std::span<const RecordField> fields);

/// The opening every registrar of a spec table shares: argument 1 a table, the
/// registration window, then `id` read as text (answered as the mod wrote it).
/// Errors: those of `expect_table` and `check_open`; "<function>: missing required field
/// `id`".
[[nodiscard]] lua::Result<std::string> open_spec(lua_State* L, std::string_view function,
                                                 std::string_view mod_id);
/// `open_spec` that reads the spec into `fields` once the window is open (its slots are
/// pushed above the spec, and stay for the registrar's reads).
[[nodiscard]] lua::Result<std::string> open_spec(lua_State* L, std::string_view function,
                                                 std::string_view mod_id, SpecFields& fields);

/// Refuses the spec's first field outside `known`.
/// Errors: "<function>(\"<id>\"): unknown field `<key>`<tail>".
[[nodiscard]] lua::Result<void> refuse_unknown(lua_State* L, std::string_view function,
                                               std::string_view id,
                                               std::span<const std::string_view> known,
                                               std::string_view tail = {});
/// `refuse_unknown` over the fields `open_spec` read.
[[nodiscard]] lua::Result<void> refuse_unknown(lua_State* L, std::string_view function,
                                               std::string_view id, const SpecFields& fields,
                                               std::string_view tail = {});

/// `qualify_id` with its refusal as a Lua error.
[[nodiscard]] lua::Result<std::string> qualify(std::string_view mod_id, std::string_view name);

/// Pushes the registry table `registry` and answers its stack index, refusing with
/// `refusal` when it already holds `qualified`. Errors: `refusal`; the table's fetch.
[[nodiscard]] lua::Result<int> fresh_entry(lua_State* L, std::string_view registry,
                                           std::string_view qualified, std::string refusal);

/// Pushes spec[key] as Lua code reads it (a metatable's `__index` is honoured).
/// Errors: those of the read.
[[nodiscard]] lua::Result<void> field(lua_State* L, int spec, std::string_view key);

/// Pushes spec[key] (as `field`); answers true for a table, false for nil.
/// Errors: "<prefix>: `<key>`: expected a table, got <type>" for any other value.
[[nodiscard]] lua::Result<bool> optional_table(lua_State* L, int spec, std::string_view key,
                                               std::string_view prefix);
/// `optional_table` over the fields `open_spec` read.
[[nodiscard]] lua::Result<bool> optional_table(lua_State* L, const SpecFields& spec,
                                               std::string_view key, std::string_view prefix);

/// The channels `r`, `g`, `b` of the table at `table`, each a whole number 0..=`max`,
/// `absent` for a channel not given. Errors: "<prefix>: <name>.<c> must be 0..=<max>, got
/// <n>"; a conversion.
[[nodiscard]] lua::Result<std::array<std::int64_t, 3>> read_channels(lua_State* L, int table,
                                                                     std::string_view prefix,
                                                                     std::string_view name,
                                                                     std::int64_t max,
                                                                     std::int64_t absent);

/// The first string key of `table` (raw traversal, the table's own order) that is not in
/// `known`, with ill-formed UTF-8 replaced; none when every string key is known. Keys
/// that are not strings are passed over.
std::optional<std::string> unknown_key(lua_State* L, int table,
                                       std::span<const std::string_view> known);

/// A failed conversion of a spec field as the refusal text "<prefix>: `<name>`: <why>".
std::unexpected<lua::Failure> conversion(std::string_view prefix, std::string_view name,
                                         const lua::Failure& failure);

/// Pushes the registry table `key`. Errors: its fetch; "registry table `…` is missing"
/// when it is not a table.
[[nodiscard]] lua::Result<void> registry_table(lua_State* L, std::string_view key);

/// Claims `qualified` in the registry table `registry` with the next material id (as
/// `fresh_entry`, `draw_material`, then registry[qualified] = the id), answering the id;
/// the usual case takes one protected call.
/// Errors: "<taken>`<qualified>` is already registered"; those of `draw_material`; the
/// table's fetch; the allocator's refusal.
[[nodiscard]] lua::Result<MaterialId> claim_material(lua_State* L, std::string_view registry,
                                                     std::string_view qualified,
                                                     std::string_view taken,
                                                     std::string_view prefix);

/// Files `path` as the texture of `qualified` from mod `mod_id` ({mod, path} in the
/// texture registry). Errors: the registry table's fetch; the allocator's refusal.
[[nodiscard]] lua::Result<void> store_texture(lua_State* L, std::string_view qualified,
                                              std::string_view mod_id, std::string_view path);
/// Pushes the texture registry's record of `path` from mod `mod_id`, inside a protected call
/// (it allocates).
void push_texture_record(lua_State* S, std::string_view mod_id, std::string_view path);

/// Draws the next material id from `orrvik.next_material` and advances the counter. The
/// counter never wraps: once 65,535 has been handed out every draw is refused and nothing
/// changes. Errors: "<prefix>: material ids are exhausted"; an unreadable counter.
[[nodiscard]] lua::Result<MaterialId> draw_material(lua_State* L, std::string_view prefix);

// ---- Reading the registries back (never raises) ----

/// Key names pushed once onto the stack, so that reading many registry entries takes only
/// raw gets, which neither allocate nor run a metamethod and so cannot raise.
struct RawKeys {
  int base = 0;  // stack index of the first name

  /// Pushes `names` in order (and makes room for a reader's work); false, with nothing
  /// pushed, when that fails.
  bool push(lua_State* L, std::span<const std::string_view> names);
  /// Pushes table[names[i]] for the value at absolute index `table`; nil when it is not a
  /// table.
  void get(lua_State* L, int table, int i) const {
    if (!lua_istable(L, table)) {
      lua_pushnil(L);
      return;
    }
    lua_pushvalue(L, base + i);
    lua_rawget(L, table);
  }
};

// Reads of the value on top of the stack, which they pop; none when it is absent or does
// not read as the type. They never raise.
std::optional<double> pop_number(lua_State* L);
std::optional<float> pop_f32(lua_State* L);
std::optional<std::string> pop_text(lua_State* L);
/// Lua truth; `absent` for nil.
bool pop_truth(lua_State* L, bool absent);
template <class T>
std::optional<T> pop_integer(lua_State* L) {
  std::optional<T> out;
  if (!lua_isnil(L, -1))
    if (auto value = lua::to_integer<T>(L, -1)) out = *value;
  lua_pop(L, 1);
  return out;
}

/// Pushes the registry table `key` for a reader; false, with nothing pushed, when it
/// cannot be fetched or is not a table.
bool push_registry_for_reading(lua_State* L, std::string_view key);

/// Walks the registry table `registry` for a reader: `visit(id, entry)` for every pair
/// of a key that reads as text and a table value at stack index `entry`, with `names`
/// pushed as `keys` for raw reads. Leaves the stack as it found it.
template <class F>
void walk_entries(lua_State* L, std::string_view registry, std::span<const std::string_view> names,
                  F visit) {
  int top = lua_gettop(L);
  RawKeys keys;
  if (keys.push(L, names) && push_registry_for_reading(L, registry)) {
    int table = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
      int entry = lua_gettop(L);
      if (lua_istable(L, entry))
        if (auto id = lua::to_text(L, entry - 1)) visit(std::move(*id), entry, keys);
      lua_settop(L, entry - 1);
    }
  }
  lua_settop(L, top);
}

/// Walks the registry sequence `registry` for a reader: `visit(entry, keys)` for every
/// table element from 1 to its raw length, in order, with `names` pushed as `keys`.
/// Leaves the stack as it found it.
template <class F>
void walk_sequence(lua_State* L, std::string_view registry,
                   std::span<const std::string_view> names, F visit) {
  int top = lua_gettop(L);
  RawKeys keys;
  if (keys.push(L, names) && push_registry_for_reading(L, registry)) {
    int table = lua_gettop(L);
    auto count = static_cast<lua_Integer>(lua_rawlen(L, table));
    for (lua_Integer i = 1; i <= count; ++i) {
      lua_rawgeti(L, table, i);
      int entry = lua_gettop(L);
      if (lua_istable(L, entry)) visit(entry, keys);
      lua_settop(L, entry - 1);
    }
  }
  lua_settop(L, top);
}

/// Pushes a function whose body is `body(L, mod_id)` and stores it as game[name].
/// Errors: the allocator's refusal.
template <class Body>
[[nodiscard]] lua::Result<void> install(lua_State* L, int game, std::string_view mod_id,
                                        std::string_view name, Body body) {
  auto fn = [id = std::string(mod_id), body](lua_State* S) { return body(S, id); };
  if (auto made = lua::push_function(L, "game." + std::string(name), std::move(fn)); !made)
    return made;
  return lua::set_field(L, game, name);
}

/// A fluid's colour seen from inside, `color` {r, g, b} of `spec`: each channel 0..=255,
/// 255 when absent. Errors: "<prefix>: color.<c> must be 0..=255, got <n>"; a conversion.
[[nodiscard]] lua::Result<std::array<std::uint8_t, 3>> fluid_colour(lua_State* L,
                                                                    const SpecFields& spec,
                                                                    std::string_view prefix);

/// The `position` {x, y, z} of `spec` in blocks of the universe, each truncated towards
/// zero; none when absent. Errors: "<context>: `position` needs `<axis>`, a number of blocks
/// in the universe"; "<context>: `position.<axis>` must be a finite number within 4e18
/// blocks, got <value>"; a `position` that is not a table.
[[nodiscard]] lua::Result<std::optional<sky::UniversalPos>> universal_position(
    lua_State* L, int spec, std::string_view context);
/// `universal_position` over the fields `open_spec` read.
[[nodiscard]] lua::Result<std::optional<sky::UniversalPos>> universal_position(
    lua_State* L, const SpecFields& spec, std::string_view context);

// ---- Skies: the keyframe and cave-fog checks and the reader, shared with run-time skies ----

/// How strictly `validate_keyframe` looks at a keyframe's `sky` and `sun` colours.
enum class ColourCheck {
  Numbers,  // length 3 and elements 1..3 read as numbers (registration)
  Length,   // length 3 only; a colour that cannot be read drops the keyframe later
};

/// The keyframe table at `keyframe`, checked in the order `time`, `intensity`, `sky`,
/// `sun`, `grade`, `stars`; answers its values with the neutral grade where unset (a
/// colour that `ColourCheck::Length` let through unread stays 0).
/// Errors (each beginning "register_sky: "): "every keyframe needs a `time`", "keyframe
/// time must be 0..=1, got …", the same two for `intensity`, "every keyframe needs a `…`
/// colour", "`…` must be three numbers, {r, g, b}", the grade refusals, "keyframe stars
/// must be 0..=1, got …"; a field's conversion.
[[nodiscard]] lua::Result<vm::SkyKeyframe> validate_keyframe(lua_State* L, int keyframe,
                                                             ColourCheck check);

/// `cave_fog` of the sky table at `spec`: none when absent; each channel the named field
/// `r`, `g`, `b` when it reads as a number, else the element 1, 2, 3; clamped into 0..=1.
/// Errors: "register_sky: `cave_fog` must be three numbers, {r, g, b}" (with "; `…` is
/// missing or not a number" naming the channel that fails).
[[nodiscard]] lua::Result<std::optional<std::array<float, 3>>> cave_fog_of(lua_State* L, int spec);

/// The sky the table at `table` describes, read as a registered sky entry is (raw reads:
/// `keyframes` up to the first missing entry, each unreadable keyframe skipped, sorted by
/// time; `day_length_ticks`, `start_time`, `cave_fog`), with no owner and no domain.
/// None when no keyframe is left or `day_length_ticks` is unreadable. Never raises.
std::optional<vm::Sky> sky_of_table(lua_State* L, int table);

// ---- Installers, one per step of a mod's `game` table ----

/// `register_block`.
[[nodiscard]] lua::Result<void> install_block(lua_State* L, int game, std::string_view mod_id);
/// `register_on_generate`.
[[nodiscard]] lua::Result<void> install_on_generate(lua_State* L, int game,
                                                    std::string_view mod_id);
/// `register_tool`, then `register_item`.
[[nodiscard]] lua::Result<void> install_tools_and_items(lua_State* L, int game,
                                                        std::string_view mod_id);
/// `register_domain`, then `register_fluid`.
[[nodiscard]] lua::Result<void> install_domains_and_fluids(lua_State* L, int game,
                                                           std::string_view mod_id);
/// `register_fluid` alone (the second half of `install_domains_and_fluids`).
[[nodiscard]] lua::Result<void> install_fluid(lua_State* L, int game, std::string_view mod_id);
/// `register_action`.
[[nodiscard]] lua::Result<void> install_action(lua_State* L, int game, std::string_view mod_id);
/// `world_option` (the same for every mod).
[[nodiscard]] lua::Result<void> install_world_options(lua_State* L, int game);
/// `register_hud_script`.
[[nodiscard]] lua::Result<void> install_hud_script(lua_State* L, int game,
                                                   std::string_view mod_id);
/// `set_main_slots`, `set_slot_grain`, then `register_view`.
[[nodiscard]] lua::Result<void> install_views(lua_State* L, int game, std::string_view mod_id);
/// `register_sky`, then `register_clouds`.
[[nodiscard]] lua::Result<void> install_sky(lua_State* L, int game, std::string_view mod_id);
/// `register_model`.
[[nodiscard]] lua::Result<void> install_model(lua_State* L, int game, std::string_view mod_id);
/// `register_sound`, `register_font`, `register_picture`, `content_hash`, `play_sound`,
/// `register_hud_script`, then the cue, clock and loop functions (`install_cues`), those
/// that play through the sound service holding `slot`.
[[nodiscard]] lua::Result<void> install_sound(lua_State* L, int game, std::string_view mod_id,
                                              const ServiceSlot<sound::Access>& slot);

/// The content hash of `file` in mod `mod_id`'s directory (as `orrvik.mod_dirs` records
/// it). Only a distributable regular file whose real path lies inside the directory is
/// read, and one over `content::kMaxFileBytes` by its status is refused unread.
/// Errors (the refusal text, beginning "<context>: "): the path rule of
/// `validate_mod_path`; "mod `…` has no directory to read from"; "`…` is not a file
/// clients are sent — a picture is a .png or .jpg"; "`…` is not a file in mod `…`'s
/// directory: <reason>"; "`…` is <n> bytes, and a client takes at most 16777216".
[[nodiscard]] std::expected<content::ContentHash, std::string> hash_mod_file(
    lua_State* L, std::string_view mod_id, std::string_view context, std::string_view file);

/// `register_setting`, then `setting`.
[[nodiscard]] lua::Result<void> install_settings(lua_State* L, int game, std::string_view mod_id);
/// `register_on_tick`.
[[nodiscard]] lua::Result<void> install_on_tick(lua_State* L, int game, std::string_view mod_id);

}  // namespace orrvik_core::script::registration
