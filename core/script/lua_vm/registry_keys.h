// The keys under which the mods' VM keeps its tables and values in the Lua registry, each
// written once. All start "orrvik." so none meets a key of Lua's own libraries.
#pragma once

#include <string_view>

namespace orrvik_core::script::vm {

/// What every key starts with; a mod's handler for a hook stands under
/// "orrvik.<hook>.<mod>".
inline constexpr std::string_view kRegistryPrefix = "orrvik.";

// ---- Registered content and settings ----
inline constexpr std::string_view kBlocksKey = "orrvik.blocks";
inline constexpr std::string_view kBlockTexturesKey = "orrvik.block_textures";
inline constexpr std::string_view kBlockRulesKey = "orrvik.block_rules";
inline constexpr std::string_view kItemsKey = "orrvik.items";
inline constexpr std::string_view kViewsKey = "orrvik.views";
inline constexpr std::string_view kToolsKey = "orrvik.tools";
inline constexpr std::string_view kFluidsKey = "orrvik.fluids";
inline constexpr std::string_view kFluidIdsKey = "orrvik.fluid_ids";
inline constexpr std::string_view kDomainsKey = "orrvik.domains";
inline constexpr std::string_view kSkiesKey = "orrvik.skies";
inline constexpr std::string_view kCloudsKey = "orrvik.clouds";
inline constexpr std::string_view kModelsKey = "orrvik.models";
inline constexpr std::string_view kSoundsKey = "orrvik.sounds";
inline constexpr std::string_view kFontsKey = "orrvik.fonts";
inline constexpr std::string_view kPicturesKey = "orrvik.pictures";
inline constexpr std::string_view kBindingsKey = "orrvik.bindings";
inline constexpr std::string_view kActionsKey = "orrvik.actions";
inline constexpr std::string_view kHudScriptsKey = "orrvik.hud_scripts";
inline constexpr std::string_view kMapsKey = "orrvik.maps";
inline constexpr std::string_view kSettingsKey = "orrvik.settings";
/// The qualified ids of the settings manifests declare (id -> true), so a registration
/// finds a clash without walking every setting.
inline constexpr std::string_view kManifestSettingIdsKey = "orrvik.manifest_setting_ids";
inline constexpr std::string_view kAnswersKey = "orrvik.answers";

// ---- The registration window and the state loading keeps ----
inline constexpr std::string_view kNextMaterialKey = "orrvik.next_material";
inline constexpr std::string_view kFrozenKey = "orrvik.frozen";
inline constexpr std::string_view kMainSlotsKey = "orrvik.main_slots";
inline constexpr std::string_view kSlotGrainKey = "orrvik.slot_grain";
inline constexpr std::string_view kWorldOptionsKey = "orrvik.world_options";
inline constexpr std::string_view kModDirsKey = "orrvik.mod_dirs";
inline constexpr std::string_view kDepsKey = "orrvik.deps";
inline constexpr std::string_view kExportsKey = "orrvik.exports";
inline constexpr std::string_view kCrossedKey = "orrvik.crossed";

// ---- The mods registered for each hook, in registration order ----
inline constexpr std::string_view kDigCompleteList = "orrvik.diggers";
inline constexpr std::string_view kDigStartList = "orrvik.dig_starters";
inline constexpr std::string_view kPlaceList = "orrvik.placers";
inline constexpr std::string_view kPunchList = "orrvik.punchers";
inline constexpr std::string_view kUseList = "orrvik.users";
inline constexpr std::string_view kUseAnywhereList = "orrvik.users_anywhere";
inline constexpr std::string_view kUseScopedList = "orrvik.users_scoped";
inline constexpr std::string_view kUseEntityList = "orrvik.entity_users";
inline constexpr std::string_view kFluidFlowList = "orrvik.flowers";
inline constexpr std::string_view kPlayerMoveList = "orrvik.movers";
inline constexpr std::string_view kDismountList = "orrvik.dismounters";
inline constexpr std::string_view kPlayerJoinList = "orrvik.joiners";
inline constexpr std::string_view kPlayerLeaveList = "orrvik.leavers";
inline constexpr std::string_view kDomainExitList = "orrvik.domain_exiters";
inline constexpr std::string_view kDomainEnterList = "orrvik.domain_enterers";
inline constexpr std::string_view kActionList = "orrvik.actors";
inline constexpr std::string_view kChatList = "orrvik.chatters";
inline constexpr std::string_view kDialogEventList = "orrvik.dialogists";
inline constexpr std::string_view kWorldInitList = "orrvik.world_init";
inline constexpr std::string_view kEntityStepList = "orrvik.entity_steppers";
inline constexpr std::string_view kChunkTintList = "orrvik.chunk_tinters";
inline constexpr std::string_view kChunkFogList = "orrvik.chunk_foggers";
inline constexpr std::string_view kTickList = "orrvik.tickers";
inline constexpr std::string_view kGenerateList = "orrvik.generators";
/// Domain template id to the mod whose generator fills it.
inline constexpr std::string_view kDomainGenerateList = "orrvik.domain_generators";
/// Random ticks: material id to handler, and material id to the handler's mod.
inline constexpr std::string_view kRandomTicksKey = "orrvik.random_ticks";
inline constexpr std::string_view kRandomTickOwnersKey = "orrvik.random_tick_owners";

// ---- Keys completed by an id ----
/// + mod id: the materials a mod's scoped `on_use` handler answers for.
inline constexpr std::string_view kUseMaterialsPrefix = "orrvik.use_materials.";
/// + domain template id: the template's generator.
inline constexpr std::string_view kDomainGeneratePrefix = "orrvik.domain_generate.";

}  // namespace orrvik_core::script::vm
