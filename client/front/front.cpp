/*
 * Draws the front menu anew each frame and boils the player's clicks down to one action, which
 * `draw` hands back. The page body may set an action, an answer to the mod confirmation replaces
 * it, and a queued action replaces both. The selection and the pending confirmation are positions
 * in `worlds`, so code that removes or reorders entries has to repair them as well. Changes that
 * are not actions, such as mod marks and setting answers, are noted in members and collected by
 * `draw_front` once the frame is drawn.
 */
#include "client/front/front.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <utility>

#include "client/config/config.h"
#include "client/front/parts.h"
#include "client/gui/toolkit.h"
#include "client/looks/panel.h"
#include "client/looks/widget.h"
#include "core/base/unicode.h"
#include "core/modload/manifest.h"

namespace client::front {
namespace {

// The order must match the values of `Tab`: the clicked index is cast straight to it.
const std::array<std::string, 3> kTabLabels{"Play", "Mods", "Settings"};

/// The row text of a world-list entry.
std::string row_text(const launcher::Entry& entry) {
  if (const auto* remote = std::get_if<launcher::Remote>(&entry.kind))
    return fmt::format("\U0001F310  {}  \u2014  {}", entry.name, remote->address);
  return fmt::format("\U0001F5B4  {}", entry.name);
}

/// A label and a single-line field bound to `text`, on one row.
void field_row(std::string_view label, const char* id, std::string& text) {
  // Lowers the label to the text line of the framed field that follows it.
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label.data(), label.data() + label.size());
  ImGui::SameLine();
  ImGui::SetNextItemWidth(parts::kFieldWidth);
  // Callers pass an id starting with "##", which ImGui uses for identity but does not display, so
  // the label is not shown twice.
  ImGui::InputText(id, &text);
}

std::string trimmed(std::string_view text) {
  return std::string(orrvik_core::unicode::trim_white_space(text));
}

}  // namespace

// When the listener cannot start, the menu is built all the same and just has no local worlds to
// show.
Front::Front(std::vector<launcher::Entry> entries, launcher::Catalogue catalogue)
    : Front(std::move(entries), std::move(catalogue), discovery::Discovery::start()) {}

Front::Front(std::vector<launcher::Entry> entries, launcher::Catalogue given,
             std::optional<discovery::Discovery> listener,
             std::shared_ptr<update::Updates> shared_updates)
    : worlds(std::move(entries)),
      catalogue(std::move(given)),
      updates(shared_updates != nullptr ? std::move(shared_updates)
                                        : update::Updates::shared_for_this_client()),
      discovery(std::move(listener)) {
  // Reads the member `worlds`, since the parameter was moved from above.
  new_name = launcher::unused_name(worlds, "New World");
  // Set directly and not through `pick`, so the catalogue keeps the marks it came with until a row
  // is clicked.
  if (!worlds.empty()) selected = 0;
  notice = catalogue.problem;
}

Action Front::draw(gui::Toolkit& ui, config::Config& config,
                   std::span<const std::uint8_t> fallback) {
  // Comes first because the sheet and the buttons below draw with `worn_theme`.
  worn_theme = local_theme.wear(ui, catalogue.listings, fallback);
  Action action = action::Nothing{};
  panel::sheet_with(ui,
                    {.title = "Orrvik",
                     .reserve = 0,
                     .art = &worn_theme,
                     .back = std::nullopt,
                     .heading = "Orrvik",
                     .fixed = false},
                    [&] { body(ui, config, action); });
  // Checked after the body, so a confirmation requested by this frame's "Play" click is shown in
  // the same frame. The body stays in use while the question is open.
  if (pending) {
    if (auto decided = confirmation(ui)) {
      // Both answers close the question. `decided` already holds its own copy of the world, so
      // nothing refers to `pending` any more. Cancel yields `Nothing`, which also replaces an
      // action clicked in the body.
      pending.reset();
      action = std::move(*decided);
    }
  }
  // One queued action leaves per frame, in order, and takes precedence over whatever was clicked
  // in that frame.
  if (!queued.empty()) {
    action = std::move(queued.front());
    queued.pop_front();
  }
  return action;
}

void Front::body(gui::Toolkit& ui, config::Config& config, Action& action) {
  // "Quit" alone at the right edge of its row.
  const float quit_width = ImGui::CalcTextSize("Quit").x + ImGui::GetStyle().FramePadding.x * 2;
  // The maximum keeps the button from being pushed left of the cursor when the row is narrower
  // than the button.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() +
                       std::max(0.0f, ImGui::GetContentRegionAvail().x - quit_width));
  if (button(ui, "Quit")) action = action::Quit{};

  if (auto clicked = widget::tabs(ui, static_cast<std::size_t>(tab), kTabLabels);
      clicked && *clicked < kTabLabels.size()) {
    tab = static_cast<Tab>(*clicked);
  }
  ImGui::Dummy(ImVec2(0, 6));
  if (notice) {
    ImGui::PushStyleColor(ImGuiCol_Text,
                          IM_COL32(kNoticeRgb[0], kNoticeRgb[1], kNoticeRgb[2], 255));
    // Passed as an argument and not as the format, so a percent sign in the notice is printed as
    // it is.
    ImGui::TextWrapped("%s", notice->c_str());
    ImGui::PopStyleColor();
    ImGui::Separator();
  }
  draw_update(ui, action);
  switch (tab) {
    case Tab::Play:
      play_tab(ui, action);
      break;
    case Tab::Mods:
      mods_tab(ui);
      break;
    case Tab::Settings:
      settings_tab(ui, config);
      break;
  }
}

// Selects a world and, for a local one with recorded mods, sets the catalogue's marks to match.
// With a and b on and a world recorded with a and c, b goes off and c goes on. A remote world, or
// one without recorded mods, leaves the marks alone. `index` must lie within `worlds`.
void Front::pick(std::size_t index) {
  selected = index;
  const launcher::Entry& entry = worlds[index];
  if (!std::holds_alternative<launcher::Local>(entry.kind) || entry.mods.empty()) return;
  for (launcher::Listing& listing : catalogue.listings) {
    const bool on = std::find(entry.mods.begin(), entry.mods.end(), listing.id) != entry.mods.end();
    // The shell opens a world with its own marks: hand the picked world's marks over, so
    // the world opens with the mods the "Different mods" check compared.
    if (listing.on != on) catalogue_changed = true;
    listing.on = on;
  }
}

void Front::play_tab(gui::Toolkit& ui, Action& action) {
  // 1. The world list.
  if (worlds.empty()) {
    ImGui::TextUnformatted(kNoWorlds.data(), kNoWorlds.data() + kNoWorlds.size());
  }
  // Applied after the loop, so every row of this frame is drawn against the same selection.
  std::optional<std::size_t> picked;
  for (std::size_t i = 0; i < worlds.size(); ++i) {
    const std::string text = row_text(worlds[i]);
    // Rows with the same text would otherwise share one ImGui id.
    ImGui::PushID(static_cast<int>(i));
    const bool clicked = parts::text_selectable(text, selected == i, true);
    remember(text);
    ImGui::PopID();
    if (clicked) picked = i;
  }
  if (picked) pick(*picked);
  // A selection past the end of the list counts as none, which makes the indexing below valid.
  const bool chosen = selected && *selected < worlds.size();

  // 2, 3. Play, Forget, Open to LAN.
  ImGui::Separator();
  // Play and Forget act on the chosen world: without one they are not offered.
  if (chosen && button(ui, "Play")) {
    launcher::Entry copy = worlds[*selected];
    // A world whose mods differ from the enabled ones yields no action yet: it waits in `pending`
    // until the player answers. The marks may have been changed on the Mods tab since the world
    // was picked.
    if (auto mismatch = launcher::Library::mismatch(copy, catalogue.enabled())) {
      pending.emplace(*selected, std::move(*mismatch));
    } else {
      action = action::Play{std::move(copy)};
    }
  }
  if (chosen) ImGui::SameLine();
  if (chosen && button(ui, "Forget")) {
    const std::size_t gone = *selected;
    // Copied before the erase destroys the entry; the action needs the name.
    std::string name = worlds[gone].name;
    worlds.erase(worlds.begin() + static_cast<std::ptrdiff_t>(gone));
    selected.reset();
    // A pending confirmation must keep pointing at the world it asked about.
    if (pending && pending->first == gone) {
      pending.reset();
    } else if (pending && pending->first > gone) {
      // Entries behind the erased one move up by one: a question about world 3 becomes one about
      // world 2 when world 1 is forgotten.
      pending->first -= 1;
    }
    action = action::Forget{std::move(name)};
  }
  if (chosen) ImGui::SameLine();
  // Looked up again instead of relying on `chosen`, because "Forget" may just have cleared the
  // selection.
  const bool local_chosen = selected && *selected < worlds.size() &&
                            std::holds_alternative<launcher::Local>(worlds[*selected].kind);
  ImGui::BeginDisabled(!local_chosen);
  ImGui::Checkbox("Open to LAN", &open_to_lan);
  remember("Open to LAN");
  // A disabled item normally reports no hovering; the flag lets the tooltip explain the box even
  // when it is greyed out.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip(
        "Others on your network can join by typing this machine's address. Off means the "
        "world is reachable only from this computer.");
  }
  ImGui::EndDisabled();

  // 4, 5. A new world.
  ImGui::Dummy(ImVec2(0, 6));
  field_row("New world", "##new_name", new_name);
  ImGui::SameLine();
  if (button(ui, "Create")) {
    // The name is trimmed first and then made unique against the list, so surrounding spaces
    // cannot hide a clash. The action carries the chosen mod options and the settings answered
    // while no world was selected.
    action = action::Create{.seed = launcher::seed_from(seed_text),
                            .name = launcher::unused_name(worlds, trimmed(new_name)),
                            .options = chosen_world_options(),
                            .settings = new_world_settings};
  }
  // 6. Its seed.
  field_row("Seed", "##seed", seed_text);
  // Refers to the last item drawn, which is the seed field itself and not its label.
  if (ImGui::IsItemHovered()) {
    ImGui::SetTooltip(
        "Optional. A number is used as-is; any other text is hashed into one, so the same word "
        "always makes the same world. Leave it empty for a random one. Only used when the "
        "world is NEW \u2014 an existing world keeps its own.");
  }
  // 7.
  const bool options_on =
      std::any_of(catalogue.listings.begin(), catalogue.listings.end(),
                  [](const launcher::Listing& l) { return l.on && !l.world_options.empty(); });
  if (options_on) {
    theme::secondary(ui, "The mods' own choices for a new world are on the Mods tab, under each mod.");
  }

  // 8. A server by address.
  field_row("Server", "##address", address_text);
  ImGui::SameLine();
  if (button(ui, "Add")) {
    const std::string address = trimmed(address_text);
    if (address.empty()) {
      notice = "a server needs an address, like play.example.org:4433";
    } else {
      launcher::Entry entry{.name = launcher::unused_name(worlds, address),
                            .kind = launcher::Remote{.address = address},
                            .mods = {},
                            .settings = {},
                            .last_played = launcher::now_seconds()};
      // `pending` holds only a position, which means nothing once the list is reordered, so the
      // world's name is noted while the position is still valid.
      std::optional<std::string> asked;
      if (pending && pending->first < worlds.size()) asked = worlds[pending->first].name;
      // `worlds` is lent to the library for the insertion and taken back right after; in between
      // it must not be read.
      launcher::Library list{.world = std::move(worlds)};
      list.add(entry);
      worlds = std::move(list.world);
      address_text.clear();
      // The library decides where the entry lands, so its place is found by name.
      selected = index_of(entry.name);
      // The list was reordered under a pending confirmation: keep it on its own world.
      if (pending) {
        const auto moved = asked ? index_of(*asked) : std::nullopt;
        if (moved) {
          pending->first = *moved;
        } else {
          pending.reset();
        }
      }
      // Moved last, since the lines above still read the entry's name.
      action = action::Add{std::move(entry)};
    }
  }

  // 9 to 11. The local network.
  ImGui::Dummy(ImVec2(0, 10));
  ImGui::Separator();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("On your network");
  ImGui::SameLine();
  const std::string_view state = discovery ? std::string_view("listening") : kNotListening;
  theme::secondary(ui, state);
  remember(state);
  network_list(ui, action);
}

void Front::network_list(gui::Toolkit& ui, Action& action) {
  std::vector<discovery::Found> heard;
  // Fetched afresh each frame, so a world that falls silent drops off the list without any cleanup
  // here.
  if (discovery) heard = discovery->worlds();
  if (heard.empty()) {
    theme::secondary(ui, "Nothing found yet. A world has to be opened to the LAN to appear here.");
    return;
  }
  for (std::size_t i = 0; i < heard.size(); ++i) {
    const discovery::Found& found = heard[i];
    const std::string text = fmt::format("\U0001F5A7  {}  \u2014  {}/{} players", found.name,
                                         found.players, found.max_players);
    // Two servers can announce the same name and player counts, so the position tells their
    // buttons apart.
    ImGui::PushID(static_cast<int>(i));
    if (found.compatible) {
      if (button(ui, text)) {
        // Joined straight from what was heard: the entry is not put into `worlds`, and no mod
        // comparison comes first.
        action = action::Play{launcher::Entry{.name = found.name,
                                              .kind = launcher::Remote{found.addr.text()},
                                              .mods = {},
                                              .settings = {},
                                              .last_played = launcher::now_seconds()}};
      }
    } else {
      // Shown but not clickable, so the player can see that the world exists and why it cannot be
      // joined.
      ImGui::BeginDisabled();
      (void)widget::button(ui, std::nullopt, text);
      remember(text);
      ImGui::EndDisabled();
      ImGui::SameLine();
      theme::secondary(ui, "different version");
    }
    ImGui::PopID();
  }
}

// Must only be called while `pending` is set. Answers nothing as long as the player has not
// decided; an answer of `Nothing` means cancelled, which the caller has to tell apart from
// undecided.
std::optional<Action> Front::confirmation(gui::Toolkit& ui) {
  const ImGuiViewport* screen = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(screen->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  std::optional<Action> decided;
  if (ImGui::Begin(kDifferentMods.data(), nullptr,
                   ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                       ImGuiWindowFlags_AlwaysAutoResize)) {
    const launcher::Mismatch& mismatch = pending->second;
    ImGui::TextUnformatted("This world was last played with a different set of mods.");
    const auto joined = [](const std::vector<std::string>& ids) {
      std::string out;
      // The separator goes in front of every id but the first: a and b become "a, b".
      for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
      return out;
    };
    if (!mismatch.now_off.empty()) {
      const std::string line = "Now off: " + joined(mismatch.now_off);
      ImGui::TextUnformatted(line.data(), line.data() + line.size());
    }
    if (!mismatch.now_on.empty()) {
      const std::string line = "Now on: " + joined(mismatch.now_on);
      ImGui::TextUnformatted(line.data(), line.data() + line.size());
    }
    ImGui::TextUnformatted(
        "Blocks from a mod that is off are kept and come back if you turn it on again.");
    if (button(ui, "Play anyway")) {
      const std::size_t index = pending->first;
      // A position that no longer fits the list closes the question without playing anything.
      decided = index < worlds.size() ? Action{action::Play{worlds[index]}}
                                      : Action{action::Nothing{}};
    }
    ImGui::SameLine();
    if (button(ui, "Cancel")) decided = action::Nothing{};
  }
  // ImGui requires this call even when `Begin` returned false, so it stands outside the condition.
  ImGui::End();
  return decided;
}

// Finds the first entry of that name, or none. Names serve as the stable handle on a world while
// positions shift.
std::optional<std::size_t> Front::index_of(const std::string& name) const {
  for (std::size_t i = 0; i < worlds.size(); ++i)
    if (worlds[i].name == name) return i;
  return std::nullopt;
}

// Draws a button in the worn theme and records its label in `seen`, as the menu's other texts are
// recorded.
bool Front::button(gui::Toolkit& ui, const std::string& label) {
  const widget::Response response = widget::button(ui, worn_theme.button, label);
  remember(label);
  return response.clicked;
}

void Front::remember(std::string_view label) {
  parts::remember(seen, label);
}

// Hands over the settings of the last answered world once: the exchange clears the note, so the
// next call answers none until another setting is changed. The world is looked up by name because
// its position may have changed, and one forgotten meanwhile gives none.
std::optional<AnsweredSettings> Front::take_answered_settings() {
  const std::optional<std::string> name = std::exchange(answered_world, std::nullopt);
  if (!name) return std::nullopt;
  for (const launcher::Entry& entry : worlds)
    if (entry.name == *name) return AnsweredSettings{*name, entry.settings};
  return std::nullopt;
}

// Stores an answer with the selected local world, or with the next new world when none is
// selected. A remote world is refused with false and nothing is stored.
bool Front::set_setting_answer(const std::string& key, std::uint32_t value) {
  if (selected && *selected < worlds.size()) {
    launcher::Entry& entry = worlds[*selected];
    if (std::holds_alternative<launcher::Remote>(entry.kind)) return false;
    entry.settings[key] = value;
    answered_world = entry.name;
    return true;
  }
  new_world_settings[key] = value;
  return true;
}

std::vector<std::pair<std::string, std::string>> Front::chosen_world_options() const {
  std::vector<std::pair<std::string, std::string>> chosen;
  for (const launcher::Listing& listing : catalogue.listings) {
    if (!listing.on) continue;
    for (const auto& option : listing.world_options) {
      std::string key = orrvik_core::modload::manifest::world_option_key(listing.id, option.id);
      const auto stored = option_values.find(key);
      // Without a stored answer the option's own default applies.
      const std::uint32_t value = stored != option_values.end() ? stored->second : option.default_;
      // An option without a list of choices is a switch, written as "true" for any value but 0.
      if (option.options.empty()) {
        chosen.emplace_back(std::move(key), value != 0 ? "true" : "false");
        continue;
      }
      // Positions count from 1, with 0 standing for the first.
      const auto at = [](std::uint32_t v) { return static_cast<std::size_t>(v == 0 ? 0 : v - 1); };
      // With three choices, 0 and 1 both give the first and 3 gives the last. A stored 9 falls
      // back to the default, and a default that does not fit either falls back to the first. The
      // list is not empty here, so index 0 exists.
      std::size_t index = at(value);
      if (index >= option.options.size()) index = at(option.default_);
      if (index >= option.options.size()) index = 0;
      chosen.emplace_back(std::move(key), option.options[index]);
    }
  }
  return chosen;
}

}  // namespace client::front

namespace client {

// Draws one frame and moves its results into `slots`. Drawing has to come first, because it sets
// the flags read afterwards. Each flag is cleared as it is read, so a change is reported once.
// `slots.catalogue` is written only when the marks changed and otherwise keeps what it held.
void draw_front(front::Front& menu, gui::Toolkit& ui, config::Config& config,
                std::span<const std::uint8_t> fallback, FrontSlots& slots) {
  slots.action = menu.draw(ui, config, fallback);
  slots.settings_changed = std::exchange(menu.settings_changed, false);
  if (std::exchange(menu.catalogue_changed, false)) slots.catalogue = menu.catalogue;
  slots.answered = menu.take_answered_settings();
}

}  // namespace client
