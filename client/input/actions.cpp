/*
 * Builds and keeps the list of actions that a player can bind. The engine's rows are copied first
 * from a compile-time table; mod actions are then appended one at a time, each checked against the
 * reserved prefix and the ids already present. Lookup and grouping hand out pointers into that one
 * vector instead of copies, so a registration or `clear_mods` can leave them dangling, and a
 * caller has to fetch them again afterwards.
 */
#include "client/input/actions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace client::input {
namespace {

// One row of the table below. It holds views of string literals, not strings, so the table can be
// a compile-time constant; `Actions::engine` makes the owned copies.
struct EngineRow {
  std::string_view id;
  std::string_view label;
  // Empty for an action that has no input until the player binds one, such as `engine:sneak_alt`.
  std::optional<Input> default_input;
};

// The engine's actions in list order. No two defaults are the same input (the tests
// check it), so the engine alone never shares a key.
constexpr std::array<EngineRow, kEngineActionCount> kEngineRows = {{
    {"engine:move_forward", "Walk forward", Input::key("KeyW")},
    {"engine:move_back", "Walk back", Input::key("KeyS")},
    {"engine:move_left", "Strafe left", Input::key("KeyA")},
    {"engine:move_right", "Strafe right", Input::key("KeyD")},
    {"engine:jump", "Jump", Input::key("Space")},
    {"engine:sneak", "Sneak", Input::key("ShiftLeft")},
    {"engine:sneak_alt", "Sneak (alternate)", std::nullopt},
    {"engine:sprint", "Sprint", Input::key("ControlLeft")},
    {"engine:fly", "Fly (operators only)", Input::key("KeyN")},
    {"engine:dig", "Break what you are looking at", Input::mouse(Input::Button::Left)},
    {"engine:place", "Place what you are carrying", Input::mouse(Input::Button::Right)},
    {"engine:settings", "Controls and settings", Input::key("F1")},
    {"engine:chat", "Say something", Input::key("KeyT")},
    {"engine:debug_overlay", "Show the debug overlay", std::nullopt},
    {"engine:menu", "Release the cursor", Input::key("Escape")},
    {"engine:next_tool", "Cycle tool", Input::key("KeyR")},
    {"engine:offhand", "Swap what you are holding with the off-hand", Input::key("KeyF")},
    {"engine:hotbar_1", "Hotbar slot 1", Input::key("Digit1")},
    {"engine:hotbar_2", "Hotbar slot 2", Input::key("Digit2")},
    {"engine:hotbar_3", "Hotbar slot 3", Input::key("Digit3")},
    {"engine:hotbar_4", "Hotbar slot 4", Input::key("Digit4")},
    {"engine:hotbar_5", "Hotbar slot 5", Input::key("Digit5")},
    {"engine:hotbar_6", "Hotbar slot 6", Input::key("Digit6")},
    {"engine:hotbar_7", "Hotbar slot 7", Input::key("Digit7")},
    {"engine:hotbar_8", "Hotbar slot 8", Input::key("Digit8")},
    {"engine:hotbar_9", "Hotbar slot 9", Input::key("Digit9")},
    {"engine:lighting_mode", "Cycle lighting mode", Input::key("F5")},
    {"engine:lighting_mode_alt", "Cycle lighting mode (laptop)", Input::key("KeyL")},
    {"engine:shadow_quality", "Cycle shadow resolution", Input::key("KeyK")},
    {"engine:third_person", "Third person", Input::key("F6")},
    {"engine:third_person_alt", "Third person (laptop)", Input::key("KeyV")},
    {"engine:chunk_borders", "Show chunk borders", Input::key("F4")},
    {"engine:time_back", "Wind the sky back", Input::key("BracketLeft")},
    {"engine:time_back_alt", "Wind the sky back (laptop)", Input::key("PageDown")},
    {"engine:time_forward", "Wind the sky on", Input::key("BracketRight")},
    {"engine:time_forward_alt", "Wind the sky on (laptop)", Input::key("PageUp")},
    {"engine:time_resync", "Return the sky to the server's hour", Input::key("Backslash")},
    {"engine:time_resync_alt", "Return the sky to the server's hour (laptop)", Input::key("Home")},
    {"engine:teleport_far", "Debug: teleport to the far edge", Input::key("F8")},
    {"engine:teleport_far_alt", "Debug: teleport to the far edge (laptop)", std::nullopt},
    {"engine:teleport_home", "Debug: teleport home", Input::key("F7")},
    {"engine:teleport_home_alt", "Debug: teleport home (laptop)", std::nullopt},
    {"engine:material_row", "Debug: lay out one of every block", Input::key("F9")},
}};

}  // namespace

namespace register_error {
std::string AlreadyRegistered::message() const {
  return fmt::format("action `{}` is already registered", id);
}
std::string Reserved::message() const {
  return fmt::format("action `{}` is reserved: `engine:` belongs to the engine", id);
}
}  // namespace register_error

Actions Actions::engine() {
  Actions list;
  list.actions_.reserve(kEngineRows.size());
  // Every element becomes an action, so `kEngineActionCount` must equal the number of rows
  // written: one row too many does not compile, but one too few would leave a blank row that is
  // added here with an empty id.
  for (const EngineRow& row : kEngineRows) {
    list.actions_.push_back(
        Action{std::string(row.id), std::string(row.label), Source::engine(), row.default_input});
  }
  return list;
}

std::expected<void, RegisterError> Actions::register_action(Action action) {
  // The prefix is tested before the duplicate check, so a mod's `engine:jump` is reported as
  // Reserved although that id is also taken. Only mods are held to this; an action with the
  // engine's source may use the prefix.
  if (action.source.is_mod() && action.id.starts_with(kEnginePrefix)) {
    return std::unexpected(RegisterError(register_error::Reserved{std::move(action.id)}));
  }
  if (find(action.id) != nullptr) {
    return std::unexpected(RegisterError(register_error::AlreadyRegistered{std::move(action.id)}));
  }
  actions_.push_back(std::move(action));
  return {};
}

void Actions::clear_mods() {
  // The ids of the removed actions are free again, so mods joined later can register them.
  std::erase_if(actions_, [](const Action& a) { return a.source.is_mod(); });
}

std::vector<Actions::Group> Actions::by_source() const {
  std::vector<Group> groups;
  for (const Action& action : actions_) {
    // Sources are compared by value, since every action holds its own copy. Actions from the
    // engine, mod a, mod b and mod a again give three groups, with both actions of mod a in the
    // second.
    const auto group = std::find_if(groups.begin(), groups.end(),
                                    [&](const Group& g) { return *g.source == action.source; });
    if (group != groups.end()) {
      group->actions.push_back(&action);
    } else {
      // The group borrows the `source` field of its first action, so it depends on that action
      // staying in place.
      groups.push_back(Group{&action.source, {&action}});
    }
  }
  return groups;
}

const Action* Actions::find(std::string_view id) const {
  const auto found =
      std::find_if(actions_.begin(), actions_.end(), [&](const Action& a) { return a.id == id; });
  return found == actions_.end() ? nullptr : &*found;
}

}  // namespace client::input
