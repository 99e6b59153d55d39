/*
 * Picks one mod's theme and turns its paths and colour texts into the definition and the asset
 * entries that go with it. The load order is searched backwards, then each path is exchanged for a
 * content hash and each colour for its bytes. The definition refers to fonts by entry id but to
 * pictures by hash, while both kinds of entry are appended to the caller's lists. No step returns
 * an error: a part that cannot be resolved stays empty in the definition.
 */
#include "core/modload/theme_choice.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/base/log.h"

namespace orrvik_core::modload {
namespace {

// Two digits per byte keep leading zeros, so a byte of 5 is written "05".
std::string hash_text(const std::optional<proto::Bytes32>& hash) {
  return hash ? fmt::format("{:02x}", fmt::join(*hash, "")) : "none";
}

// Alpha is printed too: "#ff8000" in a manifest is logged as "#ff8000ff".
std::string colour_text(const std::optional<proto::Rgba>& colour) {
  return colour ? fmt::format("#{:02x}", fmt::join(*colour, "")) : "none";
}

/// The definition as one log field.
std::string describe(const proto::ThemeDef& def) {
  return fmt::format(
      "mod={} font={} text_font={} sheet={} button={} text={} heading={} background={} "
      "button_colour={} accent={}",
      def.theme_mod_id, def.theme_font.value_or("none"), def.theme_text_font.value_or("none"),
      hash_text(def.sheet_art), hash_text(def.button_art), colour_text(def.text),
      colour_text(def.heading), colour_text(def.background), colour_text(def.button),
      colour_text(def.accent));
}

}  // namespace

std::optional<proto::ThemeDef> choose_theme(std::span<const resolve::ResolvedMod> load_order,
                                            std::span<const std::string> failed,
                                            const content::ContentIndex& index,
                                            std::vector<proto::FontDef>& fonts,
                                            std::vector<proto::PictureDef>& pictures) {
  const resolve::ResolvedMod* chosen = nullptr;
  for (auto it = load_order.rbegin(); it != load_order.rend(); ++it) {
    // Tested before the theme, so a failed mod's theme gives way to an earlier one. With a and b
    // both themed, b failed and c without a theme, a is chosen.
    if (std::find(failed.begin(), failed.end(), it->id) != failed.end()) continue;
    if (it->theme) {
      chosen = &*it;
      break;
    }
  }
  if (chosen == nullptr) {
    log::info("theme chosen", {{"theme", "none"}});
    return std::nullopt;
  }
  // The whole look comes from this one mod; keys it leaves out are not filled in from earlier
  // mods.
  const manifest::Theme& theme = *chosen->theme;
  proto::ThemeDef def;
  def.theme_mod_id = chosen->id;

  struct Part {
    std::string_view key;
    // A reference into `load_order`, which is enough because the parts do not outlive this call.
    const std::optional<std::string>& path;
    bool font;  // a font, else a picture
  };
  const Part parts[] = {{"font", theme.font, true},
                        {"text_font", theme.text_font, true},
                        {"sheet", theme.sheet, false},
                        {"button", theme.button, false}};
  for (const Part& part : parts) {
    if (!part.path) continue;
    const auto hash = index.hash_of(chosen->id, *part.path);
    if (!hash) {
      log::error(
          "theme names a file that is not in the mod directory; that part of the look will be "
          "the client's own",
          {{"mod_id", chosen->id}, {"path", *part.path}, {"what", part.key}});
      continue;
    }
    proto::AssetDef entry{fmt::format("{}{}", kThemeIdPrefix, part.key), chosen->id, *hash};
    // The id is copied into the definition before `entry` is moved into its list below; after the
    // move its text could no longer be relied on.
    if (part.key == "font") def.theme_font = entry.id;
    if (part.key == "text_font") def.theme_text_font = entry.id;
    if (part.key == "sheet") def.sheet_art = *hash;
    if (part.key == "button") def.button_art = *hash;
    (part.font ? fonts : pictures).push_back(std::move(entry));
  }
  // An absent text and one that does not parse both give none.
  const auto colour = [](const std::optional<std::string>& text) -> std::optional<proto::Rgba> {
    if (!text) return std::nullopt;
    return manifest::parse_colour(*text);
  };
  def.text = colour(theme.colours.text);
  def.heading = colour(theme.colours.heading);
  def.background = colour(theme.colours.background);
  // This is the button's colour; its picture went into `button_art` above.
  def.button = colour(theme.colours.button);
  def.accent = colour(theme.colours.accent);
  log::info("theme chosen", {{"theme", describe(def)}});
  return def;
}

}  // namespace orrvik_core::modload
