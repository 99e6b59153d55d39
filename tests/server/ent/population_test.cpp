// The entity population: chunk marks, loading and freezing, saving lists, player mirrors,
// domains, timed tints and the physics steps of free and ridden entities.
#include "server/ent/population.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tests/server/world/world_fixture.h"

namespace orrvik_server::ent {
namespace {

namespace phys = orrvik_core::phys;

/// A player numbered `n`.
PlayerUuid population_player(std::uint8_t n) {
  // Players differ in their first byte alone, so equal numbers give equal ids.
  PlayerUuid uuid;
  uuid.bytes[0] = n;
  return uuid;
}

/// A mod's creature at `local` cells of `chunk`, with a body 1.8 × 2.7 cells.
Entity creature(const ChunkPos& chunk, phys::Vec3 local = {24, 24, 24},
                std::string source = "t:herd") {
  Entity entity;
  entity.source = std::move(source);
  entity.transform.chunk = chunk;
  entity.transform.local = local;
  entity.collider = phys::Shape{1.8f, 2.7f};
  return entity;
}

// Builds the expected marks for a single domain, to be compared with the whole of dirty(): an
// extra domain or chunk there fails the comparison too.
ChunkMarks marks(std::string domain, std::set<ChunkPos> chunks) {
  ChunkMarks out;
  out.emplace(std::move(domain), std::move(chunks));
  return out;
}

/// A population over the resident world of the world tests.
class PopulationTest : public world::testing::ResidentTest {
 protected:
  /// One tick of `domain` with no fluid and empty material tables.
  void tick(std::string_view domain = kDefaultDomain) {
    population.tick(domain, world(), nullptr, PhysicsTables{});
  }
  /// Ids of the live entities, in slot order.
  std::vector<EntityId> ids() const { return population.entities().ids(); }

  Population population;
};

TEST_F(PopulationTest, EmptyPopulationHasOnlyTheDefaultDomain) {
  // The default domain is listed even when it holds no entity; other domains appear once something
  // is in them.
  EXPECT_EQ(population.occupied_domains(), std::vector<std::string>{"overworld"});
  EXPECT_EQ(population.occupants("overworld"), 0u);
  EXPECT_TRUE(population.take_dirty().empty());
  EXPECT_TRUE(population.owned_by_mod().empty());
  EXPECT_FALSE(population.freeze("overworld", {0, 0, 0}).has_value());
  EXPECT_FALSE(population.despawn(EntityId::of(0, 0)).has_value());
  EXPECT_EQ(population.get_mut(EntityId::of(3, 1)), nullptr);
  // Checked last, so it also shows that the failed freeze, despawn and lookup above left no mark
  // behind.
  EXPECT_TRUE(population.dirty().empty());
}

TEST_F(PopulationTest, EntityWithoutColliderStaysPutWhileItsTimedTintRunsOut) {
  flat_floor();
  Entity ghost = creature({0, 0, 0}, {10, 30, 10});
  ghost.collider.reset();
  // Would carry a body along; with no collider the entity is not stepped, and the velocity stays
  // as it was.
  ghost.velocity = {1, 2, 3};
  ghost.flash = orrvik_core::ent::TintFlash{3, 3, {255, 0, 0}};
  Entity walker = creature({0, 0, 0}, {30, 0, 30});
  walker.flash = orrvik_core::ent::TintFlash{1, 0, {0, 0, 255}};  // nothing left: gone at once
  population.chunk_loaded("overworld", {0, 0, 0}, {ghost, walker});
  const auto [g, w] = std::pair{ids()[0], ids()[1]};

  // The tint has 3 ticks left: after the first tick 2, after the second 1, and the third removes
  // it. The fourth tick shows that nothing comes back.
  const std::array<bool, 4> present{true, true, false, false};
  for (std::size_t t = 0; t < present.size(); ++t) {
    tick();
    const Entity& now = *population.get(g);
    EXPECT_EQ(now.flash.has_value(), present[t]) << "after tick " << t + 1;
    EXPECT_EQ(now.transform, ghost.transform);
    EXPECT_EQ(now.velocity, ghost.velocity);
    EXPECT_FALSE(population.get(w)->flash.has_value());
  }
  // Counting down marks nothing.
  EXPECT_TRUE(population.dirty().empty());
}

TEST_F(PopulationTest, TimedTintCountsDownOneTickAtATime) {
  Entity entity = creature({0, 0, 0});
  entity.flash = orrvik_core::ent::TintFlash{3, 3, {255, 0, 0}};
  population.chunk_loaded("overworld", {0, 0, 0}, {entity});
  tick();
  EXPECT_EQ(population.get(ids()[0])->flash->remaining, 2);
  tick();
  EXPECT_EQ(population.get(ids()[0])->flash->remaining, 1);
  // The last tick goes from 1 straight to no tint, so a tint with 0 remaining is not left on the
  // entity.
  tick();
  EXPECT_FALSE(population.get(ids()[0])->flash.has_value());
}

TEST_F(PopulationTest, FallingIntoTheChunkBelowMarksBothChunks) {
  // Two open chunks lie above a stone one, so a body dropped near the bottom of the first falls
  // through the face between them and has nearly a whole chunk left to fall.
  chunk({0, 0, 0}, 0);
  chunk({0, -1, 0}, 0);
  chunk({0, -2, 0}, stone_);
  // A resting creature in another chunk moves inside it only.
  chunk({1, -1, 0}, 0);
  chunk({1, -2, 0}, stone_);
  population.chunk_loaded("overworld", {0, 0, 0}, {creature({0, 0, 0}, {24, 3, 24})});
  // Stands right on the stone of the chunk below, at height 0, and so has nowhere to fall.
  population.chunk_loaded("overworld", {1, -1, 0}, {creature({1, -1, 0}, {24, 0, 24})});
  const EntityId faller = ids()[0];

  int ticks = 0;
  // Stops after the first tick that changes the chunk. Until then each round checks that movement
  // inside one chunk marks nothing, and the count of 40 keeps a body that never falls from looping
  // forever.
  while (population.get(faller)->transform.chunk.y == 0) {
    ASSERT_TRUE(population.dirty().empty()) << "marked before crossing";
    ASSERT_LT(++ticks, 40) << "never fell out of its chunk";
    tick();
  }
  const Entity& fallen = *population.get(faller);
  EXPECT_EQ(fallen.transform.chunk, (ChunkPos{0, -1, 0}));
  EXPECT_GE(fallen.transform.local[1], 0.0f);
  EXPECT_LT(fallen.transform.local[1], 48.0f);
  EXPECT_LT(fallen.velocity[1], 0.0f);
  // Crossing changes two saved lists: the chunk left behind must lose the entity and the one
  // entered must gain it. The resting creature's chunk is absent.
  EXPECT_EQ(population.dirty(), marks("overworld", {{0, -1, 0}, {0, 0, 0}}));
  EXPECT_EQ(population.get(ids()[1])->transform.chunk, (ChunkPos{1, -1, 0}));
}

// The last chunks inside the world are 3749 on the upper side and −3750 on the lower one. A step
// that would end beyond them is dropped as a whole, place and speed alike.
TEST_F(PopulationTest, StepPastTheWorldEdgeIsDiscarded) {
  struct Case {
    ChunkPos chunk;
    ChunkPos beyond;
    phys::Vec3 local;
    phys::Vec3 velocity;
  };
  const Case cases[] = {
      {{3749, 0, 0}, {3750, 0, 0}, {47.5f, 24, 24}, {3, 0, 0}},
      {{-3750, 0, 0}, {-3751, 0, 0}, {0.5f, 24, 24}, {-3, 0, 0}},
      {{0, 3749, 0}, {0, 3750, 0}, {24, 47.9f, 24}, {0, 3, 0}},
  };
  for (const Case& c : cases) {
    chunk(c.chunk, 0);
    // The chunk past the edge is resident and open, so missing terrain or a wall cannot be what
    // stops the body; only the world limit can.
    chunk(c.beyond, 0);
    Population edge;
    Entity entity = creature(c.chunk, c.local);
    entity.velocity = c.velocity;
    edge.chunk_loaded("overworld", c.chunk, {entity});
    const EntityId id = edge.entities().ids()[0];
    // Calls advance directly, as a tick does not hand back the result of a single entity's step.
    const auto stepped = edge.advance(id, world().find_space("overworld"), nullptr, PhysicsTables{},
                                      phys::kRestingIntent, 0);
    ASSERT_TRUE(stepped.has_value());
    EXPECT_FALSE(stepped->changed);
    EXPECT_EQ(stepped->to, c.chunk);
    const Entity& now = *edge.get(id);
    EXPECT_EQ(now.transform.chunk, c.chunk);
    EXPECT_EQ(now.transform.local, c.local);
    // The speed is dropped with the step; a body that kept it would push against the edge again on
    // each tick.
    EXPECT_EQ(now.velocity, (phys::Vec3{0, 0, 0}));
    EXPECT_EQ(stepped->velocity, (phys::Vec3{0, 0, 0}));
  }
}

TEST_F(PopulationTest, SpeedMultiplierScalesTheWalk) {
  flat_floor();
  phys::Intent east;
  east.walk = {1, 0};
  auto walked = [&](float speed) {
    // Each speed gets a population of its own, so the two walkers cannot influence one another.
    Population herd;
    Entity entity = creature({0, 0, 0}, {10, 0, 24});
    entity.speed = speed;
    entity.drive = east;
    // Starts in contact with the floor, so the walk is not mixed with a landing on the first tick.
    entity.on_ground = true;
    herd.chunk_loaded("overworld", {0, 0, 0}, {entity});
    for (int t = 0; t < 10; ++t) herd.tick("overworld", world(), nullptr, PhysicsTables{});
    return herd.get(herd.entities().ids()[0])->transform.local[0] - 10.0f;
  };
  const float normal = walked(1.0f);
  const float half = walked(0.5f);
  // Makes sure the body really walked, since the ratio below would say nothing about two distances
  // close to 0.
  ASSERT_GT(normal, 1.0f);
  EXPECT_NEAR(half / normal, 0.5f, 1e-3f);
}

TEST_F(PopulationTest, FreezeTakesOutOneChunkOfOneDomain) {
  population.chunk_loaded("overworld", {0, 0, 0},
                          {creature({0, 0, 0}, {1, 1, 1}), creature({0, 0, 0}, {2, 2, 2})});
  population.chunk_loaded("moon", {0, 0, 0}, {creature({0, 0, 0}, {3, 3, 3})});
  population.chunk_loaded("overworld", {5, 0, 0}, {creature({5, 0, 0})});
  // Both overworld chunks are marked, to show that freezing one clears its own mark and leaves the
  // other's.
  population.dirty_chunk("overworld", {0, 0, 0});
  population.dirty_chunk("overworld", {5, 0, 0});

  const auto frozen = population.freeze("overworld", {0, 0, 0});
  ASSERT_TRUE(frozen.has_value());
  ASSERT_EQ(frozen->size(), 2u);
  // Entities come out in slot order, here the order in which they were loaded.
  EXPECT_EQ((*frozen)[0].transform.local, (phys::Vec3{1, 1, 1}));
  EXPECT_EQ((*frozen)[1].transform.local, (phys::Vec3{2, 2, 2}));
  EXPECT_EQ(population.occupants("overworld"), 1u);
  // The moon's chunk has the same coordinates but is a separate one, so its entity stays.
  EXPECT_EQ(population.occupants("moon"), 1u);
  // The frozen chunk's mark is gone because its entities are now in the returned list; whoever
  // called freeze holds the only copy and has to store it.
  EXPECT_EQ(population.dirty(), marks("overworld", {{5, 0, 0}}));
  EXPECT_FALSE(population.loaded().at("overworld").contains({0, 0, 0}));

  // Loaded again, the chunk's entities come back under new ids.
  population.chunk_loaded("overworld", {0, 0, 0}, *frozen);
  EXPECT_EQ(population.occupants("overworld"), 3u);
}

// An empty answer and an empty list mean different things: no value says there was nothing to
// freeze, while an empty list says a loaded chunk held no entities and its stored list should be
// empty as well.
TEST_F(PopulationTest, FreezeOfAnEmptyChunkAnswersByWhetherItWasLoaded) {
  EXPECT_FALSE(population.freeze("overworld", {1, 2, 3}).has_value());  // never loaded

  population.chunk_loaded("overworld", {1, 2, 3}, {});
  population.dirty_chunk("overworld", {1, 2, 3});
  const auto frozen = population.freeze("overworld", {1, 2, 3});
  ASSERT_TRUE(frozen.has_value());
  EXPECT_TRUE(frozen->empty());
  // The mark on the empty chunk has gone too, although no entity was taken out.
  EXPECT_TRUE(population.dirty().empty());
  EXPECT_FALSE(population.freeze("overworld", {1, 2, 3}).has_value());  // not loaded now

  // A chunk never loaded that a script filled is frozen with what it holds.
  const EntityId spawned = population.spawn(creature({7, 0, 0}));
  const auto taken = population.freeze("overworld", {7, 0, 0});
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->size(), 1u);
  // Freezing ends the entity's life here: its old id finds nothing, even if the chunk is loaded
  // again later.
  EXPECT_EQ(population.get(spawned), nullptr);
  EXPECT_TRUE(population.dirty().empty());
}

TEST_F(PopulationTest, FreezeKeepsAChunkWhereAPlayerStands) {
  population.chunk_loaded("overworld", {0, 0, 0}, {creature({0, 0, 0})});
  Transform at;
  at.chunk = {0, 0, 0};
  // The player's entity stands in the same chunk as the creature, which blocks the freeze for both
  // of them.
  population.sync_player(population_player(1), at, {}, 0, 0, true, 0, {});
  population.dirty_chunk("overworld", {0, 0, 0});

  // A refusal changes nothing: the entities, the mark and the loaded entry are all still there, so
  // the freeze can be tried again later.
  EXPECT_FALSE(population.freeze("overworld", {0, 0, 0}).has_value());
  EXPECT_EQ(population.occupants("overworld"), 2u);
  EXPECT_EQ(population.dirty(), marks("overworld", {{0, 0, 0}}));
  EXPECT_TRUE(population.loaded().at("overworld").contains({0, 0, 0}));

  // The player stands there in another domain only: the chunk of this one goes.
  population.set_domain(population.players().at(population_player(1)), "moon");
  const auto frozen = population.freeze("overworld", {0, 0, 0});
  ASSERT_TRUE(frozen.has_value());
  // Just the creature; the player's entity is in the moon by now and is not part of this chunk.
  EXPECT_EQ(frozen->size(), 1u);
}

TEST_F(PopulationTest, ChunkLoadedTwiceKeepsTheFirstBatchAndMarksNothing) {
  population.chunk_loaded("moon", {0, 0, 0}, {creature({0, 0, 0}), creature({0, 0, 0})});
  // The chunk is already loaded, so this batch is ignored. Adding it would duplicate entities
  // whenever a load is repeated.
  population.chunk_loaded("moon", {0, 0, 0}, {creature({0, 0, 0})});
  EXPECT_EQ(population.occupants("moon"), 2u);
  EXPECT_EQ(population.occupants("overworld"), 0u);
  // Loading puts in what is already stored, so there is nothing new to save.
  EXPECT_TRUE(population.dirty().empty());
  EXPECT_EQ(population.occupied_domains(), (std::vector<std::string>{"moon", "overworld"}));
  for (const EntityId id : ids()) EXPECT_EQ(population.domain_of(id), "moon");

  population.chunk_loaded("overworld", {0, 0, 0}, {creature({0, 0, 0})});
  // Just the two moon entities have an entry. An id without one counts as being in the overworld,
  // which is how domain_of answers for the third.
  EXPECT_EQ(population.domains().size(), 2u);  // no entry for "overworld"
}

TEST_F(PopulationTest, SetDomainMovesEntriesAndMarksBothDomains) {
  population.chunk_loaded("overworld", {0, 0, 0}, {creature({4, 5, 6})});
  const EntityId id = ids()[0];

  // Setting the domain an entity is already in does nothing: no mark and no entry.
  population.set_domain(id, "overworld");
  EXPECT_TRUE(population.dirty().empty());
  EXPECT_TRUE(population.domains().empty());

  population.set_domain(id, "moon");
  EXPECT_EQ(population.domain_of(id), "moon");
  // The chunk coordinates stay the same, but the entity leaves one domain's list and joins the
  // other's, so the chunk has to be saved in both.
  ChunkMarks both = marks("moon", {{4, 5, 6}});
  both.emplace("overworld", std::set<ChunkPos>{{4, 5, 6}});
  EXPECT_EQ(population.dirty(), both);

  (void)population.take_dirty();
  population.set_domain(id, "moon");
  EXPECT_TRUE(population.dirty().empty());

  // Returning to the default domain erases the entry instead of storing "overworld", which keeps
  // the map to entities that are elsewhere.
  population.set_domain(id, "overworld");
  EXPECT_TRUE(population.domains().empty());
  EXPECT_EQ(population.dirty(), both);

  // A dead id gets no entry (none would ever be removed), and marks nothing.
  (void)population.take_dirty();
  const EntityId dead = EntityId::of(9, 0);
  population.set_domain(dead, "sun");
  EXPECT_EQ(population.domain_of(dead), "overworld");
  EXPECT_TRUE(population.domains().empty());
  EXPECT_TRUE(population.dirty().empty());
}

// A box that is no number, not above 0 or above 48 cells is no body: the tick leaves such
// an entity where it is, whatever it is told to do.
TEST_F(PopulationTest, AnUnusableColliderIsNoBodyForTheTick) {
  flat_floor();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const phys::Shape unusable[] = {{nan, 2.7f},   {1.8f, inf},  {1e30f, 2.7f},
                                  {1.8f, 48.5f}, {0.0f, 2.7f}, {1.8f, -1.0f}};
  for (const phys::Shape& shape : unusable) {
    Population herd;
    // Placed 6 cells above the floor, so that a usable body would fall even without the walk and
    // the jump asked for below.
    Entity entity = creature({0, 0, 0}, {10, 6, 24});
    entity.collider = shape;
    entity.drive.walk = {1, 0};
    entity.drive.jump = true;
    herd.chunk_loaded("overworld", {0, 0, 0}, {entity});
    const EntityId id = herd.entities().ids()[0];
    for (int t = 0; t < 3; ++t) herd.tick("overworld", world(), nullptr, PhysicsTables{});
    EXPECT_EQ(herd.get(id)->transform.local, (phys::Vec3{10, 6, 24}))
        << shape.width << " x " << shape.height;
    // A direct call answers nothing as well, so a caller can tell an unusable body from one that
    // stepped without changing chunk.
    EXPECT_FALSE(herd.advance(id, nullptr, nullptr, PhysicsTables{}, entity.drive, 0));
  }
}

// One walk over every domain at once ends where a tick of each domain in turn ends: the
// same bodies, tints and marks, with a driven mount, a player's entity, a body without a
// collider and stale slots left alone; and only the domains that hold an entity are asked
// for their fluid.
TEST_F(PopulationTest, TickingEveryDomainAtOnceMatchesATickOfEachInTurn) {
  chunk({0, 0, 0}, 0);
  chunk({0, -1, 0}, 0);
  chunk({0, -2, 0}, stone_);
  chunk({0, 0, 0}, 0, "moon");
  chunk({0, -1, 0}, 0, "moon");
  chunk({0, -2, 0}, stone_, "moon");
  // Builds the same population twice by the same steps, so the slots and ids agree and the two can
  // be compared entity by entity.
  const auto make = [&] {
    Population herd;
    Entity faller = creature({0, 0, 0}, {24, 3, 24});
    faller.flash = orrvik_core::ent::TintFlash{5, 3, {255, 0, 0}};
    Entity walker = creature({0, 0, 0}, {24, 0.5f, 24});
    walker.drive.walk = {1, 0};
    Entity ghost = creature({0, 0, 0}, {10, 30, 10});
    ghost.collider.reset();
    ghost.flash = orrvik_core::ent::TintFlash{2, 2, {0, 255, 0}};
    herd.chunk_loaded("overworld", {0, 0, 0}, {faller, walker, ghost, creature({0, 0, 0})});
    herd.chunk_loaded("moon", {0, 0, 0}, {faller, walker, creature({0, 0, 0})});
    // No chunk of the sun is resident, so this domain covers entities that have no terrain to move
    // through.
    herd.chunk_loaded("sun", {0, 0, 0}, {faller, creature({0, 0, 0}, {47.5f, 24, 24})});
    // A freed slot and a reused one: its new entity is in the overworld.
    const auto ids = herd.entities().ids();
    (void)herd.despawn(ids[3]);
    (void)herd.despawn(ids[6]);
    herd.chunk_loaded("overworld", {0, -1, 0}, {creature({0, -1, 0}, {24, 40, 24})});
    (void)herd.sync_player(population_player(1), Transform{{0, 0, 0}, {5, 5, 5}}, {0, -1, 0}, 0, 0,
                           false, 0, {});
    // Slots 4 to 6 were filled by the moon's batch, so this is its walker. It now belongs to
    // another domain than the entity in the slot before it, which a walk in slot order has to
    // notice.
    herd.set_domain(ids[5], "overworld");  // from the moon
    (void)herd.drive(ids[1], "overworld", world(), 0, nullptr, PhysicsTables{},
                     phys::kRestingIntent, 0);
    (void)herd.take_dirty();
    // The marks from building have been taken, so the ones compared later come from the ticks
    // alone.
    return herd;
  };
  Population in_turn = make();
  Population at_once = make();
  std::vector<std::string> asked;
  for (int t = 0; t < 30; ++t) {
    for (const std::string& domain : in_turn.occupied_domains())
      in_turn.tick(domain, world(), nullptr, PhysicsTables{});
    // The callback looks up the fluid of a domain. Here it notes who was asked for and answers
    // null, meaning no fluid.
    at_once.tick_occupied(
        world(),
        [&](std::string_view domain) -> const fluid::Fluidics* {
          asked.emplace_back(domain);
          return nullptr;
        },
        PhysicsTables{});
    ASSERT_EQ(at_once.entities().ids(), in_turn.entities().ids());
    for (const EntityId id : in_turn.entities().ids())
      ASSERT_EQ(*at_once.get(id), *in_turn.get(id)) << "tick " << t << ", " << id.value;
    // Marks are not taken inside the loop, so they pile up, and a chunk marked in just one of the
    // two populations would show on this tick or a later one.
    ASSERT_EQ(at_once.dirty(), in_turn.dirty()) << "tick " << t;
    // The order of asking does not matter. After sorting, the exact comparison still fails if a
    // domain is asked twice in one tick.
    std::ranges::sort(asked);
    ASSERT_EQ(asked, (std::vector<std::string>{"moon", "overworld", "sun"}))
        << "asked on tick " << t;
    asked.clear();
    // The driven walker sits out the first tick in both populations and is stepped from the second
    // on, so one run covers both treatments.
    if (t == 0) {
      in_turn.clear_driven();
      at_once.clear_driven();
    }
  }
  // Something moved across chunks, in more than one domain.
  EXPECT_TRUE(in_turn.dirty().contains("overworld"));
  EXPECT_TRUE(in_turn.dirty().contains("moon"));

  // A domain whose entities all left is asked no more; nor is an empty overworld.
  Population lunar;
  lunar.chunk_loaded("moon", {0, 0, 0}, {creature({0, 0, 0})});
  lunar.tick_occupied(
      world(),
      [&](std::string_view domain) -> const fluid::Fluidics* {
        asked.emplace_back(domain);
        return nullptr;
      },
      PhysicsTables{});
  // Differs from occupied_domains, which lists the overworld even when it is empty.
  EXPECT_EQ(asked, std::vector<std::string>{"moon"});
}

TEST_F(PopulationTest, TakeDirtyListsMarkedChunksWithoutPlayers) {
  population.chunk_loaded("overworld", {0, 0, 0},
                          {creature({0, 0, 0}, {1, 1, 1}), creature({0, 0, 0}, {2, 2, 2})});
  population.chunk_loaded("moon", {0, 0, 0}, {creature({0, 0, 0}, {3, 3, 3})});
  population.chunk_loaded("overworld", {2, 0, 0}, {creature({2, 0, 0})});
  Transform at;
  at.chunk = {0, 0, 0};
  population.sync_player(population_player(1), at, {}, 0, 0, true, 0, {});

  // The last entity of chunk (2, 0, 0) leaves: its stored list must be cleared.
  ASSERT_TRUE(population.despawn(ids()[3]).has_value());
  population.dirty_chunk("overworld", {0, 0, 0});
  population.dirty_chunk("moon", {0, 0, 0});

  const auto items = population.take_dirty();
  // The items come sorted by domain and then by chunk: "moon" sorts before "overworld", and there
  // (0, 0, 0) before (2, 0, 0).
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].domain, "moon");
  ASSERT_EQ(items[0].entities.size(), 1u);
  EXPECT_EQ(items[0].entities[0].transform.local, (phys::Vec3{3, 3, 3}));
  EXPECT_EQ(items[1].domain, "overworld");
  EXPECT_EQ(items[1].chunk, (ChunkPos{0, 0, 0}));
  ASSERT_EQ(items[1].entities.size(), 2u);  // the player's entity is never saved
  EXPECT_EQ(items[1].entities[1].transform.local, (phys::Vec3{2, 2, 2}));
  EXPECT_EQ(items[2].chunk, (ChunkPos{2, 0, 0}));
  // An emptied chunk is still listed, with no entities. Leaving it out would let the despawned
  // creature return from the stored list.
  EXPECT_TRUE(items[2].entities.empty());

  EXPECT_TRUE(population.dirty().empty());
  // Taking hands the marks over once; until something changes again, there is nothing to save.
  EXPECT_TRUE(population.take_dirty().empty());
}

TEST_F(PopulationTest, PlayersAreMirroredAndDropped) {
  Transform at;
  at.chunk = {1, 2, 3};
  at.local = {4, 5, 6};
  at.yaw = 0.5f;
  orrvik_core::ent::Hands hands;
  hands.held = orrvik_core::inventory::Stack::of(stone_, 2);
  // The first mirror creates the entity and later ones update it in place, so the id stays stable
  // for as long as the entity lives.
  const EntityId first =
      population.sync_player(population_player(1), at, {0.1f, 0, 0}, 0.5f, 2.0f, true, 3, hands);
  const Entity& made = *population.get(first);
  EXPECT_EQ(made.source, "engine:player");
  EXPECT_EQ(made.model, "engine:humanoid");
  EXPECT_EQ(made.collider, (phys::Shape{1.8f, 5.4f}));
  EXPECT_EQ(made.owner->uuid, population_player(1));
  EXPECT_EQ(std::get<orrvik_core::ent::Nametag::Player>(made.nametag->kind).uuid,
            population_player(1));
  EXPECT_EQ(made.tint, orrvik_core::ent::kNoTint);
  // A mirror carries only what the call passes in plus fixed values for a player; it has no
  // health, tint or item of its own.
  EXPECT_FALSE(made.health || made.flash || made.item);
  EXPECT_EQ(made.transform, at);
  EXPECT_EQ(made.hands, hands);
  EXPECT_EQ(made.anim, 3);
  EXPECT_TRUE(made.on_ground);

  at.local = {7, 8, 9};
  EXPECT_EQ(population.sync_player(population_player(1), at, {}, 0, 0, false, 0, {}), first);
  EXPECT_EQ(population.get(first)->transform.local, at.local);
  // Players' entities are not saved with chunks, so mirroring one that moves marks nothing.
  EXPECT_TRUE(population.dirty().empty());

  // A despawned player entity is made anew on the next mirror.
  ASSERT_TRUE(population.despawn(first).has_value());
  // The remembered id is dead by now, so the mirror has to check that it still lives before
  // writing to it. The new entity differs in id even if it reuses the slot.
  const EntityId second = population.sync_player(population_player(1), at, {}, 0, 0, false, 0, {});
  EXPECT_NE(second, first);
  EXPECT_EQ(population.players().at(population_player(1)), second);
  EXPECT_EQ(population.player_entities(), std::set<EntityId>{second});

  population.sync_player(population_player(2), at, {}, 0, 0, false, 0, {});
  population.chunk_loaded("overworld", {0, 0, 0}, {creature({0, 0, 0})});
  (void)population.take_dirty();
  // Drops the entities of players not in the set, here player 1; the creature is no player's and
  // stays.
  population.retain_players({population_player(2)});
  EXPECT_EQ(population.players().size(), 1u);
  population.retain_players({});
  EXPECT_TRUE(population.players().empty());
  EXPECT_TRUE(population.player_entities().empty());
  EXPECT_EQ(population.occupants("overworld"), 1u);
  // Removing players leaves no mark, for the same reason that moving them does not.
  EXPECT_TRUE(population.dirty().empty());
}

TEST_F(PopulationTest, OwnedByModGroupsEveryEntityBySource) {
  population.chunk_loaded(
      "overworld", {0, 0, 0},
      {creature({0, 0, 0}, {1, 1, 1}, "b:mod"), creature({0, 0, 0}, {1, 1, 1}, "a:mod"),
       creature({0, 0, 0}, {1, 1, 1}, "b:mod")});
  population.chunk_loaded("moon", {0, 0, 0}, {creature({0, 0, 0}, {1, 1, 1}, "a:mod")});
  const auto all = ids();
  const auto owned = population.owned_by_mod();
  ASSERT_EQ(owned.size(), 2u);
  // Groups span domains: all[3] is the moon's creature, listed with the overworld one of the same
  // source. Inside a group the ids follow slot order.
  EXPECT_EQ(owned.at("a:mod"), (std::vector<EntityId>{all[1], all[3]}));
  EXPECT_EQ(owned.at("b:mod"), (std::vector<EntityId>{all[0], all[2]}));
}

TEST_F(PopulationTest, GetMutMarksTheChunkBeforeTheChange) {
  population.chunk_loaded("moon", {0, 0, 0}, {creature({0, 0, 0})});
  // The mark is made from the place the entity has at the time of this call, since the population
  // cannot see what is later written through the pointer.
  Entity* entity = population.get_mut(ids()[0]);
  ASSERT_NE(entity, nullptr);
  entity->transform.chunk = {9, 9, 9};
  // Only the old chunk is marked; moving the entity through the pointer adds no mark for (9, 9,
  // 9).
  EXPECT_EQ(population.dirty(), marks("moon", {{0, 0, 0}}));

  (void)population.take_dirty();
  EXPECT_TRUE(population.despawn(ids()[0]).has_value());
  // Despawning reads the place anew and so marks the chunk the entity was moved to.
  EXPECT_EQ(population.dirty(), marks("moon", {{9, 9, 9}}));
  // The domain entry goes with the entity, so a dead id leaves nothing behind in the map.
  EXPECT_TRUE(population.domains().empty());
}

TEST_F(PopulationTest, DriveStepsAUsableMountOnceAndTickLeavesIt) {
  chunk({0, 0, 0}, 0);
  struct Case {
    float height;
    bool driven;
  };
  // A height of exactly 48 cells is still usable, while 48.5, 0 and infinity are not. Each case
  // has its own population.
  for (const Case c : {Case{48.5f, false}, Case{48.0f, true}, Case{0.0f, false},
                       Case{std::numeric_limits<float>::infinity(), false}}) {
    Population riders;
    Entity mount = creature({0, 0, 0}, {24, 24, 24});
    mount.collider->height = c.height;
    riders.chunk_loaded("overworld", {0, 0, 0}, {mount});
    const EntityId id = riders.entities().ids()[0];
    const auto driven = riders.drive(id, "overworld", world(), 1.25f, nullptr, PhysicsTables{},
                                     phys::kRestingIntent, 7);
    EXPECT_EQ(driven.has_value(), c.driven) << c.height;
    // A refused drive must not enter the mount as driven, or the next tick would skip an entity
    // that nobody has moved.
    EXPECT_EQ(riders.driven().contains(id), c.driven);
    if (!driven) continue;
    const Entity& moved = *riders.get(id);
    EXPECT_EQ(moved.transform.yaw, 1.25f);
    // The answer carries a copy of the mount's state after the step, which a ride can keep for
    // itself.
    EXPECT_EQ(driven->collider, *moved.collider);
    EXPECT_EQ(driven->local, moved.transform.local);
    EXPECT_LT(moved.transform.local[1], 24.0f);  // it fell one step

    // Driven this tick: the tick does not step it again.
    const Transform after_drive = moved.transform;
    // Without this rule a ridden mount would move twice in a tick, once for its rider and once for
    // the population.
    riders.tick("overworld", world(), nullptr, PhysicsTables{});
    EXPECT_EQ(riders.get(id)->transform, after_drive);
    riders.clear_driven();
    // Once the driven set is cleared, the tick steps the mount again and it goes on falling.
    riders.tick("overworld", world(), nullptr, PhysicsTables{});
    EXPECT_NE(riders.get(id)->transform, after_drive);
  }
}

TEST_F(PopulationTest, DriveRefusesPlayersOtherDomainsAndTheDead) {
  chunk({0, 0, 0}, 0);
  population.chunk_loaded("moon", {0, 0, 0}, {creature({0, 0, 0})});
  const EntityId lunar = ids()[0];
  Transform at;
  const EntityId body = population.sync_player(population_player(1), at, {}, 0, 0, true, 0, {});
  // Yaw, fluid, tables and intent stay the same for each call, so the answers differ by the entity
  // and the domain alone.
  const auto drive = [&](EntityId id, std::string_view domain) {
    return population.drive(id, domain, world(), 0, nullptr, PhysicsTables{}, phys::kRestingIntent,
                            0);
  };
  // The first names a domain the entity is not in, the second a player's entity, which is moved by
  // mirroring its body, and the third an id that was never given out.
  EXPECT_FALSE(drive(lunar, "overworld").has_value());
  EXPECT_FALSE(drive(body, "overworld").has_value());
  EXPECT_FALSE(drive(EntityId::of(7, 0), "overworld").has_value());
  // In its own domain, without resident chunks, it is driven but stays boxed in.
  const auto boxed = drive(lunar, "moon");
  ASSERT_TRUE(boxed.has_value());
  EXPECT_EQ(boxed->chunk, (ChunkPos{0, 0, 0}));
  // Neither the three refusals nor the step that stayed inside its chunk leaves a mark.
  EXPECT_TRUE(population.dirty().empty());
}

}  // namespace
}  // namespace orrvik_server::ent
