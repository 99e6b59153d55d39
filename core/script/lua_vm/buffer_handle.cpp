// The methods of `BufferHandle` that fill and write the buffer. Every check runs before
// the buffer is touched, so a refused call leaves it as it was.
#include "core/script/lua_vm/buffer_handle.h"

#include <fmt/format.h>

#include <array>

#include "core/base/error.h"
#include "core/script/lua_vm/density_handle.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/heightmap.h"

namespace orrvik_core::script::lua_vm {
namespace {

using Self = lua::Borrow<BufferHandle>;

lua::Result<Self> buffer_self(lua_State* L, const lua::MethodCall& call, bool exclusive = true) {
  return lua::borrow<BufferHandle>(L, 1, BufferHandle::type(), call, exclusive);
}

lua::Result<MaterialId> material_at(lua_State* L, int position, const lua::MethodCall& call) {
  return integer_arg<MaterialId>(L, position, call.qualified);
}

/// Arguments `first` to `first + N - 1` as integers of type `T`.
template <class T, std::size_t N>
lua::Result<std::array<T, N>> integers_at(lua_State* L, int first, const lua::MethodCall& call) {
  std::array<T, N> values{};
  for (std::size_t i = 0; i < N; ++i)
    values[i] = ORRVIK_TRY(integer_arg<T>(L, first + static_cast<int>(i), call.qualified));
  return values;
}

lua::Result<void> inside_chunk(const std::array<std::uint32_t, 3>& block) {
  if (block[0] < 16 && block[1] < 16 && block[2] < 16) return {};
  return lua::fail(
      fmt::format("block ({}, {}, {}) is outside the chunk", block[0], block[1], block[2]));
}

}  // namespace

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
  if (heights.size() != kHeightmapColumns) {
    return lua::fail(fmt::format("heightmap holds {} columns but a chunk has {}", heights.size(),
                                 kHeightmapColumns));
  }
  // Exact arithmetic: the extreme heights fill exactly the blocks below them.
  const std::int64_t floor = std::int64_t{self->buffer.pos().y} * 16;
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t x = 0; x < 16; ++x) {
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
  const auto found = self->fluid_ids.find(*name);
  if (found == self->fluid_ids.end()) {
    return lua::fail(fmt::format(
        "no fluid called `{}` — register it with game.register_fluid, and name it in full, as "
        "\"your_mod:its_id\"",
        *name));
  }
  self->buffer.fill_fluid_below(level, found->second);
  return 0;
}

lua::Result<int> fill_density(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(buffer_self(L, call));
  if (lua_type(L, 2) != LUA_TUSERDATA) {
    return lua::fail(lua::argument_error(
        call.qualified, 2, fmt::format("expected a DensityHandle, got {}", lua::type_name(L, 2))));
  }
  auto program = ORRVIK_TRY(lua::borrow<DensityHandle>(L, 2, DensityHandle::type(), call));
  const MaterialId material = ORRVIK_TRY(material_at(L, 3, call));
  const auto detail = ORRVIK_TRY(fill_detail_of(L, 4, call));
  auto filled = detail ? self->buffer.fill_density_detail(program->density, self->seed, material,
                                                          *detail)
                       : self->buffer.fill_density(program->density, self->seed, material);
  if (!filled) return lua::fail(filled.error().message());
  return 0;
}

lua::Result<int> set_block(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(buffer_self(L, call));
  const auto block = ORRVIK_TRY((integers_at<std::uint32_t, 3>(L, 2, call)));
  const MaterialId material = ORRVIK_TRY(material_at(L, 5, call));
  ORRVIK_TRY(inside_chunk(block));
  self->write_block(block[0], block[1], block[2], material);
  return 0;
}

lua::Result<int> set_world(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(buffer_self(L, call));
  const auto at = ORRVIK_TRY((integers_at<std::int32_t, 3>(L, 2, call)));
  const MaterialId material = ORRVIK_TRY(material_at(L, 5, call));
  const ChunkPos chunk = self->buffer.pos();
  const bool lands = (at[0] >> 4) == chunk.x && (at[1] >> 4) == chunk.y && (at[2] >> 4) == chunk.z;
  if (lands) {
    self->write_block(static_cast<std::uint32_t>(at[0] & 15), static_cast<std::uint32_t>(at[1] & 15),
                      static_cast<std::uint32_t>(at[2] & 15), material);
  }
  lua_pushboolean(L, lands ? 1 : 0);
  return 1;
}

lua::Result<int> set_subnode_world(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(buffer_self(L, call));
  const auto at = ORRVIK_TRY((integers_at<std::int32_t, 3>(L, 2, call)));
  const MaterialId material = ORRVIK_TRY(material_at(L, 5, call));
  const bool landed = self->buffer.set_subnode_world(SubNodePos{at[0], at[1], at[2]}, material);
  lua_pushboolean(L, landed ? 1 : 0);
  return 1;
}

lua::Result<int> set_subnode(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(buffer_self(L, call));
  const auto block = ORRVIK_TRY((integers_at<std::uint32_t, 3>(L, 2, call)));
  const auto cell = ORRVIK_TRY((integers_at<std::uint32_t, 3>(L, 5, call)));
  const MaterialId material = ORRVIK_TRY(material_at(L, 8, call));
  ORRVIK_TRY(inside_chunk(block));
  if (cell[0] >= 3 || cell[1] >= 3 || cell[2] >= 3) {
    return lua::fail(fmt::format("sub-node ({}, {}, {}) is outside the 3x3x3 block", cell[0],
                                 cell[1], cell[2]));
  }
  self->buffer.set_cell(3 * block[0] + cell[0], 3 * block[1] + cell[1], 3 * block[2] + cell[2],
                        material);
  return 0;
}

lua::Result<int> is_expanded(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(buffer_self(L, call, false));
  lua_pushboolean(L, self->buffer.is_expanded() ? 1 : 0);
  return 1;
}

// Registration order of the handle's methods; the fills of layers, cover, palettes,
// scatter and terraced fluid join them in their places.
constexpr std::array<lua::Method, 9> kBufferMethods = {{
    {"fill_all", fill_all},
    {"fill_below_heightmap", fill_below_heightmap},
    {"fill_fluid_below", fill_fluid_below},
    {"fill_density", fill_density},
    {"set_block", set_block},
    {"set_world", set_world},
    {"set_subnode_world", set_subnode_world},
    {"set_subnode", set_subnode},
    {"is_expanded", is_expanded},
}};

}  // namespace

void BufferHandle::write_block(std::uint32_t x, std::uint32_t y, std::uint32_t z,
                               MaterialId material) {
  const auto shape = whole_shapes.find(material);
  if (shape == whole_shapes.end()) {
    buffer.set_block(x, y, z, material);
    return;
  }
  CellMaterials cells{};
  for (std::size_t i = 0; i < cells.size(); ++i)
    cells[i] = (shape->second >> i) & 1u ? material : material::kAir;
  buffer.set_block_cells(x, y, z, cells);
}

const lua::HandleType& BufferHandle::type() {
  static constexpr lua::HandleType kType = lua::handle_type<BufferHandle>("BufferHandle", kBufferMethods);
  return kType;
}

}  // namespace orrvik_core::script::lua_vm
