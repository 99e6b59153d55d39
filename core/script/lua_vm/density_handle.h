// `game.density`: a density program described as nested Lua tables, compiled once into
// the opaque handle `DensityHandle` that the buffer fills and map fills take.
#pragma once

#include <cstddef>

#include "core/detgen/density.h"
#include "core/script/lua_handle.h"

namespace orrvik_core::script::lua_vm {

/// The deepest a density table may nest below its top node.
inline constexpr std::size_t kMaxDensityNesting = 64;

/// An immutable compiled program.
struct DensityHandle {
  detgen::density::Density density;
  static const lua::HandleType& type();
};

/// The body of `game.density(spec)`: compiles the table and pushes a handle.
/// Errors: the walk's texts ("every node in a density table needs an `op` field", ...) and
/// the compiler's `DensityError` text.
[[nodiscard]] lua::Result<int> density(lua_State* L);

/// Reads the noise options shared by density nodes and map noise: octaves, frequency,
/// lacunarity and gain of the table at `table`, each taking its default (4, 0.02, 2, 0.5)
/// when absent or not convertible. Density nodes take only whole octaves
/// (`whole_octaves`); map noise truncates a fraction. Errors: a metamethod's.
[[nodiscard]] lua::Result<detgen::noise::NoiseParams> noise_params_in(lua_State* L, int table,
                                                                    bool whole_octaves);

/// A number field of the table at `table` as f32, or `fallback` when absent or not
/// convertible. Errors: a metamethod's.
[[nodiscard]] lua::Result<float> number_or(lua_State* L, int table, std::string_view key,
                                           float fallback);

}  // namespace orrvik_core::script::lua_vm
