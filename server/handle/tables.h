// The tables clients receive once authenticated, built once at start from what the mods
// registered: materials, tools, actions, mod settings, sounds, fonts, pictures, models,
// the theme, the cloud deck, the cue bindings and the HUD scripts. Asset files are named
// by content hash; a file the index lacks leaves its entry without one, after a log line.
#pragma once

#include <optional>
#include <vector>

#include "core/world/atmosphere.h"
#include "core/modload/content.h"
#include "core/world/material.h"
#include "core/persist/idmap.h"
#include "core/proto/records.h"
#include "server/handle/open.h"

namespace orrvik_server::handle {

/// The tables of start steps 6 and 7, in the order the serve task sends them.
struct ClientTables {
  std::vector<orrvik_core::proto::MaterialDef> materials;  // by world id
  std::vector<orrvik_core::proto::ToolDef> tools;          // by tool id
  std::vector<orrvik_core::proto::ActionDef> actions;
  std::vector<orrvik_core::proto::SettingDef> settings;  // at most 64
  std::vector<orrvik_core::proto::SoundDef> sounds;
  std::vector<orrvik_core::proto::FontDef> fonts;        // the theme's entries last
  std::vector<orrvik_core::proto::PictureDef> pictures;  // the theme's entries last
  std::vector<orrvik_core::proto::ModelDef> models;
  std::optional<orrvik_core::proto::ThemeDef> theme;
  std::optional<orrvik_core::atmosphere::CloudLayer> clouds;
  std::vector<orrvik_core::proto::SoundBinding> bindings;
  std::vector<orrvik_core::proto::HudScriptDef> hud_scripts;
};

/// The material table: one entry per registered material that has a world id, sorted by
/// world id, its values from the block's rules and texture (defaults without them).
/// Logs an ERROR per texture the index lacks; no summary line (see `build_client_tables`).
std::vector<orrvik_core::proto::MaterialDef> material_table(
    const Host* host, const orrvik_core::content::ContentIndex& content,
    const orrvik_core::material::Registry& materials, const orrvik_core::persist::MaterialMap& map);

/// The theme of the last loaded mod (in load order, failed mods skipped) whose manifest
/// declares one; its files are appended to `fonts` and `pictures` while those have room.
std::optional<orrvik_core::proto::ThemeDef> build_theme(
    const Host& host, const orrvik_core::content::ContentIndex& content,
    std::vector<orrvik_core::proto::FontDef>& fonts,
    std::vector<orrvik_core::proto::PictureDef>& pictures);

/// Steps 6 and 7: every table above, each logged with its count ("action table built",
/// ..., "material table built"). Without a host every table is empty and every line is
/// still logged. Never fails.
ClientTables build_client_tables(const Host* host,
                                 const orrvik_core::content::ContentIndex& content,
                                 const orrvik_core::material::Registry& materials,
                                 const orrvik_core::persist::MaterialMap& map);

}  // namespace orrvik_server::handle
