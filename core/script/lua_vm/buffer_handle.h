// `BufferHandle`: the chunk under generation as generators see it, a Lua userdata whose
// methods run natively over the whole buffer or one block or cell. Built fresh by every
// generation call with the lookups its methods need.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/detgen/buffer.h"
#include "core/fluid/fluid.h"
#include "core/world/material.h"
#include "core/script/lua_handle.h"

namespace orrvik_core::script::lua_vm {

/// What a buffer's methods look up in the registry: read once per generation call, or once
/// for all calls when the VM is frozen (the content tables no longer change), and shared by
/// the handles made meanwhile.
struct GenLookups {
  std::map<std::string, fluid::FluidId, std::less<>> fluid_ids;  // full fluid name to id
  std::vector<MaterialId> passable;                               // ascending
  std::map<MaterialId, std::uint32_t> whole_shapes;  // partial-shape blocks: 27-bit cells
};

struct BufferHandle {
  detgen::buffer::ChunkBuffer buffer;
  std::shared_ptr<const GenLookups> lookups;  // never null
  std::uint64_t seed = 0;                     // the world seed
  // The generation call handed the buffer's cells on to the next chunk and left it air in
  // block storage; the next write expands it again, as it was.
  bool cells_handed_on = false;
  // The generation call has ended. A handle kept past it keeps no working memory between
  // method calls, and its first write reserves, against the memory cap, the most it can
  // hold from then on (`kKeptBytes`).
  bool spent = false;
  bool kept_reserved = false;

  /// The most a kept handle can hold outside Lua beyond `held_bytes_of`: cell storage and a
  /// wet fluid layer.
  static constexpr std::size_t kKeptBytes =
      detgen::buffer::kChunkCellCount * sizeof(MaterialId) + kChunkBlocks * sizeof(fluid::Fluid);

  /// What the handle holds outside Lua when it is made and once its call has ended: block
  /// storage and its lookups (counted in full though shared, as when each handle had its own).
  static std::size_t held_bytes_of(const GenLookups& lookups);

  /// Writes local block (x, y, z), each 0..15: a material with a partial shape as its
  /// cells (expanding the buffer), any other as the whole block.
  void write_block(std::uint32_t x, std::uint32_t y, std::uint32_t z, MaterialId material);

  static const lua::HandleType& type();
};

/// The `detail` of a fill's options table at `options` (none or nil: block resolution).
/// Errors: "fill_density: `detail` is 'sampled' or 'smooth', not `{}`"; a conversion.
[[nodiscard]] lua::Result<std::optional<detgen::buffer::FillDetail>> fill_detail_of(
    lua_State* L, int options, const lua::MethodCall& call);

}  // namespace orrvik_core::script::lua_vm
