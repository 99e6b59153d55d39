// The tick's "entities" phase: the mods' entity steps, the population's movement, the
// dismount reports and the replication of entities to their viewers.
#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/ent/replicate.h"
#include "core/proto/server.h"
#include "server/adapters/abilities.h"
#include "server/ent/shared.h"
#include "server/endpoint/fatal.h"
#include "server/tick/context.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::tick {
namespace {

namespace ep = transport::endpoint;
namespace proto = orrvik_core::proto;
namespace replicate = orrvik_core::ent::replicate;
using orrvik_core::ent::EntityId;
using orrvik_core::proto::ServerMessage;

/// Step 1: each stepping mod's step function over its own entities, with the world lent.
void step_mod_entities(Context& context, world::World& world) {
  world::OwnedEntities owned;
  {
    auto population = context.services.population->read();
    if (!population) sim::fatal("entity lock");
    owned = (*population)->owned_by_mod();
  }
  // The entities mirroring players belong to no mod.
  owned.erase(std::string(ent::kPlayerSource));
  // Nothing owned: nothing is lent and no step function runs.
  if (owned.empty()) return;
  const world::ModFailures failures =
      with_world_lent(context, world, [&] { return context.generator.entity_step(owned, 1); });
  log_hook_failures("entity step failed: {}", failures);
}

/// Step 2: one tick of every domain that holds entities; a domain without fluid is dry.
void move_entities(Context& context, const world::World& world) {
  // The players phase's lock order: population before ponds.
  auto population = context.services.population->write();
  if (!population) sim::fatal("entity lock");
  auto ponds = context.ponds->read();
  if (!ponds) sim::fatal("fluid lock");
  const ent::PhysicsTables tables{context.passable, context.second_physics};
  const auto fluid_of = [&](std::string_view domain) { return (*ponds)->find(domain); };
  (*population)->tick_occupied(world, fluid_of, tables);
}

/// The display names that player nametags fall back on, read once per phase when needed.
class NametagNames {
 public:
  explicit NametagNames(ep::Shared& endpoint) : endpoint_(endpoint) {}

  /// The player's name bound in the identity registry when that lock is free at once,
  /// else the online display name, else none.
  std::optional<std::string> of(const PlayerUuid& player) {
    if (auto identities = endpoint_.identities().try_lock()) {
      if (auto bound = (*identities)->name_of(player)) return bound;
    }
    if (!online_) {
      online_.emplace();
      for (auto& [uuid, name] : endpoint_.online_players()) online_->emplace(uuid, std::move(name));
    }
    const auto found = online_->find(player);
    if (found == online_->end()) return std::nullopt;
    return found->second;
  }

 private:
  ep::Shared& endpoint_;
  std::optional<std::map<PlayerUuid, std::string>> online_;
};

proto::Hands wire_hands(const ep::Shared& endpoint, const orrvik_core::ent::Hands& hands) {
  proto::Hands out;
  if (hands.held) out[0] = endpoint.wire_stack(*hands.held);
  if (hands.offhand) out[1] = endpoint.wire_stack(*hands.offhand);
  return out;
}

proto::EntityDef wire_spawn(const ep::Shared& endpoint, NametagNames& names,
                            const replicate::Spawn& spawn) {
  proto::EntityDef def;
  def.id = spawn.id.value;
  def.chunk = spawn.transform.chunk;
  def.local = spawn.transform.local;
  def.velocity = spawn.velocity;
  def.yaw = replicate::yaw_byte(spawn.transform.yaw);
  def.pitch = replicate::pitch_byte(spawn.transform.pitch);
  def.anim = spawn.anim;
  def.model = spawn.model;
  if (spawn.collider)
    def.collider = std::array<float, 2>{spawn.collider->width, spawn.collider->height};
  if (spawn.item) def.item = endpoint.wire_stack(*spawn.item);
  def.hands = wire_hands(endpoint, spawn.hands);
  if (spawn.nametag) {
    if (const auto* text = std::get_if<orrvik_core::ent::Nametag::Text>(&spawn.nametag->kind)) {
      def.nametag = text->text;
    } else {
      def.nametag = names.of(std::get<orrvik_core::ent::Nametag::Player>(spawn.nametag->kind).uuid);
    }
  }
  def.colour = spawn.colour;
  return def;
}

/// The messages of one viewer's replication, in their fixed order, each only when it has
/// something to say.
std::vector<ServerMessage> replication_messages(const ep::Shared& endpoint, NametagNames& names,
                                                const orrvik_core::ent::Replication& changes,
                                                std::uint64_t tick) {
  std::vector<ServerMessage> messages;
  if (!changes.spawns.empty()) {
    ServerMessage::EntitySpawn spawns;
    spawns.entities.reserve(changes.spawns.size());
    for (const auto& spawn : changes.spawns) {
      spawns.entities.push_back(wire_spawn(endpoint, names, spawn));
    }
    messages.emplace_back(std::move(spawns));
  }
  if (!changes.despawns.empty()) {
    ServerMessage::EntityDespawn despawns;
    despawns.ids.reserve(changes.despawns.size());
    for (const EntityId id : changes.despawns) despawns.ids.push_back(id.value);
    messages.emplace_back(std::move(despawns));
  }
  if (!changes.updates.empty()) {
    ServerMessage::EntityState state;
    state.tick = tick;
    state.deltas.reserve(changes.updates.size());
    for (const auto& update : changes.updates) {
      state.deltas.push_back({.id = update.id.value,
                              .chunk = update.chunk,
                              .local = update.local,
                              .velocity = update.velocity,
                              .yaw = update.yaw,
                              .pitch = update.pitch,
                              .anim = update.anim,
                              .colour = update.colour});
    }
    messages.emplace_back(std::move(state));
  }
  if (!changes.armed.empty()) {
    ServerMessage::EntityArmed armed;
    armed.hands.reserve(changes.armed.size());
    for (const auto& record : changes.armed) {
      armed.hands.push_back({.id = record.id.value, .hands = wire_hands(endpoint, record.hands)});
    }
    messages.emplace_back(std::move(armed));
  }
  return messages;
}

/// Numbers every live entity's domain into `carry` (see `CarryOver::entity_domains`).
void number_domains(const ent::Population& entities, CarryOver& carry) {
  carry.entity_domains.assign(entities.entities().slots().size(), 0);
  carry.domain_names.clear();
  for (const auto& [id, domain] : entities.domains()) {
    // An id of an earlier occupant of the slot says nothing of the current one.
    if (entities.entities().get(id) == nullptr || domain == ent::kDefaultDomain) continue;
    auto name = std::find(carry.domain_names.begin(), carry.domain_names.end(), domain);
    if (name == carry.domain_names.end())
      name = carry.domain_names.insert(name, std::string_view(domain));
    carry.entity_domains[id.index()] =
        static_cast<std::uint32_t>(name - carry.domain_names.begin()) + 1;
  }
}

/// The number `number_domains` gave `domain`; none when no entity is in it.
std::optional<std::uint32_t> domain_number(const CarryOver& carry, std::string_view domain) {
  if (domain == ent::kDefaultDomain) return 0;
  const auto name = std::find(carry.domain_names.begin(), carry.domain_names.end(), domain);
  if (name == carry.domain_names.end()) return std::nullopt;
  return static_cast<std::uint32_t>(name - carry.domain_names.begin()) + 1;
}

/// Step 4: every player with a body is told what changed about the entities of its domain
/// within its view; trackers of players without a body go.
void replicate_entities(Context& context, std::uint64_t tick) {
  auto population = context.services.population->read();
  if (!population) sim::fatal("entity lock");
  const ent::Population& entities = **population;
  ep::Shared& endpoint = context.endpoint;
  ep::Bodies& bodies = *endpoint.bodies();
  std::lock_guard lock(bodies.mutex);
  auto& trackers = context.carry.trackers;
  NametagNames names(endpoint);
  // Each viewer looks only at the columns its view reaches, and tells the domains of what
  // it finds there by number.
  context.carry.interest.rebuild(entities.entities());
  number_domains(entities, context.carry);
  const std::vector<std::uint32_t>& entity_domains = context.carry.entity_domains;
  orrvik_core::ent::Replication& changes = context.carry.replication;

  for (const auto& [viewer, body] : bodies.map) {
    orrvik_core::ent::Tracker& tracker = trackers[viewer];
    std::optional<EntityId> own;
    if (const auto found = entities.players().find(viewer); found != entities.players().end()) {
      own = found->second;
    }
    const std::optional<std::uint32_t> domain = domain_number(context.carry, body.domain);
    tracker.update(
        entities.entities(), context.carry.interest, body.chunk, endpoint.view_distance,
        endpoint.vertical_view_distance, own,
        [&](EntityId id) { return domain == entity_domains[id.index()]; }, changes);
    std::vector<ServerMessage> messages = replication_messages(endpoint, names, changes, tick);
    if (messages.empty()) continue;
    if (endpoint.push_entity_messages(viewer, std::move(messages))) {
      // Everything waiting for the viewer is gone: the next update resends in full.
      endpoint.repeated_warnings.warn(kTickTarget, "entity queue overflowed; resending in full",
                                      {{"uuid", viewer.debug()}});
      tracker.clear();
    }
  }
  std::erase_if(trackers, [&](const auto& entry) { return !bodies.map.contains(entry.first); });
}

}  // namespace

void entities_phase(Context& context, world::World& world, Working& working, std::uint64_t tick) {
  step_mod_entities(context, world);
  move_entities(context, world);

  // The rides that scripts ended join those the players phase ended, after them.
  if (context.services.entities) {
    std::vector<orrvik_core::script::vm::DismountEvent> asked =
        context.services.entities->take_dismounts();
    std::ranges::move(asked, std::back_inserter(working.dismounts));
  }
  if (!working.dismounts.empty()) {
    orrvik_core::script::vm::ScriptVm* vm = script_vm(context);
    with_world_lent(context, world, [&] {
      for (const auto& dismount : working.dismounts) {
        if (vm == nullptr) continue;
        log_hook_failures("mod disabled after an on_dismount failure: {}",
                          vm->dismounted(dismount).failures);
      }
    });
  }

  replicate_entities(context, tick);
}

}  // namespace orrvik_server::tick
