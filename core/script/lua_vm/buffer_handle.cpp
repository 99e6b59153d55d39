// The methods of `BufferHandle` that fill and write the buffer. Every check runs before
// the buffer is touched, so a refused call leaves it as it was.
#include "core/script/lua_vm/buffer_handle.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/base/error.h"
#include "core/script/budget.h"
#include "core/script/engine_costs.h"
#include "core/script/lua_vm/density_handle.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/heightmap.h"
#include "core/script/lua_vm/schematic_handle.h"

namespace orrvik_core::script::lua_vm {
namespace {

/// A buffer borrowed for one method call. A handle kept past its generation call drops
/// the working memory of its fills when the call ends, so a mod that keeps many holds no
/// more than their storage, which they reserved.
class Self {
 public:
  // `exclusive` must repeat what lua::borrow was given, because the destructor takes it as leave
  // to change the buffer.
  Self(lua::Borrow<BufferHandle> borrow, bool exclusive)
      : borrow_(std::move(borrow)), exclusive_(exclusive) {}
  // Clearing the flag on the source keeps its destructor from reaching through a borrow that has
  // moved away. The move is needed because buffer_self returns a Self inside a Result.
  Self(Self&& other) noexcept
      : borrow_(std::move(other.borrow_)), exclusive_(std::exchange(other.exclusive_, false)) {}
  // Assignment would replace a held borrow without the cleanup in the destructor. Declaring the
  // move constructor already rules out copies.
  Self& operator=(Self&&) = delete;
  // Runs on each way out of a method, failures included. The body is done before `borrow_` is
  // destroyed, so the handle is still held while its memory is taken.
  ~Self() {
    if (exclusive_ && borrow_->spent) (void)borrow_->buffer.take_memory(false);
  }
  // Both operators reach the handle through the borrow and hand it out as mutable even from a
  // const Self; a moved-from Self must not be used through them.
  BufferHandle* operator->() const { return &*borrow_; }
  BufferHandle& operator*() const { return *borrow_; }

 private:
  lua::Borrow<BufferHandle> borrow_;
  bool exclusive_;  // false once moved from
};

// The methods below start here; argument 1 is the buffer itself. is_expanded alone asks for a
// shared borrow, which skips the two steps for kept handles as well as the cleanup.
lua::Result<Self> buffer_self(lua_State* L, const lua::MethodCall& call, bool exclusive = true) {
  auto self = ORRVIK_TRY(lua::borrow<BufferHandle>(L, 1, BufferHandle::type(), call, exclusive));
  // The storage of a kept handle is reserved once, on its first exclusive call after the
  // generation call. The flag is set only when hold_more succeeds, so after a failed reservation
  // the next call tries again.
  if (exclusive && self->spent && !self->kept_reserved) {
    ORRVIK_TRY(lua::hold_more(L, 1, BufferHandle::kKeptBytes));
    self->kept_reserved = true;
  }
  // A handle kept past its generation call whose cells went on to the next chunk: its
  // contents are never read again, so fresh cells serve, at the resolution it had.
  if (exclusive && self->cells_handed_on) {
    self->cells_handed_on = false;
    self->buffer.expand();
  }
  return Self(std::move(self), exclusive);
}

/// What the fills' costs count by (core/script/engine_costs.cpp charges them before the
/// call): the bytes of the storage they rewrite.
std::uint64_t buffer_size(const BufferHandle& handle) {
  // BufferHandle::type passes this to handle_type as the handle's size. It counts the storage
  // only, not the working memory of the fills.
  return handle.buffer.storage().size_bytes();
}

// Positions count the buffer as 1, so the first argument a script writes is at 2.
lua::Result<MaterialId> material_at(lua_State* L, int position, const lua::MethodCall& call) {
  return integer_arg<MaterialId>(L, position, call.qualified);
}

/// Arguments `first` to `first + N - 1` as integers of type `T`.
template <class T, std::size_t N>
lua::Result<std::array<T, N>> integers_at(lua_State* L, int first, const lua::MethodCall& call) {
  // Converted from left to right, so when several arguments are bad the failure names the first.
  std::array<T, N> values{};
  for (std::size_t i = 0; i < N; ++i)
    values[i] = ORRVIK_TRY(integer_arg<T>(L, first + static_cast<int>(i), call.qualified));
  return values;
}

// Shared by the two fluid fills, which look the name up exactly as given and do not complete a
// bare id with the mod's own.
std::string no_fluid_text(std::string_view name) {
  return fmt::format(
      "no fluid called `{}` — register it with game.register_fluid, and name it in full, as "
      "\"your_mod:its_id\"",
      name);
}

// The coordinates are unsigned, so only the upper end needs a test: 15 is the last block, 16 is
// refused.
lua::Result<void> inside_chunk(const std::array<std::uint32_t, 3>& block) {
  if (block[0] < 16 && block[1] < 16 && block[2] < 16) return {};
  return lua::fail(
      fmt::format("block ({}, {}, {}) is outside the chunk", block[0], block[1], block[2]));
}

}  // namespace

// None means the plain fill, and comes from options left out or nil and from a table without
// `detail`. A value picks the fill with that detail. fill_density and fill_palette both read their
// fourth argument through this.
lua::Result<std::optional<detgen::buffer::FillDetail>> fill_detail_of(lua_State* L, int options,
                                                                     const lua::MethodCall& call) {
  if (lua_isnoneornil(L, options)) return std::nullopt;
  if (!lua_istable(L, options)) {
    return lua::fail(lua::argument_error(
        call.qualified, options, fmt::format("expected a table, got {}", lua::type_name(L, options))));
  }
  ORRVIK_TRY(lua::index_field(L, options, "detail"));
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  auto text = lua::to_text(L, -1);
  lua_pop(L, 1);
  if (!text) return lua::fail(fmt::format("{}: `detail` {}", call.qualified, text.error().text));
  // The match is exact, so "Smooth" is refused.
  if (*text == "sampled") return detgen::buffer::FillDetail::Sampled;
  if (*text == "smooth") return detgen::buffer::FillDetail::Smooth;
  return lua::fail(fmt::format("fill_density: `detail` is 'sampled' or 'smooth', not `{}`", *text));
}

namespace {

lua::Result<int> fill_all(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(buffer_self(L, call));
  const MaterialId material = ORRVIK_TRY(material_at(L, 2, call));
  self->buffer.fill_all(material);
  return 0;
}

lua::Result<int> fill_below_heightmap(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(buffer_self(L, call));
  auto heightmap = ORRVIK_TRY(lua::borrow<Heightmap>(L, 2, Heightmap::type(), call));
  const MaterialId material = ORRVIK_TRY(material_at(L, 3, call));
  const auto& heights = heightmap->heights;
  // The loops read heights[z * 16 + x], up to index 255, so the size has to be settled before the
  // first read.
  if (heights.size() != kHeightmapColumns) {
    return lua::fail(fmt::format("heightmap holds {} columns but a chunk has {}", heights.size(),
                                 kHeightmapColumns));
  }
  // Exact arithmetic: the extreme heights fill exactly the blocks below them.
  const std::int64_t floor = std::int64_t{self->buffer.pos().y} * 16;
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      // Counts the blocks to fill from the chunk's floor up. In a chunk at y = 2 the floor is 32:
      // a height of 37 fills y 0 to 4, a height of 20 gives -12 and fills none, and a height of
      // 100 is capped at all 16.
      const std::int64_t d = heights[z * 16 + x] - floor;
      for (std::int64_t y = 0; y < std::min<std::int64_t>(d, 16); ++y)
        self->buffer.set_block(x, static_cast<std::uint32_t>(y), z, material);
    }
  }
  return 0;
}

lua::Result<int> fill_fluid_below(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(buffer_self(L, call));
  const auto level = ORRVIK_TRY(integer_arg<std::int32_t>(L, 2, call.qualified));
  auto name = lua::to_text(L, 3);
  if (!name) return lua::fail(lua::argument_error(call.qualified, 3, name.error().text));
  // The name is resolved before the fill, so an unknown fluid ends the call with the buffer
  // unchanged.
  const auto found = self->lookups->fluid_ids.find(*name);
  if (found == self->lookups->fluid_ids.end()) return lua::fail(no_fluid_text(*name));
  self->buffer.fill_fluid_below(level, found->second);
  return 0;
}

lua::Result<int> fill_density(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(buffer_self(L, call));
  // Plain values are refused here with the name of the handle type that was expected; a userdata
  // of another type is left for the borrow to refuse.
  if (lua_type(L, 2) != LUA_TUSERDATA) {
    return lua::fail(lua::argument_error(
        call.qualified, 2, fmt::format("expected a DensityHandle, got {}", lua::type_name(L, 2))));
  }
  auto program = ORRVIK_TRY(lua::borrow<DensityHandle>(L, 2, DensityHandle::type(), call));
  const MaterialId material = ORRVIK_TRY(material_at(L, 3, call));
  const auto detail = ORRVIK_TRY(fill_detail_of(L, 4, call));
    // Without a `detail` the plain fill runs, so leaving the option out is its own choice and not
    // a default of one of the two named details.
    auto filled = detail ? self->buffer.fill_density_detail(program->density, self->seed, material,
                                                          *detail)
                       : self->buffer.fill_density(program->density, self->seed, material);
  if (!filled) return lua::fail(filled.error().message());
  return 0;
}

// ---- Table-driven fills: keys are read in a fixed order and the first failure ends the call.

/// Fails with the binding's argument error unless the value at `position` is a userdata.
lua::Result<void> userdata_at(lua_State* L, int position, const lua::MethodCall& call) {
  // Tests only that the value is a userdata; which handle it is comes later through is_handle.
  // fill_layers uses this to check the kind of all its arguments before the type of any.
  if (lua_type(L, position) == LUA_TUSERDATA) return {};
  return lua::fail(lua::argument_error(
      call.qualified, position, fmt::format("expected userdata, got {}", lua::type_name(L, position))));
}

/// Pushes field `key` of the table argument at `spec`; when it is neither nil nor a
/// userdata, pops it and fails with the binding's conversion error for that argument.
lua::Result<void> optional_userdata(lua_State* L, int spec, std::string_view key,
                                    const lua::MethodCall& call) {
  // On success one value is left on the stack, nil included, so the caller can rely on its
  // position. On failure nothing is left.
  ORRVIK_TRY(lua::index_field(L, spec, key));
  if (lua_isnil(L, -1) || lua_type(L, -1) == LUA_TUSERDATA) return {};
  // The text is built before the pop, while the value it describes is still on top.
  std::string text = fmt::format("`{}`: expected userdata, got {}", key, lua::type_name(L, -1));
  lua_pop(L, 1);
  return lua::fail(lua::argument_error(call.qualified, spec, text));
}

/// The stack positions of a spec's (at 2) required density `key` and optional density
/// `optional`, both left on the stack (the optional one possibly nil).
/// Errors: "{function}: `{key}` is {what}" when `key` is no userdata; "{function}: `{}` is
/// not a density" for another userdata; the conversion error for an optional non-userdata.
lua::Result<std::pair<int, int>> density_fields(lua_State* L, std::string_view function,
                                                std::string_view key, std::string_view what,
                                                std::string_view optional,
                                                const lua::MethodCall& call) {
  ORRVIK_TRY(lua::index_field(L, 2, key));
  const int required_at = lua_gettop(L);
  if (lua_type(L, required_at) != LUA_TUSERDATA)
    return lua::fail(fmt::format("{}: `{}` is {}", function, key, what));
  // A number and a wrong handle get different messages. In scatter, `depth = 5` fails with
  // "`depth` is the terrain density", while a heightmap there fails with "`depth` is not a
  // density".
  if (!lua::is_handle(L, required_at, DensityHandle::type()))
    return lua::fail(fmt::format("{}: `{}` is not a density", function, key));
  ORRVIK_TRY(optional_userdata(L, 2, optional, call));
  const int optional_at = lua_gettop(L);
  if (!lua_isnil(L, optional_at) && !lua::is_handle(L, optional_at, DensityHandle::type()))
    return lua::fail(fmt::format("{}: `{}` is not a density", function, optional));
  // These are absolute positions. The caller borrows from them later and must keep both values on
  // the stack until then.
  return std::pair{required_at, optional_at};
}

/// Field `key` of the table at `table` converted by `read` (which sees it on top), or
/// `fallback` when nil; a conversion failure is raised as the binding's argument error.
template <class T, class Read>
lua::Result<T> field_or(lua_State* L, int table, int position, std::string_view key, T fallback,
                        const lua::MethodCall& call, Read read) {
  // `table` is where the field is read and `position` is the argument number shown in the message;
  // the callers here pass the same number for both. Only nil gives the fallback: `false` goes to
  // `read`.
  ORRVIK_TRY(lua::index_field(L, table, key));
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return fallback;
  }
  auto value = read(L, -1);
  lua_pop(L, 1);
  if (!value) {
    return lua::fail(lua::argument_error(call.qualified, position,
                                         fmt::format("`{}`: {}", key, value.error().text)));
  }
  // Matters for `chance`, which to_number reads at full precision and this narrows to float; the
  // integer readers already give the type asked for.
  return static_cast<T>(*value);
}

/// Reads the raw sequence entry `n` of the list at `list` onto the stack; false (nothing
/// pushed) at its end.
lua::Result<bool> next_entry(lua_State* L, int list, lua_Integer n) {
  // scatter leaves each schematic on the stack, so the stack grows with the list. Room has to be
  // asked for at each entry, or a long list would run past the space Lua guarantees.
  if (!lua_checkstack(L, 2)) return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
  // The first nil ends the list, so entries after a hole are not read.
  lua_rawgeti(L, list, n);
  if (!lua_isnil(L, -1)) return true;
  lua_pop(L, 1);
  return false;
}

/// The entry on top must be a table; else the binding's conversion error (entry popped).
lua::Result<void> table_entry_on_top(lua_State* L, int position, std::string_view what,
                                     lua_Integer n, const lua::MethodCall& call) {
  if (lua_istable(L, -1)) return {};
  std::string text = fmt::format("{} {}: expected a table, got {}", what, n, lua::type_name(L, -1));
  lua_pop(L, 1);
  return lua::fail(lua::argument_error(call.qualified, position, text));
}

/// Converts the value on top by `read` and pops it; none when it does not convert.
template <class Read>
auto convert_top(lua_State* L, Read read) {
  // The value is popped whether or not it converted, so a caller can return on failure with
  // nothing left over.
  auto value = read(L, -1);
  lua_pop(L, 1);
  return value;
}

lua::Result<int> fill_layers(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(buffer_self(L, call));
  ORRVIK_TRY(userdata_at(L, 2, call));
  ORRVIK_TRY(userdata_at(L, 3, call));
  ORRVIK_TRY(table_argument(L, 4, call.qualified));
  if (!lua::is_handle(L, 2, DensityHandle::type()))
    return lua::fail("fill_layers: `depth` is not a density");
  if (!lua::is_handle(L, 3, DensityHandle::type()))
    return lua::fail("fill_layers: `code` is not a density");
  std::vector<detgen::buffer::Layer> layers;
  // Each layer is read and checked before the fill starts, so one bad entry at the end of the list
  // still leaves the buffer as it was.
  for (lua_Integer n = 1; ORRVIK_TRY(next_entry(L, 4, n)); ++n) {
    ORRVIK_TRY(table_entry_on_top(L, 4, "layer", n, call));
    const int layer = lua_gettop(L);
    detgen::buffer::Layer out;
    ORRVIK_TRY(lua::index_field(L, layer, "material"));
    auto material = convert_top(L, gen_integer<MaterialId>);
    if (!material) return lua::fail("fill_layers: a layer needs a numeric `material`");
    ORRVIK_TRY(lua::index_field(L, layer, "code"));
    auto code = convert_top(L, gen_integer<std::int32_t>);
    if (!code) return lua::fail("fill_layers: a layer needs an integer `code`");
    ORRVIK_TRY(lua::index_field(L, layer, "from"));
    // `from` may be left out. Anything that does not convert counts as depth 0, while a `to` that
    // does not convert is refused.
    auto from = convert_top(L, lua::to_number);
    ORRVIK_TRY(lua::index_field(L, layer, "to"));
    auto to = convert_top(L, lua::to_number);
    if (!to) return lua::fail("fill_layers: a layer needs a `to` depth");
    out.material = *material;
    out.code = *code;
    out.from = from ? static_cast<float>(*from) : 0.0f;
    out.to = static_cast<float>(*to);
    // Drops the layer's table, so the stack stays level however long the list is.
    lua_settop(L, layer - 1);
    layers.push_back(out);
  }
  if (layers.empty()) return lua::fail("fill_layers: no layers");
  // Borrowed only after the list has been read, so no density is held while index_field may run a
  // metamethod.
  auto depth = ORRVIK_TRY(lua::borrow<DensityHandle>(L, 2, DensityHandle::type(), call));
  auto code = ORRVIK_TRY(lua::borrow<DensityHandle>(L, 3, DensityHandle::type(), call));
  auto filled = self->buffer.fill_layers(depth->density, code->density, self->seed, layers);
  if (!filled) return lua::fail(filled.error().message());
  return 0;
}

lua::Result<int> fill_cover(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(buffer_self(L, call));
  const MaterialId material = ORRVIK_TRY(material_at(L, 2, call));
  // With no options table the cover is one cell deep and has no `take`.
  std::uint32_t cells = 1;
  bool has_take = false;
  if (!lua_isnoneornil(L, 3)) {
    ORRVIK_TRY(table_argument(L, 3, call.qualified));
    cells = ORRVIK_TRY(field_or<std::uint32_t>(L, 3, 3, "cells", 1u, call,
                                                gen_integer<std::uint32_t>));
    // Both ends are allowed, and 0 is refused here, so the buffer gets at least one cell to lay.
    if (cells < 1 || cells > detgen::buffer::kMaxCoverCells) {
      return lua::fail(
          fmt::format("fill_cover: `cells` is 1 to {}, not {}", detgen::buffer::kMaxCoverCells, cells));
    }
    // Leaves `take` on top of the stack, where the borrow below finds it at -1; nothing may be
    // pushed in between.
    ORRVIK_TRY(optional_userdata(L, 3, "take", call));
    has_take = !lua_isnil(L, -1);
    if (has_take && !lua::is_handle(L, -1, DensityHandle::type()))
      return lua::fail("fill_cover: `take` is not a density");
  }
  // Declared at function level because the fill gets a bare pointer into the borrowed handle, so
  // the borrow has to last until the fill is done. A null pointer stands for no `take`.
  std::optional<lua::Borrow<DensityHandle>> take;
  if (has_take) take.emplace(ORRVIK_TRY(lua::borrow<DensityHandle>(L, -1, DensityHandle::type(), call)));
  auto covered = self->buffer.fill_cover(material, cells, take ? &(*take)->density : nullptr,
                                         self->seed, self->lookups->passable);
  if (!covered) return lua::fail(covered.error().message());
  return 0;
}

lua::Result<int> fill_palette(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(buffer_self(L, call));
  ORRVIK_TRY(userdata_at(L, 2, call));
  if (!lua::is_handle(L, 2, DensityHandle::type())) {
    // The binding's type mismatch, naming the other handle type where there is one.
    auto mismatch = lua::borrow<DensityHandle>(L, 2, DensityHandle::type(), call);
    // is_handle has already said no, so the borrow above can only fail and its error can be read
    // without a test.
    return lua::fail(lua::argument_error(call.qualified, 2, mismatch.error().text));
  }
  ORRVIK_TRY(table_argument(L, 3, call.qualified));
  std::vector<detgen::buffer::Band> bands;
  for (lua_Integer n = 1; ORRVIK_TRY(next_entry(L, 3, n)); ++n) {
    ORRVIK_TRY(table_entry_on_top(L, 3, "band", n, call));
    const int band = lua_gettop(L);
    ORRVIK_TRY(lua::index_field(L, band, "above"));
    auto above = convert_top(L, lua::to_number);
    // Filled only when `above` and `material` both convert, so one test below covers either
    // failure, and `*above` may be read once it has passed.
    std::optional<MaterialId> material;
    if (above) {
      ORRVIK_TRY(lua::index_field(L, band, "material"));
      if (auto m = convert_top(L, gen_integer<MaterialId>)) material = *m;
    }
    lua_settop(L, band - 1);
    if (!material)
      return lua::fail("fill_palette: every band is `{ above = <number>, material = <id> }`");
    bands.push_back({static_cast<float>(*above), *material});
  }
  // The bands go in as a whole, an empty list included, and the fill uses only the palette that
  // comes back.
  auto checked = detgen::buffer::checked_palette(std::move(bands));
  if (!checked) return lua::fail(fmt::format("fill_palette: {}", checked.error().message()));
  // Read after the bands, so with a bad band and a bad `detail` in one call, the band is reported.
  const auto detail = ORRVIK_TRY(fill_detail_of(L, 4, call));
  auto density = ORRVIK_TRY(lua::borrow<DensityHandle>(L, 2, DensityHandle::type(), call));
  auto filled = detail ? self->buffer.fill_palette_detail(density->density, self->seed, *checked,
                                                          *detail)
                       : self->buffer.fill_palette(density->density, self->seed, *checked);
  if (!filled) return lua::fail(filled.error().message());
  return 0;
}

lua::Result<int> scatter(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(buffer_self(L, call));
  ORRVIK_TRY(table_argument(L, 2, call.qualified));
  // Every handle read stays on the stack, so nothing a metamethod does can free it.
  const auto [depth_at, stand_at] = ORRVIK_TRY(
      density_fields(L, "scatter", "depth", "the terrain density", "stand", call));
  ORRVIK_TRY(lua::index_field(L, 2, "schematics"));
  const int list = lua_gettop(L);
  constexpr std::string_view kNotAList = "scatter: `schematics` is a list from game.schematic";
  if (!lua_istable(L, list)) return lua::fail(std::string(kNotAList));
  // The loop leaves the schematics in consecutive positions from here on. With an empty list
  // `last_schematic` equals `list`, and the borrowing loop below does not run.
  const int first_schematic = list + 1;
  for (lua_Integer n = 1; ORRVIK_TRY(next_entry(L, list, n)); ++n) {
    if (lua_type(L, -1) != LUA_TUSERDATA) return lua::fail(std::string(kNotAList));
    if (!lua::is_handle(L, -1, SchematicHandle::type()))
      return lua::fail("scatter: every schematic comes from game.schematic");
  }
  const int last_schematic = lua_gettop(L);
  detgen::buffer::ScatterSpec spec;
  // The default is 4 blocks, and 1 and 64 are both allowed. Zero is refused by the next test.
  spec.cell = ORRVIK_TRY(field_or<std::uint32_t>(L, 2, 2, "cell", 4u, call,
                                                  gen_integer<std::uint32_t>));
  if (spec.cell < 1 || spec.cell > 64)
    return lua::fail(fmt::format("scatter: `cell` is 1 to 64 blocks, not {}", spec.cell));
  spec.chance = ORRVIK_TRY(field_or<float>(L, 2, 2, "chance", 1.0f, call, lua::to_number));
  // A chance outside 0 to 1 is clamped and not refused: 1.5 acts as 1 and -0.2 as 0.
  if (spec.chance > 1) spec.chance = 1;
  if (spec.chance < 0) spec.chance = 0;
  spec.salt = ORRVIK_TRY(field_or<std::int64_t>(L, 2, 2, "salt", std::int64_t{0}, call,
                                                 gen_integer<std::int64_t>));
  spec.sink = ORRVIK_TRY(field_or<std::int32_t>(L, 2, 2, "sink", 1, call,
                                                 gen_integer<std::int32_t>));
  // The table's fields have all been read by now, so the borrows below are not held while a
  // metamethod may run.
  auto depth = ORRVIK_TRY(lua::borrow<DensityHandle>(L, depth_at, DensityHandle::type(), call));
  std::optional<lua::Borrow<DensityHandle>> stand;
  if (!lua_isnil(L, stand_at))
    stand.emplace(ORRVIK_TRY(lua::borrow<DensityHandle>(L, stand_at, DensityHandle::type(), call)));
  // `spec` keeps only bare pointers to the schematics and densities, so these borrows must stay
  // alive until the stamping is done.
  std::vector<lua::Borrow<SchematicHandle>> schematics;
  for (int at = first_schematic; at <= last_schematic; ++at) {
    schematics.push_back(
        ORRVIK_TRY(lua::borrow<SchematicHandle>(L, at, SchematicHandle::type(), call)));
    spec.schematics.push_back(&schematics.back()->schematic);
  }
  spec.depth = &depth->density;
  spec.stand = stand ? &(*stand)->density : nullptr;
  // The programs run over every square the schematics may reach, known only now.
  const detgen::buffer::ScatterSamples sampled = self->buffer.scatter_samples(spec);
  const std::uint64_t depth_work = engine_costs::program_work(
      lua::handle_size(L, depth_at, DensityHandle::type().name), sampled.depth);
  const std::uint64_t stand_work = engine_costs::program_work(
      lua::handle_size(L, stand_at, DensityHandle::type().name), 0, sampled.stand);
  // A sum past the 64-bit limit would wrap round to a small charge, so it is held at the maximum
  // instead. The charge comes before the stamping, so a call that cannot pay for its work changes
  // no cell.
  ORRVIK_TRY(lua::charge(
      L, depth_work > UINT64_MAX - stand_work ? UINT64_MAX : depth_work + stand_work));
  auto stamped = self->buffer.scatter(self->seed, spec);
  if (!stamped) return lua::fail(stamped.error().message());
  lua_pushinteger(L, static_cast<lua_Integer>(*stamped));
  return 1;
}

lua::Result<int> fill_fluid_terraced(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(buffer_self(L, call));
  ORRVIK_TRY(table_argument(L, 2, call.qualified));
  const auto [level_at, within_at] = ORRVIK_TRY(density_fields(
      L, "fill_fluid_terraced", "level", "a density of world heights", "within", call));
  ORRVIK_TRY(lua::index_field(L, 2, "fluid"));
  // A spec without `fluid` also ends here, since nil does not convert to text.
  auto name = convert_top(L, lua::to_text);
  if (!name) return lua::fail("fill_fluid_terraced: `fluid` is a fluid's full id");
  const auto found = self->lookups->fluid_ids.find(*name);
  if (found == self->lookups->fluid_ids.end()) return lua::fail(no_fluid_text(*name));
  // None when the spec has no `lip`, and passed on as such. Another value must be a material id
  // and is refused with the field's name.
  std::optional<MaterialId> lip;
  ORRVIK_TRY(lua::index_field(L, 2, "lip"));
  if (!lua_isnil(L, -1)) {
    auto m = convert_top(L, gen_integer<MaterialId>);
    if (!m) {
      return lua::fail(
          lua::argument_error(call.qualified, 2, fmt::format("`lip`: {}", m.error().text)));
    }
    lip = *m;
  } else {
    // The other branch pops through convert_top, so the nil has to be dropped here to leave the
    // stack at the same height.
    lua_pop(L, 1);
  }
  auto level = ORRVIK_TRY(lua::borrow<DensityHandle>(L, level_at, DensityHandle::type(), call));
  std::optional<lua::Borrow<DensityHandle>> within;
  if (!lua_isnil(L, within_at))
    within.emplace(ORRVIK_TRY(lua::borrow<DensityHandle>(L, within_at, DensityHandle::type(), call)));
  // A spec without `within` is passed on as a null pointer. The count that comes back is handed to
  // the script as an integer.
  auto lips = self->buffer.fill_fluid_terraced(level->density, within ? &(*within)->density : nullptr,
                                               lip, found->second, self->seed);
  if (!lips) return lua::fail(lips.error().message());
  lua_pushinteger(L, static_cast<lua_Integer>(*lips));
  return 1;
}

lua::Result<int> set_block(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(buffer_self(L, call));
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument in two.
  const auto block = ORRVIK_TRY((integers_at<std::uint32_t, 3>(L, 2, call)));
  const MaterialId material = ORRVIK_TRY(material_at(L, 5, call));
  ORRVIK_TRY(inside_chunk(block));
  // Goes through the handle and not straight to the buffer, so a material with a shape fills only
  // the cells of that shape.
  self->write_block(block[0], block[1], block[2], material);
  return 0;
}

lua::Result<int> set_world(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(buffer_self(L, call));
  const auto at = ORRVIK_TRY((integers_at<std::int32_t, 3>(L, 2, call)));
  const MaterialId material = ORRVIK_TRY(material_at(L, 5, call));
  const ChunkPos chunk = self->buffer.pos();
  // The arithmetic shift rounds down, which keeps negative positions in the right chunk: x = -1
  // gives chunk -1, and -1 & 15 gives block 15 in it. Dividing by 16 would give chunk 0. Likewise
  // x = 35 is block 3 of chunk 2.
  const bool lands = (at[0] >> 4) == chunk.x && (at[1] >> 4) == chunk.y && (at[2] >> 4) == chunk.z;
  if (lands) {
    self->write_block(static_cast<std::uint32_t>(at[0] & 15), static_cast<std::uint32_t>(at[1] & 15),
                      static_cast<std::uint32_t>(at[2] & 15), material);
  }
  // A position in another chunk is answered with false and is no error, so a script can run a
  // structure across the chunk's edge and only the part inside is written.
  lua_pushboolean(L, lands ? 1 : 0);
  return 1;
}

lua::Result<int> set_subnode_world(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(buffer_self(L, call));
  const auto at = ORRVIK_TRY((integers_at<std::int32_t, 3>(L, 2, call)));
  const MaterialId material = ORRVIK_TRY(material_at(L, 5, call));
  // The position counts sub-nodes and not blocks. The buffer decides whether it lies inside and
  // says so in its answer, so this needs no range test of its own.
  const bool landed = self->buffer.set_subnode_world(SubNodePos{at[0], at[1], at[2]}, material);
  lua_pushboolean(L, landed ? 1 : 0);
  return 1;
}

lua::Result<int> set_subnode(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(buffer_self(L, call));
  const auto block = ORRVIK_TRY((integers_at<std::uint32_t, 3>(L, 2, call)));
  // Arguments 2 to 4 are the block, 5 to 7 the cell within it and 8 the material.
  const auto cell = ORRVIK_TRY((integers_at<std::uint32_t, 3>(L, 5, call)));
  const MaterialId material = ORRVIK_TRY(material_at(L, 8, call));
  ORRVIK_TRY(inside_chunk(block));
  if (cell[0] >= 3 || cell[1] >= 3 || cell[2] >= 3) {
    return lua::fail(fmt::format("sub-node ({}, {}, {}) is outside the 3x3x3 block", cell[0],
                                 cell[1], cell[2]));
  }
  // Three cells to a block on each axis: block 5 with cell 2 is 17, and the highest is 3 * 15 + 2
  // = 47. The two range tests above keep the index within the chunk.
  self->buffer.set_cell(3 * block[0] + cell[0], 3 * block[1] + cell[1], 3 * block[2] + cell[2],
                        material);
  return 0;
}

lua::Result<int> is_expanded(lua_State* L, const lua::MethodCall& call) {
  // A shared borrow, so asking the question reserves nothing, brings back no cells and drops no
  // working memory.
  auto self = ORRVIK_TRY(buffer_self(L, call, false));
  // Cells that were handed on still count as expanded, because the next exclusive call expands the
  // buffer again before it is used.
  lua_pushboolean(L, self->buffer.is_expanded() || self->cells_handed_on ? 1 : 0);
  return 1;
}

// Registration order of the handle's methods.
constexpr std::array<lua::Method, 14> kBufferMethods = {{
    {"fill_all", fill_all},
    {"fill_below_heightmap", fill_below_heightmap},
    {"fill_fluid_below", fill_fluid_below},
    {"fill_density", fill_density},
    {"fill_layers", fill_layers},
    {"fill_cover", fill_cover},
    {"fill_palette", fill_palette},
    {"scatter", scatter},
    {"fill_fluid_terraced", fill_fluid_terraced},
    {"set_block", set_block},
    {"set_world", set_world},
    {"set_subnode_world", set_subnode_world},
    {"set_subnode", set_subnode},
    {"is_expanded", is_expanded},
}};

}  // namespace

// An estimate of the bytes held for a buffer: one material id for each block of the chunk, plus
// the lookup tables, each map entry counted with its node.
std::size_t BufferHandle::held_bytes_of(const GenLookups& l) {
  // A map's node: the entry and about four pointers of tree links and colour.
  constexpr std::size_t kNode = 4 * sizeof(void*);
  // The vector is counted by capacity and not by size, since the spare room is allocated too.
  std::size_t bytes = kChunkBlocks * sizeof(MaterialId) + l.passable.capacity() * sizeof(MaterialId) +
                      l.whole_shapes.size() * (sizeof(decltype(l.whole_shapes)::value_type) + kNode);
  // A short name may be stored inside the string object, which the entry's size already covers, so
  // adding the capacity makes the estimate err on the high side.
  for (const auto& [name, id] : l.fluid_ids)
    bytes += sizeof(decltype(l.fluid_ids)::value_type) + kNode + name.capacity();
  return bytes;
}

// Expects coordinates below 16: set_block tests them with inside_chunk, and set_world masks them
// with 15.
void BufferHandle::write_block(std::uint32_t x, std::uint32_t y, std::uint32_t z,
                               MaterialId material) {
  const auto shape = lookups->whole_shapes.find(material);
  if (shape == lookups->whole_shapes.end()) {
    buffer.set_block(x, y, z, material);
    return;
  }
  // The block is written as a whole: bit i of the shape gives cell i the material, and each clear
  // bit writes air over what was there. A shape of binary 101 fills cells 0 and 2 and empties the
  // rest.
  CellMaterials cells{};
  for (std::size_t i = 0; i < cells.size(); ++i)
    cells[i] = (shape->second >> i) & 1u ? material : material::kAir;
  buffer.set_block_cells(x, y, z, cells);
}

// The type is a single constant for the whole program, so the reference stays valid and the
// borrows in this file all name the same object.
const lua::HandleType& BufferHandle::type() {
  static constexpr lua::HandleType kType = lua::handle_type<BufferHandle, buffer_size>("BufferHandle", kBufferMethods);
  return kType;
}

}  // namespace orrvik_core::script::lua_vm
