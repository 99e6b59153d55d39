// The entity service handle: entities spawned, read, patched, found and despawned (riders
// of a despawned mount set down), players' bodies moved, pushed, mounted and given
// abilities, the three queues, and the refusals of a poisoned population.
#include "server/ent/shared.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

#include "server/endpoint/shared.h"

namespace orrvik_server::ent {
namespace {

namespace ep = transport::endpoint;
namespace phys = orrvik_core::phys;
using orrvik_core::script::vm::DismountReason;

// Sets just byte 31, so players made with different numbers differ. 1 and 2 are given bodies in
// SetUp; 9 is used below as a player who has none and is therefore not online.
PlayerUuid service_player(std::uint8_t n) {
  PlayerUuid uuid;
  uuid.bytes[31] = n;
  return uuid;
}

/// A mod's creature at world block (x, y, z).
Entity critter(double x, double y, double z, std::string source = "t:farm") {
  Entity entity;
  entity.source = std::move(source);
  entity.transform = Transform::from_world(x, y, z);
  entity.collider = phys::Shape{3, 4.5f};
  return entity;
}

const PlayerUuid kAda = service_player(1);
const PlayerUuid kBo = service_player(2);

class EntityServiceTest : public ::testing::Test {
 protected:
  // The registry gets one plain domain and one instanced domain with a single instance, which
  // transfers address as "t:dungeon/one". "overworld" is not registered here, yet the service
  // accepts it. Only the two players with a body count as online.
  void SetUp() override {
    auto& registry = domains->registry;
    ASSERT_TRUE(registry.register_domain("t:cave", orrvik_core::domain::Spec{}));
    orrvik_core::domain::Spec dungeon;
    dungeon.instanced = true;
    ASSERT_TRUE(registry.register_domain("t:dungeon", dungeon));
    ASSERT_TRUE(registry.create_at("t:dungeon", "one", std::nullopt));
    bodies->map[kAda] = ep::PlayerSim{};
    bodies->map[kBo] = ep::PlayerSim{};
  }
  /// Runs `f` on the population under its write lock.
  template <class F>
  decltype(auto) on_population(F f) {
    // The lock is held until `f` returns, so `f` should work on the population it is handed and
    // not call the service, which locks the same population. The check is an EXPECT because ASSERT
    // needs a function that returns void.
    auto held = population->write();
    EXPECT_TRUE(held.has_value());
    return f(**held);
  }
  // A reference to the stored body, not a copy, so a test can change it as the tick would. The
  // player must already have a body, since `at` does not add one.
  ep::PlayerSim& body(const PlayerUuid& player) { return bodies->map.at(player); }
  // The exception unwinds while `held` still has the write lock, and that is what poisons the
  // population. The lock needs a name: a temporary would be released before the throw and nothing
  // would be poisoned.
  void poison_population() {
    try {
      auto held = population->write();
      throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {
    }
  }

  // The service is built from the three handles above it, and members are initialised in
  // declaration order, so it must stay last. The tests keep the same handles to look behind the
  // service and to set up states it would not make itself.
  SharedPopulation population = make_shared_population();
  std::shared_ptr<ep::SharedDomains> domains = std::make_shared<ep::SharedDomains>();
  std::shared_ptr<ep::Bodies> bodies = std::make_shared<ep::Bodies>();
  Shared service{population, domains, bodies};
};

TEST_F(EntityServiceTest, SpawnedEntitiesAreReadBackAndFreedSlotsGetNewGenerations) {
  const Entity wanted = critter(10.5, 64, -3.25);
  const auto first = service.spawn(wanted);
  ASSERT_TRUE(first.has_value());
  const auto copy = service.get(*first);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->transform, wanted.transform);
  EXPECT_EQ(*copy, wanted);
  on_population([&](Population& p) {
    // An entity that names no domain lands in "overworld". The place (10.5, 64, -3.25) is in chunk
    // (0, 4, -1), and spawning alone must mark that chunk.
    EXPECT_TRUE(p.dirty().at("overworld").contains(wanted.transform.chunk));
  });

  EXPECT_TRUE(service.despawn(*first));
  EXPECT_FALSE(service.despawn(*first));
  const auto second = service.spawn(critter(0, 0, 0));
  ASSERT_TRUE(second.has_value());
  // The slot is used again but its generation changes, so the old id must find nothing, although a
  // live entity now sits in the slot it names.
  EXPECT_EQ(second->index(), first->index());
  EXPECT_NE(second->generation(), first->generation());
  EXPECT_FALSE(service.get(*first).has_value());
  EXPECT_TRUE(service.take_dismounts().empty());
}

// The mount is patched to a new place after both riders are on it, which tells its last place
// apart from the one where they mounted. (40, 2, -5) is chunk (2, 0, -1) and local (24, 6, 33), at
// three local units to a block.
TEST_F(EntityServiceTest, DespawningARiddenMountSetsEveryRiderDownWhereItLastStood) {
  const EntityId horse = *service.spawn(critter(8, 0, 8));
  ASSERT_TRUE(service.mount(kAda, horse, {}));
  // A second rider, as a record the tick could have left behind.
  body(kBo).riding = body(kAda).riding;
  orrvik_core::ent::Patch moved;
  moved.pos = std::array<double, 3>{40.0, 2.0, -5.0};
  ASSERT_TRUE(service.patch(horse, moved));
  const Transform last = Transform::from_world(40.0, 2.0, -5.0);

  EXPECT_TRUE(service.despawn(horse));
  const std::vector<DismountEvent> events = service.take_dismounts();
  ASSERT_EQ(events.size(), 2u);
  // The events are expected in the order Ada, Bo. Each carries the world position in blocks, while
  // the body gets the same place as chunk and local position, and its riding record is cleared.
  for (std::size_t i = 0; i < 2; ++i) {
    const PlayerUuid who = i == 0 ? kAda : kBo;
    EXPECT_EQ(events[i].player, who);
    EXPECT_EQ(events[i].reason, DismountReason::Gone);
    EXPECT_EQ(events[i].entity, horse.value);
    EXPECT_EQ(events[i].x, 40.0);
    EXPECT_EQ(events[i].z, -5.0);
    EXPECT_FALSE(body(who).riding.has_value());
    EXPECT_EQ(body(who).chunk, last.chunk);
    EXPECT_EQ(body(who).position, last.local);
  }
  EXPECT_FALSE(service.despawn(horse));
  EXPECT_TRUE(service.take_dismounts().empty());
}

TEST_F(EntityServiceTest, AnEmptyPatchAppliesNothingButMarksTheChunk) {
  const EntityId id = *service.spawn(critter(-20, 5, 100));
  const ChunkPos chunk = Transform::from_world(-20, 5, 100).chunk;
  // The spawn has already marked this chunk. Its marks are taken away first, or the check after
  // the patch would pass without the patch doing anything.
  on_population([](Population& p) { (void)p.take_dirty(); });
  EXPECT_FALSE(service.patch(id, {}));
  on_population([&](Population& p) {
    EXPECT_TRUE(p.dirty().at("overworld").contains(chunk));
  });
  orrvik_core::ent::Patch speed;
  speed.speed = 20.0f;
  EXPECT_TRUE(service.patch(id, speed));
  // A speed of 20 is cut to 16 and still counts as applied, so the patch returns true.
  EXPECT_EQ(service.get(id)->speed, 16.0f);
  EXPECT_FALSE(service.patch(EntityId::of(9, 0), speed));
}

// Both ends of a move are stored anew, so a restart finds the entity where it went; a
// place past the world's edge is skipped like one that is no number.
TEST_F(EntityServiceTest, APatchThatMovesAnEntityMarksTheChunkItArrivesIn) {
  const EntityId id = *service.spawn(critter(1, 1, 1));
  on_population([](Population& p) { (void)p.take_dirty(); });
  orrvik_core::ent::Patch moved;
  moved.pos = std::array<double, 3>{40.0, 1.0, 1.0};
  ASSERT_TRUE(service.patch(id, moved));
  on_population([&](Population& p) {
    // x = 1 is in chunk 0 and x = 40 in chunk 2, since 40 / 16 is 2.5 rounded down. Without the
    // mark on the chunk it left, the stored copy there would stay behind.
    const std::set<ChunkPos> both{{0, 0, 0}, {2, 0, 0}};
    EXPECT_EQ(p.dirty().at("overworld"), both);
    (void)p.take_dirty();
  });
  // In another domain the marks are that domain's.
  on_population([&](Population& p) {
    p.set_domain(id, "t:cave");
    (void)p.take_dirty();
  });
  // The entity goes from chunk 2 to chunk -1, because block -1 rounds down and not towards zero.
  // The earlier marks were taken after the change of domain, so those seen here come from this
  // patch.
  moved.pos = std::array<double, 3>{-1.0, 1.0, 1.0};
  ASSERT_TRUE(service.patch(id, moved));
  on_population([&](Population& p) {
    const std::set<ChunkPos> both{{2, 0, 0}, {-1, 0, 0}};
    EXPECT_EQ(p.dirty().at("t:cave"), both);
    EXPECT_FALSE(p.dirty().contains("overworld"));
  });
  // A patch is applied field by field. With nothing but a bad position it applies nothing and
  // returns false; once `anim` is added it returns true, yet the entity still stays where it was.
  for (const double edge : {60000.0, -60001.0, 1e300}) {
    orrvik_core::ent::Patch far;
    far.pos = std::array<double, 3>{1.0, edge, 1.0};
    EXPECT_FALSE(service.patch(id, far)) << edge;
    far.anim = 3;
    EXPECT_TRUE(service.patch(id, far)) << edge;
    EXPECT_EQ(service.get(id)->transform.chunk, (ChunkPos{-1, 0, 0})) << edge;
  }
  // The last chunk inside the edge: 59999.9 / 16 is about 3749.99, which rounds down to 3749.
  moved.pos = std::array<double, 3>{1.0, 59999.9, 1.0};
  EXPECT_TRUE(service.patch(id, moved));
  EXPECT_EQ(service.get(id)->transform.chunk, (ChunkPos{0, 3749, 0}));
}

TEST_F(EntityServiceTest, SpawnRefusesAPlaceThatIsNoNumberOrPastTheEdge) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The world runs from -60000, which is inside, up to 60000, which is not. Spawn sees just the
  // transform `from_world` has made, so a NaN, an infinity or 1e300 must still be known as bad
  // after that conversion.
  const std::array<double, 3> refused[] = {{nan, 0, 0},
                                           {0, std::numeric_limits<double>::infinity(), 0},
                                           {0, 0, 60000.0},
                                           {-60000.5, 0, 0},
                                           {0, 1e300, 0}};
  for (const auto& at : refused) {
    EXPECT_FALSE(service.spawn(critter(at[0], at[1], at[2])).has_value())
        << at[0] << at[1] << at[2];
  }
  // A refused spawn leaves no trace, neither a live entity nor a dirty chunk that would be saved
  // for nothing.
  on_population([](Population& p) {
    EXPECT_EQ(p.entities().live(), 0u);
    EXPECT_TRUE(p.dirty().empty());
  });
  EXPECT_TRUE(service.spawn(critter(-60000, 59999.5, 0)).has_value());
}

TEST_F(EntityServiceTest, WithinListsNearestFirstWithTiesInSlotOrder) {
  const std::array<double, 3> centre{5.0, 5.0, 5.0};
  // Takes slot 0 and is despawned below, so that a younger entity can sit in a lower slot than
  // `older`.
  const EntityId gone = *service.spawn(critter(5, 5, 5));
  const EntityId older = *service.spawn(critter(5, 5, 5));
  const EntityId near = *service.spawn(critter(5, 6, 5, "t:wild"));
  ASSERT_TRUE(service.despawn(gone));
  // Slot 0 again, under a newer generation than `older` in slot 1.
  const EntityId reborn = *service.spawn(critter(5, 5, 5));
  const EntityId far = *service.spawn(critter(5, 5, 9));
  const EntityId mirror = on_population([](Population& p) {
    return p.sync_player(kAda, Transform::from_world(5, 5, 7), {}, 0, 0, true, 0, {});
  });

  // A radius of 0 still finds what stands exactly at the centre. Both are at distance 0, so the
  // slot decides: `reborn` in slot 0 comes before `older` in slot 1, although it was spawned
  // later.
  EXPECT_EQ(service.within(centre, 0.0, std::nullopt), (std::vector<EntityId>{reborn, older}));
  // The distances are 0, 0, 1, 2 and 4, so the radius is inclusive: `far` at exactly 4 is listed.
  // `mirror` was added after `far` but is nearer and comes first.
  EXPECT_EQ(service.within(centre, 4.0, std::nullopt),
            (std::vector<EntityId>{reborn, older, near, mirror, far}));
  EXPECT_EQ(service.within(centre, 4.0, "t:wild"), std::vector<EntityId>{near});
  EXPECT_EQ(service.within(centre, 4.0, "engine:player"), std::vector<EntityId>{mirror});
  EXPECT_TRUE(service.within(centre, -1.0, std::nullopt).empty());
  EXPECT_TRUE(service.within(centre, std::nan(""), std::nullopt).empty());
}

TEST_F(EntityServiceTest, MovingAPlayerKeepsItInsideTheWorldAndTakesItOffItsMount) {
  // A velocity other than zero shows whether a refused move leaves the body alone, as an accepted
  // move sets it to zero.
  body(kAda).velocity = {1, 2, 3};
  const ep::PlayerSim before = body(kAda);
  EXPECT_FALSE(service.move_player(kAda, {60000.0, 10.0, 0.0}));
  EXPECT_FALSE(service.move_player(kAda, {0.0, -60001.0, 0.0}));
  EXPECT_FALSE(service.move_player(kAda, {std::nan(""), 0.0, 0.0}));
  EXPECT_FALSE(service.move_player(service_player(9), {0.0, 0.0, 0.0}));
  EXPECT_EQ(body(kAda).chunk, before.chunk);
  EXPECT_EQ(body(kAda).velocity, before.velocity);

  ASSERT_TRUE(service.move_player(kAda, {59999.0, 10.0, -0.5}));
  EXPECT_EQ(body(kAda).chunk, (ChunkPos{3749, 0, -1}));
  // Local positions count three units to a block from the chunk's low corner. 59999 is 15 blocks
  // into chunk 3749, giving 45; 10 gives 30; -0.5 is 15.5 blocks into chunk -1, giving 46.5.
  EXPECT_EQ(body(kAda).position, (phys::Vec3{45, 30, 46.5f}));
  EXPECT_EQ(body(kAda).velocity, (phys::Vec3{0, 0, 0}));
  EXPECT_TRUE(service.take_dismounts().empty());

  const EntityId horse = *service.spawn(critter(1, 0, 1));
  ASSERT_TRUE(service.mount(kAda, horse, {}));
  ASSERT_TRUE(service.move_player(kAda, {100.0, 20.0, 100.0}));
  EXPECT_FALSE(service.mounted(kAda).has_value());
  const std::vector<DismountEvent> events = service.take_dismounts();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].reason, DismountReason::Dismount);
  EXPECT_EQ(events[0].x, 100.0);  // where it was moved, not at the mount
  EXPECT_EQ(events[0].y, 20.0);
}

TEST_F(EntityServiceTest, ShovesGoToTheBodyOrToTheMountItRides) {
  body(kAda).on_ground = true;
  body(kAda).velocity = {1, 0, 0};
  // A shove of zero is accepted but must not lift the player off the ground. A real one adds to
  // the velocity the body has, so (1, 0, 0) becomes (1.5, 0.1, -1), and clears `on_ground`.
  EXPECT_TRUE(service.shove_player(kAda, {0, 0, 0}));
  EXPECT_TRUE(body(kAda).on_ground);
  EXPECT_TRUE(service.shove_player(kAda, {0.5f, 0.1f, -1}));
  EXPECT_FALSE(body(kAda).on_ground);
  EXPECT_EQ(body(kAda).velocity, (phys::Vec3{1.5f, 0.1f, -1}));
  EXPECT_FALSE(service.shove_player(kAda, {0, std::numeric_limits<float>::infinity(), 0}));
  EXPECT_FALSE(service.shove_player(service_player(9), {1, 0, 0}));

  Entity grounded = critter(3, 0, 3);
  grounded.on_ground = true;
  const EntityId horse = *service.spawn(grounded);
  ASSERT_TRUE(service.mount(kBo, horse, {}));
  const phys::Vec3 rider_velocity = body(kBo).velocity;
  EXPECT_TRUE(service.shove_player(kBo, {0, 2, 0}));
  EXPECT_EQ(service.get(horse)->velocity, (phys::Vec3{0, 2, 0}));
  EXPECT_FALSE(service.get(horse)->on_ground);
  EXPECT_EQ(body(kBo).velocity, rider_velocity);

  // Despawning through the population goes past the service, so Bo's body still records a mount
  // that is gone. The shove is then refused and does not fall back to the body.
  on_population([&](Population& p) { (void)p.despawn(horse); });
  EXPECT_FALSE(service.shove_player(kBo, {0, 2, 0}));
}

TEST_F(EntityServiceTest, TransfersAreQueuedForLiveEntitiesAndKnownDomains) {
  const EntityId id = *service.spawn(critter(0, 0, 0));
  const EntityId dead = *service.spawn(critter(0, 0, 0));
  ASSERT_TRUE(service.despawn(dead));

  EXPECT_TRUE(service.transfer(id, "overworld", {1, 2, 3}));  // its own domain
  EXPECT_TRUE(service.transfer(id, "t:dungeon/one", {4, 5, 6}));
  EXPECT_TRUE(service.transfer(id, "t:cave", {7, 8, 9}));
  // An instanced domain can be entered only through one of its instances, so its bare name is
  // refused while "t:dungeon/one" is accepted.
  EXPECT_FALSE(service.transfer(id, "t:dungeon", {0, 0, 0}));  // a template
  EXPECT_FALSE(service.transfer(id, "t:nowhere", {0, 0, 0}));
  EXPECT_FALSE(service.transfer(dead, "t:cave", {0, 0, 0}));

  // Requests come out in the order they were made, the refused ones leave nothing in the queue,
  // and taking them empties it.
  const std::vector<TransferRequest> want{
      {"overworld", id, {1, 2, 3}}, {"t:dungeon/one", id, {4, 5, 6}}, {"t:cave", id, {7, 8, 9}}};
  EXPECT_EQ(service.take_transfers(), want);
  EXPECT_TRUE(service.take_transfers().empty());
}

TEST_F(EntityServiceTest, AbilitiesAreKeptInRangeAndMarkedUnsentOnlyWhenTheyChange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The first pair is what is given, the second what must be stored. Speed is kept in 0 to 16 and
  // gravity in 0 to 4, while a value that is no finite number becomes 1: infinite gravity is
  // stored as 1, not 4.
  struct Case {
    float speed, gravity;
    float stored_speed, stored_gravity;
  };
  // Each row must store something other than the row before it. The flag is left true at the end
  // of a round, so a row that stored the same values would fail the check that it was cleared.
  const Case cases[] = {
      {nan, 1, 1, 1}, {20, 1, 16, 1}, {-2, 5, 0, 4}, {2, inf, 2, 1}, {0.5f, -1, 0.5f, 0},
  };
  for (const Case& c : cases) {
    Abilities given;
    given.fly = true;
    given.speed = c.speed;
    given.gravity = c.gravity;
    ASSERT_TRUE(service.set_abilities(kAda, given));
    ASSERT_TRUE(body(kAda).abilities.has_value());
    EXPECT_EQ(body(kAda).abilities->speed, c.stored_speed) << c.speed;
    EXPECT_EQ(body(kAda).abilities->gravity, c.stored_gravity) << c.gravity;
    EXPECT_TRUE(body(kAda).abilities->fly);
    EXPECT_FALSE(body(kAda).abilities_sent);
    body(kAda).abilities_sent = true;  // the tick sent them
    // The comparison has to use the stored values, not the given ones: NaN never equals itself, so
    // the first row would otherwise count as a change every time.
    ASSERT_TRUE(service.set_abilities(kAda, given));
    EXPECT_TRUE(body(kAda).abilities_sent) << "the same abilities again send nothing";
  }
  // The sky keys are kept with the rest and count as a change of their own.
  Abilities grounded;
  ASSERT_TRUE(service.set_abilities(kAda, grounded));
  body(kAda).abilities_sent = true;
  grounded.wind_sky = false;
  ASSERT_TRUE(service.set_abilities(kAda, grounded));
  EXPECT_FALSE(body(kAda).abilities->wind_sky);
  EXPECT_FALSE(body(kAda).abilities_sent);
  // Taking the abilities away is a change that must be sent too, but taking them away a second
  // time is not.
  EXPECT_TRUE(service.set_abilities(kAda, std::nullopt));
  EXPECT_FALSE(body(kAda).abilities.has_value());
  EXPECT_FALSE(body(kAda).abilities_sent);
  body(kAda).abilities_sent = true;
  EXPECT_TRUE(service.set_abilities(kAda, std::nullopt));
  EXPECT_TRUE(body(kAda).abilities_sent);
  EXPECT_FALSE(service.set_abilities(service_player(9), Abilities{}));
}

TEST_F(EntityServiceTest, DismountingAndSelectionsNeedAnOnlinePlayer) {
  EXPECT_FALSE(service.dismount(kAda));
  EXPECT_FALSE(service.dismount(service_player(9)));
  EXPECT_FALSE(service.mounted(kAda).has_value());
  EXPECT_TRUE(service.take_dismounts().empty());

  const EntityId horse = *service.spawn(critter(2, 1, 2));
  ASSERT_TRUE(service.mount(kAda, horse, {}));
  EXPECT_EQ(service.mounted(kAda), horse);
  // Puts the rider's own position away from the mount, so the next check can tell that dismounting
  // uses the mount's place: (2, 1, 2) is local (6, 3, 6).
  body(kAda).position = {9, 9, 9};
  EXPECT_TRUE(service.dismount(kAda));
  EXPECT_EQ(body(kAda).position, Transform::from_world(2, 1, 2).local);  // at the mount's feet
  const std::vector<DismountEvent> events = service.take_dismounts();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].reason, DismountReason::Dismount);
  EXPECT_EQ(events[0].y, 1.0);
  EXPECT_FALSE(service.dismount(kAda));

  EXPECT_FALSE(service.select_slot(service_player(9), 3));
  // The largest 16-bit slot number is queued as it is; the service does not limit it to a hotbar
  // size. Selections come out in the order they were made, not in player order.
  EXPECT_TRUE(service.select_slot(kBo, 65535));
  EXPECT_TRUE(service.select_slot(kAda, 0));
  EXPECT_EQ(service.take_selections(),
            (std::vector<SlotSelection>{{kBo, 65535}, {kAda, 0}}));
  EXPECT_TRUE(service.take_selections().empty());
}

TEST_F(EntityServiceTest, APoisonedPopulationRefusesEveryEntityOperation) {
  const EntityId id = *service.spawn(critter(0, 0, 0));
  // Everything that needs a sound population is set up before it is poisoned: Bo's mount, and
  // Ada's mirror, so that `player` would have had something to return.
  ASSERT_TRUE(service.mount(kBo, id, {}));
  const PlayerUuid mirrored = kAda;
  on_population([&](Population& p) { (void)p.sync_player(mirrored, {}, {}, 0, 0, true, 0, {}); });
  poison_population();

  EXPECT_FALSE(service.spawn(critter(1, 1, 1)).has_value());
  EXPECT_FALSE(service.get(id).has_value());
  EXPECT_FALSE(service.despawn(id));
  EXPECT_FALSE(service.patch(id, {}));
  EXPECT_FALSE(service.player(mirrored).has_value());
  EXPECT_TRUE(service.within({0, 0, 0}, 10, std::nullopt).empty());
  EXPECT_FALSE(service.transfer(id, "t:cave", {0, 0, 0}));
  EXPECT_FALSE(service.shove_player(kBo, {0, 1, 0}));  // goes to the mount
  const auto refused = service.mount(kAda, id, {});
  ASSERT_FALSE(refused.has_value());
  // A poisoned population has no refusal of its own here: mounting reports `NotConnected` even
  // though Ada has a body.
  EXPECT_EQ(refused.error(), MountRefusal::NotConnected);
  // What needs only the bodies still works.
  EXPECT_TRUE(service.shove_player(kAda, {0, 1, 0}));
  // The riding record is kept in the body, so it can be read, and the rider set down, without the
  // population.
  EXPECT_EQ(service.mounted(kBo), id);
  EXPECT_TRUE(service.dismount(kBo));
}

}  // namespace
}  // namespace orrvik_server::ent
