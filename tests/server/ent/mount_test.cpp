// Riding: the boarding checks and their order, seats turned and carried across chunk faces,
// driving a mount over a floor, every way off a mount, and the record of last tick's rides.
#include "server/ent/mount.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/server/world/world_fixture.h"

namespace orrvik_server::mount {
namespace {

namespace phys = orrvik_core::phys;
using orrvik_core::ChunkPos;
using orrvik_core::ent::Entity;

// Players differ in their first byte alone, so equal numbers give equal ids.
PlayerUuid rider_uuid(std::uint8_t n) {
  PlayerUuid uuid;
  uuid.bytes[0] = n;
  return uuid;
}

/// A horse standing at `local` cells of chunk (0, 0, 0): 3 cells wide, 4.5 high.
Entity horse(phys::Vec3 local = {24, 0, 24}) {
  Entity entity;
  entity.source = "t:stable";
  entity.model = "t:horse";
  entity.transform.local = local;
  entity.collider = phys::Shape{3.0f, 4.5f};
  entity.on_ground = true;
  return entity;
}

const PlayerUuid kRider = rider_uuid(1);
const PlayerUuid kOther = rider_uuid(2);

// Starts each test on a flat floor with an empty population and two connected bodies, kRider and
// kOther, neither riding. Other players count as not connected until a test adds a body for them.
class MountTest : public world::testing::ResidentTest {
 protected:
  void SetUp() override {
    ResidentTest::SetUp();
    flat_floor();
    bodies[kRider] = PlayerSim{};
    bodies[kOther] = PlayerSim{};
  }
  // Spawned entities begin in the overworld, so a mount meant for another domain is moved there
  // afterwards.
  EntityId add(Entity entity, std::string_view domain = "overworld") {
    const EntityId id = population.spawn(std::move(entity));
    if (domain != "overworld") population.set_domain(id, domain);
    return id;
  }
  std::expected<void, MountRefusal> board_as(const PlayerUuid& player, EntityId id,
                                             MountOptions options = {}) {
    return board(population, bodies, player, id, options);
  }
  // Stands for one tick of riding. The driven set is cleared first, so what it holds afterwards
  // comes from this ride alone. The player must have a body, or `at` throws.
  RideOutcome ride_once(const PlayerUuid& player, phys::Intent intent = {}) {
    population.clear_driven();
    return ride(population, player, bodies.at(player), intent,
                DriveViews{world(), nullptr, ent::PhysicsTables{}});
  }

  ent::Population population;
  BodyMap bodies;
};

TEST_F(MountTest, BoardingRefusalsComeInTheirOrder) {
  const EntityId plain = add(horse());
  Entity puppet = horse();
  puppet.model = "engine:player";
  puppet.collider.reset();  // the player check comes before the collider's
  const EntityId player_model = add(puppet);
  const EntityId own_body = population.sync_player(kRider, {}, {}, 0, 0, true, 0, {});
  const auto with_collider = [&](std::optional<phys::Shape> shape) {
    Entity entity = horse();
    entity.collider = shape;
    return add(entity);
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Two refusals fit this mount for kRider: it is in another domain and it is ridden. The table
  // below expects the domain to be the one reported.
  const EntityId elsewhere_ridden = add(horse(), "t:nether");
  // The rider has to be in the mount's domain before boarding, or this setup would itself be
  // refused.
  bodies[kOther].domain = "t:nether";
  ASSERT_TRUE(board_as(kOther, elsewhere_ridden));
  const EntityId ridden_here = add(horse());
  // A third player is needed because kOther already rides, and boarding a second mount is refused
  // as AlreadyRiding.
  bodies[rider_uuid(3)] = PlayerSim{};
  ASSERT_TRUE(board_as(rider_uuid(3), ridden_here));

  struct Case {
    const char* name;
    PlayerUuid player;
    EntityId id;
    MountRefusal refusal;
  };
  const Case cases[] = {
      {"no body", rider_uuid(9), plain, MountRefusal::NotConnected},
      {"stale id", kRider, EntityId::of(plain.index(), plain.generation() + 1),
       MountRefusal::NoSuchEntity},
      {"beyond the slots", kRider, EntityId::of(500, 0), MountRefusal::NoSuchEntity},
      {"own body entity", kRider, own_body, MountRefusal::APlayer},
      {"player model", kRider, player_model, MountRefusal::APlayer},
      {"no collider", kRider, with_collider(std::nullopt), MountRefusal::NoCollider},
      {"width 0", kRider, with_collider(phys::Shape{0, 4}), MountRefusal::NoCollider},
      {"width 48.5", kRider, with_collider(phys::Shape{48.5f, 4}), MountRefusal::NoCollider},
      {"NaN height", kRider, with_collider(phys::Shape{3, nan}), MountRefusal::NoCollider},
      {"other domain, ridden there", kRider, elsewhere_ridden, MountRefusal::AnotherDomain},
      {"ridden by another", kRider, ridden_here, MountRefusal::Ridden},
  };
  for (const Case& c : cases) {
    // The size is compared because player 9 has no body: a lookup that inserts a missing key would
    // quietly create one while refusing.
    const BodyMap before = bodies;
    const auto answer = board_as(c.player, c.id);
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error(), c.refusal) << c.name;
    EXPECT_EQ(bodies.size(), before.size()) << c.name;
    EXPECT_FALSE(bodies.at(kRider).riding.has_value()) << c.name;
  }

  ASSERT_TRUE(board_as(kRider, plain));
  // The second horse is free and usable, so the existing ride is the sole ground for refusal, and
  // that ride must survive the attempt.
  const auto again = board_as(kRider, add(horse()));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), MountRefusal::AlreadyRiding);
  EXPECT_EQ(bodies.at(kRider).riding->mount, plain);
}

TEST_F(MountTest, BoardingCopiesTheMountAndSeatsTheRiderAtItsHeight) {
  Entity big = horse({10, 3, 20});
  // 48 cells is still accepted in both directions, while 48.5 is refused in the test above.
  big.collider = phys::Shape{48, 48};
  big.transform.chunk = {2, 0, -1};
  big.transform.yaw = 1.3f;  // a seat straight above the feet is not turned
  big.velocity = {0.5f, 0, 0};
  big.speed = 2.5f;
  const EntityId id = add(big);
  // Left over from before the ride; boarding has to clear both, or the old fall would still count
  // after getting off.
  bodies.at(kRider).fall = 40;
  bodies.at(kRider).jump_cooldown = 7;

  // Without a seat in the options, the seat becomes the collider's height straight above the feet,
  // here (0, 48, 0).
  ASSERT_TRUE(board_as(kRider, id, MountOptions{std::nullopt, false}));
  const PlayerSim& body = bodies.at(kRider);
  const RideState want{"overworld", id, phys::Shape{48, 48}, {2, 0, -1}, {10, 3, 20},
                       {0.5f, 0, 0}, 0, true, {0, 48, 0}, 2.5f, false};
  EXPECT_EQ(*body.riding, want);
  EXPECT_EQ(body.chunk, (ChunkPos{2, 1, -1}));  // 3 + 48 crosses into the chunk above
  // 3 + 48 = 51 cells is 3 cells into the next chunk, so the local height looks unchanged and only
  // the chunk shows the difference.
  EXPECT_EQ(body.position, (phys::Vec3{10, 3, 20}));
  EXPECT_EQ(body.velocity, (phys::Vec3{0.5f, 0, 0}));
  EXPECT_EQ(body.jump_cooldown, 0);
  EXPECT_TRUE(body.on_ground);
  EXPECT_EQ(body.fall, 0.0f);
  EXPECT_EQ(riding_record(*body.riding).mount, id.value);
}

// Boarding the mount one already rides is not refused as AlreadyRiding. It replaces the seat and
// the sneak option but keeps the running state, so boarding again cannot be used to reset the jump
// timer.
TEST_F(MountTest, BoardingTheSameMountAgainKeepsItsJumpTimer) {
  const EntityId id = add(horse());
  ASSERT_TRUE(board_as(kRider, id, MountOptions{phys::Vec3{0, 1, 0}, true}));
  bodies.at(kRider).riding->jump_timer = 5;
  ASSERT_TRUE(board_as(kRider, id, MountOptions{phys::Vec3{0, 2, 0}, false}));
  const RideState& ride = *bodies.at(kRider).riding;
  EXPECT_EQ(ride.jump_timer, 5);
  EXPECT_EQ(ride.seat, (phys::Vec3{0, 2, 0}));
  EXPECT_FALSE(ride.sneak_dismounts);
}

// The rider's place is the mount's place plus the seat turned by the yaw, then wrapped into chunks
// of 48 cells. East: 47 + 2 = 49, cell 1 of the next chunk. West: 1 − 3 = −2, cell 46 of the chunk
// before. Up: 47 + 3 = 50, cell 2 of the chunk above.
TEST_F(MountTest, SeatsTurnWithTheMountAndCrossChunkFaces) {
  struct Case {
    const char* name;
    phys::Vec3 local;
    phys::Vec3 seat;
    float yaw;
    ChunkPos chunk;
    phys::Vec3 position;
  };
  const Case cases[] = {
      {"east face", {47, 10, 24}, {2, 1, 0}, 0, {1, 0, 0}, {1, 11, 24}},
      {"west face", {1, 10, 24}, {-3, 1, 0}, 0, {-1, 0, 0}, {46, 11, 24}},
      {"up and over", {24, 47, 24}, {0, 3, 0}, 2.0f, {0, 1, 0}, {24, 2, 24}},
      // Half a turn: +z in the mount's frame points to −z.
      {"turned back", {24, 10, 1}, {0, 0, 2}, 3.14159265f, {0, 0, -1}, {24, 10, 47}},
  };
  for (const Case& c : cases) {
    PlayerSim body;
    RideState ride;
    ride.domain = "overworld";
    ride.local = c.local;
    ride.seat = c.seat;
    body.riding = ride;
    seat_rider(body, c.yaw);
    EXPECT_EQ(body.chunk, c.chunk) << c.name;
    // Compared with a tolerance, because the half turn is a rounded pi and leaves a tiny sideways
    // part in the turned seat.
    for (std::size_t a = 0; a < 3; ++a) {
      EXPECT_NEAR(body.position[a], c.position[a], 1e-3) << c.name << " axis " << a;
    }
  }
  PlayerSim walker;
  walker.position = {1, 2, 3};
  seat_rider(walker, 0.5f);  // rides nothing: left alone
  EXPECT_EQ(walker.position, (phys::Vec3{1, 2, 3}));
}

TEST_F(MountTest, RidingDrivesTheMountWhereTheRiderLooks) {
  const EntityId id = add(horse({24, 0, 24}));
  ASSERT_TRUE(board_as(kRider, id));
  // Looks are counted in whole turns, while the mount's yaw is in radians; look_yaw_radians
  // converts between them.
  bodies.at(kRider).look = {0.25f, 0};  // a quarter turn
  phys::Intent forward;
  forward.walk = {0, 1};
  forward.fly = true;  // a mount never flies

  for (int t = 0; t < 10; ++t) {
    const RideOutcome outcome = ride_once(kRider, forward);
    ASSERT_EQ(outcome.kind, RideOutcome::Kind::Riding);
    EXPECT_FALSE(outcome.event.has_value());
  }
  const Entity& mount = *population.get(id);
  const PlayerSim& body = bodies.at(kRider);
  // Holds after the last tick alone, since ride_once clears the set before each one.
  EXPECT_TRUE(population.driven().contains(id));
  EXPECT_EQ(mount.transform.yaw, look_yaw_radians(0.25f));
  EXPECT_GT(mount.transform.local[2], 25.0f);  // walked along +z
  EXPECT_EQ(mount.transform.local[1], 0.0f);   // stayed on the floor, not flying
  // The ride keeps its own copy of the mount's state, refreshed on each tick; it is what remains
  // to place the rider if the mount disappears.
  EXPECT_EQ(body.riding->local, mount.transform.local);
  EXPECT_EQ(body.riding->velocity, mount.velocity);
  // The default seat lies at the collider's height, so the rider sits 4.5 cells above the mount's
  // feet.
  EXPECT_EQ(body.position[1], mount.transform.local[1] + 4.5f);
  EXPECT_EQ(body.position[2], mount.transform.local[2]);
}

TEST_F(MountTest, SneakingGetsOffOnlyWhereTheRideAllowsIt) {
  phys::Intent sneak;
  sneak.walk = {0, 1};
  sneak.gait = phys::Gait::Sneak;

  const EntityId steady = add(horse({10, 0, 10}));
  // With the option off, sneaking is just a gait for the mount and the ride goes on.
  ASSERT_TRUE(board_as(kOther, steady, MountOptions{std::nullopt, false}));
  EXPECT_EQ(ride_once(kOther, sneak).kind, RideOutcome::Kind::Riding);
  EXPECT_GT(population.get(steady)->transform.local[2], 10.0f);  // moved, in the sneak gait

  const EntityId skittish = add(horse({30, 0, 30}));
  ASSERT_TRUE(board_as(kRider, skittish, MountOptions{std::nullopt, true}));
  const RideOutcome off = ride_once(kRider, sneak);
  ASSERT_EQ(off.kind, RideOutcome::Kind::GotOff);
  EXPECT_EQ(off.event->reason, DismountReason::Sneak);
  const PlayerSim& body = bodies.at(kRider);
  EXPECT_FALSE(body.riding.has_value());
  EXPECT_EQ(body.position, (phys::Vec3{30, 0, 30}));  // at the mount's feet
  // The intent also asks to walk, yet the mount has not moved: getting off is decided before it is
  // driven.
  EXPECT_EQ(population.get(skittish)->transform.local, (phys::Vec3{30, 0, 30}));
  EXPECT_EQ(ride_once(kRider, sneak).kind, RideOutcome::Kind::NotRiding);
}

TEST_F(MountTest, LosingTheMountOrTheDomainEndsTheRideAsGone) {
  const EntityId id = add(horse({24, 0, 24}));
  ASSERT_TRUE(board_as(kRider, id));
  ASSERT_TRUE(population.despawn(id).has_value());
  // The entity can no longer be looked up, so the place to get off comes from the copy kept in the
  // ride.
  const RideOutcome vanished = ride_once(kRider);
  ASSERT_EQ(vanished.kind, RideOutcome::Kind::GotOff);
  EXPECT_EQ(vanished.event->reason, DismountReason::Gone);
  EXPECT_EQ(bodies.at(kRider).position, (phys::Vec3{24, 0, 24}));  // where it was last seen

  const EntityId other = add(horse({6, 0, 6}));
  ASSERT_TRUE(board_as(kRider, other));
  PlayerSim& body = bodies.at(kRider);
  // Changes the body's domain behind the ride's back, as a move to another world would. The ride
  // still names the overworld, and that mismatch ends it.
  body.domain = "t:moon";
  body.chunk = {9, 9, 9};
  body.position = {1, 2, 3};
  const RideOutcome moved = ride_once(kRider);
  ASSERT_EQ(moved.kind, RideOutcome::Kind::GotOff);
  EXPECT_EQ(moved.event->reason, DismountReason::Gone);
  EXPECT_EQ(moved.event->domain, "t:moon");
  EXPECT_EQ(body.chunk, (ChunkPos{9, 9, 9}));  // stays where it was moved
  EXPECT_EQ(body.position, (phys::Vec3{1, 2, 3}));
  EXPECT_FALSE(population.driven().contains(other));
}

TEST_F(MountTest, AlightingStopsTheBodyAndForgetsItsFall) {
  PlayerSim body;
  // A body that rides nothing yields no event, so callers need not check first.
  EXPECT_FALSE(alight(kRider, body, DismountReason::Dismount, false).has_value());

  // The last argument picks where the body ends up. With false it goes to the mount's stored feet
  // and takes over its ground contact; with true it keeps its own place and ground contact.
  for (const bool stay : {false, true}) {
    RideState ride;
    ride.domain = "overworld";
    ride.mount = EntityId::of(4, 2);
    ride.chunk = {1, -2, 3};
    ride.local = {6, 9, 12};
    ride.on_ground = true;
    body.riding = ride;
    body.domain = "overworld";
    body.chunk = {0, 0, 0};
    body.position = {3, 30, 3};
    body.velocity = {0, -4, 0};
    body.fall = 120;  // the mount fell a long way
    body.on_ground = false;
    const auto event = alight(kRider, body, DismountReason::Dismount, stay);
    ASSERT_TRUE(event.has_value());
    EXPECT_FALSE(body.riding.has_value());
    EXPECT_EQ(body.fall, 0.0f);
    EXPECT_EQ(body.velocity, (phys::Vec3{0, 0, 0}));
    EXPECT_EQ(event->entity, EntityId::of(4, 2).value);
    EXPECT_EQ(event->player, kRider);
    if (stay) {
      EXPECT_EQ(body.position, (phys::Vec3{3, 30, 3}));
      EXPECT_FALSE(body.on_ground);
      // Event positions count 16 to a chunk and 3 cells to one, so the body's 30 cells in chunk 0
      // give 10.
      EXPECT_EQ(event->y, 10.0);
    } else {
      EXPECT_EQ(body.chunk, (ChunkPos{1, -2, 3}));
      EXPECT_TRUE(body.on_ground);
      EXPECT_EQ(event->x, 18.0);  // 16 + 6 / 3
      // Chunk −2 begins at −32, and 9 cells add 3. Likewise z is 3 × 16 + 12 / 3 = 52.
      EXPECT_EQ(event->y, -29.0);
      EXPECT_EQ(event->z, 52.0);
    }
  }
}

TEST_F(MountTest, ARiderWhoLeavesIsReportedOnceWithTheLastRide) {
  const EntityId id = add(horse({24, 0, 24}));
  ASSERT_TRUE(board_as(kRider, id));
  Rides rides;
  // Nothing has been noted yet, so nobody can have departed, although kRider is already riding.
  EXPECT_TRUE(rides.departed({kRider, kOther}).empty());
  // Copies the current rides, which lets the report below be made after the body is erased.
  rides.note(bodies);
  ASSERT_EQ(rides.rides().size(), 1u);

  bodies.erase(kRider);  // disconnected
  const std::vector<DismountEvent> events = rides.departed({kOther});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].player, kRider);
  EXPECT_EQ(events[0].reason, DismountReason::Leave);
  EXPECT_EQ(events[0].domain, "overworld");
  EXPECT_EQ(events[0].entity, id.value);
  // 24 cells divided by 3, in chunk 0.
  EXPECT_EQ(events[0].x, 8.0);
  EXPECT_EQ(events[0].y, 1.5);  // seated 4.5 cells up
  // Noting again replaces the record with the current bodies, none of which ride; that is why the
  // departure is not reported a second time.
  rides.note(bodies);
  EXPECT_TRUE(rides.departed({kOther}).empty());
}

}  // namespace
}  // namespace orrvik_server::mount
