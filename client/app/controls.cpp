// The session's small controls: actions by input, mod actions and chat to the server, mod
// setting choices, the lighting mode and shadow quality, and winding the local sky.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "client/app/app.h"
#include "client/net/connection.h"
#include "client/render/renderer.h"
#include "core/base/unicode.h"

namespace client::app {

// Named inside the file's own namespace: the library is compiled in unity batches.
namespace session_controls {
namespace {

/// The longest chat line the protocol carries, in bytes.
constexpr std::size_t kMaxChatBytes = 512;

/// The lighting mode as the player's notices name it: "1 simple", "2 classic".
std::string numbered(config::LightingMode mode) {
  return fmt::format("{} {}", static_cast<int>(mode) + 1, config::name_of(mode));
}

}  // namespace
}  // namespace session_controls

using namespace session_controls;

std::optional<std::string> App::action_for(const input::Input& input) const {
  for (const input::Action& action : actions.list()) {
    const std::optional<input::Input> bound = bindings.get(actions, action.id);
    if (bound && *bound == input) return action.id;
  }
  return std::nullopt;
}

void App::send_action(const std::string& id, bool pressed) {
  const input::Action* action = actions.find(id);
  // Engine actions never reach the server.
  if (action == nullptr || !action->source.is_mod()) return;
  if (connection) connection->send(net::Command{net::Command::Action{id, pressed}});
}

void App::send_chat() {
  std::string text(orrvik_core::unicode::trim_white_space(chat_input));
  chat_open = false;
  chat_focus = false;
  chat_input.clear();
  if (text.empty()) return;
  if (text.size() > kMaxChatBytes) {
    warn(fmt::format("that message is {} bytes, over the {} the protocol allows", text.size(),
                     kMaxChatBytes));
    return;
  }
  if (connection) connection->send(net::Command{net::Command::Chat{std::move(text)}});
}

void App::set_mod_setting(const std::string& id, std::uint32_t value) {
  mod_settings.chosen.insert_or_assign(id, value);
  mod_settings_changed = true;
  if (connection) connection->send(net::Command{net::Command::SetSetting{id, value}});
}

void App::cycle_lighting_mode() {
  using config::LightingMode;
  const auto next = static_cast<LightingMode>((static_cast<int>(config.lighting_mode) + 1) % 3);
  config.lighting_mode = next;
  renderer->look.lighting_mode = static_cast<std::uint8_t>(next);
  // Only the beautiful mode draws through the post-processing chain; it builds it itself.
  if (next != LightingMode::Beautiful) renderer->drop_post();
  // Every held chunk is meshed again for the new lighting.
  for (const auto& [pos, chunk] : chunks.chunks()) chunks.mark_dirty(pos);
}

void App::cycle_shadow_quality() {
  using config::ShadowQuality;
  const auto next = static_cast<ShadowQuality>((static_cast<int>(config.shadow_quality) + 1) % 4);
  config.shadow_quality = next;
  renderer->look.shadow_quality = static_cast<std::uint8_t>(next);
  const std::string_view quality = config::name_of(next);
  if (config.lighting_mode == config::LightingMode::Beautiful) {
    warn(fmt::format("shadows: {}", quality));
    return;
  }
  warn(fmt::format("shadows: {} \u2014 but lighting mode {} draws none. Press L for mode 3.",
                   quality, numbered(config.lighting_mode)));
}

void App::nudge_time(float step) {
  if (!abilities.wind_sky) return;
  // The server's time of day no longer applies until the player resynchronises.
  sky_wound = true;
  // Wrapped into [0, 1); a time that is not finite starts the day again.
  sky.set_time(sky.time() + step);
}

}  // namespace client::app
