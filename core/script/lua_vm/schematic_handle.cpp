// `game.schematic`, `game.schematic_shapes`, `game.stamp_schematic` and the handle's `len`.
// Every check runs before anything is built or queued; a refused call queues nothing.
#include "core/script/lua_vm/schematic_handle.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/detgen/shapes.h"
#include "core/world/domain_access.h"
#include "core/rules/plan_access.h"
#include "core/script/engine_costs.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/lua_vm.h"

namespace orrvik_core::script::lua_vm {
namespace {

using detgen::StampBlock;
using detgen::shapes::Shape;

// Answers `len` with the number of blocks held. That is a count of blocks, not of cells: a block
// with one mask bit set counts as much as a whole one.
lua::Result<int> schematic_len(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(lua::borrow<SchematicHandle>(L, 1, SchematicHandle::type(), call));
  lua_pushinteger(L, static_cast<lua_Integer>(self->schematic.blocks.size()));
  return 1;
}

constexpr std::array<lua::Method, 1> kSchematicMethods = {{{"len", schematic_len}}};

// What a stamp or a scatter of the schematic costs by: its blocks.
std::uint64_t schematic_size(const SchematicHandle& handle) {
  return handle.schematic.blocks.size();
}

lua::Result<int> push_schematic(lua_State* L, detgen::Schematic schematic) {
  // Taken before the move below, since the moved-from vector no longer tells its capacity. It
  // counts capacity rather than size, because spare room is memory the handle keeps too.
  const std::size_t held = schematic.blocks.capacity() * sizeof(StampBlock);
  ORRVIK_TRY(lua::push_handle(L, SchematicHandle::type(), SchematicHandle{std::move(schematic)},
                              held));
  return 1;
}

/// Pushes entry `n` of the list at `list`, read raw, which must be a table; false (nothing
/// pushed) at the list's end.
lua::Result<bool> table_entry(lua_State* L, int list, lua_Integer n, std::string_view function,
                              std::string_view what) {
  if (!lua_checkstack(L, 1)) return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
  lua_rawgeti(L, list, n);
  // The table stays on the stack for the caller, who must drop it before asking for the next
  // entry, or the stack would grow with the list.
  if (lua_istable(L, -1)) return true;
  // The first nil ends the list, so `{a, nil, b}` is read as one entry and `b` is not seen.
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return false;
  }
  // The text is built before the pop, because the type name is read from the value still on top.
  std::string text = fmt::format("{} {}: expected a table, got {}", what, n, lua::type_name(L, -1));
  lua_pop(L, 1);
  return lua::fail(lua::argument_error(function, 1, text));
}

// ---- game.schematic ----

constexpr std::array<std::string_view, 5> kEntryNames = {"dx", "dy", "dz", "material", "mask"};

// `entry` counts from 1 as in Lua and must be 1 to 5; entry 4 gives "entry 4 (material)".
std::string missing_entry(int entry) {
  return fmt::format(
      "schematic: every block is `{{dx, dy, dz, material, mask}}`; entry {} ({}) is missing or "
      "not an integer",
      entry, kEntryNames[static_cast<std::size_t>(entry - 1)]);
}

/// Entry `entry` of the block at `block` as `T`; a value that `T` cannot hold is refused
/// like a missing one (no silent narrowing).
template <class T>
lua::Result<T> block_value(lua_State* L, int block, int entry) {
  // The value is pushed, converted and popped before the result is tested, so the stack is level
  // again on success and on refusal.
  ORRVIK_TRY(lua::index_at(L, block, entry));
  auto value = gen_integer<T>(L, -1);
  lua_pop(L, 1);
  if (!value) return lua::fail(missing_entry(entry));
  return *value;
}

// Builds a schematic from a list of `{dx, dy, dz, material, mask}`. Each entry is checked in full
// before it joins `blocks`, and the handle is pushed only after the last one, so a bad entry
// leaves no partial schematic.
lua::Result<int> schematic(lua_State* L) {
  ORRVIK_TRY(table_argument(L, 1, "schematic"));
  std::vector<StampBlock> blocks;
  for (lua_Integer n = 1; ORRVIK_TRY(table_entry(L, 1, n, "schematic", "block")); ++n) {
    const int block = lua_gettop(L);
    // The mask is read first and as 64 bits, so that a negative or too wide number reaches the
    // range test and gets the message about masks. Read as 32 bits, -1 would be reported as
    // "missing or not an integer".
    const auto mask = ORRVIK_TRY(block_value<std::int64_t>(L, block, 5));
    if (mask < 1 || mask > detgen::kWholeMask)
      return lua::fail("schematic: a block's mask is a 27-bit cell mask, at least one cell");
    StampBlock b;
    b.dx = ORRVIK_TRY(block_value<std::int32_t>(L, block, 1));
    b.dy = ORRVIK_TRY(block_value<std::int32_t>(L, block, 2));
    b.dz = ORRVIK_TRY(block_value<std::int32_t>(L, block, 3));
    b.material = ORRVIK_TRY(block_value<MaterialId>(L, block, 4));
    b.mask = static_cast<std::uint32_t>(mask);
    // Drops the entry's table, so that each round starts at the same stack height.
    lua_settop(L, block - 1);
    blocks.push_back(b);
  }
  if (blocks.empty()) return lua::fail("schematic: no blocks");
  return push_schematic(L, detgen::Schematic::of(std::move(blocks)));
}

// ---- game.schematic_shapes ----

/// A shape's own refusal, before the "schematic_shapes: shape {n}: " prefix.
struct ShapeFault {
  // Worded without the shape's number; `schematic_shapes` adds that when it reports the fault.
  std::string text;
};
// Two kinds of error travel here: a `lua::Failure` is passed on exactly as it is, while a
// `ShapeFault` still needs its prefix. Keeping them apart stops a Lua error, such as a refused
// allocation, from being reworded as a fault of the shape.
template <class T>
using ShapeResult = std::expected<T, std::variant<lua::Failure, ShapeFault>>;

std::unexpected<std::variant<lua::Failure, ShapeFault>> shape_fault(std::string text) {
  return std::unexpected(std::variant<lua::Failure, ShapeFault>(ShapeFault{std::move(text)}));
}
// Carries a plain Lua result into a `ShapeResult`, its error staying a `lua::Failure`, so that
// `ORRVIK_TRY` can be used in functions returning either kind.
template <class T>
ShapeResult<T> lifted(lua::Result<T> r) {
  if (!r) return std::unexpected(std::move(r).error());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

/// The binding's conversion error for field `what` of shape `n`, unprefixed.
lua::Failure conversion(std::size_t n, std::string_view what, std::string_view text) {
  // The text already names the shape and the field, which is why it is a `Failure` and not a
  // `ShapeFault`: the prefix would name the shape twice.
  return lua::Failure{
      LUA_ERRRUN,
      lua::argument_error("schematic_shapes", 1, fmt::format("shape {} `{}`: {}", n, what, text))};
}

/// N numbers in the sequence of the table on top of the stack (popped); `fault` when it is
/// no table or holds another count.
template <std::size_t N>
ShapeResult<std::array<double, N>> numbers_on_top(lua_State* L, std::size_t n,
                                                  std::string_view what, const std::string& fault) {
  const int list = lua_gettop(L);
  if (!lua_istable(L, list)) {
    lua_pop(L, 1);
    return shape_fault(fault);
  }
  std::array<double, N> out{};
  std::size_t count = 0;
  // Reads on past N so that surplus numbers are noticed: for N = 3, `{1, 2, 3, 4}` ends with
  // `count` 4 and is refused instead of losing its last number. A surplus entry that is no number
  // gives the conversion error first.
  for (lua_Integer i = 1;; ++i) {
    if (!lua_checkstack(L, 1)) return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
    lua_rawgeti(L, list, i);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      break;
    }
    auto number = lua::to_number(L, -1);
    lua_pop(L, 1);
    if (!number) {
      // Removes the list as well, keeping the promise that the table on top is popped on this way
      // out too.
      lua_settop(L, list - 1);
      return std::unexpected(conversion(n, what, number.error().text));
    }
    if (count < N) out[count] = *number;
    ++count;
  }
  lua_settop(L, list - 1);
  if (count != N) return shape_fault(fault);
  return out;
}

/// Field `key` of the shape at `shape` as N numbers.
template <std::size_t N>
ShapeResult<std::array<double, N>> numbers_field(lua_State* L, int shape, std::size_t n,
                                                 std::string_view key) {
  // Leaves the field on top of the stack, where `numbers_on_top` takes it over and pops it; an
  // absent field arrives as nil and gets the "three numbers" fault.
  ORRVIK_TRY(lifted(lua::index_field(L, shape, key)));
  return numbers_on_top<N>(L, n, key, fmt::format("`{}` is three numbers", key));
}

bool all_finite(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

/// Reads shape `n` at `shape`, in the order material, priority, rough, kind, its fields.
ShapeResult<Shape> read_shape(lua_State* L, int shape, std::size_t n) {
  // The order of reading decides which fault a mod sees when a shape has several, so moving a
  // block changes the messages. Fields left out keep the defaults: the priority `Shape` starts
  // with, and a `rough` of 0.
  Shape out;
  ORRVIK_TRY(lifted(lua::index_field(L, shape, "material")));
  auto material = gen_integer<MaterialId>(L, -1);
  lua_pop(L, 1);
  if (!material) return shape_fault("`material` is a block id");
  out.material = *material;
  ORRVIK_TRY(lifted(lua::index_field(L, shape, "priority")));
  if (!lua_isnil(L, -1)) {
    auto priority = gen_integer<std::int32_t>(L, -1);
    lua_pop(L, 1);
    if (!priority) return std::unexpected(conversion(n, "priority", priority.error().text));
    out.priority = *priority;
  } else {
    lua_pop(L, 1);
  }
  double rough = 0;
  // Read before the kind is known, so a `rough` that is no number is refused even on a "cells"
  // shape, which does not use it.
  ORRVIK_TRY(lifted(lua::index_field(L, shape, "rough")));
  if (!lua_isnil(L, -1)) {
    auto number = lua::to_number(L, -1);
    lua_pop(L, 1);
    if (!number) return std::unexpected(conversion(n, "rough", number.error().text));
    rough = *number;
  } else {
    lua_pop(L, 1);
  }
  ORRVIK_TRY(lifted(lua::index_field(L, shape, "kind")));
  // Tests the exact type, because `lua_isstring` would accept a number as well.
  if (lua_type(L, -1) != LUA_TSTRING) {
    lua_pop(L, 1);
    return shape_fault(R"(`kind` is "path", "ellipsoid" or "cells")");
  }
  std::size_t size = 0;
  const char* data = lua_tolstring(L, -1, &size);
  // Copied before the pop: Lua guarantees the pointer only while the string is still on the stack.
  const std::string kind(data, size);
  lua_pop(L, 1);
  if (kind == "ellipsoid") {
    Shape::Ellipsoid e;
    e.centre = ORRVIK_TRY(numbers_field<3>(L, shape, n, "centre"));
    e.radii = ORRVIK_TRY(numbers_field<3>(L, shape, n, "radii"));
    for (double r : e.radii) {
      // Written as a negation so that NaN fails too; `r <= 0` would let it through. An infinite
      // radius passes here and is caught by the next test.
      if (!(r > 0)) return shape_fault("every radius is above zero");
    }
    if (!all_finite(e.centre) || !all_finite(e.radii))
      return shape_fault("`centre` and `radii` are finite numbers");
    e.rough = rough;
    out.form = e;
    return out;
  }
  if (kind == "cells") {
    Shape::Cells c;
    const auto at = ORRVIK_TRY(numbers_field<3>(L, shape, n, "at"));
    for (std::size_t a = 0; a < 3; ++a) {
      const double v = at[a];
      // Converting a double outside the range of `int32_t` is undefined in C++, so the ends are
      // clamped first and NaN becomes 0. In between, the fraction is cut toward zero: 2.9 gives 2,
      // -2.9 gives -2, and 3e9 gives 2147483647.
      c.at[a] = std::isnan(v)  ? 0
                : v >= 0x1p31  ? std::numeric_limits<std::int32_t>::max()
                : v <= -0x1p31 ? std::numeric_limits<std::int32_t>::min()
                               : static_cast<std::int32_t>(v);
    }
    ORRVIK_TRY(lifted(lua::index_field(L, shape, "mask")));
    auto mask = gen_integer<std::uint32_t>(L, -1);
    lua_pop(L, 1);
    if (!mask) return shape_fault("`mask` is a 27-bit cell mask");
    // Bits above the 27 cells are dropped here, whereas `game.schematic` refuses a mask that has
    // them.
    c.mask = *mask & detgen::kWholeMask;
    out.form = c;
    return out;
  }
  if (kind == "path") {
    Shape::Path p;
    p.rough = rough;
    ORRVIK_TRY(lifted(lua::index_field(L, shape, "points")));
    const int points = lua_gettop(L);
    if (!lua_istable(L, points)) {
      lua_pop(L, 1);
      return shape_fault("`points` is a list");
    }
    for (lua_Integer i = 1;; ++i) {
      if (!lua_checkstack(L, 1)) return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
      lua_rawgeti(L, points, i);
      if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        break;
      }
      // Checked here although `numbers_on_top` would refuse it as well, because only this loop
      // knows the point's number for the message.
      if (!lua_istable(L, -1)) {
        std::string text =
            fmt::format("shape {} point {}: expected a table, got {}", n, i, lua::type_name(L, -1));
        lua_settop(L, points - 1);
        return std::unexpected(
            lua::Failure{LUA_ERRRUN, lua::argument_error("schematic_shapes", 1, text)});
      }
      // Pops the point whether it succeeds or not, so `points` is on top again for the next round.
      auto point = numbers_on_top<4>(L, n, "points", "every point is `{x, y, z, r}`");
      if (!point) {
        lua_settop(L, points - 1);
        return std::unexpected(std::move(point).error());
      }
      p.points.push_back(*point);
    }
    lua_settop(L, points - 1);
    // Tested after the list has been dropped, so the faults below leave nothing of it on the
    // stack.
    if (p.points.size() < 2) return shape_fault("a path needs two points at least");
    for (const auto& point : p.points) {
      if (!all_finite(point)) return shape_fault("every point's coordinates and radius are finite");
    }
    out.form = std::move(p);
    return out;
  }
  return shape_fault(fmt::format("no shape called `{}`", kind));
}

/// Refuses a shape whose boxes would take the call past `kMaxShapeCells`, or that reaches
/// blocks outside the 32-bit coordinates; `total` carries the cells of earlier shapes.
std::optional<std::string> box_fault(const Shape& shape, std::uint64_t& total) {
  for (const auto& box : detgen::shapes::boxes_of(shape)) {
    const std::uint64_t cells = detgen::shapes::box_cells(box);
    // Adds without wrapping, and sticks at one past the limit. With a limit of 100, a total of 90
    // and a box of 20 cells, 20 is more than the 10 left, so the total becomes 101. The `min`
    // keeps the subtraction from going below zero when the total is already past the limit.
    total = cells > kMaxShapeCells - std::min(total, kMaxShapeCells) ? kMaxShapeCells + 1
                                                                     : total + cells;
    if (total > kMaxShapeCells) {
      return fmt::format(
          "with this shape the boxes to rasterise hold over {} cells, the most one "
          "call may cover",
          kMaxShapeCells);
    }
    // An empty box reaches no block, so its ends are not held to the coordinate range.
    if (cells == 0) continue;
    for (const auto& range : box) {
      for (const std::int64_t cell : {range.lo, range.hi}) {
        // Cell to block, three cells to a block, rounded down. Plain division rounds toward zero
        // and would put cell -1 in block 0; here -1 and -3 give block -1, and -4 gives -2. Adding
        // 1 before the negation keeps the lowest 64-bit value from overflowing.
        const std::int64_t block = cell >= 0 ? cell / 3 : -((-(cell + 1)) / 3) - 1;
        if (block < std::numeric_limits<std::int32_t>::min() ||
            block > std::numeric_limits<std::int32_t>::max()) {
          return fmt::format("it reaches block {}, outside the 32-bit block coordinates", block);
        }
      }
    }
  }
  return std::nullopt;
}

// Reads each shape and tests its boxes in the same round, so an oversized call stops at the shape
// that crosses the limit. Work on the cells starts only when the whole list has passed and its
// cost has been charged.
lua::Result<int> schematic_shapes(lua_State* L) {
  ORRVIK_TRY(table_argument(L, 1, "schematic_shapes"));
  std::vector<Shape> shapes;
  std::uint64_t total = 0;
  for (lua_Integer n = 1; ORRVIK_TRY(table_entry(L, 1, n, "schematic_shapes", "shape")); ++n) {
    const int at = lua_gettop(L);
    auto shape = read_shape(L, at, static_cast<std::size_t>(n));
    // Drops the shape's table and whatever a failed read left above it, before the outcome is
    // looked at.
    lua_settop(L, at - 1);
    const auto prefixed = [n](const std::string& text) {
      return lua::fail(fmt::format("schematic_shapes: shape {}: {}", n, text));
    };
    if (!shape) {
      if (auto* fault = std::get_if<ShapeFault>(&shape.error())) return prefixed(fault->text);
      return std::unexpected(std::get<lua::Failure>(std::move(shape).error()));
    }
    // `total` runs on across the shapes, so the limit applies to the whole call and not to one
    // shape; overlapping boxes count each time.
    if (auto fault = box_fault(*shape, total)) return prefixed(*fault);
    shapes.push_back(std::move(*shape));
  }
  // The boxes' cells are known only once the shapes are read: charged before they are tested.
  ORRVIK_TRY(lua::charge(L, total * engine_costs::kShapeCellWork));
  auto built = detgen::shapes::rasterise(shapes);
  // Shapes that pass their own checks can still yield no block. That is refused, as
  // `game.schematic` refuses an empty list.
  if (built.blocks.empty()) return lua::fail("schematic_shapes: the shapes cover no cell");
  return push_schematic(L, std::move(built));
}

// ---- game.stamp_schematic ----

lua::Result<int> stamp_fail(std::string_view text) {
  return lua::fail(fmt::format("stamp_schematic: {}", text));
}

/// The domain of `pos` (at 2) when no option names one: a non-empty text, else "overworld".
lua::Result<std::string> pos_domain(lua_State* L) {
  ORRVIK_TRY(lua::index_field(L, 2, "domain"));
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return std::string("overworld");
  }
  auto text = lua::to_text(L, -1);
  lua_pop(L, 1);
  if (!text)
    return lua::fail(
        lua::argument_error("stamp_schematic", 2, fmt::format("`domain`: {}", text.error().text)));
  // An empty `domain` in `pos` counts as none given, unlike the option of the same name, which is
  // refused when empty.
  return text->empty() ? std::string("overworld") : *std::move(text);
}

/// The first key of the options at 3 other than "domain" and "turn", by byte order.
lua::Result<std::optional<std::string>> unknown_option(lua_State* L) {
  std::vector<std::string> names;
  // Room for the key and the value `lua_next` leaves, and one slot more.
  if (!lua_checkstack(L, 3)) return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
  lua_pushnil(L);
  while (lua_next(L, 3) != 0) {
    // Only real strings go to `lua_tolstring`: it converts a number key in place, which would
    // confuse the next `lua_next`.
    if (lua_type(L, -2) == LUA_TSTRING) {
      std::size_t size = 0;
      const char* data = lua_tolstring(L, -2, &size);
      std::string key(data, size);
      if (key != "domain" && key != "turn") names.push_back(std::move(key));
    } else {
      names.push_back(fmt::format("a {} key", lua::type_name(L, -2)));
    }
    // Pops the value only; the key must stay for `lua_next` to continue from.
    lua_pop(L, 1);
  }
  if (names.empty()) return std::optional<std::string>();
  // Lua walks a table in no fixed order, so the smallest name is picked to make the same mistake
  // give the same message each time.
  return *std::min_element(names.begin(), names.end());
}

// Stamps a schematic with its origin at `pos`. Arguments are checked first, then the domain, then
// where each turned block lands; the plan service is called last, so a refusal on the way queues
// nothing. Bad arguments raise an error, while the returned boolean tells whether the stamp was
// queued.
lua::Result<int> stamp_schematic(lua_State* L, const StampServices& services) {
  if (!lua_isnoneornil(L, 3) && !lua_istable(L, 3)) {
    return lua::fail(
        lua::argument_error("stamp_schematic", 3,
                            fmt::format("expected a table or nil, got {}", lua::type_name(L, 3))));
  }
  const bool has_options = lua_istable(L, 3);
  // Only the handle's type is tested here; it is borrowed further down, once `pos` and the options
  // have been read.
  if (!lua::is_handle(L, 1, SchematicHandle::type()))
    return stamp_fail("`schematic` is one built by game.schematic or game.schematic_shapes");
  if (!lua_istable(L, 2)) return stamp_fail("`pos` is a table of whole blocks, { x, y, z }");
  std::array<std::int32_t, 3> root{};
  constexpr std::array<const char*, 3> kKeys = {"x", "y", "z"};
  for (std::size_t a = 0; a < 3; ++a) {
    ORRVIK_TRY(lua::index_field(L, 2, kKeys[a]));
    const auto v = whole_number(L, -1);
    lua_pop(L, 1);
    // The range is tested on the wide value before the cast, which would otherwise wrap 2147483648
    // to -2147483648.
    if (!v || *v < std::numeric_limits<std::int32_t>::min() ||
        *v > std::numeric_limits<std::int32_t>::max()) {
      return stamp_fail(fmt::format("`pos.{}` is a whole block coordinate", kKeys[a]));
    }
    root[a] = static_cast<std::int32_t>(*v);
  }
  std::string domain;
  std::int64_t turn = 0;
  if (!has_options) {
    domain = ORRVIK_TRY(pos_domain(L));
  } else {
    // A misspelt option is refused rather than ignored: `{ turns = 1 }` would otherwise stamp the
    // schematic unturned without a word.
    if (auto name = ORRVIK_TRY(unknown_option(L))) {
      return stamp_fail(
          fmt::format("no option called `{}`; the options are `domain` and `turn`", *name));
    }
    ORRVIK_TRY(lua::index_field(L, 3, "domain"));
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      // Options without a `domain` fall back to the one in `pos`, and then to "overworld", just as
      // a call without options does.
      domain = ORRVIK_TRY(pos_domain(L));
    } else if (lua_type(L, -1) != LUA_TSTRING) {
      lua_pop(L, 1);
      return stamp_fail("`domain` is a domain's id, as a string");
    } else {
      std::size_t size = 0;
      const char* data = lua_tolstring(L, -1, &size);
      domain.assign(data, size);
      lua_pop(L, 1);
      if (domain.empty()) return stamp_fail("`domain` is a domain's id, not an empty string");
    }
    ORRVIK_TRY(lua::index_field(L, 3, "turn"));
    if (!lua_isnil(L, -1)) {
      const auto v = whole_number(L, -1);
      lua_pop(L, 1);
      if (!v) return stamp_fail("`turn` is a whole number of quarter turns, 0 to 3");
      if (*v < 0 || *v > 3)
        return stamp_fail(
            fmt::format("`turn` is 0 to 3 quarter turns about the vertical, not {}", *v));
      turn = *v;
    } else {
      lua_pop(L, 1);
    }
  }
  // The slots' locks are held only to copy the service out.
  if (services.domain) {
    // The copied pointer keeps the service alive after the lock is released, so `exists` runs
    // outside it. With no service in the slot, the domain's name is not checked here.
    auto access = services.domain->with([](std::shared_ptr<domain::Access>& held) { return held; });
    if (access && !access->exists(domain))
      return stamp_fail(fmt::format("`domain` names no domain: \"{}\"", domain));
  }
  auto box =
      ORRVIK_TRY(lua::borrow<SchematicHandle>(L, 1, SchematicHandle::type(), {"stamp_schematic"}));
  // A turned copy, so the handle's own blocks stay as they were and the same schematic can be
  // stamped again with another turn.
  std::vector<StampBlock> turned = box->schematic.turned(static_cast<std::uint32_t>(turn));
  for (std::size_t i = 0; i < turned.size(); ++i) {
    const StampBlock& b = turned[i];
    for (const auto& [origin, offset] :
         {std::pair{root[0], b.dx}, std::pair{root[1], b.dy}, std::pair{root[2], b.dz}}) {
      // Summed in 64 bits, since the sum of two 32-bit values may not fit in 32: x = 2147483647
      // with an offset of 1 gives 2147483648 and is refused. The offsets are those after the turn,
      // so one `pos` may fit with one turn and not with another.
      const std::int64_t sum = std::int64_t{origin} + offset;
      if (sum < std::numeric_limits<std::int32_t>::min() ||
          sum > std::numeric_limits<std::int32_t>::max()) {
        return stamp_fail(
            fmt::format("block {} lands past the edge of the coordinates from `pos`", i + 1));
      }
    }
  }
  std::shared_ptr<plan::Access> plans;
  if (services.plan) {
    // Asked before the slot is entered, so a poisoned store gives the mod an error instead of a
    // plain `false`.
    if (services.plan->poisoned())
      return lua::fail("the plan store is poisoned; the simulation panicked");
    plans = services.plan->with([](std::shared_ptr<plan::Access>& held) { return held; });
  }
  // With no plan service the stamp is skipped and the call returns `false`, not an error. `turned`
  // is given away here and must not be used afterwards.
  const bool queued = plans && plans->stamp_schematic(domain, BlockPos{root[0], root[1], root[2]},
                                                      std::move(turned));
  lua_pushboolean(L, queued ? 1 : 0);
  return 1;
}

}  // namespace

const lua::HandleType& SchematicHandle::type() {
  // One static object, so that pushing, testing and borrowing a handle all refer to the same type
  // description. It ties in `len` and `schematic_size`.
  static constexpr lua::HandleType kType =
      lua::handle_type<SchematicHandle, schematic_size>("SchematicHandle", kSchematicMethods);
  return kType;
}

lua::Result<void> install_schematic(lua_State* L, int game, StampServices services) {
  // Made absolute because each function is pushed before it is set: a relative -1 would by then
  // mean the function and not the `game` table.
  game = lua_absindex(L, game);
  ORRVIK_TRY(lua::push_function(L, "game.schematic", schematic));
  ORRVIK_TRY(lua::set_field(L, game, "schematic"));
  ORRVIK_TRY(lua::push_function(L, "game.schematic_shapes", schematic_shapes));
  ORRVIK_TRY(lua::set_field(L, game, "schematic_shapes"));
  // The closure owns the services, so it does not depend on the caller's copy living on. The two
  // builders above need none and are pushed as plain functions.
  auto stamp = [services = std::move(services)](lua_State* S) {
    return stamp_schematic(S, services);
  };
  ORRVIK_TRY(lua::push_function(L, "game.stamp_schematic", std::move(stamp)));
  ORRVIK_TRY(lua::set_field(L, game, "stamp_schematic"));
  return {};
}

}  // namespace orrvik_core::script::lua_vm
