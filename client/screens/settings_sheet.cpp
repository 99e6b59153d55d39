/*
 * Draws the contents of the pause menu and of the settings page, and applies what the player chose
 * there. Drawing and applying are split for the actions that change bindings or flags: draw_menu
 * and draw_settings return a record of requests, and apply_menu and apply_settings carry it out
 * once the sheet is finished. Volumes, display options and mod settings skip that record and reach
 * the session while the page is drawn. Changes to the config or the volumes raise settings_changed
 * and changes to the bindings raise bindings_changed. Most widgets are also noted in the optional
 * seen record under a text or key.
 */
#include "client/screens/settings_sheet.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <array>
#include <set>
#include <string_view>
#include <utility>

#include "client/app/app.h"
#include "client/app/shared_defaults.h"
#include "client/audio/attribution.h"
#include "client/gui/toolkit.h"
#include "client/looks/widget.h"

namespace client {

namespace settings_sheet {
namespace {

constexpr ImU32 kLightYellow = IM_COL32(255, 255, 224, 255);
constexpr ImU32 kLightRed = IM_COL32(255, 128, 128, 255);
// A fixed width, so the key buttons line up in a column whatever the length of the labels.
constexpr float kLabelCell = 300.0f;
// The level shown for a bus that has no entry in the mixer's volumes yet.
constexpr float kDefaultBus = 0.8f;
// Each name serves both as the key in the volume map and as the slider's label.
constexpr std::array<const char*, 4> kBuses = {"effects", "ambient", "music", "ui"};

/// `text` as a label in `colour`, recorded under its text.
void coloured(std::string_view text, ImU32 colour, rows::Seen* seen) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  rows::remember(seen, text);
}

void heading(const gui::Toolkit& ui, std::string_view text, rows::Seen* seen) {
  gui::TextStyleScope style(ui, gui::TextStyle::Heading);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  rows::remember(seen, text);
}

// Drawn unformatted, so a percent sign in a mod's id appears as it is.
void label(std::string_view text, rows::Seen* seen) {
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  rows::remember(seen, text);
}

/// `text` in a cell `width` points wide on the line of the buttons beside it.
void cell(std::string_view text, float width) {
  // Read before the Dummy, which moves the cursor on.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Takes the height of a framed widget, and the text below is lowered by the frame padding, so
  // the label sits level with the text of the button beside it.
  ImGui::Dummy(ImVec2(width, ImGui::GetFrameHeight()));
  if (ImGui::IsItemVisible()) {
    ImGui::GetWindowDrawList()->AddText(ImVec2(at.x, at.y + ImGui::GetStyle().FramePadding.y),
                                        ImGui::GetColorU32(ImGuiCol_Text), text.data(),
                                        text.data() + text.size());
  }
}

/// A collapsing header, closed at first, showing `title` as plain text; the caller pushes
/// the identity.
bool text_header(std::string_view title, rows::Seen* seen) {
  // The visible label is empty and the title is painted by hand afterwards. ImGui would otherwise
  // cut a title at "##" and take its identity from it. As the label is the same for every header,
  // the caller's pushed identity is what tells them apart.
  const bool open = ImGui::CollapsingHeader("##header");
  rows::remember(seen, title);
  if (ImGui::IsItemVisible()) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 at = ImGui::GetItemRectMin();
    // Leaves room for the arrow, which is about one font size wide. With a frame padding of 4, a
    // font size of 13 and an inner spacing of 4 the title starts 4 + 13 + 4 + 4 = 25 points in.
    const float x = at.x + style.FramePadding.x + ImGui::GetFontSize() + style.ItemInnerSpacing.x +
                    style.FramePadding.x;
    ImGui::GetWindowDrawList()->AddText(ImVec2(x, at.y + style.FramePadding.y),
                                        ImGui::GetColorU32(ImGuiCol_Text), title.data(),
                                        title.data() + title.size());
  }
  return open;
}

/// The mods' settings of this world, one header per mod in order of first appearance.
void mod_settings(const gui::Toolkit& ui, app::App& session, rows::Seen* seen) {
  const auto& definitions = session.mod_settings.definitions;
  // Holds views of the mod names inside the definitions, so that list must not change until the
  // loop over the mods is done. Settings of mods a, b, a give the two headers a and b.
  std::vector<std::string_view> mods;
  for (const auto& setting : definitions) {
    if (std::ranges::find(mods, setting.setting_mod) == mods.end()) {
      mods.push_back(setting.setting_mod);
    }
  }
  heading(ui, "mods", seen);
  for (std::string_view mod : mods) {
    // Two levels of identity keep a mod's id from clashing with other widgets on the page, even if
    // it equals one of their labels.
    ImGui::PushID("mod");
    ImGui::PushID(mod.data(), mod.data() + mod.size());
    // A mod without a known name is titled by its id.
    const auto named = session.mod_names.find(std::string(mod));
    const std::string_view title = named != session.mod_names.end() ? named->second : mod;
    if (text_header(title, seen)) {
      const auto count = static_cast<std::size_t>(std::ranges::count_if(
          definitions, [&](const auto& setting) { return setting.setting_mod == mod; }));
      const std::string line =
          fmt::format("{} \u00B7 {} option{}", mod, count, count == 1 ? "" : "s");
      theme::secondary(ui, line);
      rows::remember(seen, line);
      // Runs just while the header is open, so the settings of a closed mod are neither drawn nor
      // recorded.
      for (const auto& setting : definitions) {
        if (setting.setting_mod == mod) draw_mod_setting(ui, session, setting, seen);
      }
    }
    ImGui::PopID();
    ImGui::PopID();
  }
  ImGui::Separator();
}

/// The five volume sliders over a copy of the mixer's volumes; true when one moved (the
/// copy, with the bus entries it created, then replaces the mixer's).
bool volumes(const gui::Toolkit& ui, app::App& session, rows::Seen* seen) {
  heading(ui, "volume", seen);
  // The sliders work on a copy, so the entries created below for missing buses do not reach the
  // mixer unless a slider moved.
  audio::mixer::Volumes copy = session.mixer.volumes;
  bool changed = ImGui::SliderFloat("master", &copy.master, 0.0f, 1.0f);
  rows::remember(seen, "master");
  for (const char* bus : kBuses) {
    float& value = copy.buses.try_emplace(bus, kDefaultBus).first->second;
    // The |= evaluates the slider every time. A short-circuiting || would leave out the remaining
    // sliders in the frame where an earlier one moved.
    changed |= ImGui::SliderFloat(bus, &value, 0.0f, 1.0f);
    rows::remember(seen, bus);
  }
  if (changed) session.mixer.volumes = std::move(copy);
  return changed;
}

// Writes straight into the session's config through the reference, so apply_settings has nothing
// left to do for these two options.
void display(const gui::Toolkit& ui, app::App& session, rows::Seen* seen) {
  heading(ui, "display", seen);
  config::Config& config = session.config;
  if (rows::whole_slider("fog distance (chunks)", config.fog_chunks, 2, 32, seen)) {
    // Keeps the stored distance between 2 and 32 whatever value the slider hands back.
    config.fog_chunks = std::clamp<std::uint8_t>(config.fog_chunks, 2, 32);
    session.settings_changed = true;
  }
  if (rows::bound_checkbox("Debug overlay (frame timings, memory, adapter)", config.debug_overlay,
                           seen)) {
    session.settings_changed = true;
  }
  ImGui::Separator();
}

// Changes no binding itself: a click just stores the action's id in the requests, for
// apply_settings to act on later.
void key_bindings(const gui::Toolkit& ui, const std::vector<KeyGroup>& groups,
                  SettingsRequests& requests, rows::Seen* seen) {
  for (const KeyGroup& group : groups) {
    label(group.title, seen);
    for (const KeyRow& row : group.rows) {
      // The buttons are labelled with a key name or "reset", and several rows can share those, so
      // the action's id is what keeps their identities apart.
      ImGui::PushID(row.id.data(), row.id.data() + row.id.size());
      cell(row.label.empty() ? row.id : row.label, kLabelCell);
      ImGui::SameLine();
      // Pushed after the label and popped right after the button, so only the key's name turns
      // red. Push and pop test the same unchanged flag and stay balanced.
      if (row.conflict) ImGui::PushStyleColor(ImGuiCol_Text, kLightRed);
      if (widget::button(ui, std::nullopt, row.key).clicked) requests.rebind = row.id;
      if (row.conflict) ImGui::PopStyleColor();
      rows::remember(seen, "key:" + row.id);
      // The reset button is offered only where the player's bindings hold an entry for the action.
      if (row.overridden) {
        ImGui::SameLine();
        if (widget::button(ui, std::nullopt, "reset").clicked) requests.reset = row.id;
        rows::remember(seen, "reset:" + row.id);
      }
      ImGui::PopID();
    }
    ImGui::Separator();
  }
}

}  // namespace
}  // namespace settings_sheet

using namespace settings_sheet;

// Flattens the actions and their bindings into plain rows of text and flags for drawing. Groups
// and rows keep the order that by_source gives them.
std::vector<KeyGroup> key_groups(const input::Actions& actions, const input::Bindings& bindings) {
  // Gathers the ids from every conflict first, so each row needs a single lookup. If one input is
  // bound to actions a and b, both of their rows are marked.
  std::set<std::string, std::less<>> conflicted;
  for (const auto& [input, ids] : bindings.conflicts(actions)) {
    conflicted.insert(ids.begin(), ids.end());
  }
  std::vector<KeyGroup> groups;
  for (const input::Actions::Group& group : actions.by_source()) {
    // A source that is not a mod is listed under the title "engine".
    const auto* mod = std::get_if<input::Source::Mod>(&group.source->value);
    KeyGroup shown{.title = mod != nullptr ? mod->id : "engine", .rows = {}};
    for (const input::Action* action : group.actions) {
      const std::optional<input::Input> bound = bindings.get(actions, action->id);
      // An action without an input shows the kNoKey text. The overridden flag asks whether the
      // player's bindings have an entry for the action, not whether its key differs from the
      // default.
      shown.rows.push_back(KeyRow{.id = action->id,
                                  .label = action->label,
                                  .key = bound ? bound->text() : std::string(kNoKey),
                                  .overridden = bindings.bound.contains(action->id),
                                  .conflict = conflicted.contains(action->id)});
    }
    groups.push_back(std::move(shown));
  }
  return groups;
}

// Draws one row from the player's stored answer, or from the default when there is none, and sends
// a change through set_mod_setting. The value edited here is a local, so the next frame starts
// again from what the session holds.
void draw_mod_setting(const gui::Toolkit& ui, app::App& session,
                      const orrvik_core::proto::SettingDef& setting, rows::Seen* seen) {
  const auto answered = session.mod_settings.chosen.find(setting.setting_id);
  std::uint32_t value =
      answered != session.mod_settings.chosen.end() ? answered->second : setting.default_;
  const bool choice = setting.kind == orrvik_core::proto::SettingKind::Choice;
  std::optional<std::size_t> current;
  if (choice && !setting.setting_options.empty()) {
    // A stored index past the end shows the last option: value 7 with three options becomes 2. A
    // choice without options has no current one, and the check above keeps the subtraction from
    // wrapping below zero.
    current = std::min<std::size_t>(value, setting.setting_options.size() - 1);
  }
  // The row may edit the value in place, so the old one is kept to tell whether it did.
  const std::uint32_t before = value;
  const rows::SettingEntry entry{.name = setting.setting_name,
                                 .description = setting.setting_description,
                                 .options = setting.setting_options,
                                 .choice = choice};
  if (const auto picked = rows::setting_row(ui, entry, setting.setting_id, value, current, seen)) {
    // Every pick is sent, also of the option already shown; one past 32 bits goes as 0.
    const std::uint32_t index =
        *picked <= UINT32_MAX ? static_cast<std::uint32_t>(*picked) : std::uint32_t{0};
    session.set_mod_setting(setting.setting_id, index);
  } else if (!choice && value != before) {
    // Settings that are not choices are sent only when the value really changed, not in every
    // frame they are drawn.
    session.set_mod_setting(setting.setting_id, value);
  }
}

// Builds the page from top to bottom and returns the requests without touching the bindings. The
// key rows are taken before any widget is drawn, so a click in this frame shows in them from the
// next.
SettingsRequests draw_settings(const gui::Toolkit& ui, app::App& session,
                               const std::optional<std::string>& pending_capture,
                               const theme::ThemeArt& art, rows::Seen* seen) {
  SettingsRequests requests;
  const std::vector<KeyGroup> groups = key_groups(session.actions, session.bindings);

  // 1. The action waiting for a key.
  if (pending_capture) {
    coloured(fmt::format("Press a key for {} \u2014 Escape to cancel", *pending_capture),
             kLightYellow, seen);
    ImGui::Separator();
  }
  // 2. Inputs bound to more than one action.
  const auto conflicts = session.bindings.conflicts(session.actions);
  if (!conflicts.empty()) {
    for (const auto& [input, ids] : conflicts) {
      coloured(fmt::format("{} is bound to {}", input.text(), fmt::join(ids, ", ")), kLightRed,
               seen);
    }
    ImGui::Separator();
  }
  // 3. This world's mod settings.
  if (!session.mod_settings.definitions.empty()) mod_settings(ui, session, seen);
  // 4, 5. Volumes, and a word when nothing can be heard.
  if (volumes(ui, session, seen)) requests.volumes_changed = true;
  if (session.mixer.is_silent()) {
    coloured("no audio device found; the game is running silently", kLightYellow, seen);
  }
  // 6. Which mod supplied which sound.
  draw_sound_attribution(session.sounds);
  // 7. Display.
  display(ui, session, seen);
  // 8. Key bindings.
  key_bindings(ui, groups, requests, seen);
  // 9. Actions that asked for the same default key.
  const auto shared = app::shared_defaults(session.actions.list());
  // Worked out from the action list alone, with no look at the player's bindings, unlike the red
  // conflict lines at the top.
  if (!shared.empty()) {
    heading(ui, "keys shared by default", seen);
    theme::secondary(ui,
                     "Two actions asked for the same key; only one of them works until one is "
                     "rebound above.");
    for (const auto& [first, second] : shared) label(fmt::format("{} and {}", second, first), seen);
    ImGui::Separator();
  }
  // 10.
  ImGui::Separator();
  if (widget::button(ui, art.button, "Reset all").clicked) requests.reset_all = true;
  rows::remember(seen, "Reset all");
  return requests;
}

// Order matters: Back comes after the rebind request, so leaving the page also drops a key capture
// asked for in the same frame.
void apply_settings(app::App& session, SettingsRequests requests, bool back) {
  if (requests.rebind) session.pending_capture = std::move(requests.rebind);
  if (requests.reset) {
    // Resets a single action; the flag tells the session that its bindings differ from before.
    session.bindings.reset(*requests.reset);
    session.bindings_changed = true;
  }
  if (requests.reset_all) {
    // Emptying the map removes all of the player's overrides at once, so no row counts as
    // overridden afterwards.
    session.bindings.bound.clear();
    session.bindings_changed = true;
  }
  // Leaves menu_open alone, so the pause sheet shows again if the game is still paused.
  if (back) {
    session.settings_open = false;
    session.pending_capture.reset();
  }
  // The mixer already has the new volumes from the drawing step; what remains is to mark the
  // settings as changed.
  if (requests.volumes_changed) session.settings_changed = true;
}

// Compares each answer with the stored config and raises settings_changed only for a real
// difference. An outcome that merely repeats the stored values therefore changes nothing.
void apply_menu(app::App& session, const MenuOutcome& menu, bool resume) {
  config::Config& config = session.config;
  // No value means that no new scale was settled on in this frame. The finite check is needed
  // because std::clamp passes NaN through.
  if (menu.ui_scale && std::isfinite(*menu.ui_scale)) {
    const float scale = std::clamp(*menu.ui_scale, 0.75f, 1.25f);
    // A stored 1.0 with an answer of 1.4 becomes 1.25 and counts as a change; an answer of 1.0
    // leaves the config and the flag as they are.
    if (std::fabs(scale - config.ui_scale) >= FLT_EPSILON) {
      config.ui_scale = scale;
      session.settings_changed = true;
    }
  }
  if (menu.hud_visible != config.hud_visible) {
    config.hud_visible = menu.hud_visible;
    session.settings_changed = true;
  }
  if (menu.debug_overlay != config.debug_overlay) {
    config.debug_overlay = menu.debug_overlay;
    session.settings_changed = true;
  }
  if (menu.settings) session.settings_open = true;
  // Comes after the settings request, so if both arrive in one frame resuming wins and both pages
  // close.
  if (resume) {
    session.menu_open = false;
    session.settings_open = false;
    session.pending_capture.reset();
  }
  // Only raises a request; the world is not left here, in the middle of drawing a frame.
  if (menu.leave) session.leave_requested = true;
}

// Draws from the input and reports through the outcome, without access to the session. The toggles
// start at their current values, so an untouched box reads as no change. The scale hold belongs to
// the caller and has to outlive the frame.
MenuOutcome draw_menu(const gui::Toolkit& ui, const MenuInput& input,
                      std::optional<float>& scale_hold, rows::Seen* seen) {
  MenuOutcome outcome{.ui_scale = std::nullopt,
                      .hud_visible = input.hud_visible,
                      .debug_overlay = input.debug_overlay,
                      .settings = false,
                      .leave = false};
  const std::optional<pictures::Drawable> button_art =
      input.art != nullptr ? input.art->button : std::nullopt;
  // This scope covers the buttons alone; it is popped before the slider and the checkboxes, whose
  // identities therefore do not include it.
  ImGui::PushID("menu");
  ImGui::Dummy(ImVec2(0, 6));
  if (input.lan_address) {
    label(fmt::format("Open to your network at  {}", *input.lan_address), seen);
    label("They join from Play \u2192 Server. The first connection pins this machine's "
          "certificate.",
          seen);
    ImGui::Dummy(ImVec2(0, 6));
  }
  outcome.settings = widget::button(ui, button_art, "Settings").clicked;
  rows::remember(seen, "Settings");
  outcome.leave = widget::button(ui, button_art, "Leave world").clicked;
  rows::remember(seen, "Leave world");
  ImGui::Dummy(ImVec2(0, 10));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::PopID();

  // Gets the held value along with the stored scale, and its result may be empty, which apply_menu
  // takes as no change.
  outcome.ui_scale =
      widget::on_release("interface scale", 0.75f, 1.25f, scale_hold, 0.05, input.ui_scale);
  rows::remember(seen, "interface scale");
  // The return value can be ignored: the box writes into the outcome, and apply_menu finds a
  // change by comparing that with the config.
  rows::bound_checkbox("Show HUD", outcome.hud_visible, seen);
  rows::bound_checkbox("Debug overlay", outcome.debug_overlay, seen);
  ImGui::Dummy(ImVec2(0, 6));
  return outcome;
}

}  // namespace client
