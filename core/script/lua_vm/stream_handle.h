// `game.rng_stream`: a deterministic random stream for a mod, keyed by the world seed of
// a position table, its chunk coordinates and a name, as the Lua handle `StreamHandle`
// with the draws `below` and `next_bool`.
#pragma once

#include "core/base/rng.h"
#include "core/script/lua_handle.h"

namespace orrvik_core::script::lua_vm {

/// The Lua handle owning one stream; every draw advances it in place.
struct StreamHandle {
  detgen::StreamRng rng;
  static const lua::HandleType& type();
};

/// The body of `game.rng_stream(pos, name)`: pushes a new `StreamHandle`.
/// Errors: argument and field conversions, `seed_in`'s texts.
[[nodiscard]] lua::Result<int> rng_stream(lua_State* L);

}  // namespace orrvik_core::script::lua_vm
