// The names of the hooks the engine calls into mods with. A mod registers a handler for
// hook `h` through `game.register_<h>`, and the handler is stored and called under the same
// name, so each name is written here once: a misspelt name would give a hook that silently
// never fires.
#pragma once

#include <string_view>

namespace orrvik_core::script::vm {

inline constexpr std::string_view kDigCompleteHook = "on_dig_complete";
inline constexpr std::string_view kDigStartHook = "on_dig_start";
inline constexpr std::string_view kPlaceHook = "on_place";
inline constexpr std::string_view kPunchHook = "on_punch";
inline constexpr std::string_view kUseHook = "on_use";
inline constexpr std::string_view kUseEntityHook = "on_use_entity";
inline constexpr std::string_view kFluidFlowHook = "on_fluid_flow";
inline constexpr std::string_view kPlayerMoveHook = "on_player_move";
inline constexpr std::string_view kDismountHook = "on_dismount";
inline constexpr std::string_view kPlayerJoinHook = "on_player_join";
inline constexpr std::string_view kPlayerLeaveHook = "on_player_leave";
inline constexpr std::string_view kDomainExitHook = "on_domain_exit";
inline constexpr std::string_view kDomainEnterHook = "on_domain_enter";
inline constexpr std::string_view kRandomTickHook = "random_tick";
inline constexpr std::string_view kActionHook = "on_action";
inline constexpr std::string_view kChatHook = "on_chat";
inline constexpr std::string_view kDialogEventHook = "on_dialog_event";
inline constexpr std::string_view kWorldInitHook = "on_world_init";
inline constexpr std::string_view kEntityStepHook = "on_entity_step";
inline constexpr std::string_view kChunkTintHook = "chunk_tint";
inline constexpr std::string_view kChunkFogHook = "chunk_fog";
inline constexpr std::string_view kGenerateHook = "on_generate";
inline constexpr std::string_view kTickHook = "on_tick";

/// Every hook above: each must have its `register_<hook>` in a mod's `game` table.
inline constexpr std::string_view kHooks[] = {
    kDigCompleteHook, kDigStartHook,    kPlaceHook,       kPunchHook,      kUseHook,
    kUseEntityHook,   kFluidFlowHook,   kPlayerMoveHook,  kDismountHook,   kPlayerJoinHook,
    kPlayerLeaveHook, kDomainExitHook,  kDomainEnterHook, kRandomTickHook, kActionHook,
    kChatHook,        kDialogEventHook, kWorldInitHook,   kEntityStepHook, kChunkTintHook,
    kChunkFogHook,    kGenerateHook,    kTickHook};

}  // namespace orrvik_core::script::vm
