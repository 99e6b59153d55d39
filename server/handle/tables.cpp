// Start steps 6 and 7: the material table and the tables sent after authentication.
#include "server/handle/tables.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/base/log.h"
#include "core/proto/validate.h"

namespace orrvik_server::handle {

namespace log = orrvik_core::log;
namespace proto = orrvik_core::proto;
namespace vm = orrvik_core::script::vm;
using orrvik_core::content::ContentIndex;

namespace {

// Builds what clients are told about the registered content: materials in the world's numbering,
// then tools, actions, settings, assets, theme, clouds, cue bindings and HUD scripts. The script
// VM supplies the entries and the content index the file hashes; an entry whose file is missing is
// logged and stays in its table without a hash, while a theme part is left out instead. Order
// matters twice: the check of block models searches the finished model table, and the theme
// appends to the font and picture tables once the mods' own entries are in. Without a host the
// script tables stay empty, but materials are still listed.
constexpr std::string_view kThemeIdPrefix = "engine:theme_";

// The hash of a mod's file, or none after an ERROR naming the entry (`what` is the
// field naming it, such as "sound").
std::optional<proto::Bytes32> asset_hash(const ContentIndex& content, std::string_view mod_id,
                                         std::string_view path, std::string_view message,
                                         std::string_view what, std::string_view entry) {
  auto hash = content.hash_of(mod_id, path);
  if (!hash) {
    log::error(kStartTarget, message, {{"mod_id", mod_id}, {"path", path}, {what, entry}});
  }
  return hash;
}

// The font or picture table of `entries` (fonts and pictures share one record).
template <class Entry>
std::vector<proto::AssetDef> asset_table(const ContentIndex& content, std::vector<Entry> entries,
                                         std::string_view message, std::string_view what) {
  std::vector<proto::AssetDef> table;
  for (Entry& entry : entries) {
    // The hash comes first because the lookup and its error message read the ids that the next
    // line moves out of the entry.
    auto hash = asset_hash(content, entry.mod_id, entry.file, message, what, entry.id);
    table.push_back({std::move(entry.id), std::move(entry.mod_id), hash});
  }
  return table;
}

std::string brush_text(vm::Brush brush) {
  switch (brush) {
    case vm::Brush::Block:
      return "block";
    case vm::Brush::Subnode:
      return "subnode";
    case vm::Brush::Whole:
      return "whole";
  }
  // Reached only by a value outside the enumerators, which then counts as a block brush.
  return "block";
}

// Gives a count one fixed-width type for the log fields, whatever size_t is on the platform.
std::uint64_t table_size(std::size_t n) {
  return n;
}

}  // namespace

// Gathers the script's textures, rules and item names into lookups by name, then walks the
// registry by engine id and joins them. With a null `host` the lookups stay empty, so each mapped
// material is sent as a block without texture or rules.
std::vector<proto::MaterialDef> material_table(const Host* host, const ContentIndex& content,
                                               const orrvik_core::material::Registry& materials,
                                               const orrvik_core::persist::MaterialMap& map) {
  std::map<std::string, vm::BlockTexture, std::less<>> textures;
  std::map<std::string, vm::BlockRules, std::less<>> rules;
  std::set<std::string, std::less<>> items;
  if (host) {
    for (auto& texture : host->vm->registered_block_textures()) {
      // Keyed by block id with the last registration winning, so a block registered twice gets the
      // later texture; the rules below work the same way.
      textures.insert_or_assign(texture.id, texture);
    }
    for (auto& rule : host->vm->registered_block_rules()) rules.insert_or_assign(rule.id, rule);
    for (auto& item : host->vm->registered_items()) items.insert(std::move(item));
  }

  std::vector<proto::MaterialDef> table;
  const auto names = materials.names();
  for (std::size_t id = 0; id < names.size(); ++id) {
    // The index in `names` is the engine's id, while clients must see the world's. If the map
    // gives engine id 5 the world id 12, the entry is sent as 12; a material without a world id is
    // left out of the table.
    const auto world_id = map.to_world(static_cast<orrvik_core::MaterialId>(id));
    if (!world_id) continue;
    const std::string& name = names[id];
    proto::MaterialDef def;
    def.id = *world_id;
    def.name = name;
    // A block is whatever was not registered as an item, so materials that no script registered
    // count as blocks too.
    def.is_block = !items.contains(name);
    if (const auto texture = textures.find(name); texture != textures.end()) {
      // A missing file leaves the field empty, just as for a block that declares no texture; only
      // the log tells the two apart.
      def.texture = asset_hash(content, texture->second.mod_id, texture->second.path,
                               "block declares a texture that is not in the mod directory; "
                               "clients will draw the missing-texture placeholder",
                               "block", name);
    }
    // A material without rules keeps the defaults of the wire record in these fields.
    if (const auto found = rules.find(name); found != rules.end()) {
      const vm::BlockRules& rule = found->second;
      def.step_sound = rule.step_sound;
      def.transparent = rule.transparent;
      def.cutout = rule.cutout;
      def.passable = rule.passable;
      def.sway = rule.sway;
      def.billboard = rule.billboard;
      def.cross = rule.billboard_cross;
      def.friction = rule.friction;
      def.tint = rule.tint;
      def.whole = rule.whole;
      def.model = rule.model;
      // The wire record's first byte is the depth, its second the rate.
      if (rule.flicker)
        def.flicker = proto::MaterialFlicker{rule.flicker->depth, rule.flicker->rate};
    }
    table.push_back(std::move(def));
  }
  // World ids are unique, so this order is the stable one.
  std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return table;
}

// Picks one mod's theme and resolves its files, appending the fonts and pictures it uses to the
// caller's tables. Those must already hold the mods' own entries, since the theme may take only
// the room they leave. When no mod qualifies, the result is none and both tables stay as they
// were.
std::optional<proto::ThemeDef> build_theme(const Host& host, const ContentIndex& content,
                                           std::vector<proto::FontDef>& fonts,
                                           std::vector<proto::PictureDef>& pictures) {
  std::set<std::string, std::less<>> failed;
  // A mod can be resolved and still have failed; the set keeps its theme from being chosen.
  for (const auto& [mod_id, error] : host.failed) failed.insert(mod_id);

  const orrvik_core::modload::resolve::ResolvedMod* chosen = nullptr;
  // Walks from the back, so the last usable theme wins: of mods A, B and C, where only A and B
  // have themes, B is chosen, or A if B failed. Themes are not merged; a part B leaves out is not
  // taken from A.
  for (auto mod = host.resolved.mods.rbegin(); mod != host.resolved.mods.rend(); ++mod) {
    if (failed.contains(mod->id) || !mod->theme) continue;
    chosen = &*mod;
    break;
  }
  if (!chosen) {
    log::info(kStartTarget, "theme chosen", {{"theme", "none"}});
    return std::nullopt;
  }

  const auto& manifest = *chosen->theme;
  proto::ThemeDef theme;
  theme.theme_mod_id = chosen->id;

  // One part's file: its hash, or none after an ERROR; a part beyond its table's room is
  // left out with a WARN, so that clients still accept the table.
  auto part = [&](const std::optional<std::string>& path, std::string_view what,
                  bool font) -> std::optional<std::pair<std::string, proto::Bytes32>> {
    if (!path) return std::nullopt;
    auto hash = content.hash_of(chosen->id, *path);
    if (!hash) {
      log::error(kStartTarget,
                 "theme names a file that is not in the mod directory; that part of the look "
                 "will be the client's own",
                 {{"mod_id", chosen->id}, {"path", *path}, {"what", what}});
      return std::nullopt;
    }
    // The size is read anew for each part, so earlier parts count: with one font slot left, "font"
    // takes it and "text_font" is dropped with the warning.
    const std::size_t held = font ? fonts.size() : pictures.size();
    const std::uint64_t room = font ? proto::kMaxFonts : proto::kMaxPictures;
    if (held >= room) {
      log::warn(kStartTarget,
                "the theme's file does not fit in a full table; that part of the look will be "
                "the client's own",
                {{"mod_id", chosen->id}, {"path", *path}, {"what", what}, {"cap", room}});
      return std::nullopt;
    }
    // The id depends on the part and not on the mod: a sheet is listed as "engine:theme_sheet"
    // whichever mod was chosen.
    std::string id = std::string(kThemeIdPrefix) + std::string(what);
    if (font) {
      fonts.push_back({id, chosen->id, *hash});
    } else {
      pictures.push_back({id, chosen->id, *hash});
    }
    return std::pair{std::move(id), *hash};
  };
  // The theme refers to its fonts by table id but to its pictures by content hash, hence `first`
  // for the fonts and `second` for the pictures.
  if (auto font = part(manifest.font, "font", true)) theme.theme_font = font->first;
  if (auto font = part(manifest.text_font, "text_font", true)) theme.theme_text_font = font->first;
  if (auto sheet = part(manifest.sheet, "sheet", false)) theme.sheet_art = sheet->second;
  if (auto button = part(manifest.button, "button", false)) theme.button_art = button->second;

  // A colour the manifest does not name stays empty instead of getting a default here, so set and
  // unset remain distinct.
  auto colour = [](const std::optional<std::string>& text) -> std::optional<proto::Rgba> {
    if (!text) return std::nullopt;
    return orrvik_core::modload::manifest::parse_colour(*text);
  };
  theme.text = colour(manifest.colours.text);
  theme.heading = colour(manifest.colours.heading);
  theme.background = colour(manifest.colours.background);
  theme.button = colour(manifest.colours.button);
  theme.accent = colour(manifest.colours.accent);

  log::info(kStartTarget, "theme chosen", {{"theme", chosen->id}});
  return theme;
}

// Fills one result step by step. The log lines stand outside the script checks, so a start without
// mods still reports its tables, with counts of 0. Materials are built first but reported last.
ClientTables build_client_tables(const Host* host, const ContentIndex& content,
                                 const orrvik_core::material::Registry& materials,
                                 const orrvik_core::persist::MaterialMap& map) {
  ClientTables t;
  t.materials = material_table(host, content, materials, map);
  const vm::ScriptVm* script = host ? host->vm.get() : nullptr;

  if (script) {
    for (auto& tool : script->registered_tools()) {
      // A tool without a name shows its id. The name has to be copied before the id is moved into
      // the record below.
      std::string name = tool.name ? *tool.name : tool.id;
      t.tools.push_back(
          {std::move(tool.id), std::move(name), brush_text(tool.brush), tool.default_});
    }
    for (auto& action : script->registered_actions()) {
      t.actions.push_back({std::move(action.id), std::move(action.description),
                           std::move(action.mod_id), std::move(action.default_key)});
    }
  }
  log::info(kStartTarget, "action table built", {{"actions", table_size(t.actions.size())}});

  if (script) {
    auto declared = script->registered_settings();
    // The cut is made at the end of the VM's list: with two settings too many, the last two go. It
    // comes before the loop, so dropped settings are never converted.
    if (declared.size() > proto::kMaxSettings) {
      log::warn(kStartTarget, "more mod settings than a screen holds; the rest are dropped",
                {{"declared", table_size(declared.size())}, {"cap", proto::kMaxSettings}});
      declared.resize(proto::kMaxSettings);
    }
    for (auto& s : declared) {
      proto::SettingDef def;
      def.setting_id = std::move(s.id);
      def.setting_mod = std::move(s.mod_id);
      def.setting_name = std::move(s.name);
      def.setting_description = std::move(s.description);
      // The kind is derived, not declared: a setting with options is a choice, one without is a
      // checkbox. It must be read before the options are moved out on the next line.
      def.kind = s.options.empty() ? proto::SettingKind::Checkbox : proto::SettingKind::Choice;
      def.setting_options = std::move(s.options);
      def.default_ = s.default_;
      t.settings.push_back(std::move(def));
    }
  }
  log::info(kStartTarget, "mod setting table built", {{"settings", table_size(t.settings.size())}});

  if (script) {
    for (auto& sound : script->registered_sounds()) {
      // The sound stays listed even without a hash, so its id is still in the table for whatever
      // names it.
      auto hash = asset_hash(content, sound.mod_id, sound.file,
                             "sound declares a file that is not in the mod directory; clients "
                             "will play nothing",
                             "sound", sound.id);
      t.sounds.push_back(
          {std::move(sound.id), std::move(sound.mod_id), hash, sound.gain, sound.pitch_variance});
    }
  }
  log::info(kStartTarget, "sound table built", {{"sounds", table_size(t.sounds.size())}});

  if (script) {
    t.fonts = asset_table(content, script->registered_fonts(),
                          "font declares a file that is not in the mod directory; clients will "
                          "draw in their own font",
                          "font");
  }
  log::info(kStartTarget, "font table built", {{"fonts", table_size(t.fonts.size())}});

  if (script) {
    // These entries go in before the theme's own pictures and are not capped here; the theme step
    // compares the resulting size with the limit.
    t.pictures = asset_table(content, script->registered_pictures(),
                             "picture declares a file that is not in the mod directory; clients "
                             "will draw nothing",
                             "picture");
  }
  log::info(kStartTarget, "picture table built", {{"pictures", table_size(t.pictures.size())}});

  if (script) {
    for (auto& model : script->registered_models()) {
      // The files are read from the directory of the mod that wrote them.
      auto hash = asset_hash(content, model.files_mod_id, model.file,
                             "model declares a file that is not in the mod directory; clients "
                             "will draw nothing for entities that name it",
                             "model", model.id);
      std::optional<proto::Bytes32> texture;
      if (model.texture) {
        // Looked up apart from the model's file, because a missing texture only costs the model
        // its look and so is a warning, not an error. A model that names no texture leaves the
        // field empty without a message.
        texture = content.hash_of(model.files_mod_id, *model.texture);
        if (!texture) {
          log::warn(
              kStartTarget,
              "model declares a texture that is not in the mod directory; it will be "
              "drawn matte white",
              {{"mod_id", model.files_mod_id}, {"path", *model.texture}, {"model", model.id}});
        }
      }
      t.models.push_back(
          {std::move(model.id), std::move(model.mod_id), hash, model.scale, texture});
    }
  }
  log::info(kStartTarget, "model table built", {{"models", table_size(t.models.size())}});

  if (script) {
    for (const auto& rule : script->registered_block_rules()) {
      if (!rule.model) continue;
      // Compares ids only, so a model whose file is missing still counts as known; its own error
      // was logged above. The check changes nothing in the tables: the material keeps the model
      // name it was given.
      const bool known = std::any_of(t.models.begin(), t.models.end(),
                                     [&](const auto& m) { return m.model_id == *rule.model; });
      if (!known) {
        log::error(kStartTarget,
                   "block names a model nobody registered; clients will draw nothing for it",
                   {{"block", rule.id}, {"model", *rule.model}});
      }
    }
  }

  if (host) {
    // Runs after the font and picture counts were logged, so those counts leave out the files the
    // theme adds here.
    t.theme = build_theme(*host, content, t.fonts, t.pictures);
  } else {
    log::info(kStartTarget, "theme chosen", {{"theme", "none"}});
  }

  if (script) t.clouds = script->registered_clouds();
  log::info(kStartTarget, "cloud deck built", {{"clouds", t.clouds.has_value()}});

  if (script) {
    for (auto& binding : script->registered_bindings()) {
      t.bindings.push_back(
          {std::move(binding.cue), std::move(binding.sound), std::move(binding.mod_id)});
    }
  }
  log::info(kStartTarget, "cue bindings built", {{"bindings", table_size(t.bindings.size())}});

  if (script) {
    for (const auto& script_entry : script->registered_hud_scripts()) {
      // Looked up directly because a HUD script has no id of its own to log; mod and path identify
      // it. An entry without a hash still carries its `reserve` value.
      auto hash = content.hash_of(script_entry.mod_id, script_entry.file);
      if (!hash) {
        log::error(kStartTarget,
                   "HUD script is not in the mod directory; clients will draw nothing for it",
                   {{"mod_id", script_entry.mod_id}, {"path", script_entry.file}});
      }
      t.hud_scripts.push_back({script_entry.mod_id, hash, script_entry.reserve});
    }
  }
  log::info(kStartTarget, "HUD script table built",
            {{"hud_scripts", table_size(t.hud_scripts.size())}});

  // Counts the hashes found, not the textures declared: three textured blocks with one file
  // missing are reported as 2.
  const auto textured = std::count_if(t.materials.begin(), t.materials.end(),
                                      [](const auto& m) { return m.texture.has_value(); });
  log::info(kStartTarget, "material table built",
            {{"materials", table_size(t.materials.size())},
             {"textured", table_size(static_cast<std::size_t>(textured))}});
  return t;
}

}  // namespace orrvik_server::handle
