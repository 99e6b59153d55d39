// World service attachment: the 17 setters fill shared slots that handles taken earlier
// see, a poisoned slot keeps what it held, the world seed reaches every loaded mod's
// `game`, and the fluid id table is replaced whole.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/world/atmosphere_access.h"
#include "core/base/log.h"
#include "core/rules/dig_access.h"
#include "core/world/domain_access.h"
#include "core/ent/entity_access.h"
#include "core/fluid/fluid_access.h"
#include "core/hud/hud_access.h"
#include "core/inventory/inventory_access.h"
#include "core/light/source.h"
#include "core/world/particle_access.h"
#include "core/rules/path_access.h"
#include "core/rules/plan_access.h"
#include "core/world/sight_access.h"
#include "core/world/sound_access.h"
#include "core/world/storage_access.h"
#include "core/ui/host.h"
#include "hook_fixture.h"
#include "tests/core/support/refusing_entities.h"
#include "tests/core/support/refusing_domains.h"

namespace orrvik_core::script {
namespace {

using testing::HookFixture;
using identity::PlayerUuid;
using Pos3 = std::array<double, 3>;

// One fake per service; each answers a fixed value that names it.
struct FakeLight : light::LightSource {
  // The value is checked through the slot at the end of the setter test, which shows that the call
  // arrives at this object.
  std::uint16_t light_at(std::string_view, BlockPos) override { return 0xF000; }
};
struct FakeFluid : fluid::Access {
  fluid::Fluid fluid_at(std::string_view, BlockPos) override { return 27; }
  bool set_fluid_at(std::string_view, BlockPos, fluid::Fluid) override { return true; }
  std::optional<fluid::FluidId> fluid_id(std::string_view) override { return 1; }
};
// The base supplies the rest of the interface, so only spawning and despawning are answered here.
struct FakeEntities : orrvik_core::testing::RefusingEntities {
  std::optional<ent::EntityId> spawn(ent::Entity) override { return ent::EntityId{1}; }
  bool despawn(ent::EntityId) override { return true; }
};
// Only `overworld` exists; any other domain id is answered with false.
struct FakeDomains : orrvik_core::testing::RefusingDomains {
  bool exists(std::string_view id) override { return id == "overworld"; }
};
// The fake has no members of its own, so the replacement test tells two of them apart by pointer
// alone.
struct FakeHud : hud::state::Access {
  bool set_hud(std::string_view, const PlayerUuid&,
               const std::map<std::string, hud::state::Value, std::less<>>&) override {
    return true;
  }
  bool is_operator(const PlayerUuid&) override { return true; }
  bool chat_to(const PlayerUuid&, std::string_view) override { return true; }
};
struct FakeAtmosphere : atmosphere::Access {
  bool set_sky_modifier(const PlayerUuid&, std::optional<atmosphere::SkyModifier>) override {
    return false;
  }
  std::uint32_t flash(const atmosphere::FlashRequest&) override { return 0; }
  std::uint32_t lightning(const atmosphere::LightningRequest&) override { return 0; }
  bool set_precipitation(const PlayerUuid&, std::optional<atmosphere::Precipitation>) override {
    return false;
  }
  bool set_rainbow(const PlayerUuid&, std::optional<atmosphere::Rainbow>) override { return false; }
  bool set_clouds(const PlayerUuid&, std::optional<atmosphere::Clouds>) override { return false; }
  bool set_cloud_map(const PlayerUuid&, std::optional<atmosphere::CloudMap>) override {
    return false;
  }
};
// `ensure` is the one call that succeeds; the others answer false, zero or empty.
struct FakeContainers : inventory::Containers {
  bool ensure(std::string_view, std::uint32_t) override { return true; }
  bool open(std::string_view, const PlayerUuid&) override { return false; }
  bool close(std::string_view, const PlayerUuid&) override { return false; }
  std::vector<std::optional<inventory::Stack>> slots(std::string_view) override { return {}; }
  std::uint32_t give(std::string_view, std::optional<std::uint32_t>, inventory::Stack) override {
    return 0;
  }
  std::uint32_t take(std::string_view, std::optional<std::uint32_t>, const inventory::Stack&,
                     std::uint32_t) override {
    return 0;
  }
  std::vector<inventory::Stack> remove(std::string_view) override { return {}; }
  std::optional<PlayerUuid> holder(std::string_view) override { return {}; }
  std::vector<std::string> names(std::string_view) override { return {}; }
};
// `get` finds `true` under any key. For `set` and `room`, the `{}` is an `expected<void>` that
// holds success, so the quota is never exceeded.
struct FakeStorage : storage::Access {
  std::optional<storage::Value> get(std::string_view, std::string_view) override {
    return storage::Value{true};
  }
  std::expected<void, storage::QuotaExceeded> set(std::string_view, std::string_view,
                                                  std::optional<storage::Value>) override {
    return {};
  }
  std::expected<void, storage::QuotaExceeded> room(std::string_view, std::string_view,
                                                   std::uint64_t) override {
    return {};
  }
  std::vector<std::string> keys(std::string_view, std::string_view) override { return {}; }
};
// Capturing succeeds with a default plan, but nothing is stored: saving answers false and loading
// finds nothing, even for a plan just captured.
struct FakePlans : plan::Access {
  std::expected<plan::Plan, plan::PlanError> capture(std::string_view, BlockPos,
                                                     BlockPos) override {
    return plan::Plan{};
  }
  bool save(std::string_view, std::string_view, const plan::Plan&) override { return false; }
  std::optional<plan::Plan> load(std::string_view, std::string_view) override { return {}; }
  std::vector<std::string> names(std::string_view) override { return {}; }
  bool forget(std::string_view, std::string_view) override { return false; }
  bool stamp(std::string_view, BlockPos, plan::Plan) override { return false; }
  bool stamp_schematic(std::string_view, BlockPos, std::vector<plan::StampBlock>) override {
    return false;
  }
};
// This fake keeps a count: `set_block` raises `edits` and answers true because the new count is
// above zero. The partial edits answer false and are not counted.
struct FakeEdits : vm::WorldEdit {
  int edits = 0;
  bool set_block(std::string_view, BlockPos, std::string_view) override { return ++edits > 0; }
  bool set_partial(std::string_view, BlockPos, std::string_view, std::uint32_t) override {
    return false;
  }
  bool merge_partial(std::string_view, BlockPos, std::string_view, std::uint32_t) override {
    return false;
  }
};
// The line of sight and the block reading answer `NoWorld`, their own way of saying there is
// nothing to look at; the other queries use an empty optional.
struct FakeSight : sight::Access {
  sight::LineOfSight line_of_sight(std::string_view, Pos3, Pos3) override {
    return sight::LineOfSight::NoWorld;
  }
  sight::Reading block_at(std::string_view, BlockPos) override { return sight::reading::NoWorld{}; }
  std::optional<sight::Surface> surface_at(std::string_view, std::int32_t, std::int32_t,
                                           std::int32_t, std::uint32_t, bool, bool) override {
    return {};
  }
  std::optional<sight::Looked> looking_at(const PlayerUuid&) override { return {}; }
  std::optional<sight::Gaze> gaze(const PlayerUuid&) override { return {}; }
};
// `find_path` fails through the error side of `expected`, while `steer` reports nothing through an
// empty optional.
struct FakePaths : path::Access {
  std::expected<std::vector<BlockPos>, path::PathRefusal> find_path(std::string_view, Pos3, Pos3,
                                                                    path::PathOptions) override {
    return std::unexpected(path::PathRefusal::NoWorld);
  }
  std::optional<path::Steering> steer(std::string_view, Pos3, Pos3, std::uint32_t) override {
    return {};
  }
};
struct FakeTools : dig::Tools {
  std::optional<std::string> tool(const PlayerUuid&) override { return "m:pick"; }
  bool set_tool(const PlayerUuid&, std::optional<std::string>) override { return true; }
};
// `give` answers with all the units it was handed, unlike the fake containers, whose `give`
// answers 0.
struct FakeInventory : inventory::Access {
  std::vector<inventory::Stack> contents(const PlayerUuid&, std::string_view) override {
    return {};
  }
  std::uint32_t give(const PlayerUuid&, std::string_view, std::optional<std::uint32_t>,
                     inventory::Stack stack) override {
    return stack.units;
  }
  std::optional<inventory::Stack> held(const PlayerUuid&) override { return {}; }
  std::optional<inventory::Stack> slot(const PlayerUuid&, std::string_view,
                                       std::uint32_t) override {
    return {};
  }
  std::uint32_t take(const PlayerUuid&, std::string_view, std::optional<std::uint32_t>,
                     const inventory::Stack&, std::uint32_t) override {
    return 0;
  }
};
struct FakeSound : sound::Access {
  std::uint32_t play(const sound::Sound&) override { return 0; }
  std::uint32_t start_loop(const sound::LoopRequest&) override { return 0; }
  float time_of_day() override { return 0.5f; }
  bool set_time_of_day(float) override { return true; }
  std::uint32_t stop_loop(std::string_view, std::uint32_t, std::optional<PlayerUuid>) override {
    return 0;
  }
};
struct FakeParticles : particle::Access {
  std::uint32_t emit(std::string_view, const particle::Burst&, float,
                     std::optional<PlayerUuid>) override {
    return 0;
  }
  std::uint32_t show_over(const particle::Badge&, float, std::optional<PlayerUuid>) override {
    return 0;
  }
};
struct FakeDialogs : ui::host::Access {
  bool show(ui::host::ShowRequest) override { return true; }
  bool close(std::string_view, std::string_view) override { return false; }
  bool set_hover(std::string_view, std::vector<std::pair<MaterialId, std::string>>) override {
    return false;
  }
};

// What a slot holds now.
template <class Service>
std::shared_ptr<Service> held(const ServiceSlot<Service>& slot) {
  // The lambda returns by value, so the caller gets its own `shared_ptr` that outlives the `with`
  // call. An empty slot gives null. The poisoning test also relies on this read still working
  // after a holder has thrown.
  return slot->with([](const std::shared_ptr<Service>& handle) { return handle; });
}

class AttachTest : public HookFixture {};

// The handles are copied before any setter runs. A setter that put a new slot into the VM instead
// of filling the shared one would leave these copies empty and fail the test.
TEST_F(AttachTest, EverySetterFillsItsOwnSharedSlot) {
  const ServiceSlots slots = vm_->slots();  // copies of the handles, as Lua functions keep them
  // One generic lambda serves all the services: `set` is a pointer to a member function of the VM,
  // and the fake's `shared_ptr` converts to the service type the setter takes. `->*` needs the raw
  // pointer, hence `vm_.get()`.
  auto check = [&](const auto& slot, auto handle, auto set) {
    // The check for null before each setter also covers the earlier ones: had one of them filled
    // this slot by mistake, it would no longer be empty when its turn comes.
    EXPECT_EQ(held(slot), nullptr);
    (vm_.get()->*set)(handle);
    EXPECT_EQ(held(slot), handle);
  };
  check(slots.light, std::make_shared<FakeLight>(), &LuaVm::set_light_source);
  check(slots.fluid, std::make_shared<FakeFluid>(), &LuaVm::set_fluid_access);
  check(slots.entity, std::make_shared<FakeEntities>(), &LuaVm::set_entity_access);
  check(slots.domain, std::make_shared<FakeDomains>(), &LuaVm::set_domain_access);
  check(slots.hud, std::make_shared<FakeHud>(), &LuaVm::set_hud_access);
  check(slots.atmosphere, std::make_shared<FakeAtmosphere>(), &LuaVm::set_atmosphere_access);
  check(slots.containers, std::make_shared<FakeContainers>(), &LuaVm::set_container_access);
  check(slots.storage, std::make_shared<FakeStorage>(), &LuaVm::set_storage_access);
  check(slots.plan, std::make_shared<FakePlans>(), &LuaVm::set_plan_access);
  check(slots.world_edit, std::make_shared<FakeEdits>(), &LuaVm::set_world_edit);
  check(slots.sight, std::make_shared<FakeSight>(), &LuaVm::set_sight_access);
  check(slots.path, std::make_shared<FakePaths>(), &LuaVm::set_path_access);
  check(slots.tools, std::make_shared<FakeTools>(), &LuaVm::set_tools_access);
  check(slots.inventory, std::make_shared<FakeInventory>(), &LuaVm::set_inventory_access);
  check(slots.sound, std::make_shared<FakeSound>(), &LuaVm::set_sound_access);
  check(slots.particle, std::make_shared<FakeParticles>(), &LuaVm::set_particle_access);
  check(slots.dialog, std::make_shared<FakeDialogs>(), &LuaVm::set_dialog_access);
  // A handle taken from the slot reaches the service the setter installed.
  EXPECT_EQ(held(slots.light)->light_at("overworld", {}), 0xF000);
  // The first edit raises the fake's count to 1, so the answer is true only if the call reached
  // the installed object.
  EXPECT_TRUE(held(slots.world_edit)->set_block("overworld", {}, "m:stone"));
}

TEST_F(AttachTest, ASecondHandleReplacesAndReleasesTheFirst) {
  auto first = std::make_shared<FakeHud>();
  auto second = std::make_shared<FakeHud>();
  // The weak pointer has to be taken before `first` is moved away. After the move the test holds
  // no strong reference, so `watch` expires as soon as the VM lets go of the handle.
  std::weak_ptr<FakeHud> watch = first;
  vm_->set_hud_access(std::move(first));
  // `second` is passed as a copy, which keeps a pointer here to compare with the slot afterwards.
  vm_->set_hud_access(second);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(held(vm_->slots().hud), second);
}

TEST_F(AttachTest, APoisonedSlotKeepsItsHandleAndReleasesTheNewOne) {
  auto kept = std::make_shared<FakeTools>();
  vm_->set_tools_access(kept);
  const auto& slot = vm_->slots().tools;
  // An exception that leaves the callback passes through `with` to the caller and marks the slot
  // as poisoned. The explicit `int` gives a return type to a body that only throws.
  EXPECT_THROW(slot->with([](auto&) -> int { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  EXPECT_TRUE(slot->poisoned());
  auto refused = std::make_shared<FakeTools>();
  std::weak_ptr<FakeTools> watch = refused;
  // The setter does not throw on a poisoned slot; it drops the handle it was given. As the test
  // moved its only reference in, `watch` expires at once, while the old handle stays installed and
  // readable.
  vm_->set_tools_access(std::move(refused));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(held(slot), kept);
}

// `b` is loaded between `a` and `c`, so the seed reaching `c` shows that a failure in one mod does
// not stop the round over the rest.
TEST_F(AttachTest, TheWorldSeedReachesEveryLoadedMod) {
  load_ok("a", "");
  load_ok("b", "game = 5");  // replaced its `game`: logged, the others still get the seed
  load_ok("c", "");
  // Before a seed is set the field is nil, so a mod can tell that there is none yet.
  EXPECT_EQ(eval("a", "tostring(game.world_seed)"), "nil");
  log::Capture capture;
  vm_->set_world_seed(0xFFFFFFFFFFFFFFFFull);
  // Lua integers are signed 64-bit, so the seed with all 64 bits set reads as -1. Asking
  // `math.type` rules out a conversion to float, which could not hold every seed exactly.
  EXPECT_EQ(eval("a", "math.type(game.world_seed) .. ' ' .. game.world_seed"), "integer -1");
  EXPECT_EQ(eval("c", "game.world_seed"), "-1");
  // Exactly one error, carrying the id of `b`, means the other two mods took the seed without a
  // complaint.
  EXPECT_EQ(capture.count("error could not install the world seed: "), 1u);
  EXPECT_EQ(capture.count("mod_id=b"), 1u);
  // The slot on the C++ side keeps the seed unsigned, so no sign appears there.
  EXPECT_EQ(vm_->seed_slot()->with([](const auto& seed) { return seed; }),
            std::optional<std::uint64_t>(0xFFFFFFFFFFFFFFFFull));
  // A later seed overwrites the earlier one in mods that are already loaded.
  vm_->set_world_seed(42);
  EXPECT_EQ(eval("c", "game.world_seed"), "42");
}

TEST_F(AttachTest, FluidIdsAreReplacedWhole) {
  auto read = [&](const char* name) {
    lua_State* L = vm_->state();
    lua_getfield(L, LUA_REGISTRYINDEX, "orrvik.fluid_ids");
    std::string answer = lua_istable(L, -1) ? "" : "<none>";
    if (answer.empty()) {
      lua_getfield(L, -1, name);
      answer = lua_isinteger(L, -1) ? std::to_string(lua_tointeger(L, -1)) : "nil";
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return answer;
  };
  EXPECT_EQ(read("a:water"), "<none>");
  const std::pair<std::string, std::uint8_t> first[] = {{"a:water", 1}, {"a:lava", 2}, {"a:water", 3}};
  vm_->set_fluid_ids(first);
  EXPECT_EQ(read("a:water"), "3");  // a name given twice keeps its last id
  EXPECT_EQ(read("a:lava"), "2");
  const std::pair<std::string, std::uint8_t> second[] = {{"b:oil", 4}};
  vm_->set_fluid_ids(second);
  // The second list does not mention `a:lava`, so nil here shows that the table was replaced and
  // not merged.
  EXPECT_EQ(read("a:lava"), "nil");
  EXPECT_EQ(read("b:oil"), "4");
  vm_->set_fluid_ids({});
  EXPECT_EQ(read("b:oil"), "nil");
}

}  // namespace
}  // namespace orrvik_core::script
