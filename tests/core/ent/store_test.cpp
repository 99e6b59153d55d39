/*
 * Checks the entity store, placement from world coordinates, patches, mount seats and the stored
 * byte form of an entity. The store tests spawn and despawn, then look entities up by id, distance
 * or chunk, relying on a reused slot having a new generation. The patch tests apply changes and
 * compare both the resulting entity and the returned flag. The storage tests encode and decode
 * entities and also edit encoded bytes at fixed offsets, so a change of field order or width must
 * be carried into those offsets.
 */
#include "core/ent/store.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "core/base/trig.h"

namespace orrvik_core::ent {
namespace {

using Bytes = std::vector<std::uint8_t>;

Entity entity_at(ChunkPos chunk, std::array<float, 3> local) {
  Entity e;
  e.transform.chunk = chunk;
  e.transform.local = local;
  return e;
}

TEST(Entities, IdsCarryTheirGeneration) {
  Entities store;
  const EntityId first = store.spawn(Entity{});
  EXPECT_EQ(first.value, 0u);
  ASSERT_TRUE(store.despawn(first).has_value());
  const EntityId second = store.spawn(Entity{});
  EXPECT_EQ(second.index(), 0u);
  EXPECT_EQ(second.generation(), 1u);
  // The generation fills the upper 32 bits and the index the lower 32, so slot 0 in generation 1
  // has the value 4294967296, the number the debug string prints.
  EXPECT_EQ(second.value, std::uint64_t{1} << 32);
  EXPECT_EQ(store.get(first), nullptr) << "the old id must not find the new occupant";
  EXPECT_NE(store.get(second), nullptr);
  EXPECT_FALSE(store.despawn(first).has_value());
  EXPECT_NE(store.get(second), nullptr) << "a stale despawn leaves the occupant in place";
  EXPECT_EQ(store.get(EntityId::of(7, 0)), nullptr) << "never issued";
  EXPECT_EQ(debug_string(second), "EntityId(4294967296)");
}

TEST(Entities, LowestFreeSlotIsReusedFirst) {
  Entities store;
  std::vector<EntityId> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(store.spawn(Entity{}));
  // The slots are freed out of order, so the ascending result below cannot come from the order of
  // the despawns.
  for (const int i : {5, 2, 9}) ASSERT_TRUE(store.despawn(ids[static_cast<std::size_t>(i)]));
  EXPECT_EQ(std::vector<std::uint32_t>(store.free().begin(), store.free().end()),
            (std::vector<std::uint32_t>{2, 5, 9}));
  EXPECT_EQ(store.live(), 7u);
  EXPECT_EQ(store.spawn(Entity{}).index(), 2u);
  EXPECT_EQ(store.spawn(Entity{}).index(), 5u);
  EXPECT_EQ(store.spawn(Entity{}).index(), 9u);
  EXPECT_EQ(store.spawn(Entity{}).index(), 10u);
  EXPECT_EQ(store.ids().size(), 11u);
  // ids() runs in slot order, not by id value: slot 2 is now in generation 1, so by value its id
  // would come after those still in generation 0.
  EXPECT_EQ(store.ids()[2], EntityId::of(2, 1));
}

TEST(Entities, RetiredSlotIsNeverReused) {
  // Reaching the last generation by despawning takes 2^32 rounds: start the store there.
  std::vector<Slot> slots(2);
  slots[0].entity = Entity{};
  slots[0].generation = kRetiredGeneration - 1;
  slots[1].entity = Entity{};
  Entities store = Entities::with_slots(std::move(slots));
  EXPECT_EQ(store.live(), 2u);
  // This despawn moves slot 0 on to kRetiredGeneration, which is still handed out once; only the
  // despawn of that last occupant takes the slot out of use.
  ASSERT_TRUE(store.despawn(EntityId::of(0, kRetiredGeneration - 1)));
  const EntityId last = store.spawn(Entity{});
  EXPECT_EQ(last, EntityId::of(0, kRetiredGeneration));
  ASSERT_TRUE(store.despawn(last));
  EXPECT_TRUE(store.free().empty()) << "a retired slot is not free";
  // Slot 1 is still occupied and slot 0 is retired, so the store has to grow by a third slot.
  EXPECT_EQ(store.spawn(Entity{}).index(), 2u);
  EXPECT_EQ(store.get(last), nullptr);
  EXPECT_FALSE(store.despawn(last));
}

TEST(Entities, WithinIsNearestFirstBoundaryIncluded) {
  Entities store;
  const EntityId a = store.spawn(entity_at({0, 0, 0}, {13, 10, 10}));        // exactly 3
  const EntityId b = store.spawn(entity_at({0, 0, 0}, {13.0001f, 10, 10}));  // just over
  const EntityId c = store.spawn(entity_at({1, 0, 0}, {0, 10, 10}));         // 48 - 10 = 38 away
  const EntityId d = store.spawn(entity_at({0, 0, 0}, {10, 10, 11}));        // 1
  const EntityId e = store.spawn(entity_at({0, 0, 0}, {10, 11, 10}));        // 1, later slot
  // A NaN position has no usable distance and must stay out of the results: radius 38 finds five
  // entities, a to e, without this one.
  Entity nan_one = entity_at({0, 0, 0}, {NAN, 10, 10});
  store.spawn(nan_one);
  Transform centre;
  centre.local = {10, 10, 10};
  // The radius is a plain distance but the returned one is squared: a lies 13 - 10 = 3 away and is
  // listed with 9.
  const auto near = store.within(centre, 3.0f);
  ASSERT_EQ(near.size(), 3u);
  EXPECT_EQ(near[0], std::make_pair(d, 1.0f));
  EXPECT_EQ(near[1], std::make_pair(e, 1.0f));
  EXPECT_EQ(near[2], std::make_pair(a, 9.0f));
  const auto far = store.within(centre, 38.0f);
  EXPECT_EQ(far.back(), std::make_pair(c, 38.0f * 38.0f));
  EXPECT_EQ(far.size(), 5u);
  (void)b;

  // Equal distances come out by ascending id, which orders generation before index.
  Entities reused;
  const EntityId r0 = reused.spawn(entity_at({}, {1, 0, 0}));
  const EntityId r1 = reused.spawn(entity_at({}, {1, 0, 0}));
  ASSERT_TRUE(reused.despawn(r0));
  // Its id has the value 4294967296 and r1's is 1, so at equal distance r1 comes first although it
  // sits in the higher slot.
  const EntityId r0b = reused.spawn(entity_at({}, {-1, 0, 0}));  // slot 0, generation 1
  const auto tied = reused.within(Transform{}, 2.0f);
  ASSERT_EQ(tied.size(), 2u);
  EXPECT_EQ(tied[0].first, r1);
  EXPECT_EQ(tied[1].first, r0b);
}

TEST(Entities, ByChunk) {
  Entities store;
  const EntityId a = store.spawn(entity_at({1, 0, 0}, {}));
  const EntityId b = store.spawn(entity_at({0, 5, 0}, {}));
  const EntityId c = store.spawn(entity_at({1, 0, 0}, {}));
  const auto map = store.by_chunk();
  ASSERT_EQ(map.size(), 2u);
  // The map is ordered with x weighing more than y: x = 0 comes before x = 1 even though y is 5
  // here.
  EXPECT_EQ(map.begin()->first, (ChunkPos{0, 5, 0}));
  EXPECT_EQ(map.begin()->second, (std::vector<EntityId>{b}));
  EXPECT_EQ(map.at({1, 0, 0}), (std::vector<EntityId>{a, c}));
}

TEST(Transform, FromWorld) {
  struct Case {
    double x, y, z;
    ChunkPos chunk;
    std::array<float, 3> local;
  };
  // A chunk spans 16 world units or 48 local cells, three cells to a unit, and the split rounds
  // down. So -0.5 lies 15.5 units into chunk -1, at 15.5 * 3 = 46.5, and 17 lies in chunk 1 at 3.
  // Huge coordinates stop at the ends of the int32 chunk range, and a NaN gives chunk 0.
  const Case cases[] = {
      {-0.5, 0, 17, {-1, 0, 1}, {46.5f, 0, 3}},
      {16, -16, 0.25, {1, -1, 0}, {0, 0, 0.75f}},
      {1e300, -1e300, NAN, {2147483647, -2147483647 - 1, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    const Transform t = Transform::from_world(c.x, c.y, c.z);
    EXPECT_EQ(t.chunk, c.chunk) << c.x;
    if (std::isfinite(c.x) && std::abs(c.x) < 1e9) {
      EXPECT_EQ(t.local, c.local) << c.x;
    }
    EXPECT_EQ(t.yaw, 0.0f);
    EXPECT_EQ(t.pitch, 0.0f);
  }
  EXPECT_EQ(debug_string(Transform::from_world(-0.5, 0, 17)),
            "Transform { chunk: ChunkPos { x: -1, y: 0, z: 1 }, local: [46.5, 0.0, 3.0], yaw: "
            "0.0, pitch: 0.0 }");
}

TEST(Patch, AppliesGivenFiniteFields) {
  Entity e;
  e.health = Health{10, 20};
  Patch p;
  // One NaN refuses the position but not the patch: the other fields are still applied and apply
  // returns true.
  p.pos = std::array<double, 3>{NAN, 0, 0};
  p.yaw = 1.5f;
  // Values above a limit are cut to it, not refused: speed 20 becomes kMaxSpeed, and health 50
  // becomes the entity's maximum of 20.
  p.speed = 20.0f;
  p.health = 50;
  p.tint = std::array<std::uint8_t, 3>{1, 2, 3};
  // The 20 ends up in both counts of the TintFlash, its full length and what is left of it.
  p.tint_flash = std::pair{std::array<std::uint8_t, 3>{255, 0, 0}, std::uint16_t{20}};
  p.extra = Bytes{9, 8};
  EXPECT_TRUE(p.apply(e));
  EXPECT_EQ(e.transform.chunk, ChunkPos{});
  EXPECT_EQ(e.transform.yaw, 1.5f);
  EXPECT_EQ(e.speed, kMaxSpeed);
  EXPECT_EQ(e.health->current, 20u);
  EXPECT_EQ(e.tint, (std::array<std::uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(e.flash, (TintFlash{20, 20, {255, 0, 0}}));
  EXPECT_EQ(e.extra, (Bytes{9, 8}));

  Patch clear_flash;
  // A length of 0 removes a running flash, whatever the colour, and counts as a write.
  clear_flash.tint_flash = std::pair{std::array<std::uint8_t, 3>{}, std::uint16_t{0}};
  EXPECT_TRUE(clear_flash.apply(e));
  EXPECT_FALSE(e.flash.has_value());

  Patch moved;
  moved.pos = std::array<double, 3>{-0.5, 0, 17};
  EXPECT_TRUE(moved.apply(e));
  EXPECT_EQ(e.transform.chunk, (ChunkPos{-1, 0, 1}));
  EXPECT_EQ(e.transform.yaw, 1.5f) << "moving keeps the facing";
}

TEST(Patch, RefusedValuesDoNotCount) {
  struct Case {
    const char* what;
    Patch patch;
    bool wrote;
  };
  const auto with = [](auto set) {
    Patch p;
    set(p);
    return p;
  };
  const Case cases[] = {
      {"nan yaw only", with([](Patch& p) { p.yaw = NAN; }), false},
      {"infinite pitch", with([](Patch& p) { p.pitch = INFINITY; }), false},
      {"velocity with a nan", with([](Patch& p) {
         p.velocity = phys::Vec3{0, NAN, 0};
       }),
       false},
      {"drive with an infinite walk", with([](Patch& p) {
         p.drive = phys::Intent{{INFINITY, 0}};
       }),
       false},
      {"negative speed", with([](Patch& p) { p.speed = -1.0f; }), false},
      {"nan speed", with([](Patch& p) { p.speed = NAN; }), false},
      {"health without health", with([](Patch& p) { p.health = 5; }), false},
      {"empty patch", Patch{}, false},
      {"anim", with([](Patch& p) { p.anim = 3; }), true},
  };
  for (const Case& c : cases) {
    Entity e;
    // The copy shows that a refused patch leaves the entity untouched, beyond merely returning
    // false.
    const Entity before = e;
    EXPECT_EQ(c.patch.apply(e), c.wrote) << c.what;
    if (!c.wrote) {
      EXPECT_EQ(e, before) << c.what;
    }
  }
  Entity e;
  Patch minus_zero;
  // Negative zero is not less than zero, so it is accepted where -1 is refused. The signbit check
  // is needed because == treats both zeros as equal.
  minus_zero.speed = -0.0f;
  EXPECT_TRUE(minus_zero.apply(e));
  EXPECT_TRUE(std::signbit(e.speed));
  EXPECT_EQ(e.speed, 0.0f);
}

TEST(Mount, SeatOffsetTurnsWithTheTable) {
  EXPECT_EQ(mount::seat_offset({0, 2, 0}, 1.234f), (phys::Vec3{0, 2, 0}));
  // A quarter turn takes +x to -z: z·c − x·s = 0 − 1·1 = −1.
  const phys::Vec3 turned = mount::seat_offset({1, 0, 0}, std::numbers::pi_v<float> / 2);
  EXPECT_NEAR(turned[0], 0.0f, 1e-6f);
  EXPECT_EQ(turned[1], 0.0f);
  EXPECT_NEAR(turned[2], -1.0f, 1e-6f);
  // Bit for bit the table's values: (z·s + x·c, y, z·c − x·s).
  const float yaw = 0.7f;
  const float s = detgen::trig::sin(yaw);
  const float c = detgen::trig::cos(yaw);
  const phys::Vec3 got = mount::seat_offset({1.5f, -1, 2}, yaw);
  // Comparing bits is stricter than ==, which would let a zero of the wrong sign pass.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(got[0]), std::bit_cast<std::uint32_t>(2 * s + 1.5f * c));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(got[2]), std::bit_cast<std::uint32_t>(2 * c - 1.5f * s));
}

Entity full_entity() {
  Entity e = entity_at({-3, 4, 100000}, {1.5f, 47.25f, -0.0f});
  e.transform.yaw = -2.5f;
  e.transform.pitch = 0.25f;
  e.velocity = {0.1f, -0.2f, 0.3f};
  e.speed = 1.5f;
  e.collider = phys::Shape{1.8f, 5.4f};
  e.model = "mobs:sheep";
  inventory::Stack item;
  item.material = 7;
  item.units = 12;
  item.shape = inventory::StackShape::cut(0x1c0e07);
  CellMaterials cells{};
  // These indices are the bits set in the cut mask above, 0x1c0e07: 0 to 2, 9 to 11 and 18 to 20.
  // Change the two together.
  for (const std::uint32_t i : {0u, 1u, 2u, 9u, 10u, 11u, 18u, 19u, 20u}) cells[i] = i < 10 ? 7 : 9;
  item.cells = std::make_shared<const CellMaterials>(cells);
  item.detail = Bytes{'h', 'i'};
  e.item = item;
  e.health = Health{3, 8};
  e.nametag = Nametag{Nametag::Text{"Dolly"}};
  identity::PlayerUuid owner;
  owner.bytes.fill(0xAB);
  e.owner = Owner{owner};
  e.source = "mobs";
  e.extra = Bytes{0, 1, 2};
  return e;
}

TEST(StoredEntity, DetailThatIsNotUtf8StillReadsBack) {
  Entity e = full_entity();
  // Detail is raw bytes, so invalid UTF-8 and an embedded zero must survive, unlike nametag text,
  // which is refused when it is not UTF-8.
  e.item->detail = Bytes{0xFF, 0xFE, 0x00};
  const auto back = decode_stored(encode_stored(e));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->item->detail, e.item->detail);
}

TEST(StoredEntity, RoundTrips) {
  const Entity plain;
  Entity e = full_entity();
  // The plain entity covers absent optionals, the full one covers present ones.
  for (const Entity& original : {plain, e}) {
    const Bytes bytes = encode_stored(original);
    const auto back = decode_stored(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, original);
  }
  // Only the stored fields travel; the in-memory ones come back as a fresh entity's.
  e.anim = 4;
  e.on_ground = true;
  e.hands.held = e.item;
  e.tint = {1, 2, 3};
  const auto back = decode_stored(encode_stored(e));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->anim, 0);
  EXPECT_FALSE(back->on_ground);
  EXPECT_FALSE(back->hands.held.has_value());
  EXPECT_EQ(back->tint, kNoTint);
}

TEST(StoredEntity, Layout) {
  Entity e;
  e.transform.chunk = {1, -1, 0};
  e.source = "m";
  e.nametag = Nametag{Nametag::Player{}};
  e.health = Health{300, 300};
  const Bytes bytes = encode_stored(e);
  // Zigzag maps 1 to 2, -1 to 1 and 0 to 0, so small negative coordinates stay one byte long.
  Bytes expected{2, 1, 0};  // chunk as zigzag varints
  for (int i = 0; i < 5; ++i) expected.insert(expected.end(), {0, 0, 0, 0});  // local, yaw, pitch
  expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});      // velocity
  expected.insert(expected.end(), {0x00, 0x00, 0x80, 0x3f});                  // speed 1.0
  expected.insert(expected.end(), {0, 0, 0});                    // collider, model, item
  // The leading 1 marks health as present. 300 is 2 * 128 + 44, so its varint is 44 with the
  // continuation bit, 0xAC, and then 2.
  expected.insert(expected.end(), {1, 0xAC, 0x02, 0xAC, 0x02});  // health 300 / 300
  // The first 1 says a nametag is present, the second is the variant index of Player; its 32-byte
  // payload follows.
  expected.insert(expected.end(), {1, 1});                       // nametag: player
  expected.insert(expected.end(), 32, 0);
  expected.insert(expected.end(), {0, 1, 'm', 0});  // owner, source, extra
  EXPECT_EQ(bytes, expected);
}

TEST(StoredEntity, DecodeErrors) {
  const Bytes good = encode_stored(full_entity());
  struct Case {
    const char* what;
    Bytes bytes;
    const char* text;
  };
  Bytes bad_tag = encode_stored(Entity{});
  // The transform takes 23 bytes here because each zero chunk coordinate is a one-byte varint: 3 +
  // 5 * 4. Larger coordinates would shift the offsets.
  bad_tag[23 + 12 + 4] = 2;  // collider tag, after transform, velocity and speed
  Entity tagged;
  tagged.nametag = Nametag{Nametag::Text{"x"}};
  Bytes bad_variant = encode_stored(tagged);
  // transform 23, velocity 12, speed 4, collider/model/item/health tags 4, nametag tag 1.
  bad_variant[23 + 12 + 4 + 4 + 1] = 2;
  Bytes bad_utf8 = encode_stored(tagged);
  // Offset 46 is the text's only character: the nametag tag is at 43, the variant index at 44 and
  // the length at 45.
  bad_utf8[23 + 12 + 4 + 4 + 3] = 0xFF;
  // The fifth byte does end the varint, but four bytes already carry 28 bits, so only 4 of its 7
  // bits fit in 32.
  Bytes bad_varint = {0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  const Case cases[] = {
      {"truncated", Bytes(good.begin(), good.end() - 1),
       "the input ended while more data was expected"},
      {"empty", Bytes{}, "the input ended while more data was expected"},
      {"option tag 2", bad_tag, "an optional's tag was neither 0 nor 1"},
      {"nametag variant 2", bad_variant, "the value did not decode: unknown variant index"},
      {"nametag not utf-8", bad_utf8, "a text was not valid UTF-8"},
      {"long varint", bad_varint, "a varint did not terminate within its type's width"},
  };
  for (const Case& c : cases) {
    const auto got = decode_stored(c.bytes);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().message(), c.text) << c.what;
  }
}

}  // namespace
}  // namespace orrvik_core::ent
