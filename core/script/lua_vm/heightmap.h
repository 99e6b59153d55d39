// Heightmaps for generators: one whole world height per block column of a chunk (index
// x + 16·z), made natively by `game.noise_heightmap` and `game.flat_heightmap` and handed
// to the buffer's fills as the opaque Lua handle `Heightmap`.
#pragma once

#include <cstdint>
#include <vector>

#include "core/detgen/noise.h"
#include "core/script/lua_handle.h"

namespace orrvik_core::script::lua_vm {

/// The columns of one chunk.
inline constexpr std::size_t kHeightmapColumns = 256;

/// An immutable list of world heights, one per column.
struct Heightmap {
  std::vector<std::int32_t> heights;
  static const lua::HandleType& type();
};

/// The options of `noise_heightmap` with their defaults.
struct HeightmapNoise {
  detgen::noise::NoiseParams params{4, 0.02f, 2.0f, 0.5f};
  float amplitude = 6.0f;  // vertical scale, blocks
  std::int32_t base = 0;   // the height the noise varies around
};

/// The heights of the chunk column at chunk (x, z): base + trunc(noise · amplitude) per
/// column, the noise sampled at each column's lower corner.
std::vector<std::int32_t> noise_heights(std::uint64_t seed, std::int32_t chunk_x,
                                        std::int32_t chunk_z, const HeightmapNoise& options);

/// Float to i32 toward zero, saturating: NaN gives 0, the ends of the range their ends.
std::int32_t trunc_i32(float value);

/// Pushes a new `Heightmap` of `heights`, which count against the memory cap.
/// Errors: the allocator's refusal.
[[nodiscard]] lua::Result<int> push_heightmap(lua_State* L, std::vector<std::int32_t> heights);

/// The bodies of `game.noise_heightmap(pos, options)` and `game.flat_heightmap(height)`.
/// Errors: argument and field conversions, `seed_in`'s texts.
[[nodiscard]] lua::Result<int> noise_heightmap(lua_State* L);
[[nodiscard]] lua::Result<int> flat_heightmap(lua_State* L);

}  // namespace orrvik_core::script::lua_vm
