// The entities phase: the mods' entity steps, movement of the population, the dismount
// reports of the tick and of scripts, and the replication of entities to their viewers.
#include <gtest/gtest.h>

#include <numbers>

#include "core/base/log.h"
#include "server/ent/shared.h"
#include "tests/server/tick/mods_fixture.h"

namespace orrvik_server::tick {
namespace {

namespace ep = transport::endpoint;
using orrvik_core::ent::Entity;
using orrvik_core::ent::EntityId;
using orrvik_core::ent::Transform;
using orrvik_core::inventory::Stack;
using orrvik_core::proto::ServerMessage;
using orrvik_core::script::vm::DismountEvent;
using orrvik_core::script::vm::DismountReason;
using orrvik_server::testing::player;

// Notes one line per report with the fields in a fixed order, so a test can compare the whole run
// as one string. The coordinates are joined as Lua floats, which keep their fraction: y = 2 is
// noted as 2.0 and z = -3.25 as -3.25.
constexpr const char* kDismountObserver = R"(
game.register_on_dismount(function(e)
  note(e.player .. " " .. e.entity .. " " .. e.reason .. " " .. e.domain .. " " ..
       e.x .. "," .. e.y .. "," .. e.z)
end)
)";

// Tests put entities and bodies into the shared state, run the phase and look at what came out.
// What each viewer was sent is tracked in the carry-over, so a second `run` in one test continues
// from the first.
class EntitiesPhaseTest : public testing::ModsTickTest {
 protected:
  void run(Working working, std::uint64_t tick = 1) {
    Context c = context();
    entities_phase(c, world(), working, tick);
  }
  void run(std::uint64_t tick = 1) { run(Working{}, tick); }

  // Runs `f` with the population's write lock held and returns its result. `run` must not be
  // called from within `f`, since the phase needs the population too, and a reference into the
  // population must not be returned, because the lock ends with this call.
  template <class F>
  decltype(auto) on_population(F f) {
    auto held = services_.population->write();
    EXPECT_TRUE(held.has_value());
    return f(**held);
  }
  /// A creature of mod `mod` at world block (x, y, z), at rest and without a body.
  EntityId creature(double x, double y, double z, std::string mod = "t") {
    Entity entity;
    entity.source = std::move(mod);
    entity.transform = Transform::from_world(x, y, z);
    return spawn(std::move(entity));
  }
  EntityId spawn(Entity entity) {
    return on_population([&](ent::Population& p) { return p.spawn(std::move(entity)); });
  }
  /// A body at (0, 1, 0) for `who` and the entity mirroring it.
  EntityId online(const PlayerUuid& who) {
    shared_->add_player(who, {0, 1, 0});
    return mirror(who);
  }
  // Copies the body out of the map, so `who` must have one already, and hands its chunk and
  // position to the population. The body's domain is not passed on; a test that wants the entity
  // elsewhere sets that separately.
  EntityId mirror(const PlayerUuid& who) {
    const ep::PlayerSim body = shared_->bodies()->map.at(who);
    return on_population([&](ent::Population& p) {
      return p.sync_player(who, {body.chunk, body.position, 0, 0}, {}, 0, 0, true, 0, {});
    });
  }
  /// The spawns of the one `EntitySpawn` among `messages`; fails when there is none.
  static std::vector<orrvik_core::proto::EntityDef> spawns_in(
      const std::vector<ServerMessage>& messages) {
    for (const auto& message : messages) {
      if (const auto* spawn = std::get_if<ServerMessage::EntitySpawn>(&message.value)) {
        return spawn->entities;
      }
    }
    // The ASSERT macros need a function returning void, so the failure is recorded here and an
    // empty list returned; the callers' size checks then stop them before they index into it.
    ADD_FAILURE() << "no EntitySpawn";
    return {};
  }
};

TEST_F(EntitiesPhaseTest, ViewersReceiveEntitySpawnsOfTheirOwnDomainButNeverTheirOwnEntity) {
  const PlayerUuid ann = player(1);
  const PlayerUuid bob = player(2);
  const EntityId ann_entity = online(ann);
  // Claiming the slot is what gives Bob an online name, which the pet's nametag is later resolved
  // to. Ann has a body but claims no name.
  auto bob_slot = orrvik_server::testing::claimed(shared_, bob, "Bob");
  ASSERT_TRUE(bob_slot);
  // The domain is kept on the body and on the entity, and both have to say the cave: the viewer is
  // Bob's body, while his entity must sit in the same domain to show that it is left out because
  // it is his own.
  shared_->bodies()->map.at(bob).domain = "t:cave";
  const EntityId bob_entity = mirror(bob);
  on_population([&](ent::Population& p) { p.set_domain(bob_entity, "t:cave"); });

  Entity cow;
  cow.source = "t";
  cow.transform = Transform::from_world(4.5, 2, 5.5);
  cow.transform.yaw = -std::numbers::pi_v<float> / 2;
  cow.transform.pitch = 3.0f;
  cow.model = "t:cow";
  cow.collider = orrvik_core::phys::Shape{2.7f, 4.2f};
  cow.nametag = orrvik_core::ent::Nametag{orrvik_core::ent::Nametag::Text{"Daisy"}};
  cow.hands.held = Stack::of(orrvik_server::testing::kDirt, 5);
  cow.item = Stack::of(orrvik_server::testing::kStone, 1);
  const EntityId cow_id = spawn(cow);
  Entity pet;
  pet.source = "t";
  pet.transform = Transform::from_world(1, 1, 1);
  pet.nametag = orrvik_core::ent::Nametag{orrvik_core::ent::Nametag::Player{bob}};
  const EntityId pet_id = spawn(pet);
  // Same as the pet but tagged with a player who is not online, for whom no name can be found: the
  // tag is left out of the message and the entity is sent all the same.
  const EntityId unnamed_id = [&] {
    Entity stray = pet;
    stray.nametag = orrvik_core::ent::Nametag{orrvik_core::ent::Nametag::Player{player(9)}};
    return spawn(std::move(stray));
  }();
  // The same creature in another domain.
  const EntityId cave_cow = creature(4.5, 2, 5.5);
  on_population([&](ent::Population& p) { p.set_domain(cave_cow, "t:cave"); });

  run(Working{}, 7);
  const auto to_ann = shared_->take_entity_messages(ann);
  ASSERT_EQ(to_ann.size(), 1u);
  const auto defs = spawns_in(to_ann);
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[0].id, cow_id.value);
  EXPECT_EQ(defs[0].chunk, cow.transform.chunk);
  EXPECT_EQ(defs[0].local, cow.transform.local);
  // A byte holds a full turn in 256 steps: minus a quarter turn is -64, which wraps to 256 - 64 =
  // 192.
  EXPECT_EQ(defs[0].yaw, 192);
  // 3 radians is past a right angle, about 1.57, and arrives as 127, the largest value of a signed
  // byte, instead of wrapping.
  EXPECT_EQ(defs[0].pitch, 127);
  EXPECT_EQ(defs[0].model, "t:cow");
  EXPECT_EQ(defs[0].collider, (std::array<float, 2>{2.7f, 4.2f}));
  EXPECT_EQ(defs[0].nametag, "Daisy");
  EXPECT_EQ(defs[0].item, shared_->wire_stack(*cow.item));
  EXPECT_EQ(defs[0].hands[0], shared_->wire_stack(*cow.hands.held));
  EXPECT_FALSE(defs[0].hands[1].has_value());
  EXPECT_EQ(defs[1].id, pet_id.value);
  EXPECT_EQ(defs[1].nametag, "Bob");  // the online name: the registry binds none
  EXPECT_EQ(defs[2].id, unnamed_id.value);
  EXPECT_EQ(defs[2].nametag, std::nullopt);
  for (const auto& def : defs) {
    EXPECT_NE(def.id, ann_entity.value);
    EXPECT_NE(def.id, cave_cow.value);
  }
  // Bob sees the cave's cow, not his own entity nor the overworld's.
  const auto bob_defs = spawns_in(shared_->take_entity_messages(bob));
  ASSERT_EQ(bob_defs.size(), 1u);
  EXPECT_EQ(bob_defs[0].id, cave_cow.value);

  // Nothing changed: nothing is sent. A move goes out as a state of this tick.
  run(Working{}, 8);
  EXPECT_TRUE(shared_->take_entity_messages(ann).empty());
  EXPECT_TRUE(shared_->take_entity_messages(bob).empty());
  on_population([&](ent::Population& p) { p.get_mut(pet_id)->transform.local[0] += 1.0f; });
  run(Working{}, 9);
  const auto moved = shared_->take_entity_messages(ann);
  ASSERT_EQ(moved.size(), 1u);
  const auto* state = std::get_if<ServerMessage::EntityState>(&moved[0].value);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->tick, 9u);
  ASSERT_EQ(state->deltas.size(), 1u);
  EXPECT_EQ(state->deltas[0].id, pet_id.value);
}

TEST_F(EntitiesPhaseTest, DespawnsAndReequipsFollowInTheirOrder) {
  const PlayerUuid ann = player(1);
  online(ann);
  const EntityId gone = creature(2, 2, 2);
  const EntityId armed = creature(3, 2, 3);
  const EntityId born_later = creature(4, 2, 4);
  // Gone before the first tick, so its id was not announced; the despawn message of the second
  // tick names `gone` alone.
  on_population([&](ent::Population& p) { p.despawn(born_later); });
  run(1);
  (void)shared_->take_entity_messages(ann);

  const EntityId born = creature(5, 2, 5);
  on_population([&](ent::Population& p) {
    p.despawn(gone);
    p.get_mut(armed)->hands.offhand = Stack::of(orrvik_server::testing::kDirt, 1);
    p.get_mut(armed)->transform.local[1] += 2.0f;
  });
  run(2);
  const auto messages = shared_->take_entity_messages(ann);
  // The order is fixed: spawns, despawns, states, hands.
  ASSERT_EQ(messages.size(), 4u);
  ASSERT_EQ(spawns_in({messages[0]}).size(), 1u);
  EXPECT_EQ(spawns_in({messages[0]})[0].id, born.value);
  EXPECT_EQ(messages[1], ServerMessage{ServerMessage::EntityDespawn{{gone.value}}});
  ASSERT_TRUE(std::holds_alternative<ServerMessage::EntityState>(messages[2].value));
  const auto* hands = std::get_if<ServerMessage::EntityArmed>(&messages[3].value);
  ASSERT_NE(hands, nullptr);
  ASSERT_EQ(hands->hands.size(), 1u);
  EXPECT_EQ(hands->hands[0].id, armed.value);
  // Index 1 is the offhand; index 0 is the held stack.
  EXPECT_EQ(hands->hands[0].hands[1],
            shared_->wire_stack(Stack::of(orrvik_server::testing::kDirt, 1)));
}

TEST_F(EntitiesPhaseTest, AnOverflowedViewerGetsEverythingAgainOnTheNextTick) {
  const PlayerUuid ann = player(1);
  online(ann);
  const EntityId a = creature(2, 2, 2);
  const EntityId b = creature(3, 2, 3);
  run(1);
  ASSERT_EQ(spawns_in(shared_->take_entity_messages(ann)).size(), 2u);

  // A connection that does not drain: its list is full when this tick's update comes.
  for (int i = 0; i < 60; ++i) {
    // Each push must return false, meaning that the list still took the message; it is the update
    // of tick 2 that goes over. A limit below 60 would fail here rather than blur the result
    // below.
    ASSERT_FALSE(shared_->push_entity_messages(ann, ServerMessage::SelectedSlot{0}));
  }
  on_population([&](ent::Population& p) { p.get_mut(a)->transform.local[2] += 1.0f; });
  {
    orrvik_core::log::Capture log;
    run(2);
    EXPECT_TRUE(log.contains("entity queue overflowed; resending in full uuid=" + ann.debug()));
  }
  // The waiting messages are dropped together with the update that did not fit, so the viewer
  // starts over from an empty list.
  EXPECT_TRUE(shared_->take_entity_messages(ann).empty());
  run(3);
  // Nothing moved since tick 2, yet both come as spawns: the tracker forgot what it had sent,
  // including `b`, which had not changed at all.
  const auto again = spawns_in(shared_->take_entity_messages(ann));
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].id, a.value);
  EXPECT_EQ(again[1].id, b.value);
}

TEST_F(EntitiesPhaseTest, APlayerWhoLeavesLosesHisTrackerAndGetsSpawnsOnReturn) {
  const PlayerUuid ann = player(1);
  online(ann);
  creature(2, 2, 2);
  run(1);
  ASSERT_EQ(spawns_in(shared_->take_entity_messages(ann)).size(), 1u);
  ASSERT_TRUE(carry_.trackers.contains(ann));

  shared_->remove_player(ann);
  run(2);
  // Had the tracker stayed, the creature would count as sent already and tick 3 would send no
  // spawn to a returning player, whose client knows nothing of it.
  EXPECT_FALSE(carry_.trackers.contains(ann));
  online(ann);
  run(3);
  EXPECT_EQ(spawns_in(shared_->take_entity_messages(ann)).size(), 1u);
}

constexpr const char* kStepper = R"(
game.register_on_entity_step(function(id, dt) note(id .. "/" .. dt) end)
)";

TEST_F(EntitiesPhaseTest, ModsStepTheirOwnEntitiesWithTheWorldLentAndFailuresAreLogged) {
  load_mods({{"a", R"(game.register_on_entity_step(function(id, dt) error("lame") end))"},
             {"t", kStepper}});
  // Nothing owned by a mod (a player's entity is no mod's): no step function runs.
  online(player(1));
  run(1);
  EXPECT_EQ(seen(), "");

  // Owners are told by the entity's source, and both mods get work in the same tick: `a` fails on
  // its entity, and `t` must still step its own two.
  const EntityId a_own = creature(1, 1, 1, "a");
  const EntityId first = creature(2, 2, 2);
  const EntityId second = creature(3, 3, 3);
  creature(4, 4, 4, "u");  // a mod without a step function
  orrvik_core::log::Capture log;
  run(2);
  EXPECT_EQ(seen(), std::to_string(first.value) + "/1;" + std::to_string(second.value) + "/1");
  EXPECT_EQ(failure_lines(log, "entity step failed: ", "a"), 1u);
  EXPECT_EQ(lua_->faulted_mods(), std::vector<std::string>{"a"});
  (void)a_own;
  // The world is lent to the scripts through this slot while they run; an empty slot afterwards
  // means that it was taken back, even after a failing step.
  auto slot = lease_.lent_world->lock();
  ASSERT_TRUE(slot.has_value());
  EXPECT_FALSE((*slot)->has_value());
}

// A VM that counts the calls asking for its stepping mods, which come only with the world lent.
class CountingStepVm final : public orrvik_server::testing::AirVm {
 public:
  std::vector<std::string> entity_steppers() override {
    ++asked;
    return {};
  }

  int asked = 0;
};

TEST_F(EntitiesPhaseTest, OnlyPlayersOnlineLendNothingToTheSteps) {
  auto vm = std::make_unique<CountingStepVm>();
  // The raw pointer is taken before the VM moves into the generator, which owns it from then on;
  // it stays valid as long as the test does not replace the generator.
  CountingStepVm* counting = vm.get();
  generator_ = std::make_unique<world::Generator>(std::move(vm));
  online(player(1));
  run(1);
  EXPECT_EQ(counting->asked, 0);
  creature(2, 2, 2);
  run(2);
  EXPECT_EQ(counting->asked, 1);
}

TEST_F(EntitiesPhaseTest, EntitiesOfADomainWithoutFluidFallAsIfDry) {
  // Air over a stone chunk, in a domain where no fluid was poured. The phase must treat the
  // missing fluid as dry instead of leaving the entity unmoved.
  chunk({0, 0, 0}, 0, "t:cave");
  chunk({0, -1, 0}, stone_, "t:cave");
  Entity rock;
  rock.source = "t";
  rock.collider = orrvik_core::phys::Shape{2, 2};
  rock.transform = Transform::from_world(8.5, 8, 8.5);
  const EntityId id = spawn(rock);
  on_population([&](ent::Population& p) { p.set_domain(id, "t:cave"); });
  run(1);
  on_population([&](ent::Population& p) {
    const Entity* moved = p.get(id);
    ASSERT_NE(moved, nullptr);
    EXPECT_LT(moved->velocity[1], 0.0f);
    EXPECT_LT(moved->transform.local[1], rock.transform.local[1]);
    EXPECT_EQ(moved->submerged, 0.0f);
  });
  for (std::uint64_t tick = 2; tick < 200; ++tick) run(tick);
  on_population([&](ent::Population& p) {
    EXPECT_TRUE(p.get(id)->on_ground);
    EXPECT_EQ(p.get(id)->transform.chunk, (ChunkPos{0, 0, 0}));
    EXPECT_NEAR(p.get(id)->transform.local[1], 0.0f, 0.01f);  // on the floor
  });
}

TEST_F(EntitiesPhaseTest, DismountReportsReachEveryObserverInOrderPastAFailingOne) {
  // The failing mod is listed first, ahead of the observer. It fails on the first of the four
  // reports and is disabled, hence one failure line.
  load_mods({{"a", R"(game.register_on_dismount(function(e) error("no rides here") end))"},
             {"b", kDismountObserver}});
  const PlayerUuid ann = player(1);
  Working working;
  working.dismounts = {
      DismountEvent{ann, 5, DismountReason::Sneak, "overworld", 1.5, 2, -3.25},
      DismountEvent{ann, 6, DismountReason::Gone, "nether", 0, 0, 0},
      DismountEvent{ann, 7, DismountReason::Leave, "overworld", 0, 64, 0},
  };
  // Asked by a script: reported after the tick's own.
  services_.entities->heard_later(
      DismountEvent{ann, 8, DismountReason::Dismount, "overworld", 4, 5, 6});
  orrvik_core::log::Capture log;
  run(std::move(working));
  const std::string p = hex(ann);
  EXPECT_EQ(seen("b"), p + " 5 sneak overworld 1.5,2.0,-3.25;" + p + " 6 gone nether 0.0,0.0,0.0;" +
                           p + " 7 leave overworld 0.0,64.0,0.0;" + p +
                           " 8 dismount overworld 4.0,5.0,6.0");
  EXPECT_EQ(failure_lines(log, "mod disabled after an on_dismount failure: ", "a"), 1u);
  EXPECT_EQ(lua_->faulted_mods(), std::vector<std::string>{"a"});
  // The phase took the script's report out of the queue, so the next tick does not repeat it.
  EXPECT_TRUE(services_.entities->take_dismounts().empty());
  // The world came back from the lease.
  auto slot = lease_.lent_world->lock();
  ASSERT_TRUE(slot.has_value());
  EXPECT_FALSE((*slot)->has_value());
}

TEST_F(EntitiesPhaseTest, ATickWithoutDismountsCallsNoObserver) {
  load_mods({{"b", kDismountObserver}});
  // The observer is loaded, so an empty note list shows that it was not called rather than that
  // nobody listened.
  run(Working{});
  EXPECT_EQ(seen("b"), "");
}

}  // namespace
}  // namespace orrvik_server::tick
