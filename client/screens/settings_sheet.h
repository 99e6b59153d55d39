// The in-world settings sheet ("Controls and audio") and the pause menu ("Paused"): the
// two pages of the pause screen. Each draws into the sheet the HUD screen opened for it
// and hands back what the player asked for; the HUD screen applies the requests after
// drawing, in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/input/actions.h"
#include "client/input/bindings.h"
#include "client/looks/rows.h"
#include "client/looks/theme.h"
#include "core/proto/records.h"

namespace client::app {
class App;
}
namespace client::gui {
class Toolkit;
}

namespace client {

/// The key text of an action that has no input.
inline constexpr std::string_view kNoKey = "\u2014";

/// One line of the key binding list.
struct KeyRow {
  std::string id;
  std::string label;  // may be empty: the row shows the id
  std::string key;    // the input's text, or kNoKey
  bool overridden = false;
  bool conflict = false;

  bool operator==(const KeyRow&) const = default;
};

/// The rows of one action source: "engine", or a mod's id.
struct KeyGroup {
  std::string title;
  std::vector<KeyRow> rows;

  bool operator==(const KeyGroup&) const = default;
};

/// The key groups of `actions` under `bindings`, in source order.
std::vector<KeyGroup> key_groups(const input::Actions& actions, const input::Bindings& bindings);

/// What the settings sheet asks for after it was drawn.
struct SettingsRequests {
  std::optional<std::string> rebind;  // the action to wait for a key for
  std::optional<std::string> reset;   // the action to return to its default input
  bool reset_all = false;
  bool volumes_changed = false;
};

/// The body of the settings sheet, drawn into the current window. Volumes, the fog
/// distance, the debug overlay and mod settings change at once (the first three marking the
/// settings for saving); key binding changes come back as requests.
SettingsRequests draw_settings(const gui::Toolkit& ui, app::App& session,
                               const std::optional<std::string>& pending_capture,
                               const theme::ThemeArt& art, rows::Seen* seen = nullptr);

/// One mod setting: a drop-down row or a checkbox, then its description; a pick or a
/// change goes to `App::set_mod_setting`.
void draw_mod_setting(const gui::Toolkit& ui, app::App& session,
                      const orrvik_core::proto::SettingDef& setting, rows::Seen* seen = nullptr);

/// Applies the settings sheet's requests and its "Back" in order: the rebind, the reset,
/// "Reset all" (each reset marking the bindings for saving), "Back" (the page off, a waiting
/// capture cancelled), then the volumes (marking the settings for saving).
void apply_settings(app::App& session, SettingsRequests requests, bool back);

/// What the pause menu shows.
struct MenuInput {
  std::optional<std::string> lan_address;  // while the world is open to the network
  float ui_scale = 1.25f;
  bool hud_visible = true;
  bool debug_overlay = false;
  const theme::ThemeArt* art = nullptr;  // the menu buttons' art
};

/// What the pause menu reports for the frame.
struct MenuOutcome {
  std::optional<float> ui_scale;  // only when the slider was let go
  bool hud_visible = true;
  bool debug_overlay = false;
  bool settings = false;
  bool leave = false;
};

/// The body of the pause menu, drawn into the current window; `scale_hold` is the scale
/// slider's value while it is dragged, kept by the caller between frames.
MenuOutcome draw_menu(const gui::Toolkit& ui, const MenuInput& input,
                      std::optional<float>& scale_hold, rows::Seen* seen = nullptr);

/// Applies the pause menu's answers and its "Resume" in order: a finite scale clamped to
/// 0.75..1.25 and stored when it differs, "Show HUD" and "Debug overlay" when changed (each
/// marking the settings for saving), "Settings" (the page on), "Resume" (unpaused, the page
/// off, a waiting capture cancelled), "Leave world".
void apply_menu(app::App& session, const MenuOutcome& menu, bool resume);

}  // namespace client
