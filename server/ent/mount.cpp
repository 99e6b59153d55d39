// Boarding, driving, seating and getting off a mount, and the record of last tick's rides.
#include "server/ent/mount.h"

#include <cmath>
#include <limits>
#include <utility>

namespace orrvik_server::mount {

namespace {

namespace phys = orrvik_core::phys;
using orrvik_core::ChunkPos;

/// Cells along one side of a chunk.
constexpr float kMountChunkCells = 48.0f;
/// 2π as a 32-bit float.
constexpr float kMountTau = 6.2831855f;

/// `chunk` moved by `k` chunks, kept within the 32-bit range.
std::int32_t moved_chunk(std::int32_t chunk, std::int32_t k) {
  // The sum is taken in 64 bits because a 32-bit overflow is undefined; 2147483647 moved by 1
  // stays 2147483647.
  const std::int64_t sum = std::int64_t{chunk} + k;
  if (sum > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (sum < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(sum);
}

// Reads the place from `body` as it stands now, so a body that is to be moved must be moved before
// the call.
DismountEvent event_of(const PlayerUuid& player, const PlayerSim& body, EntityId mount,
                       DismountReason reason) {
  const std::array<double, 3> at = block_position(body.chunk, body.position);
  DismountEvent event;
  event.player = player;
  event.entity = mount.value;
  event.reason = reason;
  event.domain = body.domain;
  event.x = at[0];
  event.y = at[1];
  event.z = at[2];
  return event;
}

}  // namespace

// A quarter turn, 0.25, gives about -1.5708.
float look_yaw_radians(float turns) { return turns * -kMountTau; }

std::array<double, 3> block_position(const ChunkPos& chunk, const phys::Vec3& local) {
  return {orrvik_core::block_coordinate(chunk.x, local[0]),
          orrvik_core::block_coordinate(chunk.y, local[1]),
          orrvik_core::block_coordinate(chunk.z, local[2])};
}

std::expected<void, MountRefusal> board(const ent::Population& population, BodyMap& bodies,
                                        const PlayerUuid& rider, EntityId mount,
                                        const MountOptions& options) {
  const auto found = bodies.find(rider);
  if (found == bodies.end()) return std::unexpected(MountRefusal::NotConnected);
  PlayerSim& body = found->second;

  const orrvik_core::ent::Entity* entity = population.get(mount);
  if (entity == nullptr) return std::unexpected(MountRefusal::NoSuchEntity);

  bool a_player = entity->model == kPlayerLikeModel;
  // The model test misses a player whose entity wears another model, so the player table is
  // searched as well.
  for (const auto& [player, id] : population.players()) a_player = a_player || id == mount;
  if (a_player) return std::unexpected(MountRefusal::APlayer);

  const auto collider = orrvik_core::ent::usable_collider(*entity);
  if (!collider) return std::unexpected(MountRefusal::NoCollider);
  const phys::Shape shape = *collider;

  const std::string_view domain = population.domain_of(mount);
  bool ridden = false;
  // The rider's own record is skipped, so boarding the same mount again does not count as ridden
  // by another.
  for (const auto& [player, other] : bodies) {
    ridden = ridden || (player != rider && other.riding && other.riding->mount == mount);
  }
  if (domain != body.domain) return std::unexpected(MountRefusal::AnotherDomain);
  if (ridden) return std::unexpected(MountRefusal::Ridden);
  const bool same_mount = body.riding && body.riding->mount == mount;
  if (body.riding && !same_mount) return std::unexpected(MountRefusal::AlreadyRiding);

  RideState ride;
  ride.domain = std::string(domain);
  ride.mount = mount;
  ride.shape = shape;
  ride.chunk = entity->transform.chunk;
  ride.local = entity->transform.local;
  ride.velocity = entity->velocity;
  // Renewing a ride keeps the running jump timer; starting it at 0 would let a rider shorten the
  // wait by boarding again.
  ride.jump_timer = same_mount ? body.riding->jump_timer : 0;
  ride.on_ground = entity->on_ground;
  // Without a chosen seat the rider sits on top of the collider: a height of 30 cells gives {0,
  // 30, 0}.
  ride.seat = options.seat.value_or(phys::Vec3{0.0f, shape.height, 0.0f});
  ride.speed = entity->speed;
  ride.sneak_dismounts = options.sneak_dismounts;
  body.riding = std::move(ride);
  // Needs `body.riding` set just above, and uses the entity's own yaw; from the next drive on, the
  // rider's look sets it.
  seat_rider(body, entity->transform.yaw);
  body.fall = 0.0f;
  return {};
}

// Computes the body's place from the mount's, not from the body's last one, so repeated calls with
// the same ride and yaw give the same result.
void seat_rider(PlayerSim& body, float yaw) {
  if (!body.riding) return;
  const RideState& ride = *body.riding;
  const phys::Vec3 seat = orrvik_core::ent::mount::seat_offset(ride.seat, yaw);
  std::array<std::int32_t, 3> chunk = {ride.chunk.x, ride.chunk.y, ride.chunk.z};
  phys::Vec3 position{};
  for (std::size_t a = 0; a < 3; ++a) {
    float p = ride.local[a] + seat[a];
    // Number of whole chunks crossed, rounded down so that negative cells carry into the chunk
    // below. 47 + 3 = 50 gives k = 1 and cell 2; -1 gives k = -1 and cell 47.
    const std::int32_t k = phys::floor_cell(p / kMountChunkCells);
    if (k != 0) {
      chunk[a] = moved_chunk(chunk[a], k);
      p -= kMountChunkCells * static_cast<float>(k);
    }
    position[a] = p;
  }
  body.chunk = ChunkPos{chunk[0], chunk[1], chunk[2]};
  body.position = position;
  body.velocity = ride.velocity;
  body.jump_cooldown = 0;
  body.on_ground = ride.on_ground;
}

RideOutcome ride(ent::Population& population, const PlayerUuid& player, PlayerSim& body,
                 const phys::Intent& intent, const DriveViews& views) {
  if (!body.riding) return {};
  const auto got_off = [&](DismountReason reason, bool stay) {
    return RideOutcome{RideOutcome::Kind::GotOff, alight(player, body, reason, stay)};
  };
  // Tested first: the body already lies in another domain, where the mount's coordinates mean
  // nothing, so it stays where it is.
  if (body.domain != body.riding->domain) return got_off(DismountReason::Gone, true);
  if (intent.gait == phys::Gait::Sneak && body.riding->sneak_dismounts) {
    return got_off(DismountReason::Sneak, false);
  }

  const float yaw = look_yaw_radians(body.look[0]);
  phys::Intent drive = intent;
  drive.fly = false;
  const std::optional<ent::Driven> driven =
      population.drive(body.riding->mount, body.domain, views.world, yaw, views.fluid,
                       views.tables, drive, body.riding->jump_timer);
  // The ride still holds the values of the last successful drive or of boarding, and `alight` puts
  // the body there.
  if (!driven) return got_off(DismountReason::Gone, false);

  RideState& ride = *body.riding;
  ride.shape = driven->collider;
  ride.chunk = driven->chunk;
  ride.local = driven->local;
  ride.velocity = driven->velocity;
  ride.jump_timer = driven->cooldown;
  ride.on_ground = driven->on_ground;
  ride.speed = driven->speed;
  // Must follow the copies above, since the seat is placed from the ride's new chunk, local
  // position and velocity.
  seat_rider(body, yaw);
  return RideOutcome{RideOutcome::Kind::Riding, std::nullopt};
}

std::optional<DismountEvent> alight(const PlayerUuid& player, PlayerSim& body,
                                    DismountReason reason, bool stay) {
  if (!body.riding) return std::nullopt;
  // Moved out first, because `reset` destroys the ride whose fields are needed below.
  const RideState ride = std::move(*body.riding);
  body.riding.reset();
  body.velocity = {0.0f, 0.0f, 0.0f};
  if (!stay) {
    body.chunk = ride.chunk;
    body.position = ride.local;
    body.jump_cooldown = 0;
    body.on_ground = ride.on_ground;
  }
  body.fall = 0.0f;
  // Comes after the move, so the event reports where the body ends up.
  return event_of(player, body, ride.mount, reason);
}

void Rides::note(const BodyMap& bodies) {
  // Starting from empty drops riders who got off since the last call, so `departed` does not
  // report them again.
  rides_.clear();
  for (const auto& [player, body] : bodies) {
    if (!body.riding) continue;
    rides_.emplace(player, Ride{body.domain, body.riding->mount,
                                block_position(body.chunk, body.position)});
  }
}

std::vector<DismountEvent> Rides::departed(const std::set<PlayerUuid>& present) {
  std::vector<DismountEvent> events;
  for (auto it = rides_.begin(); it != rides_.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    // Built from the record alone, so the leaver's body record may already be gone.
    DismountEvent event;
    event.player = it->first;
    event.entity = it->second.mount.value;
    event.reason = DismountReason::Leave;
    event.domain = std::move(it->second.domain);
    event.x = it->second.position[0];
    event.y = it->second.position[1];
    event.z = it->second.position[2];
    events.push_back(std::move(event));
    // Erasing makes the report a one-time one; `erase` returns the next entry, which keeps the
    // loop valid.
    it = rides_.erase(it);
  }
  return events;
}

}  // namespace orrvik_server::mount
