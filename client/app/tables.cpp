// The server's tables and assets as the drain loop applies them: materials, actions, mod
// settings, sounds and cue bindings, the HUD's reserve, scripts and values, fonts,
// pictures, models, the theme, hover lines and dialogs. Problems with a server's content
// are logged or shown as notices; none ends the session.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/app/app.h"
#include "client/app/network_rules.h"
#include "client/app/shared_defaults.h"
#include "client/net/events.h"
#include "client/render/renderer.h"
#include "core/base/log.h"
#include "core/script/hud_vm/hud_vm.h"

namespace client::app {

// Helpers live in a namespace of their own: the sources of client/app are compiled in
// batches, where another file's unnamed namespace is this one's.
namespace tables {

namespace log = orrvik_core::log;

namespace {

constexpr log::Target kTarget{"client::app"};

/// The most of the HUD's 1080-unit height that the server's scripts may take.
constexpr std::uint16_t kMaxHudReserve = 540;

/// A map of `pairs` by key where a repeated key keeps its last value: the same as a stable
/// sort by key followed by the last of each run, without the sort.
template <class K, class V>
std::map<K, V> last_wins(std::vector<std::pair<K, V>> pairs) {
  std::map<K, V> out;
  for (auto& [key, value] : pairs) out.insert_or_assign(std::move(key), std::move(value));
  return out;
}

}  // namespace
}  // namespace tables

using net::Event;
namespace log = orrvik_core::log;

void apply_table(App& app, Event::AtlasReady&& e) {
  app.adopt_atlas(e.materials, e.textures);
}

void apply_table(App& app, Event::Actions&& e) {
  app.adopt_actions(e.actions);
}

void apply_table(App& app, Event::ModSettings&& e) {
  app.mod_settings.definitions = std::move(e.settings);
  // The server hears again what the player chose for each setting it declares.
  for (const auto& definition : app.mod_settings.definitions) {
    const auto chosen = app.mod_settings.chosen.find(definition.setting_id);
    if (chosen == app.mod_settings.chosen.end()) continue;
    send(app, net::Command{net::Command::SetSetting{definition.setting_id, chosen->second}});
  }
}

void apply_table(App& app, Event::Sounds&& e) {
  app.adopt_sounds(std::move(e.sounds));
}

void apply_table(App& app, Event::SoundReady&& e) {
  app.adopt_sound(e.hash, std::move(e.frames), e.hertz);
}

void apply_table(App& app, Event::SoundBindings&& e) {
  app.adopt_bindings(e.bindings);
}

void apply_table(App& app, Event::HudReserve&& e) {
  app.hud_reserve = std::min(e.reserve, tables::kMaxHudReserve);
}

void apply_table(App& app, Event::HudScriptReady&& e) {
  if (!app.hud_vm) {
    app.warn("`" + e.mod_id +
             "` pushed a HUD script, but this client has no script runtime to run it"
             "                  in");
    return;
  }
  if (auto loaded = app.hud_vm->load(e.mod_id, e.script); !loaded) {
    app.warn("`" + e.mod_id + "`'s HUD script would not load: " + loaded.error().message(),
             loaded.error().detail());
  }
}

void apply_table(App& app, Event::HudValues&& e) {
  if (app.hud_values.size() >= kMaxHudValueMods && !app.hud_values.contains(e.mod_id)) {
    if (!std::exchange(app.cap_notes.hud_values, true)) {
      log::warn(tables::kTarget,
                "the server sends HUD values for too many mods; further ones are dropped",
                {{"mod", e.mod_id}, {"most", std::uint64_t{kMaxHudValueMods}}});
    }
    return;
  }
  app.hud_values.insert_or_assign(std::move(e.mod_id), std::move(e.values));
}

void apply_table(App& app, Event::HoverLines&& e) {
  app.hover_lines = tables::last_wins(std::move(e.lines));
}

void apply_table(App& app, Event::FontReady&& e) {
  if (!app.fonts.offer(e.font_id, std::move(e.bytes))) {
    if (const auto& costly = app.fonts.costly()) {
      app.warn("font `" + e.font_id + "` would cost too much to draw: " + *costly +
               "; its text will draw in the client's own");
      return;
    }
    app.warn("font `" + e.font_id +
             "` is not a font this client can read; its text will draw in the client's own");
  }
}

void apply_table(App& app, Event::PictureReady&& e) {
  if (!app.pictures.insert(e.hash, std::move(e.image))) {
    if (app.pictures.refused() == 1) {
      app.warn(fmt::format(
          "this server's pictures take more than the {} bytes a client keeps; the ones past "
          "that will not be drawn",
          app.pictures.limit()));
    }
    return;
  }
  if (app.renderer) {
    app.renderer->particles().set_picture(app.renderer->gpu(), e.hash, *app.pictures.find(e.hash));
  }
}

void apply_table(App& app, Event::PicturesGone&& e) {
  for (const auto& hash : e.hashes) {
    app.pictures.drop(hash);
    if (app.renderer) app.renderer->particles().drop_picture(hash);
  }
}

void apply_table(App& app, Event::Theme&& e) {
  app.theme = e.theme ? theme::Theme::from_def(*e.theme) : theme::Theme{};
}

void apply_table(App& app, Event::ModelTextureReady&& e) {
  if (!e.image) return;
  app.icon_art.skins.insert_or_assign(e.model_id, e.image);
  // Dropping the handle frees the interface texture under the toolkit's write lock.
  app.icon_art.skin_textures.erase(e.model_id);
  app.forget_model_icons(e.model_id);
  if (app.renderer) app.renderer->set_model_texture(e.model_id, std::move(e.image));
}

void apply_table(App& app, Event::ModelReady&& e) {
  if (!e.model) return;
  // Scaled already, and shared with the renderer: one copy however many hold it.
  app.icon_art.models.insert_or_assign(e.model_id, e.model);
  app.forget_model_icons(e.model_id);
  if (app.renderer) app.renderer->add_model(e.model_id, std::move(e.model), 1.0f);
}

void apply_table(App& app, Event::Models&& e) {
  // The models of ids the new table lacks go, with their textures and icons: what they held
  // is freed once nothing else holds it.
  const std::set<std::string> kept(e.ids.begin(), e.ids.end());
  std::set<std::string> gone;
  const auto note = [&](const auto& held) {
    for (const auto& [id, _] : held) {
      if (!kept.contains(id)) gone.insert(id);
    }
  };
  note(app.icon_art.models);
  note(app.icon_art.skins);
  for (const std::string& id : gone) {
    app.icon_art.models.erase(id);
    app.icon_art.skins.erase(id);
    app.icon_art.skin_textures.erase(id);
    app.forget_model_icons(id);
    if (app.renderer) app.renderer->drop_model(id);
  }
}

void apply_table(App& app, Event::DialogShown&& e) {
  if (!e.tree) return;
  app.adopt_dialog(std::move(e.form), dialog::Screen{std::move(*e.tree), e.compact != 0});
}

void apply_table(App& app, Event::DialogClosed&& e) {
  app.adopt_dialog(std::move(e.form), std::nullopt);
}

void App::adopt_actions(std::span<const orrvik_core::proto::ActionDef> definitions) {
  actions.clear_mods();
  for (const auto& definition : definitions) {
    auto key = input::parse_key(definition.action_default_key);
    if (!definition.action_default_key.empty() && !key) {
      log::warn(tables::kTarget, "a mod asked for a default key this client does not know",
                {{"action", definition.action_id}, {"key", definition.action_default_key}});
    }
    auto registered = actions.register_action(input::Action{
        .id = definition.action_id,
        .label = definition.action_description,
        .source = input::Source::mod(definition.action_mod_id),
        .default_input = definition.action_default_key.empty() ? std::nullopt : key,
    });
    if (!registered) {
      log::warn(tables::kTarget, "a server's action was refused",
                {{"err", registered.error().message()}});
    }
  }
  log_shared_defaults();
}

void App::log_shared_defaults() const {
  for (const auto& [first, later] : shared_defaults(actions.list())) {
    log::warn(tables::kTarget, "`" + first + "` and `" + later +
                                   "` are both on the same key by default; only one of them will "
                                   "work until it is rebound");
  }
}

void App::adopt_bindings(std::span<const orrvik_core::proto::SoundBinding> bindings) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(bindings.size());
  for (const auto& binding : bindings) pairs.emplace_back(binding.cue, binding.bound_sound);
  cue_sounds = tables::last_wins(std::move(pairs));
}

}  // namespace client::app
