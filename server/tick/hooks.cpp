// The tick's "player hooks" phase: hands what players did since the last tick to the mods,
// in the order punches, action keys, setting answers, chat lines, dialog events.
#include <cmath>
#include <variant>

#include "server/adapters/screens.h"
#include "server/containers/shared.h"
#include "server/ent/population.h"
#include "server/endpoint/fatal.h"
#include "server/tick/player_hooks.h"
#include "server/endpoint/shared.h"
#include "core/proto/validate.h"

namespace orrvik_server::tick {
namespace {

namespace vm = orrvik_core::script::vm;
namespace ep = transport::endpoint;
namespace dialog = orrvik_core::proto::dialog_event;
using orrvik_core::proto::ServerMessage;
using orrvik_core::proto::SlotClick;

/// Told to the speaker of a chat line a mod refused without words of its own.
constexpr std::string_view kChatRefused = "a mod refused that message";

/// The entity a punch aims at, if it still exists (same slot and generation).
std::optional<PunchTarget> punch_target(Context& context, std::uint64_t target) {
  auto population = context.services.population->read();
  if (!population) sim::fatal("entity lock");
  const orrvik_core::ent::Entity* entity = (*population)->get(orrvik_core::ent::EntityId{target});
  if (entity == nullptr) return std::nullopt;
  std::optional<PlayerUuid> owner;
  if (entity->owner) owner = entity->owner->uuid;
  return PunchTarget{entity->transform.chunk, entity->transform.local, owner};
}

/// The mod that has `form` open on `player`'s screen.
std::optional<std::string> dialog_owner(Context& context, const PlayerUuid& player,
                                        std::string_view form) {
  if (!context.services.screens) return std::nullopt;
  return context.services.screens->owner_of(player, form);
}

/// The first container the player holds open, if any.
std::optional<std::string> first_held_container(Context& context, const PlayerUuid& player) {
  auto table = context.services.containers->lock();
  if (!table) return std::nullopt;
  auto held = (*table)->held_by(player);
  if (held.empty()) return std::nullopt;
  return std::move(held.front());
}

/// The cell materials of a "chiselled" event in the runtime numbering: 0 stays air, an id
/// the map lacks becomes "engine:unknown" (1).
void chiselled_to_runtime(const orrvik_core::persist::MaterialMap& map,
                          orrvik_core::proto::DialogEvent& event) {
  auto* chiselled = std::get_if<dialog::Chiselled>(&event.value);
  if (chiselled == nullptr || map.is_identity()) return;
  for (MaterialId& cell : chiselled->cells) {
    if (cell == orrvik_core::material::kAir) continue;
    const auto runtime = map.to_runtime(cell);
    cell = runtime ? *runtime : orrvik_core::material::kUnknown;
  }
}

ep::Click endpoint_click(SlotClick click) {
  switch (click) {
    case SlotClick::Left:
      return ep::Click::Left;
    case SlotClick::Right:
      return ep::Click::Right;
    case SlotClick::ShiftLeft:
      return ep::Click::ShiftLeft;
    case SlotClick::ShiftRight:
      return ep::Click::ShiftRight;
  }
  return ep::Click::Left;
}

/// How much of the cursor stack a drop with `click` takes.
orrvik_core::inventory::TakeMode drop_take_mode(SlotClick click) {
  using orrvik_core::inventory::TakeMode;
  switch (click) {
    case SlotClick::Right:
      return TakeMode::Batch;
    case SlotClick::ShiftRight:
      return TakeMode::Step;
    case SlotClick::Left:
    case SlotClick::ShiftLeft:
      return TakeMode::All;
  }
  return TakeMode::All;
}

void send_view_updates(ep::Shared& endpoint, const PlayerUuid& player) {
  (void)endpoint.push_entity_messages(player, endpoint.view_updates(player));
}

void chat_lines(Context& context, vm::ScriptVm* vm) {
  ep::Shared& endpoint = context.endpoint;
  for (ep::QueuedChat& line : endpoint.drain_chat()) {
    vm::HookOutcome outcome = vm::HookOutcome::proceeding();
    if (vm != nullptr) {
      outcome = vm->chat({line.player, line.text});
      log_hook_failures("mod disabled after an on_chat failure: {}", outcome.failures);
    }
    if (outcome.proceed) {
      // Clients show a line as it comes: the speaker's name goes into it here.
      std::string said = spoken_line(endpoint.display_name(line.player), line.text);
      endpoint.broadcast(ServerMessage{ServerMessage::Chat{line.player, std::move(said)}});
      continue;
    }
    // An empty reason is still sent: unlike other refusals, a refused chat line is never
    // silent.
    std::string notice = outcome.reason ? std::move(*outcome.reason) : std::string(kChatRefused);
    (void)endpoint.push_entity_messages(
        line.player, ServerMessage{ServerMessage::Chat{std::nullopt, std::move(notice)}});
  }
}

}  // namespace

std::string spoken_line(const std::optional<std::string>& name, std::string_view text) {
  if (!name) return std::string(text);
  std::string line = "<" + *name + "> ";
  line.append(text);
  if (line.size() > orrvik_core::proto::kMaxChat) {
    std::size_t end = orrvik_core::proto::kMaxChat;
    // Back to the start of the character the limit falls in.
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0u) == 0x80u) --end;
    line.resize(end);
  }
  return line;
}

float punch_distance_squared(const ChunkPos& from_chunk, const std::array<float, 3>& from,
                             const ChunkPos& to_chunk, const std::array<float, 3>& to) {
  const std::array<std::int64_t, 3> chunks{std::int64_t{from_chunk.x} - to_chunk.x,
                                           std::int64_t{from_chunk.y} - to_chunk.y,
                                           std::int64_t{from_chunk.z} - to_chunk.z};
  float sum = 0;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const float d = static_cast<float>(chunks[axis] * 48) + (from[axis] - to[axis]);
    sum += d * d;
  }
  return sum;
}

void land_punch(Context& context, world::World& world, std::uint64_t tick,
                const PlayerUuid& attacker, std::uint64_t target, const PunchTarget& found) {
  ep::Bodies& bodies = *context.endpoint.bodies();
  std::optional<std::pair<ChunkPos, std::array<float, 3>>> from;
  {
    std::lock_guard lock(bodies.mutex);
    if (const auto it = bodies.map.find(attacker); it != bodies.map.end()) {
      from.emplace(it->second.chunk, it->second.position);
    }
  }
  if (!from) return;
  const float distance =
      punch_distance_squared(from->first, from->second, found.chunk, found.position);
  // A NaN distance reaches nothing either.
  if (!(distance <= kPunchReachSquared)) {
    orrvik_core::log::write(orrvik_core::log::Level::Debug, kTickTarget,
                            "a punch was thrown from further away than an arm reaches",
                            {{"actor", attacker.short_form()}});
    return;
  }
  {
    std::lock_guard lock(bodies.mutex);
    if (const auto it = bodies.map.find(attacker); it != bodies.map.end()) {
      it->second.last_punch_tick = tick;
    }
  }
  vm::ScriptVm* vm = script_vm(context);
  if (vm == nullptr) return;
  const vm::HookOutcome outcome = with_world_lent(context, world, [&] {
    return vm->punch({attacker, target, found.owner});
  });
  log_hook_failures("mod disabled after an on_punch failure: {}", outcome.failures);
}

void owned_dialog_event(Context& context, const PlayerUuid& player, std::string_view form,
                        orrvik_core::proto::DialogEvent event, std::string_view owner) {
  ep::Shared& endpoint = context.endpoint;
  chiselled_to_runtime(endpoint.material_map, event);
  const std::optional<std::string> held_name = first_held_container(context, player);
  const std::optional<std::string_view> held_container =
      held_name ? std::optional<std::string_view>(*held_name) : std::nullopt;
  std::optional<orrvik_core::inventory::Stack> taken;
  if (const auto* clicked = std::get_if<dialog::Clicked>(&event.value)) {
    if (endpoint.click_slot(player, clicked->view, clicked->slot, endpoint_click(clicked->click),
                            held_container)) {
      send_view_updates(endpoint, player);
    }
  } else if (const auto* dropped = std::get_if<dialog::Dropped>(&event.value)) {
    taken = endpoint.take_held(player, drop_take_mode(dropped->click));
    if (!taken) return;  // an empty cursor: nothing was dropped
  } else if (std::holds_alternative<dialog::Closed>(event.value)) {
    (void)containers::close_held(*context.services.containers, endpoint, player);
    if (endpoint.return_held(player)) send_view_updates(endpoint, player);
  }

  const vm::HookOutcome outcome = [&] {
    vm::ScriptVm* vm = script_vm(context);
    if (vm == nullptr) return vm::HookOutcome::proceeding();
    return vm->dialog_event({std::string(owner), std::string(form), taken, event, player});
  }();
  log_hook_failures("mod disabled after an on_dialog_event failure: {}", outcome.failures);
  if (taken) {
    if (!outcome.taken) endpoint.untake_held(player, std::move(*taken));
    send_view_updates(endpoint, player);
  }
  if (std::holds_alternative<dialog::Closed>(event.value) && context.services.screens) {
    (void)context.services.screens->close(player.to_hex(), form);
  }
}

void player_hooks_phase(Context& context, world::World& world, Working& /*working*/,
                        std::uint64_t tick) {
  ep::Shared& endpoint = context.endpoint;

  // Punches: each lends the world on its own, after the reach test.
  for (const ep::QueuedPunch& punch : endpoint.drain_punches()) {
    if (const auto found = punch_target(context, punch.target)) {
      land_punch(context, world, tick, punch.player, punch.target, *found);
    }
  }

  // The rest runs with the world lent once. Every queue is emptied also without mods.
  vm::ScriptVm* vm = script_vm(context);
  with_world_lent(context, world, [&] {
    for (const ep::QueuedAction& action : endpoint.drain_actions()) {
      if (vm == nullptr) continue;
      log_hook_failures("mod disabled after an on_action failure: {}",
                        vm->action({action.player, action.action, action.pressed}).failures);
    }
    for (const ep::QueuedSetting& answer : endpoint.drain_settings()) {
      if (vm != nullptr) vm->set_player_setting(answer.player, answer.setting, answer.option);
    }
    chat_lines(context, vm);
    for (ep::QueuedDialogEvent& queued : endpoint.drain_dialog_events()) {
      const auto owner = dialog_owner(context, queued.player, queued.form);
      if (!owner) continue;
      owned_dialog_event(context, queued.player, queued.form, std::move(queued.event), *owner);
    }
  });
}

}  // namespace orrvik_server::tick
