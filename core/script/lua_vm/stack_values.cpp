// The readers the presentation functions share: fields of a mod's tables, player ids,
// the stack spec a mod describes a stack with, the one-based `slot` key, content hashes
// and colours.
#include <fmt/format.h>

#include <bit>
#include <limits>
#include <span>

#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/hooks.h"
#include "core/script/lua_vm/present.h"
#include "core/base/unicode.h"

namespace orrvik_core::script::lua_vm {
namespace {

constexpr std::uint32_t kCellMask = kAllCells;  // the 27 bits of a block's cells

// Units of `count` items of `per_item` units each. Errors: the overflow text.
lua::Result<std::uint32_t> items_units(std::uint64_t count, std::uint32_t per_item) {
  // Dividing the limit avoids an overflow in the test itself. With 27 units an item the largest
  // count is 159072862, giving 4294967274 units; one more item would pass the 32-bit limit. The
  // zero test guards the division.
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
  if (per_item != 0 && count > kMost / per_item)
    return lua::fail(
        fmt::format("{} items of {} units each does not fit in a stack", count, per_item));
  return static_cast<std::uint32_t>(count * per_item);
}

// `units` when given, else `count` (1 when absent) items of `per_item` units.
lua::Result<std::optional<std::uint32_t>> given_units(lua_State* L, int table) {
  return optional_integer<std::uint32_t>(L, table, "units");
}
lua::Result<std::uint32_t> counted_units(lua_State* L, int table, std::uint32_t per_item) {
  // Read as 64 bits so that a large count reaches the check in `items_units` and gets its message.
  // A count of 0 is accepted and gives 0 units, which `into_stack` later turns into no stack.
  auto count = ORRVIK_TRY(optional_integer<std::uint64_t>(L, table, "count"));
  return items_units(count.value_or(1), per_item);
}

// `shape_of`: none for loose material (absent, or the full mask), else the cut's mask.
lua::Result<std::optional<std::uint32_t>> spec_shape_of(lua_State* L, int table) {
  auto shape = ORRVIK_TRY(optional_integer<std::uint32_t>(L, table, "shape"));
  if (!shape) return std::nullopt;
  // Bits outside the mask are dropped before both tests, so a shape made only of such bits is
  // refused as empty, and one with every cell plus extra bits counts as loose.
  const std::uint32_t mask = *shape & kCellMask;
  if (mask == 0)
    return lua::fail("shape is an occupancy mask over a block's 27 sub-nodes and cannot be empty");
  if (mask == kCellMask) return std::nullopt;
  return mask;
}

// A stack description with cells: its `cells` table is on top of the stack (popped here).
lua::Result<StackSpec> spec_with_cells(lua_State* L, int table, StackSpec spec) {
  // Kept as an absolute index because the loop pushes entries above the table. `spec` arrives with
  // `detail` already read, and the rest is filled in here.
  const int cells_at = lua_gettop(L);
  const auto length = lua_rawlen(L, cells_at);
  if (length != 27)
    return lua::fail(fmt::format(
        "`cells` has {} entries; it is one per cell of a block, 27, entry i being cell i - 1 "
        "(x + 3*y + 9*z)",
        length));
  CellMaterials cells{};
  for (int i = 1; i <= 27; ++i) {
    lua_rawgeti(L, cells_at, i);
    // An integer 0 marks an empty cell, which `cells` already holds from its initialisation. A nil
    // or any other value goes to `material_of`, and a failure is reported with its one-based
    // entry.
    if (lua_isinteger(L, -1) && lua_tointeger(L, -1) == 0) {
      lua_pop(L, 1);
      continue;
    }
    auto material = material_of(L, -1);
    lua_pop(L, 1);
    if (!material) return lua::fail(fmt::format("`cells[{}]`: {}", i, material.error().text));
    // Lua's entry 14 becomes cell 13, which is x 1, y 1, z 1, the middle of the block.
    cells[static_cast<std::size_t>(i - 1)] = *material;
  }
  lua_pop(L, 1);
  // A trial stack of one unit, built so that the material, shape and cells per piece are derived
  // by `Stack` itself. The checks below compare the mod's own fields against it.
  auto probe = inventory::Stack::of_cells(cells, 1);
  if (!probe) return lua::fail("a stack's `cells` are all empty, which is no stack");

  ORRVIK_TRY(push_field(L, table, "material"));
  // Only an integer or a string is compared with the derived material; a nil or a value of another
  // type is popped and ignored.
  if (lua_isinteger(L, -1) || lua_type(L, -1) == LUA_TSTRING) {
    auto given = material_of(L, -1);
    lua_pop(L, 1);
    if (!given) return std::unexpected(std::move(given).error());
    if (*given != probe->material)
      return lua::fail(fmt::format(
          "a stack's `material` is {} but its cells make it {}: with `cells` the material is "
          "the lowest of them, and need not be given",
          *given, probe->material));
  } else {
    lua_pop(L, 1);
  }

  const std::uint32_t occupancy = inventory::cut::occupancy_of(cells);
  if (auto shape = ORRVIK_TRY(optional_integer<std::uint32_t>(L, table, "shape"));
      shape && (*shape & kCellMask) != occupancy)
    return lua::fail(fmt::format(
        "a stack's `shape` is {:#x} but its cells fill {:#x}: with `cells` the shape is "
        "theirs, and need not be given",
        *shape, occupancy));

  const std::uint32_t per_item = probe->piece_cells();
  if (auto units = ORRVIK_TRY(given_units(L, table))) {
    // Applies only when the trial stack kept its cells. For a piece of 5 cells, 10 units pass as
    // two items, while 12 leave a remainder of 2 and are refused. The `count` branch multiplies by
    // the piece size, so it needs no such test.
    if (probe->cells && *units % per_item != 0)
      return lua::fail(fmt::format(
          "{} units is not a whole number of a {}-cell cut of several materials, which moves "
          "in whole items",
          *units, per_item));
    spec.units = *units;
  } else {
    spec.units = ORRVIK_TRY(counted_units(L, table, per_item));
  }
  // A whole shape is left unset, the same form `spec_shape_of` gives for a full mask, so `pattern`
  // builds both alike.
  if (!probe->shape.is_whole()) spec.shape = probe->shape.cut_mask();
  if (probe->cells) spec.cells = *probe->cells;
  spec.material = probe->material;
  return spec;
}

// Reads the list on top of the stack (popped) as bytes, raw from 1 up to the first nil,
// into `out` as far as it reaches; answers how many entries the list holds.
// Errors: a conversion naming `key[i]`.
lua::Result<std::size_t> byte_list(lua_State* L, std::string_view key,
                                   std::span<std::uint8_t> out) {
  const int at = lua_gettop(L);
  std::size_t count = 0;
  // The loop condition pushes an entry on each round and the body pops it. The nil that ends the
  // loop is still on the stack afterwards, which is why the last pop removes two values.
  for (lua_Integer i = 1; lua_rawgeti(L, at, i) != LUA_TNIL; ++i) {
    auto byte = lua::to_integer<std::uint8_t>(L, -1);
    lua_pop(L, 1);
    if (!byte) {
      // The entry is already gone, so this removes the list and leaves the stack as the normal
      // exit does.
      lua_pop(L, 1);
      return field_error(fmt::format("{}[{}]", key, i), byte.error());
    }
    // Entries beyond the span are converted and counted but not stored, so callers can tell a list
    // that is too long from one that fits.
    if (count < out.size()) out[count] = *byte;
    ++count;
  }
  lua_pop(L, 2);
  return count;
}

}  // namespace

// The value stays on the stack even when it is nil and the answer is false, so callers must pop it
// in both cases.
lua::Result<bool> push_field(lua_State* L, int table, std::string_view key) {
  ORRVIK_TRY(lua::index_field(L, table, key));
  return !lua_isnil(L, -1);
}

std::unexpected<lua::Failure> field_error(std::string_view key, const lua::Failure& failure) {
  // Keeps the original status and only puts the key in front of the text.
  return std::unexpected(lua::Failure{failure.status, fmt::format("`{}`: {}", key, failure.text)});
}

lua::Result<std::optional<double>> optional_number(lua_State* L, int table, std::string_view key) {
  if (!ORRVIK_TRY(push_field(L, table, key))) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  auto value = lua::to_number(L, -1);
  lua_pop(L, 1);
  if (!value) return field_error(key, value.error());
  return *value;
}

lua::Result<std::optional<std::string>> optional_text(lua_State* L, int table,
                                                      std::string_view key) {
  if (!ORRVIK_TRY(push_field(L, table, key))) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  auto value = lua::to_text(L, -1);
  lua_pop(L, 1);
  if (!value) return field_error(key, value.error());
  return *std::move(value);
}

lua::Result<std::string> required_text(lua_State* L, int table, std::string_view key) {
  // The answer is not looked at: a nil goes on to `lua::to_text` like any other value, and a
  // failure there is reported under the key.
  ORRVIK_TRY(push_field(L, table, key));
  auto value = lua::to_text(L, -1);
  lua_pop(L, 1);
  if (!value) return field_error(key, value.error());
  return *std::move(value);
}

std::optional<inventory::Stack> StackSpec::into_stack() const {
  // Material 0 or zero units means no stack. `pattern` skips this test and builds a `Stack` from
  // whatever the spec holds.
  if (material == 0 || units == 0) return std::nullopt;
  return pattern();
}

inventory::Stack StackSpec::pattern() const {
  inventory::Stack stack = inventory::Stack::of(
      material, units, shape ? inventory::StackShape::cut(*shape) : inventory::StackShape::whole());
  // The cells are copied into a shared constant object, so the stack does not depend on the
  // lifetime of this spec.
  if (cells) stack.cells = std::make_shared<const CellMaterials>(*cells);
  if (detail) stack.detail = std::vector<std::uint8_t>(detail->begin(), detail->end());
  return stack;
}

lua::Result<StackSpec> stack_spec_of(lua_State* L, int table) {
  // The readers below push values, which would make a relative index point at something else.
  table = lua_absindex(L, table);
  StackSpec spec;
  // Read before the branch on `cells`, so both kinds of description carry it and meet the same
  // size limit.
  spec.detail = ORRVIK_TRY(optional_text(L, table, "detail"));
  if (spec.detail && spec.detail->size() > kMaxDetailBytes)
    return lua::fail(fmt::format("a stack's `detail` is at most {} bytes, and this one is {}",
                                 kMaxDetailBytes, spec.detail->size()));

  if (ORRVIK_TRY(push_field(L, table, "cells"))) {
    if (!lua_istable(L, -1)) {
      auto failure =
          lua::Failure{LUA_ERRRUN, fmt::format("expected a table, got {}", lua::type_name(L, -1))};
      lua_pop(L, 1);
      return field_error("cells", failure);
    }
    // The `cells` table is deliberately left on top, since `spec_with_cells` expects it there and
    // pops it.
    return spec_with_cells(L, table, std::move(spec));
  }
  lua_pop(L, 1);

  ORRVIK_TRY(push_field(L, table, "material"));
  auto material = material_of(L, -1);
  lua_pop(L, 1);
  if (!material) return std::unexpected(std::move(material).error());
  spec.material = *material;
  spec.shape = ORRVIK_TRY(spec_shape_of(L, table));
  // Explicit `units` win, and `count` is then not read. Otherwise an item is worth one unit per
  // set bit of its shape, or 27 when loose: a count of 4 with a 9-cell shape gives 36 units, and a
  // loose count of 2 gives 54.
  if (auto units = ORRVIK_TRY(given_units(L, table)))
    spec.units = *units;
  else
    spec.units = ORRVIK_TRY(counted_units(
        L, table, spec.shape ? static_cast<std::uint32_t>(std::popcount(*spec.shape)) : 27));
  return spec;
}

lua::Result<std::optional<inventory::Stack>> stack_of(lua_State* L, int table) {
  auto spec = ORRVIK_TRY(stack_spec_of(L, table));
  return spec.into_stack();
}

lua::Result<std::optional<std::uint32_t>> container_slot_of(lua_State* L, int table) {
  auto slot = ORRVIK_TRY(optional_integer<std::uint32_t>(L, table, "slot"));
  if (!slot) return std::nullopt;
  // Refused before the subtraction, which would wrap 0 round to 4294967295. Slot 1 becomes 0.
  if (*slot == 0) return lua::fail("container slots are numbered from 1, and 0 is not one of them");
  return *slot - 1;
}

lua::Result<particle::ContentHash> content_hash(lua_State* L, int table, std::string_view key) {
  auto not_hex = [&] {
    return lua::fail(fmt::format(
        "`{}` must be a content hash: 64 hex characters, as game.content_hash answers", key));
  };
  ORRVIK_TRY(push_field(L, table, key));
  const int at = lua_gettop(L);
  particle::ContentHash hash{};
  if (lua_type(L, at) == LUA_TSTRING) {
    std::size_t size = 0;
    const char* data = lua_tolstring(L, at, &size);
    // Copied before the pop, because Lua's own bytes are only guaranteed while the string is still
    // referenced.
    const std::string text(data, size);
    lua_pop(L, 1);
    if (auto bad = unicode::first_invalid_utf8(text))
      return lua::fail(fmt::format("`{}`: expected UTF-8 text, but byte {} is not", key, *bad));
    // Keeps the indexing below in range, where each hash byte takes two characters.
    if (text.size() != 64) return not_hex();
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (std::size_t i = 0; i < hash.size(); ++i) {
      const int hi = nibble(text[2 * i]);
      const int lo = nibble(text[2 * i + 1]);
      if (hi < 0 || lo < 0) return not_hex();
      // The first character of a pair is the high half: "a7" gives 10 * 16 + 7, which is 167.
      // Either letter case is accepted.
      hash[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return hash;
  }
  if (!lua_istable(L, at)) {
    lua_pop(L, 1);
    return not_hex();
  }
  const std::size_t count = ORRVIK_TRY(byte_list(L, key, hash));
  // `byte_list` counts past the end of the span, so this refuses lists that are too long as well
  // as too short.
  if (count != hash.size())
    return lua::fail(fmt::format("`{}` must be 32 bytes of content hash", key));
  return hash;
}

lua::Result<std::optional<ui::tree::Rgba>> colour(lua_State* L, int table, std::string_view key) {
  if (!ORRVIK_TRY(push_field(L, table, key))) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  const int at = lua_gettop(L);
  if (!lua_istable(L, at)) {
    auto failure =
        lua::Failure{LUA_ERRRUN, fmt::format("expected a table, got {}", lua::type_name(L, at))};
    lua_pop(L, 1);
    return field_error(key, failure);
  }
  // Alpha starts at 255, so a list of three leaves the colour opaque: 10, 20, 30 becomes 10, 20,
  // 30, 255. A fourth entry overwrites it.
  ui::tree::Rgba rgba{0, 0, 0, 255};
  const std::size_t count = ORRVIK_TRY(byte_list(L, key, rgba));
  if (count != 3 && count != 4)
    return lua::fail(fmt::format("`{}` wants three or four numbers, got {}", key, count));
  return rgba;
}

}  // namespace orrvik_core::script::lua_vm
