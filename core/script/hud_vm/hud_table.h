// The inside of the HUD VM: the `hud` table each script sees, the readers of its command
// tables' fields, and the per-frame state table. Only the VM's own sources (and its tests)
// include this header: it pulls in Lua's.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/hud/frame.h"
#include "core/hud/state.h"
#include "core/script/lua_bind.h"

namespace orrvik_core::script::hud_vm {

/// Cells in a block, and the mask of all of them (the 27 low bits).
inline constexpr std::uint32_t kCellsPerBlock = 27;
inline constexpr std::uint32_t kAllCells = (1u << kCellsPerBlock) - 1;

/// The hash field's reading of a text: 64 hexadecimal digits, either case, into 32 bytes.
/// Errors: "`{}` is not a content hash: expected 64 hex characters, got {}"; "a content
/// hash must be plain ASCII hex" (a pair inside a multi-byte character); "`{}` is not hex".
[[nodiscard]] lua::Result<std::array<std::uint8_t, 32>> parse_hash(std::string_view text);

// The field readers: each reads the field value at `index` (already fetched from the
// command table; nil when absent). `field` names it in conversion errors.

/// Absent: top_left; otherwise one of the anchor names, "center" taken as "centre".
/// Errors: conversion; "`{}` is not an anchor: expected one of ...".
[[nodiscard]] lua::Result<hud::frame::Anchor> anchor(lua_State* L, int index);
/// Absent or NaN: 0; otherwise truncated toward zero and clamped to i16.
[[nodiscard]] lua::Result<std::int16_t> offset(lua_State* L, int index, std::string_view field);
/// Absent or NaN: `fallback`; otherwise truncated toward zero and clamped to u16.
[[nodiscard]] lua::Result<std::uint16_t> extent(lua_State* L, int index, std::string_view field,
                                                std::uint16_t fallback);
/// Absent: `fallback`; otherwise a table of up to four numbers r, g, b, a, each present,
/// non-NaN entry truncated and clamped to 0..255, the others keeping `fallback`'s channel.
[[nodiscard]] lua::Result<hud::frame::Colour> colour(lua_State* L, int index,
                                                     std::string_view field,
                                                     hud::frame::Colour fallback);

/// Pushes `command` into `frame`. Errors: the frame's refusal, as its display text.
[[nodiscard]] lua::Result<int> emit(hud::frame::Frame& frame, hud::frame::Command command);

/// Pushes the `hud` table of the script of `mod_id` whose environment is at `env`: its
/// functions reach `frame` and, for `on_draw`, that environment.
/// Errors: the allocator's refusal (nothing is pushed).
[[nodiscard]] lua::Result<void> push_hud_table(lua_State* L, int env, hud::frame::Frame& frame,
                                               const std::string& mod_id);

/// Pushes the state table of one script's draw call: `state` as the script of `mod_id`
/// sees it (its own mod's HUD values only).
/// Errors: the allocator's refusal (nothing is pushed).
[[nodiscard]] lua::Result<void> push_state_table(lua_State* L, const hud::state::State& state,
                                                 std::string_view mod_id);

}  // namespace orrvik_core::script::hud_vm
