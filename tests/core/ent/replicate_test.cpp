#include "core/ent/replicate.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <random>
#include <set>

namespace orrvik_core::ent {
namespace {

using replicate::Armed;
using replicate::Update;

const Tracker::Visible kAll = [](EntityId) { return true; };

Entity at(ChunkPos chunk, std::array<float, 3> local) {
  Entity e;
  e.transform.chunk = chunk;
  e.transform.local = local;
  return e;
}

Stack stack_of(MaterialId m, std::uint32_t units) {
  Stack s;
  s.material = m;
  s.units = units;
  return s;
}

/// One viewer at chunk (0, 0, 0) with radii 4 horizontal and 2 vertical.
Replication tick(Tracker& t, const Entities& store, std::optional<EntityId> own = std::nullopt,
                 const Tracker::Visible& visible = kAll) {
  return t.update(store, {0, 0, 0}, 4, 2, own, visible);
}

TEST(Replicate, FacingAndColour) {
  struct Yaw {
    float yaw;
    std::uint8_t byte;
  };
  for (const Yaw c : {Yaw{0.0f, 0}, Yaw{-0.1f, 251}, Yaw{6.2831855f, 0}, Yaw{3.1415927f, 128},
                      Yaw{-3.1415927f, 128}, Yaw{NAN, 0}, Yaw{INFINITY, 0}}) {
    EXPECT_EQ(replicate::yaw_byte(c.yaw), c.byte) << c.yaw;
  }
  struct Pitch {
    float pitch;
    std::int8_t byte;
  };
  for (const Pitch c : {Pitch{1.5707964f, 127}, Pitch{-3.1415927f, -127}, Pitch{0.0f, 0},
                        Pitch{-0.01f, 0}, Pitch{0.7853982f, 63}, Pitch{NAN, 0}}) {
    EXPECT_EQ(replicate::pitch_byte(c.pitch), c.byte) << c.pitch;
  }
  Entity e;
  e.tint = {0, 0, 0};
  e.flash = TintFlash{20, 10, {255, 0, 0}};
  EXPECT_EQ(replicate::shown_colour(e), (std::array<std::uint8_t, 3>{127, 0, 0}));
  e.tint = {200, 100, 0};
  e.flash = TintFlash{4, 3, {0, 100, 255}};
  EXPECT_EQ(replicate::shown_colour(e), (std::array<std::uint8_t, 3>{50, 100, 191}));
  e.flash = TintFlash{0, 3, {0, 0, 0}};
  EXPECT_EQ(replicate::shown_colour(e), (std::array<std::uint8_t, 3>{200, 100, 0}));
}

TEST(Replicate, SpawnUpdateArmedDespawnOverALifetime) {
  Entities store;
  Tracker viewer;
  Entity sheep = at({1, 0, 1}, {10, 10, 10});
  sheep.model = "mobs:sheep";
  sheep.health = Health{4, 8};
  const EntityId id = store.spawn(sheep);
  const EntityId far = store.spawn(at({5, 0, 0}, {}));       // beyond 4 chunks
  const EntityId high = store.spawn(at({0, 3, 0}, {}));      // beyond 2 chunks up
  const EntityId corner = store.spawn(at({3, -2, -2}, {}));  // 9 + 4 <= 16, 2 down

  // First sight: a spawn with the whole entity, nothing else.
  Replication r = tick(viewer, store);
  ASSERT_EQ(r.spawns.size(), 2u);
  EXPECT_EQ(r.spawns[0].id, id);
  EXPECT_EQ(r.spawns[0].model, sheep.model);
  EXPECT_EQ(r.spawns[0].transform, sheep.transform);
  EXPECT_EQ(r.spawns[0].colour, kNoTint);
  EXPECT_EQ(r.spawns[1].id, corner);
  EXPECT_TRUE(r.updates.empty() && r.despawns.empty() && r.armed.empty());
  (void)far;
  (void)high;

  // Standing still, or turning by less than a byte step: nothing.
  EXPECT_TRUE(tick(viewer, store).spawns.empty());
  store.get(id)->transform.yaw = 6.2831855f / 256.0f * 0.9f;
  r = tick(viewer, store);
  EXPECT_TRUE(r.updates.empty() && r.spawns.empty() && r.armed.empty() && r.despawns.empty());
  // Turning a full step: an update with the current state.
  store.get(id)->transform.yaw = 6.2831855f / 256.0f * 1.5f;
  store.get(id)->velocity = {0.5f, 0, 0};
  r = tick(viewer, store);
  ASSERT_EQ(r.updates.size(), 1u);
  EXPECT_EQ(r.updates[0], (Update{id, {1, 0, 1}, {10, 10, 10}, {0.5f, 0, 0}, 1, 0, 0, kNoTint}));

  // Changing only the held stack: armed, no update.
  store.get(id)->hands.held = stack_of(5, 27);
  r = tick(viewer, store);
  EXPECT_TRUE(r.updates.empty());
  ASSERT_EQ(r.armed.size(), 1u);
  EXPECT_EQ(r.armed[0], (Armed{Hands{stack_of(5, 27), std::nullopt}, id}));
  EXPECT_TRUE(tick(viewer, store).armed.empty());
  store.get(id)->hands.held->units = 26;  // any field of a stack counts
  EXPECT_EQ(tick(viewer, store).armed.size(), 1u);

  // Leaving the range: despawned in the same update; coming back: spawned again.
  store.get(id)->transform.chunk = {5, 0, 0};
  r = tick(viewer, store);
  EXPECT_EQ(r.despawns, (std::vector<EntityId>{id}));
  EXPECT_TRUE(r.updates.empty());
  store.get(id)->transform.chunk = {4, 0, 0};
  r = tick(viewer, store);
  ASSERT_EQ(r.spawns.size(), 1u);
  EXPECT_EQ(r.spawns[0].hands.held, stack_of(5, 26));

  // Despawning from the store: the same despawn.
  ASSERT_TRUE(store.despawn(id));
  r = tick(viewer, store);
  EXPECT_EQ(r.despawns, (std::vector<EntityId>{id}));
  // A new entity in the same slot is a different entity to the viewer.
  const EntityId reused = store.spawn(at({0, 0, 0}, {}));
  EXPECT_EQ(reused.index(), id.index());
  r = tick(viewer, store);
  ASSERT_EQ(r.spawns.size(), 1u);
  EXPECT_EQ(r.spawns[0].id, reused);
}

TEST(Replicate, SlowMovementIsSentOnceItAddsUp) {
  Entities store;
  Tracker viewer;
  const EntityId id = store.spawn(at({0, 0, 0}, {10, 10, 10}));
  tick(viewer, store);
  // 0.05 cells a tick: nothing after one tick, an update once 1/12 cell has built up
  // since the position last sent.
  std::vector<int> sent_at;
  for (int t = 1; t <= 8; ++t) {
    store.get(id)->transform.local[0] += 0.05f;
    const Replication r = tick(viewer, store);
    if (!r.updates.empty()) {
      sent_at.push_back(t);
      EXPECT_EQ(r.updates[0].local, store.get(id)->transform.local);
    }
  }
  EXPECT_EQ(sent_at, (std::vector<int>{2, 4, 6, 8}));
  // 0.1 in one tick is sent at once; crossing into the next chunk always is.
  store.get(id)->transform.local[2] += 0.1f;
  EXPECT_EQ(tick(viewer, store).updates.size(), 1u);
  store.get(id)->transform.chunk.z = 1;
  store.get(id)->transform.local[2] = 0.0f;
  EXPECT_EQ(tick(viewer, store).updates.size(), 1u);
}

TEST(Replicate, OwnEntityVisibilityAndClear) {
  Entities store;
  Tracker viewer;
  const EntityId me = store.spawn(at({0, 0, 0}, {}));
  const EntityId other = store.spawn(at({0, 0, 0}, {}));
  const EntityId hidden = store.spawn(at({0, 0, 0}, {}));
  const Tracker::Visible not_hidden = [&](EntityId id) { return id != hidden; };
  Replication r = tick(viewer, store, me, not_hidden);
  ASSERT_EQ(r.spawns.size(), 1u);
  EXPECT_EQ(r.spawns[0].id, other);
  // Becoming hidden despawns; the viewer's own entity never appears.
  r = tick(viewer, store, me, [&](EntityId id) { return id != other && id != hidden; });
  EXPECT_EQ(r.despawns, (std::vector<EntityId>{other}));
  EXPECT_EQ(viewer.size(), 0u);
  r = tick(viewer, store, me, not_hidden);
  EXPECT_EQ(r.spawns.size(), 1u);
  EXPECT_NE(viewer.find(other), nullptr);
  EXPECT_EQ(viewer.find(me), nullptr);

  viewer.clear();
  r = tick(viewer, store, me, not_hidden);
  ASSERT_EQ(r.spawns.size(), 1u);
  EXPECT_TRUE(r.despawns.empty());
}

// A client is never handed a box that is no number or of no usable size: such an
// entity is sent as one without a collider.
TEST(Replicate, AnUnusableColliderIsSentAsNone) {
  Entities store;
  Tracker viewer;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const phys::Shape shapes[] = {{1.8f, 5.4f}, {nan, 1.0f},    {1.0f, 1e30f},
                                {0.0f, 1.0f}, {48.0f, 48.0f}, {48.5f, 1.0f}};
  for (const phys::Shape& shape : shapes) {
    Entity e = at({0, 0, 0}, {});
    e.collider = shape;
    (void)store.spawn(e);
  }
  const Replication r = tick(viewer, store);
  ASSERT_EQ(r.spawns.size(), std::size(shapes));
  const bool usable[] = {true, false, false, false, true, false};
  for (std::size_t i = 0; i < std::size(shapes); ++i) {
    EXPECT_EQ(r.spawns[i].collider.has_value(), usable[i]) << i;
    if (usable[i]) {
      EXPECT_EQ(*r.spawns[i].collider, shapes[i]) << i;
    }
  }
}

TEST(Replicate, DespawnsComeInAscendingIdOrder) {
  Entities store;
  Tracker viewer;
  std::vector<EntityId> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(store.spawn(at({0, 0, 0}, {})));
  ASSERT_TRUE(store.despawn(ids[0]));
  const EntityId later = store.spawn(at({0, 0, 0}, {}));  // slot 0, generation 1
  tick(viewer, store);
  for (const EntityId id : {later, ids[1], ids[3]}) ASSERT_TRUE(store.despawn(id));
  const Replication r = tick(viewer, store);
  EXPECT_EQ(r.despawns, (std::vector<EntityId>{ids[1], ids[3], later}));
}

/// Which entities a viewer should know, by the rule itself: live, not its own, visible,
/// within `horizontal` chunks (squared, along x and z) and `vertical` chunks (along y).
std::set<EntityId> in_view(const Entities& store, const ChunkPos& centre, std::uint8_t horizontal,
                           std::uint8_t vertical, std::optional<EntityId> own,
                           const Tracker::Visible& visible) {
  std::set<EntityId> out;
  for (const EntityId id : store.ids()) {
    const ChunkPos& c = store.get(id)->transform.chunk;
    const double dx = double(c.x) - centre.x, dy = double(c.y) - centre.y,
                 dz = double(c.z) - centre.z;
    if (id != own && visible(id) && std::fabs(dy) <= vertical &&
        dx * dx + dz * dz <= double(horizontal) * horizontal)
      out.insert(id);
  }
  return out;
}

std::set<EntityId> known_of(const Tracker& tracker, const Entities& store) {
  std::set<EntityId> out;
  for (const EntityId id : store.ids())
    if (tracker.find(id) != nullptr) out.insert(id);
  return out;
}

void expect_same(const Replication& whole, const Replication& grid) {
  EXPECT_EQ(whole.spawns, grid.spawns);
  EXPECT_EQ(whole.despawns, grid.despawns);
  EXPECT_EQ(whole.updates, grid.updates);
  EXPECT_EQ(whole.armed, grid.armed);
}

/// Applies `r` to what a client holds, `held`.
void take_in(const Replication& r, std::map<EntityId, replicate::Sent>& held) {
  for (const EntityId id : r.despawns) EXPECT_EQ(held.erase(id), 1u);
  for (const replicate::Spawn& s : r.spawns) {
    EXPECT_TRUE(held.emplace(s.id, replicate::Sent{s.hands, s.transform.chunk, s.transform.local,
                                                   replicate::yaw_byte(s.transform.yaw),
                                                   replicate::pitch_byte(s.transform.pitch), s.anim,
                                                   s.colour})
                    .second);
  }
  for (const Update& u : r.updates) {
    replicate::Sent& sent = held.at(u.id);
    sent.chunk = u.chunk;
    sent.local = u.local;
    sent.yaw = u.yaw;
    sent.pitch = u.pitch;
    sent.anim = u.anim;
    sent.colour = u.colour;
  }
  for (const Armed& a : r.armed) held.at(a.id).hands = a.hands;
}

// Viewers that look through the grid are told exactly what viewers that look at every
// entity are told, tick after tick, while entities move (across columns and far away),
// turn, flash, change hands, go and come back in reused slots; both know the set the rule
// gives, and what each tracker remembers is what its client was told.
TEST(Replicate, GridInterestMatchesTheWholeWorldWalk) {
  std::mt19937 random(49);
  const auto coordinate = [&](std::int32_t span) {
    return static_cast<std::int32_t>(random() % (2 * span + 1)) - span;
  };
  Entities store;
  for (int i = 0; i < 300; ++i) {
    store.spawn(at({coordinate(20), coordinate(3), coordinate(20)}, {1, 2, 3}));
  }
  struct Viewer {
    ChunkPos centre;
    std::uint8_t horizontal, vertical;
    Tracker whole, grid;
    std::map<EntityId, replicate::Sent> told;  // what the grid viewer's client holds
  };
  std::vector<Viewer> viewers(12);
  InterestGrid interest;
  Replication through_grid;
  for (int t = 0; t < 60; ++t) {
    // The world changes: moves (some into neighbouring columns, some far), re-equips,
    // despawns and spawns into freed slots.
    const std::vector<EntityId> ids = store.ids();
    for (const EntityId id : ids) {
      Entity& e = *store.get(id);
      switch (random() % 8) {
        case 0:
          e.transform.chunk.x += coordinate(2);
          break;
        case 1:
          e.transform.chunk.z += coordinate(2);
          break;
        case 2:
          e.transform.local[0] += 0.2f;
          break;
        case 3:
          e.hands.held = stack_of(1, random() % 3 + 1);
          break;
        case 4:
          if (random() % 4 == 0) e.transform.chunk = {coordinate(40), 0, coordinate(40)};
          break;
        case 5:
          if (random() % 4 == 0) {
            ASSERT_TRUE(store.despawn(id));
          }
          break;
        case 6:
          e.transform.yaw += 0.3f;
          e.transform.pitch = 0.1f * static_cast<float>(coordinate(10));
          break;
        case 7:
          if (random() % 3 == 0) e.flash = TintFlash{4, 2, {255, 0, 0}};
          e.tint = {static_cast<std::uint8_t>(random()), 40, 50};
          break;
        default:
          break;
      }
    }
    while (store.live() < 300) store.spawn(at({coordinate(20), coordinate(3), coordinate(20)}, {}));
    interest.rebuild(store);
    ASSERT_EQ(interest.size(), store.live());
    for (std::size_t v = 0; v < viewers.size(); ++v) {
      Viewer& viewer = viewers[v];
      if (t % 10 == 0) {
        viewer.centre = {coordinate(24), coordinate(2), coordinate(24)};
        viewer.horizontal = static_cast<std::uint8_t>(random() % 12);
        viewer.vertical = static_cast<std::uint8_t>(random() % 4);
      }
      const std::optional<EntityId> own =
          v % 3 == 0 ? std::optional<EntityId>(ids[v]) : std::nullopt;
      const Tracker::Visible visible = [&](EntityId id) { return (id.index() + v) % 5 != 0; };
      const Replication whole = viewer.whole.update(store, viewer.centre, viewer.horizontal,
                                                    viewer.vertical, own, visible);
      viewer.grid.update(store, interest, viewer.centre, viewer.horizontal, viewer.vertical, own,
                         visible, through_grid);
      expect_same(whole, through_grid);
      const auto expected =
          in_view(store, viewer.centre, viewer.horizontal, viewer.vertical, own, visible);
      EXPECT_EQ(known_of(viewer.grid, store), expected);
      EXPECT_EQ(viewer.grid.size(), expected.size());
      take_in(through_grid, viewer.told);
      ASSERT_EQ(viewer.told.size(), expected.size());
      for (const auto& [id, sent] : viewer.told) {
        const replicate::Sent* remembered = viewer.grid.find(id);
        ASSERT_NE(remembered, nullptr);
        EXPECT_EQ(*remembered, sent);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// The columns' edges: around each viewer, entities just inside and just outside its
// range along x and z, with the viewer on either side of a column edge, at negative
// coordinates and at the ends of the coordinate range.
TEST(Replicate, GridInterestAtColumnEdges) {
  constexpr std::int32_t B = InterestGrid::kBucketChunks;
  struct Case {
    ChunkPos centre;
    std::uint8_t horizontal;
  };
  const Case cases[] = {
      {{0, 0, 0}, 4},
      {{B - 1, 0, B - 1}, 4},
      {{B, 0, B}, 4},
      {{-1, 0, -1}, 4},
      {{-B, 0, -B - 1}, 3},
      {{-B - 1, 0, 2 * B}, 1},
      {{5, 0, -7}, 0},
      {{1, 0, 1}, 2 * B},
      {{-3, 0, 6}, 2 * B + 1},
      {{INT32_MAX, 0, INT32_MAX}, 5},
      {{INT32_MIN, 0, INT32_MIN}, 5},
      {{INT32_MAX, 0, INT32_MIN}, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.centre.x << "," << c.centre.z << " r " << int(c.horizontal));
    Entities store;
    const std::int64_t r = c.horizontal;
    for (const std::int64_t dx :
         {-r - 1, -r, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, r, r + 1}) {
      for (const std::int64_t dz : {-r - 1, -r, std::int64_t{0}, r, r + 1}) {
        const std::int64_t x = c.centre.x + dx, z = c.centre.z + dz;
        if (x < INT32_MIN || x > INT32_MAX || z < INT32_MIN || z > INT32_MAX) continue;
        store.spawn(at({static_cast<std::int32_t>(x), 0, static_cast<std::int32_t>(z)}, {}));
      }
    }
    InterestGrid interest;
    interest.rebuild(store);
    Tracker whole, grid;
    Replication through_grid;
    const Replication all = whole.update(store, c.centre, c.horizontal, 1, std::nullopt, kAll);
    grid.update(store, interest, c.centre, c.horizontal, 1, std::nullopt, kAll, through_grid);
    expect_same(all, through_grid);
    EXPECT_EQ(known_of(grid, store), in_view(store, c.centre, c.horizontal, 1, std::nullopt, kAll));
    EXPECT_FALSE(through_grid.spawns.empty());
  }
}

}  // namespace
}  // namespace orrvik_core::ent
