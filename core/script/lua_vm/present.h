// The presentation half of a mod's `game` table: tools, inventory, particles, badges and
// dialogs, with the readers they share (player ids, stack specs, content hashes,
// colours, widget trees, bursts) and the one way a function asks its service.
// Scripting sources only: it pulls in Lua's headers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/uuid.h"
#include "core/inventory/stack.h"
#include "core/world/material.h"
#include "core/world/particle.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/script/lua_vm/readers.h"
#include "core/ui/tree.h"

namespace orrvik_core::script::lua_vm {

/// The view a function uses when none is named.
inline constexpr std::string_view kMainView = "player:main";
/// Most bytes of a stack's detail.
inline constexpr std::size_t kMaxDetailBytes = 256;

/// Asks the service in `slot` while holding the slot's lock and answers what `call`
/// answers; `neutral` when no service is attached or the lock is poisoned. An exception
/// leaving `call` poisons the slot for good and passes on.
template <class Service, class R, class F>
R served(const ServiceSlot<Service>& slot, R neutral, F&& call) {
  std::optional<R> answer;
  slot->with_intact([&](std::shared_ptr<Service>& held) {
    if (held) answer.emplace(call(*held));
  });
  return answer ? std::move(*answer) : std::move(neutral);
}

// ---- Shared readers ----
// A field is read as Lua code reads it (a metatable's `__index` runs); lengths, lists
// and key walks are raw.

/// Pushes table[key]; answers whether it is not nil. Errors: those of the read.
[[nodiscard]] lua::Result<bool> push_field(lua_State* L, int table, std::string_view key);
/// A failed conversion of field `key` as "`{key}`: {why}", keeping the failure's status.
std::unexpected<lua::Failure> field_error(std::string_view key, const lua::Failure& failure);
/// Field `key`, whose value is at the top of the stack, is not a table: "`{key}`: expected a
/// table, got {type}". Pops nothing.
std::unexpected<lua::Failure> not_a_table(lua_State* L, std::string_view key);
/// Field `key` as an integer of type `T`; none for nil. Errors: `field_error`'s.
template <class T>
[[nodiscard]] lua::Result<std::optional<T>> optional_integer(lua_State* L, int table,
                                                             std::string_view key) {
  if (!ORRVIK_TRY(push_field(L, table, key))) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  auto value = lua::to_integer<T>(L, -1);
  lua_pop(L, 1);
  if (!value) return field_error(key, value.error());
  return *value;
}
/// Field `key` as a number; none for nil. Errors: `field_error`'s.
[[nodiscard]] lua::Result<std::optional<double>> optional_number(lua_State* L, int table,
                                                                 std::string_view key);
/// Field `key` as text (a number as its decimal text); none for nil. Errors:
/// `field_error`'s.
[[nodiscard]] lua::Result<std::optional<std::string>> optional_text(lua_State* L, int table,
                                                                    std::string_view key);
/// Field `key` as text, required. Errors: `field_error`'s (nil included).
[[nodiscard]] lua::Result<std::string> required_text(lua_State* L, int table, std::string_view key);

/// What a mod asks for when it describes a stack. It may describe nothing (material 0 or
/// units 0).
struct StackSpec {
  std::optional<std::string> detail;   // the mod's own word, at most 256 bytes
  std::optional<std::uint32_t> shape;  // a cut's mask; none: whole blocks
  std::optional<CellMaterials> cells;  // per-cell materials, only when several
  std::uint32_t units = 0;
  MaterialId material = 0;

  /// The stack, or none when the material or the units are 0.
  std::optional<inventory::Stack> into_stack() const;
  /// The same fields as a stack, whatever its material and units (a pattern to match).
  inventory::Stack pattern() const;
};

/// Reads the stack spec at `table` (`material`, `units`, `count`, `shape`, `cells`,
/// `detail`; other keys are ignored). Errors: the texts a mod is told ("a stack's `detail`
/// is at most 256 bytes, and this one is …", "`cells` has … entries; …", "`cells[…]`: …",
/// "a stack's `cells` are all empty, which is no stack", the material and shape
/// mismatches, "… units is not a whole number of a …-cell cut of several materials, which
/// moves in whole items", "… items of … units each does not fit in a stack", "shape is an
/// occupancy mask over a block's 27 sub-nodes and cannot be empty", `material_of`'s), or a
/// conversion error naming the field.
[[nodiscard]] lua::Result<StackSpec> stack_spec_of(lua_State* L, int table);
/// `stack_spec_of`, then `StackSpec::into_stack`. Errors: those of `stack_spec_of`.
[[nodiscard]] lua::Result<std::optional<inventory::Stack>> stack_of(lua_State* L, int table);

/// The `slot` key of the spec at `table`, counted from 1: none when absent, else n - 1.
/// Errors: "container slots are numbered from 1, and 0 is not one of them"; a conversion
/// error for a negative or fractional value.
[[nodiscard]] lua::Result<std::optional<std::uint32_t>> container_slot_of(lua_State* L, int table);

/// The 32-byte content hash in field `key` of `table`: 64 hex digits, or a list of 32
/// bytes. Errors: "`{key}` must be a content hash: 64 hex characters, as game.content_hash
/// answers"; "`{key}` must be 32 bytes of content hash"; a conversion error.
[[nodiscard]] lua::Result<particle::ContentHash> content_hash(lua_State* L, int table,
                                                              std::string_view key);

/// The colour in field `key` of `table`: none for nil, else a list of three (alpha 255)
/// or four bytes. Errors: "`{key}` wants three or four numbers, got {n}"; a conversion.
[[nodiscard]] lua::Result<std::optional<ui::tree::Rgba>> colour(lua_State* L, int table,
                                                                std::string_view key);

/// The dialog widget tree the table at `table` describes, flattened. Reading stops at
/// the first fault, and once more widgets were read than a dialog may hold.
/// Errors: the texts a mod is told ("dialog nests deeper than 32 widgets", "dialog
/// widget: unknown field `…`", "dialog widget: unknown type `…`", …), or a conversion
/// error naming the field.
[[nodiscard]] lua::Result<ui::tree::Tree> widget_tree(lua_State* L, int table);

/// The burst fields of the table at `table` (position and count left 0); `name` starts
/// the messages. Errors: "{name}: `colour` is a table { r, g, b, a }", "{name}: `{field}`
/// is a table { x, y, z }", the content hash errors for `texture`, conversions.
[[nodiscard]] lua::Result<particle::Burst> burst_of(lua_State* L, int table, std::string_view name);

/// A number as f32: a finite double beyond the f32 range saturates instead of becoming an
/// infinity, so the clamps that follow see it as the large number it is.
float as_f32(double value);

/// Field `key` as an f32, `absent` for nil; a finite number beyond the f32 range saturates
/// rather than becoming an infinity, so the clamps that follow see it as large. Errors:
/// `field_error`'s.
[[nodiscard]] lua::Result<float> f32_field(lua_State* L, int table, std::string_view key,
                                           float absent);

/// Pushes a function whose body is `fn` and stores it as table[name], the table at `game`
/// being the one a script reaches as `within` (its cost is the row "<within>.<name>").
/// Errors: the allocator's refusal.
template <class F>
[[nodiscard]] lua::Result<void> store_function(lua_State* L, int game, std::string_view name,
                                               F fn, std::string_view within = "game") {
  std::string qualified(within);
  qualified += '.';
  qualified += name;
  ORRVIK_TRY(lua::push_function(L, qualified, std::move(fn)));
  return lua::set_field(L, game, name);
}

// ---- Installers, run by `load_mod` while it fills a mod's `game` table ----
// Each stores its functions in the table at `game`, each holding its own reference to
// the slot. Errors: the allocator's refusal (the first function not made or stored).

/// `get_tool`, `set_tool`.
[[nodiscard]] lua::Result<void> install_tools(lua_State* L, int game,
                                              const ServiceSlot<dig::Tools>& slot);
/// `inventory`, `give`, `held`, `slot`, `take`.
[[nodiscard]] lua::Result<void> install_inventory(lua_State* L, int game,
                                                  const ServiceSlot<inventory::Access>& slot);
/// `play_sound` for `mod_id`, stored by the sound registration installer.
[[nodiscard]] lua::Result<void> install_play_sound(lua_State* L, int game, std::string_view mod_id,
                                                   const ServiceSlot<sound::Access>& slot);
/// `bind_sound`, `time_of_day`, then `set_time_of_day`, `cue`, then `play_loop` and
/// `stop_loop`; all but `time_of_day` and `set_time_of_day` for `mod_id`.
[[nodiscard]] lua::Result<void> install_cues(lua_State* L, int game, std::string_view mod_id,
                                             const ServiceSlot<sound::Access>& slot);
/// `emit_particles`, `show_over`.
[[nodiscard]] lua::Result<void> install_particles(lua_State* L, int game,
                                                  const ServiceSlot<particle::Access>& slot);
/// `show_dialog`, `update_dialog`, `close_dialog` (these three for `mod_id`), `set_hover`.
[[nodiscard]] lua::Result<void> install_dialogs(lua_State* L, int game, std::string_view mod_id,
                                                const ServiceSlot<ui::host::Access>& slot);

}  // namespace orrvik_core::script::lua_vm
