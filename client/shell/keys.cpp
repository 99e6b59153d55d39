/*
 * Holds the part of the input rules that does not depend on the session's type. An action id is
 * first looked up as an effect; a movement effect becomes a flag in the held state, another acts
 * on its press, and an id without an effect is tried as a hotbar slot before it is sent on. Mouse
 * motion takes no id and adds up in the client until a frame takes it.
 */
#include "client/shell/keys.h"

#include <charconv>

#include "core/base/log.h"
#include "core/world/records.h"
#include "server/endpoint/shared.h"

namespace client {
namespace {

constexpr std::string_view kHotbarPrefix = "engine:hotbar_";

// Several ids may share an effect, which gives an action a second binding. An id missing here is
// no error but takes the send path; digging and placing are absent because the mouse button rule
// matches their ids itself.
constexpr std::pair<std::string_view, keys::Effect> kEffects[] = {
    {"engine:move_forward", keys::Effect::Forward},
    {"engine:move_back", keys::Effect::Back},
    {"engine:move_left", keys::Effect::Left},
    {"engine:move_right", keys::Effect::Right},
    {"engine:jump", keys::Effect::Jump},
    {"engine:sprint", keys::Effect::Sprint},
    {"engine:sneak", keys::Effect::Sneak},
    {"engine:sneak_alt", keys::Effect::Sneak},
    {"engine:fly", keys::Effect::Fly},
    {"engine:chat", keys::Effect::Chat},
    {"engine:menu", keys::Effect::Menu},
    {"engine:settings", keys::Effect::Settings},
    {"engine:offhand", keys::Effect::Offhand},
    {"engine:next_tool", keys::Effect::NextTool},
    {"engine:lighting_mode", keys::Effect::LightingMode},
    {"engine:lighting_mode_alt", keys::Effect::LightingMode},
    {"engine:shadow_quality", keys::Effect::ShadowQuality},
    {"engine:third_person", keys::Effect::ThirdPerson},
    {"engine:third_person_alt", keys::Effect::ThirdPerson},
    {"engine:chunk_borders", keys::Effect::ChunkBorders},
    {"engine:debug_overlay", keys::Effect::DebugOverlay},
    {"engine:time_forward", keys::Effect::TimeForward},
    {"engine:time_forward_alt", keys::Effect::TimeForward},
    {"engine:time_back", keys::Effect::TimeBack},
    {"engine:time_back_alt", keys::Effect::TimeBack},
    {"engine:time_resync", keys::Effect::TimeResync},
    {"engine:time_resync_alt", keys::Effect::TimeResync},
    {"engine:teleport_home", keys::Effect::TeleportHome},
    {"engine:teleport_home_alt", keys::Effect::TeleportHome},
    {"engine:teleport_far", keys::Effect::TeleportFar},
    {"engine:teleport_far_alt", keys::Effect::TeleportFar},
    {"engine:material_row", keys::Effect::MaterialRow},
};

}  // namespace

// Turns the number counted from 1 into an index from 0: "engine:hotbar_1" gives 0 and
// "engine:hotbar_+10" gives 9, while a number of "0", "1a" or nothing gives none. The caller still
// has to compare the slot with the hotbar's size.
std::optional<std::size_t> hotbar_slot(std::string_view action) {
  if (!action.starts_with(kHotbarPrefix)) return std::nullopt;
  std::string_view number = action.substr(kHotbarPrefix.size());
  // The number parser accepts no plus sign, so one is removed here; a second one fails the digit
  // test.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty() || !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::size_t value = 0;
  const char* end = number.data() + number.size();
  const auto [stop, error] = std::from_chars(number.data(), end, value);
  // With digits alone left, the parser can fail only on a number too large for the type. Zero must
  // go too, since subtracting 1 would wrap to the largest value.
  if (error != std::errc{} || stop != end || value == 0) return std::nullopt;
  return value - 1;
}

namespace keys {

std::optional<Effect> effect_of(std::string_view id) {
  for (const auto& [name, effect] : kEffects) {
    if (name == id) return effect;
  }
  return std::nullopt;
}

// The pointer leads into the caller's own state, and press and release both write through it. Null
// sends the effect on to the switch over presses, where a movement effect without a case here
// would do nothing.
bool* held_flag(Held& held, Effect effect) {
  switch (effect) {
    case Effect::Forward:
      return &held.forward;
    case Effect::Back:
      return &held.back;
    case Effect::Left:
      return &held.left;
    case Effect::Right:
      return &held.right;
    case Effect::Jump:
      return &held.jump;
    case Effect::Sprint:
      return &held.sprint;
    case Effect::Sneak:
      return &held.sneak;
    default:
      return nullptr;
  }
}

void log_flight(bool on) {
  orrvik_core::log::info("flight", {{"on", on}});
}

void log_flight_refused() {
  orrvik_core::log::info("flight is for operators; this server said no");
}

void log_chunk_borders(bool on) {
  orrvik_core::log::info("chunk borders", {{"on", on}});
}

void queue_material_row(Client& client,
                        std::span<const std::pair<orrvik_core::BlockPos, std::uint16_t>> row) {
  if (!client.server) return;
  const auto& shared = client.server->shared();
  for (const auto& [pos, material] : row) {
    using orrvik_core::proto::Edit;
    shared->queue_seed("overworld", Edit{Edit::Block{.at = pos, .material = material}});
  }
}

// Adds up because several motions can arrive between two frames: steps of 3 and 4 give 7. Motion
// with a free cursor is dropped, so pointing at a menu does not turn the view.
void on_motion(Client& client, const platform::MouseMotion& motion) {
  if (!client.grabbed) return;
  client.look_delta.x += static_cast<float>(motion.dx);
  client.look_delta.y += static_cast<float>(motion.dy);
}

}  // namespace keys
}  // namespace client
