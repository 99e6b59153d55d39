// `SchematicHandle`: an opaque structure stamp built once by `game.schematic` (from blocks)
// or `game.schematic_shapes` (from shapes rasterised natively), scattered by generators
// and stamped into the running world by `game.stamp_schematic` through the plan service.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/rules/schematic.h"
#include "core/script/lua_handle.h"

namespace orrvik_core::plan {
class Access;
}
namespace orrvik_core::domain {
class Access;
}

namespace orrvik_core::script {
template <class T>
class Guarded;
}

namespace orrvik_core::script::lua_vm {

/// The most cells the boxes of one `game.schematic_shapes` call may hold together (the
/// native work is one distance test per cell).
inline constexpr std::uint64_t kMaxShapeCells = std::uint64_t{1} << 24;

/// Owns one schematic, never changed after it is built; readable only through `len`.
struct SchematicHandle {
  detgen::Schematic schematic;
  static const lua::HandleType& type();
};

/// The services `game.stamp_schematic` reaches: the VM's domain and plan slots.
struct StampServices {
  std::shared_ptr<Guarded<std::shared_ptr<domain::Access>>> domain;
  std::shared_ptr<Guarded<std::shared_ptr<plan::Access>>> plan;
};

/// Sets `schematic`, `schematic_shapes` and `stamp_schematic`, in that order, in the table
/// at `game`. Errors: the allocator's refusal.
[[nodiscard]] lua::Result<void> install_schematic(lua_State* L, int game, StampServices services);

}  // namespace orrvik_core::script::lua_vm
