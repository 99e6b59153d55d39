// The world's theme at start-up: the last loaded mod that declares one supplies it, its
// files are published as "engine:theme_*" fonts and pictures, and its colours are read.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/modload/content.h"
#include "core/modload/resolve.h"
#include "core/proto/records.h"

namespace orrvik_core::modload {

/// The id prefix of the theme's font and picture entries.
inline constexpr std::string_view kThemeIdPrefix = "engine:theme_";

/// Chooses the world's theme from `load_order`, going from the last mod to the first and
/// skipping the mods on `failed` (whose entry script did not load): the first with a
/// `[theme]` supplies it. Each present file is looked up in `index` under that mod; a
/// found font or text font is appended to `fonts` and a found sheet or button picture to
/// `pictures` with the id "engine:theme_" and the key, and a missing one is logged and left
/// out. Malformed colours are left out. The definition (or its absence) is logged as
/// "theme chosen". None when no loaded mod declares a theme.
std::optional<proto::ThemeDef> choose_theme(std::span<const resolve::ResolvedMod> load_order,
                                            std::span<const std::string> failed,
                                            const content::ContentIndex& index,
                                            std::vector<proto::FontDef>& fonts,
                                            std::vector<proto::PictureDef>& pictures);

}  // namespace orrvik_core::modload
