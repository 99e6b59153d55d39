/*
 * Builds the per-column height lists that generators get from the two `game` heightmap functions.
 * `noise_heightmap` checks its arguments, reads position, seed and options, and passes them to
 * `noise_heights`, which samples a 16 by 16 grid; `flat_heightmap` repeats one height. Both end in
 * `push_heightmap`, which moves the list into a Lua handle whose one method is `len`.
 */
#include "core/script/lua_vm/heightmap.h"

#include <array>
#include <cmath>

#include "core/base/error.h"
#include "core/script/lua_vm/gen_args.h"

namespace orrvik_core::script::lua_vm {
namespace {

lua::Result<int> heightmap_len(lua_State* L, const lua::MethodCall& call) {
  auto self = lua::borrow<Heightmap>(L, 1, Heightmap::type(), call);
  if (!self) return std::unexpected(std::move(self).error());
  lua_pushinteger(L, static_cast<lua_Integer>((*self)->heights.size()));
  return 1;
}

constexpr std::array<lua::Method, 1> kHeightmapMethods = {{{"len", heightmap_len}}};

/// Reads option `key` of the table at `options` with `convert`; a value that is absent,
/// nil or does not convert leaves `into` as it is. Errors: a metamethod's.
template <class T, class Convert>
lua::Result<void> option(lua_State* L, int options, std::string_view key, T& into,
                         Convert convert) {
  // Goes through `index_field`, so an options table may supply defaults by metamethod, and an
  // error raised there ends the read.
  if (auto read = lua::index_field(L, options, key); !read) return read;
  if (!lua_isnil(L, -1)) {
    // A failed conversion is dropped without a message: `octaves = -1` does not fit an unsigned
    // integer, so the default 4 stays, while 4.9 is truncated to 4.
    if (auto value = convert(L, -1)) into = static_cast<T>(*value);
  }
  lua_pop(L, 1);
  return {};
}

lua::Result<HeightmapNoise> read_options(lua_State* L, int options) {
  HeightmapNoise o;
  auto number = [](lua_State* S, int i) { return lua::to_number(S, i); };
  auto u32 = [](lua_State* S, int i) { return gen_integer<std::uint32_t>(S, i); };
  auto i32 = [](lua_State* S, int i) { return gen_integer<std::int32_t>(S, i); };
  ORRVIK_TRY(option(L, options, "octaves", o.params.octaves, u32));
  ORRVIK_TRY(option(L, options, "frequency", o.params.frequency, number));
  ORRVIK_TRY(option(L, options, "lacunarity", o.params.lacunarity, number));
  ORRVIK_TRY(option(L, options, "gain", o.params.gain, number));
  ORRVIK_TRY(option(L, options, "amplitude", o.amplitude, number));
  ORRVIK_TRY(option(L, options, "base", o.base, i32));
  return o;
}

}  // namespace

lua::Result<int> push_heightmap(lua_State* L, std::vector<std::int32_t> heights) {
  // Measured before the vector is moved away; 256 heights take at least 1024 bytes.
  const std::size_t held = heights.capacity() * sizeof(std::int32_t);
  auto pushed = lua::push_handle(L, Heightmap::type(), Heightmap{std::move(heights)}, held);
  if (!pushed) return std::unexpected(std::move(pushed).error());
  return 1;
}

const lua::HandleType& Heightmap::type() {
  static constexpr lua::HandleType kType = lua::handle_type<Heightmap>("Heightmap", kHeightmapMethods);
  return kType;
}

std::int32_t trunc_i32(float value) {
  if (std::isnan(value)) return 0;
  // 2^31 is exact as a float while `INT32_MAX` is not, so the test uses the power of two.
  // Out-of-range values must be caught before the cast, where they would be undefined.
  if (value >= 0x1p31f) return INT32_MAX;
  if (value <= -0x1p31f) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

std::vector<std::int32_t> noise_heights(std::uint64_t seed, std::int32_t chunk_x,
                                        std::int32_t chunk_z, const HeightmapNoise& options) {
  // The block coordinates of the chunk's corner, as wrapping 32-bit products.
  const auto corner = [](std::int32_t c) {
    // Unsigned arithmetic makes overflow wrap instead of being undefined: chunk -1 gives -16, and
    // chunk 134217728 wraps to -2147483648.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(c) * 16u);
  };
  const detgen::noise::Grid2 grid{16, 16, static_cast<float>(corner(chunk_x)),
                                  static_cast<float>(corner(chunk_z)), 1, 1};
  std::array<float, kHeightmapColumns> values{};
  (void)detgen::noise::fill_2d(seed, grid, options.params, values);  // sizes match
  std::vector<std::int32_t> heights(kHeightmapColumns);
  for (std::size_t k = 0; k < kHeightmapColumns; ++k) {
    const float scaled = values[k] * options.amplitude;
    // With base 64 and amplitude 6, noise 0.5 gives 67 and noise -0.4 gives 62, since -2.4
    // truncates to -2. The sum is unsigned so that a base near the limit wraps.
    heights[k] = static_cast<std::int32_t>(static_cast<std::uint32_t>(options.base) +
                                           static_cast<std::uint32_t>(trunc_i32(scaled)));
  }
  return heights;
}

lua::Result<int> noise_heightmap(lua_State* L) {
  constexpr std::string_view kFunction = "noise_heightmap";
  // Both arguments are checked before any field is read, so a wrong second argument is reported
  // ahead of a bad `pos.x`.
  for (int position : {1, 2}) {
    if (auto is_table = table_argument(L, position, kFunction); !is_table)
      return std::unexpected(is_table.error());
  }
  auto pos = chunk_pos_in(L, 1, kFunction);
  if (!pos) return std::unexpected(std::move(pos).error());
  auto seed = seed_in(L, 1, "seed");
  if (!seed) return std::unexpected(std::move(seed).error());
  auto options = read_options(L, 2);
  if (!options) return std::unexpected(std::move(options).error());
  return push_heightmap(L, noise_heights(*seed, pos->x, pos->z, *options));
}

lua::Result<int> flat_heightmap(lua_State* L) {
  auto height = gen_integer<std::int32_t>(L, 1);
  if (!height) return lua::fail(lua::argument_error("flat_heightmap", 1, height.error().text));
  // The height follows the generation rule, so 12.7 fills all 256 columns with 12.
  return push_heightmap(L, std::vector<std::int32_t>(kHeightmapColumns, *height));
}

}  // namespace orrvik_core::script::lua_vm
