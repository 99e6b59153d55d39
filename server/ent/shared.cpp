// The entity service handle: entities under the population lock, players' bodies under the
// endpoint's body mutex, and the three queues the tick drains.
#include "server/ent/shared.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <mutex>
#include <shared_mutex>

#include "server/ent/mount.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::ent {

namespace {

namespace mounts = orrvik_server::mount;
using transport::endpoint::PlayerSim;

/// Takes a whole queue, leaving it empty; nothing when the queue is poisoned.
template <class T>
std::vector<T> take_queue(orrvik_core::Poisonable<std::vector<T>>& queue) {
  auto held = queue.lock();
  if (!held) return {};
  std::vector<T> taken;
  // The swap leaves an empty queue behind and copies no entry, so the lock is held briefly. An
  // entry queued while the caller works through the result waits for the next take.
  taken.swap(**held);
  return taken;
}

/// Appends to a queue; the entry is dropped when the queue is poisoned.
template <class T>
void queue_onto(orrvik_core::Poisonable<std::vector<T>>& queue, T entry) {
  auto held = queue.lock();
  if (held) (*held)->push_back(std::move(entry));
}

/// A finite value, else 1; then kept within 0 ..= `max`.
float ability_factor(float value, float max) {
  // `std::clamp` hands a NaN straight back, so this test has to come first. With a `max` of 16, 20
  // becomes 16, -3 becomes 0 and infinity becomes 1, not 16.
  if (!std::isfinite(value)) return 1.0f;
  return std::clamp(value, 0.0f, max);
}

}  // namespace

// `registry` may be null, and `transfer` then refuses every request. The other two pointers are
// dereferenced without a test and must not be null.
Shared::Shared(SharedPopulation population,
               std::shared_ptr<transport::endpoint::SharedDomains> registry,
               std::shared_ptr<transport::endpoint::Bodies> bodies)
    : population_(std::move(population)),
      registry_(std::move(registry)),
      bodies_(std::move(bodies)) {}

std::optional<EntityId> Shared::spawn(Entity entity) {
  // An entity at no place, or past the world's edge, could never be stepped or stored.
  const auto& local = entity.transform.local;
  if (!std::isfinite(local[0]) || !std::isfinite(local[1]) || !std::isfinite(local[2]) ||
      !orrvik_core::ent::chunk_in_world(entity.transform.chunk)) {
    return std::nullopt;
  }
  auto held = population_->write();
  if (!held) return std::nullopt;
  return (*held)->spawn(std::move(entity));
}

bool Shared::despawn(EntityId id) {
  auto held = population_->write();
  if (!held) return false;
  const std::optional<Entity> gone = (*held)->despawn(id);
  if (!gone) return false;

  // The body mutex is taken inside the population's write lock, the same order as in `mount`.
  // Holding both means nobody can board the entity between its removal and this sweep over its
  // riders.
  std::lock_guard bodies(bodies_->mutex);
  for (auto& [player, body] : bodies_->map) {
    if (!body.riding || body.riding->mount != id) continue;
    // `alight` is given only the body, and the entity can no longer be looked up, so its last
    // place is copied into the ride first.
    body.riding->chunk = gone->transform.chunk;
    body.riding->local = gone->transform.local;
    if (auto event = mounts::alight(player, body, mounts::DismountReason::Gone, false)) {
      heard_later(std::move(*event));
    }
  }
  return true;
}

std::optional<Entity> Shared::get(EntityId id) {
  auto held = population_->read();
  if (!held) return std::nullopt;
  const Entity* entity = (*held)->get(id);
  if (entity == nullptr) return std::nullopt;
  // The caller gets a copy, made under the read lock. Changing it does not reach the population;
  // `patch` does that.
  return *entity;
}

bool Shared::patch(EntityId id, const orrvik_core::ent::Patch& patch) {
  auto held = population_->write();
  if (!held) return false;
  Entity* entity = (*held)->get_mut(id);  // marks the chunk it leaves
  // A patch that is refused also returns here, after `get_mut` has already marked the old chunk.
  if (entity == nullptr || !patch.apply(*entity)) return false;
  // ... and the one it arrives in, so that a restart finds it there.
  (*held)->dirty_chunk((*held)->domain_of(id), entity->transform.chunk);
  return true;
}

std::optional<EntityId> Shared::player(const PlayerUuid& player) {
  auto held = population_->read();
  if (!held) return std::nullopt;
  const auto& players = (*held)->players();
  const auto found = players.find(player);
  if (found == players.end()) return std::nullopt;
  return found->second;
}

std::vector<EntityId> Shared::within(std::array<double, 3> centre, double radius,
                                     std::optional<std::string> source) {
  auto held = population_->read();
  if (!held) return {};
  const Transform at = Transform::from_world(centre[0], centre[1], centre[2]);
  // The store measures in cells, three to a block: a radius of 2.5 blocks searches 7.5 cells.
  const auto cells = static_cast<float>(radius * 3.0);
  // Nothing lies at a negative (or NaN) distance; the store compares squares.
  if (!(cells >= 0.0f)) return {};
  const Entities& entities = (*held)->entities();
  std::vector<std::pair<EntityId, float>> found = entities.within(at, cells);
  // Equal distances in slot order, whatever the slots' generations.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    // `std::strong_order` is a total order over floats, so `std::sort` gets a consistent
    // comparison for whatever the store returns. With distances 4, 1 and 4 in slots 7, 9 and 2,
    // the result is slots 9, 2, 7.
    const std::strong_ordering by_distance = std::strong_order(a.second, b.second);
    if (by_distance != 0) return by_distance < 0;
    return a.first.index() < b.first.index();
  });
  std::vector<EntityId> ids;
  ids.reserve(found.size());
  for (const auto& [id, distance] : found) {
    // The ids came from this same store and the read lock is still held, so `get` cannot return
    // null here. Without a `source` the test is skipped and every id stays.
    if (source && entities.get(id)->source != *source) continue;
    ids.push_back(id);
  }
  return ids;
}

std::size_t Shared::slots() {
  auto held = population_->read();
  return held ? (*held)->entities().slots().size() : 0;
}

bool Shared::move_player(const PlayerUuid& player, std::array<double, 3> pos) {
  // A non-finite position would leave the body at no place at all.
  if (!std::isfinite(pos[0]) || !std::isfinite(pos[1]) || !std::isfinite(pos[2])) return false;
  const Transform to = Transform::from_world(pos[0], pos[1], pos[2]);
  if (!orrvik_core::ent::chunk_in_world(to.chunk)) return false;
  // The event is carried out of the block below so that the body mutex is released before the
  // queue's lock is taken.
  std::optional<DismountEvent> event;
  {
    std::lock_guard bodies(bodies_->mutex);
    const auto found = bodies_->map.find(player);
    if (found == bodies_->map.end()) return false;
    PlayerSim& body = found->second;
    body.chunk = to.chunk;
    body.position = to.local;
    body.velocity = {0.0f, 0.0f, 0.0f};
    // The flag is true here, where the body already has its new place, and false in `dismount` and
    // `despawn`, which set the player down at the mount. No event comes back for a player who was
    // not riding, and the move still succeeds.
    event = mounts::alight(player, body, mounts::DismountReason::Dismount, true);
  }
  if (event) heard_later(std::move(*event));
  return true;
}

bool Shared::select_slot(const PlayerUuid& player, std::uint16_t slot) {
  {
    std::lock_guard bodies(bodies_->mutex);
    if (!bodies_->map.contains(player)) return false;
  }
  auto held = selections_.lock();
  if (!held) return false;
  (*held)->push_back(SlotSelection{player, slot});
  return true;
}

bool Shared::shove_player(const PlayerUuid& player, std::array<float, 3> impulse) {
  // A non-finite impulse would leave the body with no velocity to speak of.
  if (!std::isfinite(impulse[0]) || !std::isfinite(impulse[1]) || !std::isfinite(impulse[2])) {
    return false;
  }
  // One rule serves both the walking body and the mount. Axis 1 points up: an impulse of {0, 5, 2}
  // on a velocity of {1, 0, 0} gives {1, 5, 2} and clears `on_ground`, while a level or downward
  // impulse leaves the flag alone.
  const auto push = [&](orrvik_core::phys::Vec3& velocity, bool& on_ground) {
    for (std::size_t a = 0; a < 3; ++a) velocity[a] += impulse[a];
    if (impulse[1] > 0.0f) on_ground = false;
  };
  EntityId ridden;
  {
    std::lock_guard bodies(bodies_->mutex);
    const auto found = bodies_->map.find(player);
    if (found == bodies_->map.end()) return false;
    PlayerSim& body = found->second;
    if (!body.riding) {
      push(body.velocity, body.on_ground);
      return true;
    }
    // Only the id leaves the block. Taking the population lock with the body mutex still held
    // would reverse the order used by `mount` and `despawn`, and the two orders together could
    // deadlock.
    ridden = body.riding->mount;
  }
  auto held = population_->write();
  if (!held) return false;
  Entity* entity = (*held)->get_mut(ridden);
  if (entity == nullptr) return false;
  push(entity->velocity, entity->on_ground);
  return true;
}

bool Shared::transfer(EntityId id, std::string_view domain, std::array<double, 3> pos) {
  {
    auto held = population_->read();
    if (!held || (*held)->get(id) == nullptr) return false;
  }
  if (!registry_) return false;
  {
    std::shared_lock lock(registry_->lock);
    const auto& registry = registry_->registry;
    // A domain counts as known through either its spec or an instance carrying its id. Nothing
    // moves yet: the request is queued only after the registry's lock is released.
    bool known = registry.spec(domain).has_value();
    for (const auto& instance : registry.instances()) known = known || instance.id == domain;
    if (!known) return false;
  }
  auto held = transfers_.lock();
  if (!held) return false;
  (*held)->push_back(TransferRequest{std::string(domain), id, pos});
  return true;
}

bool Shared::set_abilities(const PlayerUuid& player, std::optional<Abilities> abilities) {
  std::lock_guard bodies(bodies_->mutex);
  const auto found = bodies_->map.find(player);
  if (found == bodies_->map.end()) return false;
  PlayerSim& body = found->second;
  if (!abilities) {
    // Removing abilities that are already absent keeps `abilities_sent` as it is, so a repeated
    // removal does not mark them unsent.
    if (body.abilities) {
      body.abilities.reset();
      body.abilities_sent = false;
    }
    return true;
  }
  abilities->speed = ability_factor(abilities->speed, kMaxAbilitySpeed);
  abilities->gravity = ability_factor(abilities->gravity, kMaxAbilityGravity);
  // The comparison follows the clamping, so asking for speed 20 twice stores 16 once and the
  // second call changes nothing. Comparing the raw value would mark the abilities unsent on every
  // such call.
  if (body.abilities != abilities) {
    body.abilities = abilities;
    body.abilities_sent = false;
  }
  return true;
}

std::expected<void, MountRefusal> Shared::mount(const PlayerUuid& player, EntityId ridden,
                                                MountOptions options) {
  auto held = population_->read();
  if (!held) return std::unexpected(MountRefusal::NotConnected);
  // Both locks stay held through `board`, so the entity cannot be despawned between the checks on
  // it and the change to the body.
  std::lock_guard bodies(bodies_->mutex);
  return mounts::board(**held, bodies_->map, player, ridden, options);
}

bool Shared::dismount(const PlayerUuid& player) {
  std::optional<DismountEvent> event;
  {
    std::lock_guard bodies(bodies_->mutex);
    const auto found = bodies_->map.find(player);
    if (found == bodies_->map.end()) return false;
    event = mounts::alight(player, found->second, mounts::DismountReason::Dismount, false);
  }
  if (!event) return false;
  heard_later(std::move(*event));
  return true;
}

std::optional<EntityId> Shared::mounted(const PlayerUuid& player) {
  std::lock_guard bodies(bodies_->mutex);
  const auto found = bodies_->map.find(player);
  if (found == bodies_->map.end() || !found->second.riding) return std::nullopt;
  return found->second.riding->mount;
}

// `despawn` calls this with the population and body locks held, so it may take nothing but the
// queue's own lock.
void Shared::heard_later(DismountEvent event) { queue_onto(dismounts_, std::move(event)); }

std::vector<DismountEvent> Shared::take_dismounts() { return take_queue(dismounts_); }

std::vector<TransferRequest> Shared::take_transfers() { return take_queue(transfers_); }

std::vector<SlotSelection> Shared::take_selections() { return take_queue(selections_); }

}  // namespace orrvik_server::ent
