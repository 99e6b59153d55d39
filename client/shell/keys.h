// What keys, mouse buttons, the wheel and mouse motion do in a world: the window handler's
// input rules, written over the session's type so that tests can drive them with a fake
// session holding the same fields and operations as `client::app::App`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "client/input/input.h"
#include "client/platform/window.h"
#include "client/shell/client.h"
#include "core/world/coords.h"

namespace client {

/// Grabs the cursor (locked, else confined; hidden when either worked) or releases it
/// (shown). True when the cursor is grabbed afterwards.
bool grab(platform::Window& window, bool grab);

/// The hotbar slot (from 0) that an action id "engine:hotbar_N" names, N ≥ 1 written as
/// decimal digits with an optional leading "+"; none for any other id.
std::optional<std::size_t> hotbar_slot(std::string_view action);

/// Grabs the cursor as `grab` does, or releases it and drops what the player was holding:
/// the look motion, the movement inputs and digging (the session told to stop). Answers
/// whether the cursor is grabbed.
template <class Session>
bool hand_over(platform::Window& window, bool grab_cursor, Session& session, LookDelta& look,
               Held& held, bool& digging) {
  if (grab_cursor) return grab(window, true);
  look = {};
  held = {};
  if (digging) {
    digging = false;
    session.stop_digging();
  }
  return grab(window, false);
}

/// Frees and shows the cursor and drops the look motion, the movement inputs and digging,
/// with no session to tell (the front menu, a world being left).
void let_go(Client& client, platform::Window& window);

namespace keys {

/// A press of one of a day's time keys moves the time by this much.
inline constexpr float kTimeStep = 0.05f;

/// Engine actions whose press does something of its own. A release of one of them (but the
/// held movement inputs) and every other id take the send path.
enum class Effect : std::uint8_t {
  Forward,
  Back,
  Left,
  Right,
  Jump,
  Sprint,
  Sneak,
  Fly,
  Chat,
  Menu,
  Settings,
  Offhand,
  NextTool,
  LightingMode,
  ShadowQuality,
  ThirdPerson,
  ChunkBorders,
  DebugOverlay,
  TimeForward,
  TimeBack,
  TimeResync,
  TeleportHome,
  TeleportFar,
  MaterialRow,
};

/// The effect of engine action `id`, if it has one of its own.
std::optional<Effect> effect_of(std::string_view id);

/// The movement flag an effect holds while its input is down, if it is one.
bool* held_flag(Held& held, Effect effect);

// Logged facts of the key rules (kept out of this header's includes).
void log_flight(bool on);
void log_flight_refused();
void log_chunk_borders(bool on);
/// Queues each (block, material) on the embedded engine as a whole-block seed in the
/// domain "overworld", in order; nothing without an embedded engine.
void queue_material_row(Client& client,
                        std::span<const std::pair<orrvik_core::BlockPos, std::uint16_t>> row);

/// The session's pieces of the client's state that the rules change.
struct Input {
  Client& client;
  platform::Window& window;

  /// `hand_over` on the client's held state; `grabbed` takes the outcome.
  template <class Session>
  void hand_over(Session& session, bool grab_cursor) {
    client.grabbed = client::hand_over(window, grab_cursor, session, client.look_delta,
                                       client.held, client.digging);
  }
  template <class Session>
  void release(Session& session) {
    hand_over(session, false);
  }
};

/// The send path: a press of a hotbar id selects that slot when the session has it; every
/// other press or release goes to `send_action` (which sends only registered mod actions).
template <class Session>
void send(Session& session, const std::string& id, bool pressed) {
  const std::optional<std::size_t> slot = hotbar_slot(id);
  if (pressed && slot) {
    if (*slot < session.hotbar.size()) session.hold(*slot);
    return;
  }
  session.send_action(id, pressed);
}

/// One action's press or release, outside the chat line.
template <class Session>
void on_action(Input in, Session& session, const std::string& id, bool pressed) {
  const std::optional<Effect> effect = effect_of(id);
  if (!effect) return send(session, id, pressed);
  if (bool* flag = held_flag(in.client.held, *effect)) {
    *flag = pressed;
    return;
  }
  if (!pressed) return send(session, id, false);

  Client& client = in.client;
  switch (*effect) {
    case Effect::Fly:
      if (session.abilities.fly) {
        session.flying = !session.flying;
        log_flight(session.flying);
      } else {
        log_flight_refused();
      }
      break;
    case Effect::Chat:
      if (!session.chat_open) session.chat_focus = true;
      session.chat_open = true;
      in.release(session);
      break;
    case Effect::Menu:
      // The first press asks the top dialog to close; should it stay open, the next press
      // opens the menu over it, so that no dialog keeps the player from the menu.
      if (!session.menu_open && !session.screens.empty()) {
        const auto& top = session.screens.rbegin()->first;
        if (session.close_asked != top) {
          session.close_asked = top;
          session.close_top_dialog();
          break;
        }
      }
      session.menu_open = !session.menu_open;
      if (!session.menu_open) {
        session.settings_open = false;
        session.pending_capture.reset();
      }
      in.hand_over(session, !session.menu_open && !session.chat_open);
      break;
    case Effect::Settings:
      if (!session.settings_open) {
        session.menu_open = true;
        session.settings_open = true;
        in.release(session);
      } else {
        session.menu_open = false;
        session.settings_open = false;
        session.pending_capture.reset();
        client.grabbed = grab(in.window, true);
      }
      break;
    case Effect::Offhand:
      session.swap_offhand();
      break;
    case Effect::NextTool:
      if (!session.tools.empty()) {
        session.held_tool = (session.held_tool + 1) % session.tools.size();
        session.send_held_tool();
      }
      break;
    case Effect::LightingMode:
      session.cycle_lighting_mode();
      break;
    case Effect::ShadowQuality:
      session.cycle_shadow_quality();
      break;
    case Effect::ThirdPerson:
      session.third_person = !session.third_person;
      break;
    case Effect::ChunkBorders:
      if (session.renderer) {
        bool& borders = session.renderer->look.chunk_borders;
        borders = !borders;
        log_chunk_borders(borders);
      }
      break;
    case Effect::DebugOverlay:
      session.config.debug_overlay = !session.config.debug_overlay;
      session.settings_changed = true;
      break;
    case Effect::TimeForward:
      session.nudge_time(kTimeStep);
      break;
    case Effect::TimeBack:
      session.nudge_time(-kTimeStep);
      break;
    case Effect::TimeResync:
      session.sky_wound = false;
      break;
    case Effect::TeleportHome:
      client.teleport = Teleport::Home;
      break;
    case Effect::TeleportFar:
      client.teleport = Teleport::Far;
      break;
    case Effect::MaterialRow:
      if (client.server) queue_material_row(client, session.debug_material_row());
      break;
    default:
      break;  // the held movement inputs, handled above
  }
}

/// A key press (an auto-repeat is a further press) or release in a world.
template <class Session>
void on_key(Input in, Session& session, const platform::event::Key& key) {
  if (!key.code) return;
  const input::Input value{input::Input::Key{*key.code}};
  if (session.pending_capture) {
    if (!key.pressed) return;
    if (value == input::Input::key("Escape")) {
      session.pending_capture.reset();
    } else {
      session.capture(value);
    }
    return;
  }
  const std::optional<std::string> id = session.action_for(value);
  if (!id) return;
  if (session.chat_open) {
    if (*id != "engine:menu") return;
    if (!key.pressed) return send(session, *id, false);
    session.chat_open = false;
    session.chat_focus = false;
    session.chat_input.clear();
    if (!session.menu_open) in.client.grabbed = grab(in.window, true);
    return;
  }
  on_action(in, session, *id, key.pressed);
}

/// A mouse button in a world.
template <class Session>
void on_button(Input in, Session& session, const platform::event::MouseButton& button) {
  Client& client = in.client;
  if (button.pressed && button.button.button == input::Input::Button::Left && !client.grabbed) {
    // A click into the world takes the cursor and does nothing else.
    if (session.screens.empty()) client.grabbed = grab(in.window, true);
    return;
  }
  const input::Input value{button.button};
  if (session.pending_capture) {
    if (button.pressed) session.capture(value);
    return;
  }
  const std::optional<std::string> id = session.action_for(value);
  if (!id) return;
  if (*id == "engine:dig") {
    client.digging = button.pressed;
    if (!button.pressed) session.stop_digging();
  } else if (*id == "engine:place") {
    if (button.pressed && client.grabbed) session.place();
  }
}

/// A wheel step in a world: away from the user the slot before, towards the next.
template <class Session>
void on_wheel(Session& session, const platform::event::Wheel& wheel) {
  const std::size_t n = std::max<std::size_t>(session.hotbar.size(), 1);
  const std::size_t selected = session.selected_slot % n;
  session.hold(wheel.dy < 0 ? (selected + 1) % n : (selected + n - 1) % n);
}

/// Raw mouse motion: gathered as look motion while the cursor is grabbed.
void on_motion(Client& client, const platform::MouseMotion& motion);

}  // namespace keys
}  // namespace client
