// The steps of the mod check that go past loading and the first tick, each doing what a
// live server or client does with the mods and turning what would go wrong into failures:
// the files the mods name, the HUD scripts as a client loads them, and the terrain
// generators as a generation worker runs them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/script/lua_vm/host.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/world/coords.h"
#include "core/world/material.h"
#include "server/checkmods.h"

namespace orrvik_core::content {
struct ContentIndex;
}

namespace orrvik_server::checkmods {

using Host = orrvik_core::script::host::ModHost<orrvik_core::script::LuaVm>;

/// The chunk every generator is run on, and the world seed it is run with.
inline constexpr orrvik_core::ChunkPos kCheckChunk{0, 0, 0};
inline constexpr std::uint64_t kCheckSeed = 0;

/// `why` and, on a line of its own under it, what the script itself said (the Lua error's
/// message with its file and line), escaped and capped as the mod's log lines are.
std::string with_detail(std::string why, const orrvik_core::script::vm::ScriptError& error);

/// Indexes every resolved mod's files as the server does at start-up, into `index`, and
/// adds a failure for each mod whose files cannot be indexed and for each file a mod names
/// (block and item textures, sounds, fonts, pictures, models and their textures, HUD
/// scripts, theme parts) that a server would not find in its folder.
void check_files(const Host& host, orrvik_core::content::ContentIndex& index, CheckReport& report);

/// Loads every registered HUD script the index holds into one HUD VM with a client's
/// limits, in the order a client receives them; each that does not load is a failure of
/// its mod, with the Lua error's file and line.
void check_hud_scripts(const orrvik_core::script::LuaVm& vm,
                       const orrvik_core::content::ContentIndex& index, CheckReport& report);

/// Builds a generation VM over `dir` as a generation worker does (after giving the main
/// VM its fluid ids from `materials`, the engine's registry of its blocks) and asks it for
/// `kCheckChunk` of the overworld and of every registered domain: the chunk, its tint and
/// its fog. Each mod disabled on the way is a failure, with the Lua error's file and line;
/// a VM that cannot be built, or a call that fails as a whole, is a failure of
/// "<generation>".
void check_generation(const std::filesystem::path& dir, Host& host,
                      const orrvik_core::material::Registry& materials, CheckReport& report);

}  // namespace orrvik_server::checkmods
