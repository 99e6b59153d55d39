// Entities and players from Lua: spawning, reading, changing and finding entities, moving
// and pushing players, their abilities and mounts, over a fake entity service backed by a
// real entity store. Every text a mod can be told is compared exactly.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ent/entity_access.h"
#include "core/ent/store.h"
#include "core/script/lua_vm/runtime_api.h"
#include "registration_fixture.h"
#include "tests/core/support/refusing_entities.h"

namespace orrvik_core::script {
namespace {

using testing::RegistrationFixture;

// 64 hex digits in all, which `from_hex` has to accept because `StoreEntities` dereferences its
// result unchecked. Tests that need a well-formed UUID of somebody else use 64 times `b`.
const std::string kAdaHex = std::string(63, 'a') + "1";

// A store of entities and one online player, Ada, whose body is entity `ada_body`;
// every player call is recorded.
struct StoreEntities : orrvik_core::testing::RefusingEntities {
  // Tests read this store directly to see what a Lua call left behind, and not just what the call
  // answered.
  ent::Entities store;
  identity::PlayerUuid ada = *identity::PlayerUuid::from_hex(kAdaHex);
  // Empty until a test sets it, and Ada then has no body to report. The id need not name anything
  // in `store`, since `player` hands it out without looking it up.
  std::optional<ent::EntityId> ada_body;
  // Moves, slot selections and shoves are written down before the answer is decided, so a call the
  // service refuses is listed too. A call missing here was stopped by the Lua function's own
  // checks.
  std::vector<std::string> calls;
  // The outer optional is empty while no call has reached the service, the inner one when a call
  // arrived that gave no abilities. Tests reset the outer one to tell these apart.
  std::optional<std::optional<ent::access::Abilities>> abilities;  // the last record given
  std::optional<ent::access::MountOptions> options;                // the last mount's options
  std::optional<ent::access::MountRefusal> refuse;                 // what `mount` answers

  std::optional<ent::EntityId> spawn(ent::Entity entity) override {
    return store.spawn(std::move(entity));
  }
  bool despawn(ent::EntityId id) override { return store.despawn(id).has_value(); }
  // Hands out a copy, so what the caller does with it cannot reach the stored entity.
  std::optional<ent::Entity> get(ent::EntityId id) override {
    const ent::Entity* found = store.get(id);
    return found ? std::optional(*found) : std::nullopt;
  }
  // Changes the stored entity in place, so a reference a test holds into `store` sees the new
  // values. The result of `apply` is passed on, and an unknown id answers false.
  bool patch(ent::EntityId id, const ent::Patch& patch) override {
    ent::Entity* found = store.get(id);
    return found != nullptr && patch.apply(*found);
  }
  std::optional<ent::EntityId> player(const identity::PlayerUuid& who) override {
    return who == ada ? ada_body : std::nullopt;
  }
  // The centre arrives in blocks and `from_world` converts it; the radius is multiplied by 3 to
  // match the store's lengths, so 5 blocks are searched as 15. The source filter runs afterwards
  // and keeps the order the store gave.
  std::vector<ent::EntityId> within(std::array<double, 3> centre, double radius,
                                    std::optional<std::string> source) override {
    std::vector<ent::EntityId> found;
    const auto c = ent::Transform::from_world(centre[0], centre[1], centre[2]);
    for (const auto& [id, d2] : store.within(c, static_cast<float>(radius * 3))) {
      if (!source || store.get(id)->source == *source) found.push_back(id);
    }
    return found;
  }
  // The limit on x gives tests a finite position that passes the Lua checks and is still refused
  // here: 1e300 is recorded and then answered with false.
  bool move_player(const identity::PlayerUuid& who, std::array<double, 3> pos) override {
    calls.push_back(fmt::format("move {} {} {}", pos[0], pos[1], pos[2]));
    return who == ada && std::abs(pos[0]) < 1e6;
  }
  bool select_slot(const identity::PlayerUuid& who, std::uint16_t slot) override {
    calls.push_back(fmt::format("select {}", slot));
    return who == ada;
  }
  bool shove_player(const identity::PlayerUuid& who, std::array<float, 3> impulse) override {
    calls.push_back(fmt::format("shove {} {} {}", impulse[0], impulse[1], impulse[2]));
    return who == ada;
  }
  bool set_abilities(const identity::PlayerUuid& who,
                     std::optional<ent::access::Abilities> given) override {
    abilities = given;
    return who == ada;
  }
  // Looks at neither the player nor the entity, so mounting an id that was never spawned succeeds
  // unless `refuse` is set. The options are kept before the refusal is returned.
  std::expected<void, ent::access::MountRefusal> mount(const identity::PlayerUuid&, ent::EntityId,
                                                       ent::access::MountOptions given) override {
    options = given;
    if (refuse) return std::unexpected(*refuse);
    return {};
  }
};

class EntityFunctionsTest : public RegistrationFixture {
 protected:
  // `ADA` is set by the chunk of `m`, so calls that name it are run as `m`. The mod `other` gives
  // the tests a second source for spawned entities.
  void SetUp() override {
    RegistrationFixture::SetUp();
    ASSERT_TRUE(load("m", "ADA = '" + kAdaHex + "'"));
    ASSERT_TRUE(load("other", ""));
  }
  // Kept out of `SetUp` so that a test can also run with no entity service at all.
  void attach() { vm_->set_entity_access(entities); }
  // Throws from inside the slot's `with` and swallows the exception here, which leaves the slot
  // poisoned for the calls that follow. Nothing in these tests undoes it, so it belongs after the
  // checks that need a working service.
  template <class Service>
  static void poison(const ServiceSlot<Service>& slot) {
    try {
      slot->with([](auto&) -> int { throw std::runtime_error("holder fails"); });
    } catch (const std::runtime_error&) {
    }
  }
  // Gives `ok: ` and the value when the call returns, and the bare error text when it raises, so
  // one table can hold both kinds of answer. `eval` gives a returned value without the prefix.
  std::string raised(const std::string& call) { return run("m", call); }
  std::shared_ptr<StoreEntities> entities = std::make_shared<StoreEntities>();
};

// Without a world every function answers its "nothing", and the arguments it does not
// need first are not examined; the checks that come first still raise.
TEST_F(EntityFunctionsTest, WithoutAWorldEachFunctionAnswersNothing) {
  // The pairs show which checks come first. `spawn_entity({})` lacks its `pos` and still answers
  // nil, while `despawn_entity('x')` raises over its id. `mount` returns nil and a reason, so
  // `select(2, ...)` is used to see the reason.
  const std::pair<std::string, std::string> cases[] = {
      {"game.spawn_entity({})", "ok: nil"},
      {"game.despawn_entity(5)", "ok: false"},
      {"game.despawn_entity('x')", "an entity id must be an integer, not string"},
      {"game.entity('x')", "ok: nil"},
      {"game.set_entity(1, {speed = 99})", "ok: false"},
      {"#game.entities_in_radius({}, 5)", "ok: 0"},
      {"game.player_entity(ADA)", "ok: nil"},
      {"game.move_player(ADA, {x = 1, y = 2, z = 3})", "ok: false"},
      {"game.select_slot(ADA, 3)", "ok: false"},
      {"game.push_player(ADA, {x = 1, y = 2, z = 3})", "ok: false"},
      {"game.push_player('abc', {x = 1, y = 2, z = 3})",
       "push_player takes a player UUID in hex, as a hook event reports one"},
      {"game.set_player_abilities(ADA, {})", "ok: false"},
      {"game.set_player_abilities(ADA, {speed = -1})",
       "set_player_abilities: `speed` is a multiplier of 0 or more, got -1. 1 is unchanged and 0 "
       "is rooted."},
      {"select(2, game.mount(ADA, 7))", "ok: not connected"},
      {"game.mount(ADA, 7)", "ok: nil"},
      {"game.dismount(ADA)", "ok: false"},
      {"game.dismount('zz')",
       "game.dismount takes a player UUID in hex, as a hook event reports one"},
      {"game.mounted(ADA)", "ok: nil"},
  };
  for (const auto& [call, answer] : cases) EXPECT_EQ(raised(call), answer) << call;
}

// Ids are the slot's index and generation: the first entity is 0, its slot's next
// occupant after a despawn 2^32.
TEST_F(EntityFunctionsTest, ASpawnedMarkerReadsBackAsTheSpecGaveIt) {
  attach();
  ASSERT_EQ(run("m", "game.spawn_entity({pos = {x = 1.5, y = -2.25, z = 40, domain = 5}})"),
            "ok: 0");
  // `EntityId::of` takes the index and then the generation, and Lua sees generation * 2^32 +
  // index, so `of(0, 0)` is the 0 returned above.
  const ent::Entity* e = entities->store.get(ent::EntityId::of(0, 0));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->source, "m");
  EXPECT_FALSE(e->model || e->item || e->collider || e->health || e->nametag);
  EXPECT_EQ(e->speed, 1.0f);
  EXPECT_EQ(e->tint, ent::kNoTint);
  EXPECT_EQ(e->drive, phys::kRestingIntent);
  const std::pair<const char*, const char*> reads[] = {
      {"e.pos.x .. ' ' .. e.pos.y .. ' ' .. e.pos.z", "1.5 -2.25 40.0"},
      {"e.source", "m"},
      {"tostring(e.model) .. tostring(e.item) .. tostring(e.health) .. tostring(e.owner)",
       "nilnilnilnil"},
      {"e.tint.r .. e.tint.g .. e.tint.b", "1.01.01.0"},
      {"e.anim .. ' ' .. tostring(e.on_ground) .. ' ' .. e.fell .. ' ' .. e.submerged",
       "0 false 0.0 0.0"},
      // Yaw 0 and pitch 0 look along +z.
      {"e.facing.x .. ' ' .. e.facing.y .. ' ' .. e.facing.z", "0.0 0.0 1.0"},
  };
  for (const auto& [expr, want] : reads)
    EXPECT_EQ(
        eval("m", "(function() local e = game.entity(0) return " + std::string(expr) + " end)()"),
        want)
        << expr;
  // The table is a copy: changing it changes nothing.
  EXPECT_EQ(eval("m", "(function() game.entity(0).pos.x = 99 return game.entity(0).pos.x end)()"),
            "1.5");
  // Despawned, the id resolves no more, also once its slot holds another entity.
  EXPECT_EQ(run("m", "game.despawn_entity(0)"), "ok: true");
  EXPECT_EQ(run("m", "game.despawn_entity(0)"), "ok: false");
  // The freed slot 0 is used again with generation 1, which makes the id 1 * 2^32 + 0 =
  // 4294967296. The old id 0 still carries generation 0 and so no longer matches.
  EXPECT_EQ(run("m", "game.spawn_entity({pos = {x = 0, y = 0, z = 0}})"), "ok: 4294967296");
  EXPECT_EQ(run("m", "game.entity(0)"), "ok: nil");
  // A number with a fraction gets a text of its own and is not truncated, unlike the slot of
  // `select_slot`, where 2.9 becomes 2.
  EXPECT_EQ(run("m", "game.entity(2.5)"), "an entity id must be a whole number, not 2.5");
}

// Two mods spawn here, so that the source recorded with each entity and the search by source can
// be told apart. Records are checked both in the store and as Lua reads them back.
TEST_F(EntityFunctionsTest, SpawnFieldsBecomeTheEntityRecord) {
  attach();
  // `b:stone` has to be registered before the item below can name it. The name goes in, and the
  // material's number comes back out.
  ASSERT_TRUE(load("b", "game.register_block{id = 'stone'}"));
  ASSERT_EQ(run("m",
                "game.spawn_entity({pos = {x = 0, y = 0, z = 0}, model = 'm:pig', health = 20, "
                "speed = 0, nametag = 'Bob', nametag_player = ADA, "
                "collider = {width = 2.5, height = 3}})"),
            "ok: 0");
  const ent::Entity* e = entities->store.get(ent::EntityId::of(0, 0));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->model, "m:pig");
  // The one `health` number sets both the current and the maximum health.
  EXPECT_EQ(e->health, (ent::Health{20, 20}));
  // Zero is a valid speed and must not be taken for a missing field, which would give the default
  // of 1.
  EXPECT_EQ(e->speed, 0.0f);
  // The collider's numbers are stored as given, whereas a mount's seat is multiplied by 3.
  EXPECT_EQ(e->collider, (phys::Shape{2.5f, 3.0f}));
  // The player tag replaces the text tag.
  EXPECT_EQ(eval("m", "tostring(game.entity(0).nametag) .. ' ' .. game.entity(0).nametag_player"),
            "nil " + kAdaHex);
  EXPECT_EQ(eval("m", "game.entity(0).health .. ' ' .. game.entity(0).max_health"), "20 20");
  ASSERT_EQ(run("other",
                "game.spawn_entity({pos = {x = 0, y = 0, z = 0}, health = 0, "
                "nametag = 'Tag', item = {material = 'b:stone', count = 3}})"),
            "ok: 1");
  // Current and maximum joined without a separator. A health of 0 still makes a health record;
  // without the field both would be nil.
  EXPECT_EQ(eval("m", "game.entity(1).health .. game.entity(1).max_health"), "00");
  EXPECT_EQ(eval("m", "game.entity(1).item.count .. ' ' .. game.entity(1).item.material"), "3 2");
  EXPECT_EQ(eval("m", "game.entity(1).nametag .. ' ' .. game.entity(1).source"), "Tag other");
  // Found nearest first, and by source exactly.
  ASSERT_EQ(run("m", "game.spawn_entity({pos = {x = 3, y = 0, z = 0}})"), "ok: 2");
  // Entity 2 at x = 3 is 0.5 blocks from the centre, entities 0 and 1 at the origin are both 2.5
  // away, and this tie is expected in id order.
  EXPECT_EQ(eval("m", "table.concat(game.entities_in_radius({x = 2.5, y = 0, z = 0}, 5), ' ')"),
            "2 0 1");
  EXPECT_EQ(
      eval("m", "table.concat(game.entities_in_radius({x = 2.5, y = 0, z = 0}, 5, 'm'), ' ')"),
      "2 0");
  // `mm` begins with an existing source name but finds nothing, so the whole name has to match.
  EXPECT_EQ(eval("m", "#game.entities_in_radius({x = 2.5, y = 0, z = 0}, 5, 'mm')"), "0");
}

// Each spec field, read and written; a field the service cannot use is skipped and the
// answer tells whether anything else was written.
TEST_F(EntityFunctionsTest, SetEntityWritesThePresentFields) {
  attach();
  ASSERT_EQ(run("m", "game.spawn_entity({pos = {x = 0, y = 0, z = 0}, health = 10})"), "ok: 0");
  // This reference is used to the end of the test. It relies on `patch` changing the record in
  // place and on no entity being spawned or despawned after this point.
  ent::Entity& e = *entities->store.get(ent::EntityId::of(0, 0));
  EXPECT_EQ(run("m", "game.set_entity(0, {})"), "ok: false");
  // NaN is skipped without an error, and as nothing else was given the answer is false. With
  // `anim` beside it, as in the next call, the answer turns true.
  EXPECT_EQ(run("m", "game.set_entity(0, {yaw = 0/0})"), "ok: false");
  EXPECT_EQ(run("m", "game.set_entity(0, {yaw = 0/0, anim = 7})"), "ok: true");
  EXPECT_EQ(e.anim, 7);
  EXPECT_EQ(run("m", "game.set_entity(0, {health = 50})"), "ok: true");
  // The health asked for, 50, is capped at the maximum of 10 set by the spawn.
  EXPECT_EQ(e.health->current, 10u);
  // A tint table with ticks flashes and leaves the tint; without ticks it is the tint.
  EXPECT_EQ(run("m", "game.set_entity(0, {tint = {r = 1, g = 0.55, b = 0.55}, tint_ticks = 6})"),
            "ok: true");
  ASSERT_TRUE(e.flash.has_value());
  // Colour parts are stored as bytes: 0.55 * 255 = 140.25 becomes 140.
  EXPECT_EQ(e.flash->colour, (std::array<std::uint8_t, 3>{255, 140, 140}));
  EXPECT_EQ(e.flash->total, 6);
  EXPECT_EQ(e.tint, ent::kNoTint);
  // Zero ticks count as no ticks, so this sets the tint itself. 0.5 * 255 = 127.5 rounds up to
  // 128, and the missing `b` is taken as 1, giving 255.
  EXPECT_EQ(run("m", "game.set_entity(0, {tint = {r = 0.5, g = 0.55}, tint_ticks = 0})"),
            "ok: true");
  EXPECT_EQ(e.tint, (std::array<std::uint8_t, 3>{128, 140, 255}));
  // Reading divides the stored byte by 255, so the value that comes back is 140 / 255 and not the
  // 0.55 that was written.
  EXPECT_EQ(eval("m", "tostring(game.entity(0).tint.g == 140 / 255)"), "true");
  EXPECT_EQ(run("m", "game.set_entity(0, {tint = {r = 0, g = 1, b = 0}, tint_ticks = 70000})"),
            "ok: true");
  // 70000 ticks do not raise an error but stop at 65535, the largest 16-bit count.
  EXPECT_EQ(e.flash->total, 65535);
  EXPECT_EQ(run("m", "game.set_entity(0, {tint = false})"), "ok: true");
  EXPECT_EQ(eval("m", "game.entity(0).tint.r .. game.entity(0).tint.g"), "1.01.0");
  // The drive: empty stands still; the walk, gait and jump as given; fly never.
  e.drive = phys::Intent{{1, 1}, phys::Gait::Sprint, true, true};
  EXPECT_EQ(run("m", "game.set_entity(0, {drive = {}})"), "ok: true");
  EXPECT_EQ(e.drive, phys::kRestingIntent);
  EXPECT_EQ(run("m",
                "game.set_entity(0, {drive = {walk = {x = 0, z = -1}, gait = 'sneak', "
                "jump = 0}})"),
            "ok: true");
  // `jump = 0` gives true because in Lua only nil and false are false.
  EXPECT_EQ(e.drive, (phys::Intent{{0, -1}, phys::Gait::Sneak, true, false}));
  EXPECT_EQ(run("m",
                "game.set_entity(0, {speed = 16, pos = {x = 33, y = 1, z = 2}, "
                "velocity = {x = 1, y = 2, z = 3}, yaw = 1.5, pitch = -0.5})"),
            "ok: true");
  EXPECT_EQ(e.speed, 16.0f);
  // x = 33 lies in chunk 2 along x. The later checks for the same chunk show that a skipped or
  // failed move did not take the entity elsewhere.
  EXPECT_EQ(e.transform.chunk, (ChunkPos{2, 0, 0}));
  EXPECT_EQ(e.velocity, (phys::Vec3{1, 2, 3}));
  EXPECT_EQ(e.transform.yaw, 1.5f);
  EXPECT_EQ(e.transform.pitch, -0.5f);
  // A place past the world's edge is skipped; the other fields still apply.
  EXPECT_EQ(run("m", "game.set_entity(0, {pos = {x = 60000, y = 0, z = 0}, anim = 2})"),
            "ok: true");
  EXPECT_EQ(e.transform.chunk, (ChunkPos{2, 0, 0}));
  EXPECT_EQ(e.anim, 2);
  // A fault in a later field leaves the entity where it was.
  EXPECT_EQ(run("m", "game.set_entity(0, {pos = {x = 0, y = 0, z = 0}, speed = 20})"),
            "set_entity: `speed` is a multiplier from 0 to 16, got 20");
  EXPECT_EQ(e.transform.chunk, (ChunkPos{2, 0, 0}));
  EXPECT_EQ(run("m", "game.set_entity(99, {anim = 1})"), "ok: false");
}

// Every refusal and check text of the entity functions, exactly.
TEST_F(EntityFunctionsTest, EntityRefusalTextsAreExact) {
  attach();
  ASSERT_EQ(run("m", "game.spawn_entity({pos = {x = 0, y = 0, z = 0}})"), "ok: 0");
  // Speed is narrowed to a 32-bit float before its range is checked, so 1e39 is reported as `inf`.
  // Wrong types inside a table are reported with the path to the field, such as `drive.walk.z`.
  const std::pair<const char*, const char*> cases[] = {
      {"game.set_entity(0, {speed = 16.5})",
       "set_entity: `speed` is a multiplier from 0 to 16, got 16.5"},
      {"game.set_entity(0, {speed = -0.1})",
       "set_entity: `speed` is a multiplier from 0 to 16, got -0.1"},
      {"game.set_entity(0, {speed = 1e39})",
       "set_entity: `speed` is a multiplier from 0 to 16, got inf"},
      {"game.set_entity(0, {drive = {gait = 'run'}})",
       "set_entity: unknown gait `run`; expected walk, sprint or sneak"},
      {"game.set_entity(0, {drive = {gait = 'Walk'}})",
       "set_entity: unknown gait `Walk`; expected walk, sprint or sneak"},
      {"game.set_entity(0, {tint = {g = 1.5}})", "set_entity: tint.g must be 0..=1, got 1.5"},
      {"game.set_entity(0, {tint = {r = 0/0}})", "set_entity: tint.r must be 0..=1, got NaN"},
      {"game.set_entity(0, {tint = true})",
       "set_entity: `tint` is { r, g, b } in 0..=1, or false, not a boolean"},
      {"game.set_entity(0, {tint = 1})",
       "set_entity: `tint` is { r, g, b } in 0..=1, or false, not a integer"},
      {"game.set_entity(0, {tint = 'red'})",
       "set_entity: `tint` is { r, g, b } in 0..=1, or false, not a string"},
      {"game.set_entity(0, {drive = {walk = {x = 1}}})",
       "bad argument #2 to 'set_entity' (`drive.walk.z`: expected a number, got nil)"},
      {"game.set_entity(0, {anim = 256})",
       "bad argument #2 to 'set_entity' (`anim`: 256 does not fit in 0..255)"},
      {"game.set_entity(0, 5)", "bad argument #2 to 'set_entity' (expected a table, got integer)"},
      {"game.set_entity('x', {})", "an entity id must be an integer, not string"},
      {"game.spawn_entity({pos = {x = 0, y = 0, z = 0}, speed = 20})",
       "spawn_entity: `speed` is a multiplier from 0 to 16, got 20"},
      {"game.spawn_entity({pos = {x = 0, y = 0, z = 0}, nametag_player = 'abc'})",
       "nametag_player takes a player UUID in hex, as `game.entity` reports one"},
      {"game.spawn_entity({})",
       "bad argument #1 to 'spawn_entity' (`pos`: expected a table, got nil)"},
      {"game.spawn_entity({pos = {x = 0, y = 0}})",
       "bad argument #1 to 'spawn_entity' (`pos.z`: expected a number, got nil)"},
      {"game.spawn_entity({pos = {x = 0, y = 0, z = 0}, collider = {width = 1}})",
       "bad argument #1 to 'spawn_entity' (`collider.height`: expected a number, got nil)"},
      {"game.entities_in_radius({x = 0, y = 0}, 1)",
       "bad argument #1 to 'entities_in_radius' (`z`: expected a number, got nil)"},
  };
  for (const auto& [call, text] : cases) EXPECT_EQ(raised(call), text) << call;
  // Nothing raised spawned or changed anything.
  EXPECT_EQ(entities->store.live(), 1u);
  // Compares the whole record with a default entity that has just its source set, so a change to
  // any compared field by one of the refused calls shows up.
  EXPECT_EQ(*entities->store.get(ent::EntityId::of(0, 0)), ([] {
    ent::Entity e;
    e.source = "m";
    return e;
  })());

  // This must follow the checks above, which need a working service.
  poison(vm_->slots().entity);
  // The entity functions meet the poisoned slot before they read their arguments:
  // `spawn_entity({})` reports the store and not its missing `pos`.
  const std::pair<const char*, const char*> poisoned[] = {
      {"game.entity(0)", "the entity store is poisoned; the simulation thread panicked"},
      {"game.spawn_entity({})", "the entity store is poisoned; the simulation thread panicked"},
      {"game.despawn_entity(0)", "the entity store is poisoned; the simulation thread panicked"},
      {"game.set_entity(0, {})", "the entity store is poisoned; the simulation thread panicked"},
      {"game.entities_in_radius({}, 1)",
       "the entity store is poisoned; the simulation thread panicked"},
      // The player functions answer as without a world.
      {"game.player_entity(ADA)", "ok: nil"},
      {"game.move_player(ADA, {x = 0, y = 0, z = 0})", "ok: false"},
      {"select(2, game.mount(ADA, 0))", "ok: not connected"},
      {"game.set_player_abilities(ADA)", "ok: false"},
  };
  for (const auto& [call, text] : poisoned) EXPECT_EQ(raised(call), text) << call;
}

// The Lua functions check their arguments first and ask the service afterwards. The answers show
// the first half, and the recorded calls compared at the end show the second.
TEST_F(EntityFunctionsTest, PlayerMovementChecksItsArgumentsThenAsks) {
  attach();
  // Index 3 with generation 1 is 1 * 2^32 + 3 = 4294967299 in Lua.
  entities->ada_body = ent::EntityId::of(3, 1);
  // Slots are truncated towards zero before the range check, so -0.5 becomes 0 and passes while -1
  // is refused. An impulse is narrowed to floats, where 1e39 overflows and is refused; a position
  // stays a double, so 1e300 still reaches the service.
  const std::pair<const char*, const char*> cases[] = {
      {"game.player_entity(ADA)", "ok: 4294967299"},
      {"game.player_entity(string.rep('b', 64))", "ok: nil"},
      {"game.move_player(ADA, {x = 1.5, y = 2, z = '3'})", "ok: true"},
      {"game.move_player(ADA, {x = 1e300, y = 0, z = 0})", "ok: false"},
      {"game.move_player(ADA, {x = 0/0, y = 0, z = 0})",
       "game.move_player was given a position that is not a number"},
      {"game.move_player(ADA, {x = 0, y = 0})",
       "bad argument #2 to 'move_player' (`z`: expected a number, got nil)"},
      {"game.move_player('abc', {x = 0, y = 0, z = 0})",
       "move_player takes a player UUID in hex, as a hook event reports one"},
      {"game.select_slot(ADA, 65535)", "ok: true"},
      {"game.select_slot(ADA, 2.9)", "ok: true"},
      {"game.select_slot(ADA, -0.5)", "ok: true"},
      {"game.select_slot(ADA, -1)",
       "game.select_slot: slot must be 0 or more and fit in a u16, got -1"},
      {"game.select_slot(ADA, 65536)",
       "game.select_slot: slot must be 0 or more and fit in a u16, got 65536"},
      {"game.push_player(ADA, {x = 0.5, y = 1, z = -2})", "ok: true"},
      {"game.push_player(ADA, {x = 1e39, y = 0, z = 0})",
       "game.push_player was given an impulse that is not a number"},
      {"game.push_player(ADA, {x = 0, y = 1/0, z = 0})",
       "game.push_player was given an impulse that is not a number"},
  };
  for (const auto& [call, text] : cases) EXPECT_EQ(raised(call), text) << call;
  // Calls with refused arguments are absent, as they never reached the service. The move to 1e300
  // is present although it answered false, because there the service was the one to refuse.
  const std::vector<std::string> calls = {"move 1.5 2 3", "move 1e+300 0 0", "select 65535",
                                          "select 2",     "select 0",        "shove 0.5 1 -2"};
  EXPECT_EQ(entities->calls, calls);
}

// `speed` and `gravity` are treated differently: a `speed` that is no number falls back to the
// default, while such a `gravity` raises. An unknown field name raises as well, but a key that is
// a number, like `[1]`, is ignored.
TEST_F(EntityFunctionsTest, AbilitiesTakeTheirDefaultsAndLimits) {
  attach();
  using ent::access::Abilities;
  struct Case {
    const char* table;
    Abilities want;
  };
  // `fly = 0` is true by Lua's rules, a gravity of 10 is capped at 4, and numbers written as
  // strings are converted. Minus zero passes the check for 0 or more and keeps its sign.
  const Case cases[] = {
      {"{}", Abilities{}},
      {"{fly = 0, operator_fly = false, sprint = false, wind_sky = false}",
       Abilities{.fly = true, .operator_fly = false, .sprint = false, .wind_sky = false}},
      {"{speed = 'fast', gravity = 10}", Abilities{.gravity = 4}},
      {"{speed = true, gravity = '0.5'}", Abilities{.gravity = 0.5f}},
      {"{speed = '2', gravity = -0.0, [1] = 'x'}", Abilities{.speed = 2, .gravity = -0.0f}},
      {"{speed = 0}", Abilities{.speed = 0}},
  };
  for (const Case& c : cases) {
    // Without the reset, a call that never reached the service would pass on the record of the
    // case before it.
    entities->abilities.reset();
    EXPECT_EQ(raised("game.set_player_abilities(ADA, " + std::string(c.table) + ")"), "ok: true")
        << c.table;
    ASSERT_TRUE(entities->abilities.has_value()) << c.table;
    EXPECT_EQ(*entities->abilities, c.want) << c.table;
  }
  // A missing or nil table reaches the service as no abilities at all, which is not the same as
  // `{}`, whose record holds the defaults.
  for (const char* none :
       {"game.set_player_abilities(ADA)", "game.set_player_abilities(ADA, nil)"}) {
    entities->abilities.reset();
    EXPECT_EQ(raised(none), "ok: true");
    ASSERT_TRUE(entities->abilities.has_value());
    EXPECT_FALSE(entities->abilities->has_value()) << none;
  }
  EXPECT_EQ(raised("game.set_player_abilities(string.rep('b', 64), {})"), "ok: false");
  const std::pair<const char*, const char*> refused[] = {
      {"game.set_player_abilities(ADA, {speed = -1})",
       "set_player_abilities: `speed` is a multiplier of 0 or more, got -1. 1 is unchanged and 0 "
       "is rooted."},
      {"game.set_player_abilities(ADA, {speed = 1e39})",
       "set_player_abilities: `speed` is a multiplier of 0 or more, got inf. 1 is unchanged and 0 "
       "is rooted."},
      {"game.set_player_abilities(ADA, {speed = 0/0})",
       "set_player_abilities: `speed` is a multiplier of 0 or more, got NaN. 1 is unchanged and 0 "
       "is rooted."},
      {"game.set_player_abilities(ADA, {gravity = 'heavy'})",
       "set_player_abilities: `gravity` must be a number: expected a number, got string \"heavy\""},
      {"game.set_player_abilities(ADA, {gravity = -0.5})",
       "set_player_abilities: `gravity` is a multiplier of 0 or more, got -0.5. 1 is unchanged "
       "and 0 floats."},
      {"game.set_player_abilities(ADA, {gravty = 1})",
       "set_player_abilities: unknown field `gravty`. The fields are [\"fly\", \"operator_fly\", "
       "\"speed\", \"sprint\", \"wind_sky\", \"gravity\"]."},
      {"game.set_player_abilities(ADA, 5)",
       "bad argument #2 to 'set_player_abilities' (expected a table, got integer)"},
      {"game.set_player_abilities('x', {})",
       "set_player_abilities takes a player UUID in hex, as a hook event reports one"},
  };
  for (const auto& [call, text] : refused) EXPECT_EQ(raised(call), text) << call;
}

// The fake takes any entity id, so 7 is mounted without having been spawned, and the options it
// keeps show how the table was read.
TEST_F(EntityFunctionsTest, MountOptionsSeatsAndRefusals) {
  attach();
  EXPECT_EQ(raised("game.mount(ADA, 7)"), "ok: true");
  ASSERT_TRUE(entities->options.has_value());
  EXPECT_FALSE(entities->options->seat.has_value());
  EXPECT_TRUE(entities->options->sneak_dismounts);
  // An empty `seat` is a seat at 0, 0, 0 and differs from no seat at all. `sneak_dismounts = 0` is
  // true in Lua; it takes `false` to turn it off.
  EXPECT_EQ(raised("game.mount(ADA, 7, {seat = {}, sneak_dismounts = 0})"), "ok: true");
  EXPECT_EQ(entities->options->seat, (std::array<float, 3>{0, 0, 0}));
  EXPECT_TRUE(entities->options->sneak_dismounts);
  EXPECT_EQ(raised("game.mount(ADA, 7, {seat = {y = 16, x = -1.5}, sneak_dismounts = false})"),
            "ok: true");
  // Seat offsets are given in blocks and passed on times 3: -1.5 becomes -4.5, 16 becomes 48, and
  // the missing `z` is 0. An offset of exactly 16 is still allowed.
  EXPECT_EQ(entities->options->seat, (std::array<float, 3>{-4.5f, 48, 0}));
  EXPECT_FALSE(entities->options->sneak_dismounts);

  // The limit of 16 applies to the blocks as given, before the tripling, and the text repeats them
  // that way. Unlike the abilities table, this one also refuses a key that is a number: `{'x'}` is
  // reported as option `1`.
  const std::pair<const char*, const char*> refused[] = {
      {"game.mount(ADA, 7, {seat = {y = 16.5}})",
       "game.mount: `seat` is { x, y, z } in blocks from the mount's feet, each a number no "
       "further than 16 away, got [0.0, 16.5, 0.0] blocks"},
      {"game.mount(ADA, 7, {seat = {x = 0/0}})",
       "game.mount: `seat` is { x, y, z } in blocks from the mount's feet, each a number no "
       "further than 16 away, got [NaN, 0.0, 0.0] blocks"},
      {"game.mount(ADA, 7, {seat = {z = 1e20}})",
       "game.mount: `seat` is { x, y, z } in blocks from the mount's feet, each a number no "
       "further than 16 away, got [0.0, 0.0, 1e20] blocks"},
      {"game.mount(ADA, 7, {speed = 1})",
       "game.mount: unknown option `speed`. The options are [\"seat\", \"sneak_dismounts\"]."},
      {"game.mount(ADA, 7, {'x'})",
       "game.mount: unknown option `1`. The options are [\"seat\", \"sneak_dismounts\"]."},
      {"game.mount(ADA, 7, {seat = 5})",
       "bad argument #3 to 'mount' (`seat`: expected a table, got integer)"},
      {"game.mount(ADA, 7, {seat = {x = 'a'}})",
       "bad argument #3 to 'mount' (`seat.x`: expected a number, got string \"a\")"},
      {"game.mount(ADA, 'x')", "an entity id must be an integer, not string"},
      {"game.mount(ADA, 1.5)", "an entity id must be a whole number, not 1.5"},
      {"game.mount('abc', 7)",
       "game.mount takes a player UUID in hex, as a hook event reports one"},
      {"game.mounted('abc')",
       "game.mounted takes a player UUID in hex, as a hook event reports one"},
  };
  for (const auto& [call, text] : refused) EXPECT_EQ(raised(call), text) << call;

  using enum ent::access::MountRefusal;
  // Each refusal of the service has a fixed reason text, which mods receive as the second result
  // after nil instead of a raised error.
  const std::pair<ent::access::MountRefusal, const char*> reasons[] = {
      {NotConnected, "not connected"},
      {NoSuchEntity, "no such entity"},
      {APlayer, "a player"},
      {NoCollider, "no collider"},
      {AnotherDomain, "another domain"},
      {AlreadyRiding, "already riding"},
      {Ridden, "ridden"},
  };
  for (const auto& [refusal, reason] : reasons) {
    entities->refuse = refusal;
    EXPECT_EQ(eval("m",
                   "(function() local ok, why = game.mount(ADA, 7) "
                   "return tostring(ok) .. ' ' .. why end)()"),
              std::string("nil ") + reason);
  }
}

}  // namespace
}  // namespace orrvik_core::script
