// The front menu's Mods and Settings tabs and its update line, and the drawing pieces the
// tabs share.
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <utility>

#include "client/config/config.h"
#include "client/front/front.h"
#include "client/front/parts.h"
#include "client/gui/toolkit.h"
#include "client/looks/theme.h"
#include "client/looks/widget.h"
#include "core/modload/manifest.h"

namespace client::front {


namespace {

// Both sizes are fixed whatever the title, so the buttons of choice rows drawn one under another
// start at the same x. A title wider than 120 points would run on under the first button, since
// the cell doesn't grow with its text.
constexpr float kCellWidth = 120.0f;
constexpr float kCellHeight = 18.0f;

// In this table and the three below, the order is the order of the buttons, and `choice` turns the
// index of a clicked button straight back into the pair at that index. A value absent from its
// table would leave the row with no button drawn as selected.
constexpr std::array<std::pair<config::LightingMode, std::string_view>, 3> kLightingLabels{{
    {config::LightingMode::Simple, "Simple"},
    {config::LightingMode::Classic, "Classic"},
    {config::LightingMode::Beautiful, "Beautiful"},
}};
constexpr std::array<std::pair<config::ShadowQuality, std::string_view>, 4> kShadowLabels{{
    {config::ShadowQuality::Off, "Off"},
    {config::ShadowQuality::Low, "Low"},
    {config::ShadowQuality::Medium, "Medium"},
    {config::ShadowQuality::High, "High"},
}};
constexpr std::array<std::pair<config::RenderMode, std::string_view>, 3> kDrawLabels{{
    {config::RenderMode::Textured, "Textured"},
    {config::RenderMode::Flat, "Flat"},
    {config::RenderMode::Wireframe, "Wireframe"},
}};
constexpr std::array<std::pair<render::clouds::Quality, std::string_view>, 4> kCloudLabels{{
    {render::clouds::Quality::Off, "Off"},
    {render::clouds::Quality::Low, "Low"},
    {render::clouds::Quality::Medium, "Medium"},
    {render::clouds::Quality::High, "High"},
}};

/// The start of a choice row: `title` in its cell of 120 × 18 points, then the same line.
void title_cell(std::string_view title) {
  // Read before the Dummy, which moves the cursor on.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The cell takes its space even for an empty title; `graphics_settings` relies on that to indent
  // the clouds' explanation.
  ImGui::Dummy(ImVec2(kCellWidth, kCellHeight));
  // Visibility is that of the Dummy just submitted, so a row scrolled out of view draws no text.
  if (!title.empty() && ImGui::IsItemVisible()) {
    // On the line of the buttons' texts beside it.
    const float y = at.y + ImGui::GetStyle().FramePadding.y;
    // Text put on the draw list is no layout item: the Dummy stays the last item, and the SameLine
    // below continues from the cell's edge rather than from the end of the text.
    ImGui::GetWindowDrawList()->AddText(ImVec2(at.x, y), ImGui::GetColorU32(ImGuiCol_Text),
                                        title.data(), title.data() + title.size());
  }
  ImGui::SameLine();
}

void heading(const gui::Toolkit& ui, std::string_view text) {
  // The scope needs its name: an unnamed temporary would end before the text is drawn.
  gui::TextStyleScope style(ui, gui::TextStyle::Heading);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

/// A label of ordinary size drawn weak, recorded under its text.
void weak_label(std::string_view text, Seen* seen) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  parts::remember(seen, text);
}

/// Secondary text, recorded under its text.
void hint(const gui::Toolkit& ui, std::string_view text, Seen* seen) {
  theme::secondary(ui, text);
  parts::remember(seen, text);
}

/// One world option's or setting's row under the id `key` (a choice exactly when it has
/// options); answers the choice's position picked this frame.
std::optional<std::size_t> entry_row(const gui::Toolkit& ui,
                                     const orrvik_core::modload::manifest::OptionEntry& entry,
                                     const std::string& key, std::uint32_t& value,
                                     std::optional<std::size_t> current, Seen* seen) {
  // An entry with options comes back as a picked position, which the caller converts, because
  // world options store positions from 1 and settings store them from 0. `value` goes by reference
  // so that an entry without options can be edited directly.
  const rows::SettingEntry shown{.name = entry.name,
                                 .description = entry.description,
                                 .options = entry.options,
                                 .choice = !entry.options.empty()};
  return rows::setting_row(ui, shown, key, value, current, seen);
}

using rows::bound_checkbox;
using rows::whole_slider;

/// A collapsing header, closed at first, showing `title` under the identity `id`.
bool header(std::string_view title, std::string_view id, Seen* seen) {
  // ImGui takes the identity only from what follows "###", so the title can change, say from "1
  // choice" to "2 choices", without the header losing its open state. The same ids serve each mod,
  // so a caller drawing several mods has to push an id of its own around them.
  const std::string label = fmt::format("{}###{}", title, id);
  const bool open = ImGui::CollapsingHeader(label.c_str());
  parts::remember(seen, title);
  return open;
}

}  // namespace

// ---- Mods tab ----

bool listing_row(gui::Toolkit& ui, launcher::Listing& listing, Seen* seen) {
  const bool changed = parts::text_checkbox(listing.name, listing.on, seen);
  ImGui::SameLine();
  theme::secondary(ui, listing.id);
  if (!listing.description.empty()) {
    ImGui::Indent();
    theme::secondary(ui, listing.description);
    ImGui::Unindent();
  }
  return changed;
}

void Front::world_option_rows(gui::Toolkit& ui, const launcher::Listing& listing,
                              std::map<std::string, std::uint32_t>& values, bool local_selected) {
  // A mod that is off draws nothing, but answers already in `values` stay and show again once it
  // is back on.
  if (!listing.on || listing.world_options.empty()) return;
  const std::size_t count = listing.world_options.size();
  ImGui::Indent();
  const std::string title =
      fmt::format("World options \u00B7 {} choice{}", count, count == 1 ? "" : "s");
  // The rows run only while the header is open, and with them the storing of defaults: an option
  // whose header has not been opened gets no entry from here.
  if (header(title, "world-options", seen)) {
    if (local_selected) hint(ui, "These changes will only take effect on new worlds.", seen);
    for (const auto& option : listing.world_options) {
      const std::string key =
          orrvik_core::modload::manifest::world_option_key(listing.id, option.id);
      // `try_emplace` leaves an existing answer alone and inserts the default only for a missing
      // key. The reference points into the map itself, so an edit in the row is stored at once.
      std::uint32_t& value = values.try_emplace(key, option.default_).first->second;
      // Positions count from 1 here, with 0 standing for the first.
      const std::size_t at = value == 0 ? 0 : value - 1;
      // With three options, values 0 and 1 both show the first and 3 shows the last, while 4 gives
      // position 3, past the end, and selects none. An option without a list has no current
      // position either, and its value is a plain number.
      const auto current = at < option.options.size() ? std::optional(at) : std::nullopt;
      if (auto picked = entry_row(ui, option, key, value, current, seen)) {
        // Back to counting from 1: picking the third option, position 2, stores 3.
        value = static_cast<std::uint32_t>(*picked + 1);
      }
    }
  }
  ImGui::Unindent();
}

std::vector<std::pair<std::string, std::uint32_t>> Front::setting_rows(
    gui::Toolkit& ui, const launcher::Listing& listing,
    const std::map<std::string, std::uint32_t>& answers) {
  // Unlike the world options, nothing is written to the map here. Changes go back as pairs, and
  // `mods_tab` hands them to `set_setting_answer` after its rows are drawn.
  std::vector<std::pair<std::string, std::uint32_t>> changed;
  if (!listing.on || listing.settings.empty()) return changed;
  ImGui::Indent();
  const std::string title = fmt::format("Settings \u00B7 {}", listing.settings.size());
  if (header(title, "settings", seen)) {
    for (const auto& setting : listing.settings) {
      std::string key = orrvik_core::modload::manifest::world_option_key(listing.id, setting.id);
      const auto answered = answers.find(key);
      // A setting without an answer shows its default, but the default isn't stored, so it stays
      // unanswered until the player changes it.
      const std::uint32_t start = answered != answers.end()
                                      ? answered->second
                                      : static_cast<std::uint32_t>(setting.vm_default());
      std::uint32_t value = start;
      // Positions count from 0 here; past the list shows the last.
      const std::size_t current =
          std::min<std::size_t>(value, std::max<std::size_t>(setting.options.size(), 1) - 1);
      if (auto picked = entry_row(ui, setting, key, value, current, seen)) {
        value = static_cast<std::uint32_t>(*picked);
      }
      // Compared with the value at the start of the row, so picking the option already stored
      // reports nothing.
      if (value != start) changed.emplace_back(std::move(key), value);
    }
  }
  ImGui::Unindent();
  return changed;
}

void Front::mods_tab(gui::Toolkit& ui) {
  bool changed = false;
  // An index past the end of the list counts as no selection. The test comes first because the
  // next line indexes `worlds` with it.
  const bool inside = selected && *selected < worlds.size();
  const bool local = inside && std::holds_alternative<launcher::Local>(worlds[*selected].kind);

  // 1, 2. What the tab edits.
  if (local) {
    const std::string title = fmt::format("Mods for \u201C{}\u201D", worlds[*selected].name);
    ImGui::TextUnformatted(title.data(), title.data() + title.size());
    remember(title);
    theme::secondary(ui, "Each world keeps its own selection. Changing these changes that world.");
  } else {
    ImGui::TextUnformatted("Mods for a new world");
    remember("Mods for a new world");
    theme::secondary(ui,
                     "Pick a world on the Play tab to see and change its own selection. A "
                     "server's mods are the server's to choose.");
  }
  ImGui::Separator();

  // 3, 4.
  auto& listings = catalogue.listings;
  // Worked out anew each frame from the marks, reference mods included. With some mods off the box
  // shows unticked, so a click turns all of them on; an empty list shows it ticked.
  bool everything =
      std::all_of(listings.begin(), listings.end(), [](const auto& l) { return l.on; });
  if (bound_checkbox("Everything", everything, seen)) {
    for (launcher::Listing& listing : listings) listing.on = everything;
    changed = true;
  }
  ImGui::Separator();

  // 5. The answers shown: a local world's own, none for a server, else the new world's.
  std::optional<std::map<std::string, std::uint32_t>> answers;
  // An absent `answers` means that no settings are drawn, while an empty map means that each
  // setting shows its default. A selected server is the one case left absent. The map is a copy,
  // so the rows of a frame all read the same state.
  if (local) {
    answers = worlds[*selected].settings;
  } else if (!inside) {
    answers = new_world_settings;
  }

  // 6, 7, 8.
  if (listings.empty()) {
    constexpr std::string_view kNoMods =
        "No mods installed. A client with none can still join servers.";
    ImGui::TextUnformatted(kNoMods.data(), kNoMods.data() + kNoMods.size());
    remember(kNoMods);
  }
  std::vector<std::pair<std::string, std::uint32_t>> answered;
  const auto mod = [&](launcher::Listing& listing) {
    // Each mod's headers share the ids "world-options" and "settings", and two mods may have the
    // same name; without the mod's own id around them, ImGui would take their widgets for one
    // another.
    ImGui::PushID(listing.id.data(), listing.id.data() + listing.id.size());
    // The mark is already updated when the next calls test it, so ticking a mod brings up its
    // options in the same frame.
    if (listing_row(ui, listing, seen)) changed = true;
    // `option_values` belongs to the menu, not to the selected world; `local` only adds the hint
    // that says so.
    world_option_rows(ui, listing, option_values, local);
    if (answers) {
      for (auto& pair : setting_rows(ui, listing, *answers)) answered.push_back(std::move(pair));
    }
    ImGui::PopID();
  };
  for (launcher::Listing& listing : listings) {
    if (!listing.reference) mod(listing);
  }
  if (std::any_of(listings.begin(), listings.end(), [](const auto& l) { return l.reference; })) {
    if (header("Engine reference mods", "reference-mods", seen)) {
      theme::secondary(ui,
                       "Test fixtures the engine ships to prove its mechanisms. They load before "
                       "everything else and step aside for any mod that replaces them; nothing "
                       "here is content to rely on.");
      for (launcher::Listing& listing : listings) {
        if (listing.reference) mod(listing);
      }
    }
  }

  // 9.
  for (const auto& [key, value] : answered) set_setting_answer(key, value);

  // 10.
  const bool server_settings = std::any_of(
      listings.begin(), listings.end(), [](const auto& l) { return l.on && !l.settings.empty(); });
  // `answers` is absent only with a server selected, so the hint appears there, and only if a mod
  // that is on has settings.
  if (!answers && server_settings) {
    constexpr std::string_view kServerSettings =
        "A server's own settings are on the in-game settings page once you join.";
    hint(ui, kServerSettings, seen);
  }

  // 11.
  if (changed) catalogue_changed = true;
}

// ---- Settings tab ----

std::optional<std::size_t> choice_buttons(gui::Toolkit& /*ui*/, std::string_view title,
                                          std::span<const std::string_view> labels,
                                          std::optional<std::size_t> current, Seen* seen) {
  std::optional<std::size_t> clicked;
  // "Off", "Low", "Medium" and "High" occur in both the Shadows and the Clouds row; the title's id
  // keeps those buttons apart.
  ImGui::PushID(title.data(), title.data() + title.size());
  title_cell(title);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    // An empty `current` equals no index, so no button is highlighted. The value stays fixed
    // through the loop, which keeps the colour's push and pop paired even when this button is
    // clicked.
    const bool chosen = current == i;
    if (chosen)
      ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
    const std::string label(labels[i]);
    if (ImGui::Button(label.c_str())) clicked = i;
    if (chosen) ImGui::PopStyleColor();
    // Recorded with the title, as in "Shadows/Low", since the label alone may occur in several
    // rows.
    parts::remember(seen, fmt::format("{}/{}", title, label));
  }
  ImGui::PopID();
  return clicked;
}

std::string_view clouds_explanation(render::clouds::Quality quality) {
  switch (quality) {
    case render::clouds::Quality::Off:
      return "no clouds";
    case render::clouds::Quality::Low:
      return "the default; the cheapest that still shows the cubes";
    case render::clouds::Quality::Medium:
      return "about four times the cost of Low";
    case render::clouds::Quality::High:
      return "full resolution; about six times the cost of Medium";
  }
  return {};
}

void graphics_settings(gui::Toolkit& ui, config::Config& config, bool& changed, Seen* seen) {
  // The value type is spelled out because it can't be deduced through the conversion from array to
  // span.
  choice<config::LightingMode>(ui, "Lighting", kLightingLabels, config.lighting_mode, changed,
                               seen);
  choice<config::ShadowQuality>(ui, "Shadows", kShadowLabels, config.shadow_quality, changed, seen);
  choice<config::RenderMode>(ui, "Draw", kDrawLabels, config.render_mode, changed, seen);
  choice<render::clouds::Quality>(ui, "Clouds", kCloudLabels, config.clouds, changed, seen);
  // The empty cell puts the explanation under the buttons. It is read after the Clouds row has
  // stored a click, so it matches the new choice in the same frame.
  title_cell({});
  weak_label(clouds_explanation(config.clouds), seen);
  if (bound_checkbox("Wait for the display", config.vsync, seen)) changed = true;
  // The clamp flag also holds a number typed in with Ctrl+click to 60–110, which the slider's
  // range alone would not.
  if (ImGui::SliderFloat("field of view", &config.fov_degrees, 60.0f, 110.0f, "%.0f",
                         ImGuiSliderFlags_AlwaysClamp)) {
    changed = true;
  }
  parts::remember(seen, "field of view");
}

void Front::settings_tab(gui::Toolkit& ui, config::Config& config) {
  bool changed = false;
  heading(ui, "Player");
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Display name");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(parts::kFieldWidth);
  // The "##" hides the field's own label, hence the text drawn before it. The field is recorded
  // under that visible text.
  if (ImGui::InputText("##display_name", &config.display_name)) changed = true;
  remember("Display name");

  ImGui::Separator();
  heading(ui, "Graphics");
  graphics_settings(ui, config, changed, seen);

  ImGui::Separator();
  heading(ui, "World");
  // `|=` evaluates its right side even when `changed` is already true. A short-circuiting `||`
  // would skip drawing the remaining sliders in the frame of a change.
  changed |= whole_slider("view distance", config.view_distance, 2, 24, seen);
  changed |= whole_slider("vertical view distance", config.vertical_view_distance, 1, 16, seen);
  changed |= whole_slider("fog distance (chunks)", config.fog_chunks, 2, 32, seen);

  ImGui::Separator();
  heading(ui, "Interface");
  if (auto scale = widget::on_release("scale", 0.75f, 1.25f, scale_held, 0.05, config.ui_scale)) {
    // Compared before the assignment below, so letting go at the old scale doesn't mark the
    // settings as changed.
    if (std::fabs(*scale - config.ui_scale) > FLT_EPSILON) changed = true;
    config.ui_scale = *scale;
  }
  remember("scale");
  changed |= bound_checkbox("Show the HUD", config.hud_visible, seen);
  changed |= bound_checkbox("Debug readouts", config.debug_overlay, seen);

  ImGui::Dummy(ImVec2(0, 8));
  hint(ui, "Keys and volume are on the in-game screen \u2014 press Escape in a world.", seen);
  hint(ui, "A mod's controls only exist once a server has told the client about them.", seen);

  // Only raised here: a frame without changes must not clear a flag that hasn't been taken yet.
  if (changed) settings_changed = true;
}

// ---- Update line ----

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMebibyte = 1'048'576;
  // Rounds up: 1 byte and 1,048,576 bytes both give "1 MB", 1,048,577 gives "2 MB", and 0 stays "0
  // MB". Adding the remainder's share after the division avoids the overflow that adding to
  // `bytes` first could cause.
  return fmt::format("{} MB", bytes / kMebibyte + (bytes % kMebibyte != 0 ? 1 : 0));
}

float progress_fraction(std::uint64_t received, std::uint64_t total) {
  if (total == 0) return 0.0f;
  // Converted before dividing, as whole numbers would give 0 until the end: 50 of 200 is 0.25.
  // Receiving more than the total, 300 of 200, is held at 1.
  return std::min(1.0f, static_cast<float>(received) / static_cast<float>(total));
}

void Front::draw_update(gui::Toolkit& ui, Action& action) {
  // Without a feed set, `updates` is used with no null test, so it has to be present by the time
  // the line is drawn.
  if (update_feed != nullptr) {
    update_feed->check();
  } else {
    updates->check();
  }
  // One copy serves the whole frame; the pointers taken below point into it, and pressing Download
  // doesn't alter the branch being drawn.
  const update::Status now = update_feed != nullptr ? update_feed->status() : updates->status();
  // Ends with SameLine, so each use must be followed by the widget that belongs beside the text.
  const auto line = [&](const std::string& text) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    remember(text);
    ImGui::SameLine();
  };
  if (const auto* available = std::get_if<update::status::Available>(&now)) {
    line(fmt::format("Version {} is available ({}).", available->version,
                     size_text(available->size)));
    if (button(ui, "Download")) {
      if (update_feed != nullptr) {
        update_feed->download();
      } else {
        updates->download();
      }
    }
  } else if (const auto* downloading = std::get_if<update::status::Downloading>(&now)) {
    const std::string text =
        fmt::format("{} of {}", size_text(downloading->received), size_text(downloading->total));
    ImGui::ProgressBar(progress_fraction(downloading->received, downloading->total),
                       ImVec2(kProgressWidth, 0), text.c_str());
    remember(text);
  } else if (const auto* staged = std::get_if<update::status::Staged>(&now)) {
    line(fmt::format("Version {} is ready.", staged->version));
    // Replaces whatever action the frame had gathered so far. The menu only asks for the program
    // to end; the shell carries it out.
    if (button(ui, "Restart to finish")) action = action::Quit{};
  } else if (const auto* failed = std::get_if<update::status::Failed>(&now)) {
    const std::string text = fmt::format("Could not check for updates: {}", failed->message);
    hint(ui, text, seen);
  } else {
    return;  // idle, checking or up to date: nothing, not even the separator
  }
  ImGui::Separator();
}

}  // namespace client::front
