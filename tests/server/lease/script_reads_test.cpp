// The world-reading `game` functions as a mod calls them: a real LuaVm whose sight and
// path slots hold the lease's shared handles over a small resident World, lent around the
// hook call as the tick lends it. Values come back encoded as text by the mod itself.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/base/log.h"
#include "core/ent/entity_access.h"
#include "core/fluid/fluid.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"
#include "server/fluid/ponds.h"
#include "server/light/lights.h"
#include "tests/core/support/refusing_entities.h"
#include "tests/server/lease/lease_fixture.h"

namespace orrvik_server::lease::testing {
namespace {

using orrvik_core::script::LuaVm;
namespace lua = orrvik_core::script::lua;
namespace ent = orrvik_core::ent;

// Encodes any answer as text (tables with sorted keys), records what the functions
// answered while the mod loaded, and runs one queued job from its tick hook.
constexpr const char* kWalkerInit = R"lua(
local function enc(v)
  if type(v) ~= "table" then return tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b)
    if type(a) == type(b) then return a < b end
    return type(a) < type(b)
  end)
  local parts = {}
  for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. "=" .. enc(v[k]) end
  return "{" .. table.concat(parts, ",") .. "}"
end
function encode_all(p)
  local parts = {}
  for i = 1, p.n do parts[i] = enc(p[i]) end
  return table.concat(parts, " ")
end
function set_job(f) job = f end
game.register_on_tick(function(dt)
  if job then
    answer = encode_all(table.pack(job()))
    job = nil
  end
end)
local P = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
at_load = encode_all(table.pack(
  game.get_block({x = 0, y = 64, z = 0}),
  game.get_light({x = 0, y = 64, z = 0}),
  game.surface_at({x = 0, z = 0, from = 70}),
  game.looking_at(P),
  game.look_direction(P),
  game.line_of_sight({x = 0, y = 65, z = 0}, {x = 1, y = 65, z = 0}),
  game.steer_entity(1, {x = 3, y = 64, z = 0}),
  game.find_path({x = 0.5, y = 64, z = 0.5}, {x = 3.5, y = 64, z = 0.5})))
)lua";

// The answers of a world without anything: get_block, get_light, surface_at, looking_at,
// look_direction, line_of_sight, steer_entity, then find_path's two.
constexpr const char* kNoWorldAnswers = "nil {b=0,g=0,r=0,sun=0} nil nil nil nil nil nil no world";

// One player's id as a Lua string literal, as the engine writes it.
std::string quoted(const PlayerUuid& player) {
  return fmt::format("'{}'", player.to_hex());
}

// Entities by id with `get` and `patch` as the entity service does them; enough for
// steering. The other operations refuse.
class SteeredEntities final : public orrvik_core::testing::RefusingEntities {
 public:
  bool despawn(ent::EntityId id) override { return entities.erase(id.value) > 0; }
  std::optional<ent::Entity> get(ent::EntityId id) override {
    const auto found = entities.find(id.value);
    if (found == entities.end()) return std::nullopt;
    return found->second;
  }
  bool patch(ent::EntityId id, const ent::Patch& patch) override {
    const auto found = entities.find(id.value);
    return found != entities.end() && patch.apply(found->second);
  }

  std::map<std::uint64_t, ent::Entity> entities;
};

class ScriptReadsTest : public LeaseTest {
 protected:
  void SetUp() override {
    LeaseTest::SetUp();
    // A mod's own budget: a search of the largest budget is charged its whole work first.
    auto made = LuaVm::create(64u << 20, LuaVm::kServerInstructionBudget);
    ASSERT_TRUE(made) << made.error().message();
    vm_ = std::move(*made);
    auto loaded = vm_->load_mod("walker", kWalkerInit, std::filesystem::temp_directory_path());
    ASSERT_TRUE(loaded) << loaded.error().message();
  }
  void TearDown() override {
    vm_.reset();
    LeaseTest::TearDown();
  }

  /// Installs the lease's handles as the simulation does (after the lease is complete).
  void attach() {
    vm_->set_sight_access(std::make_shared<Shared>(lease_.shared()));
    vm_->set_path_access(std::make_shared<Shared>(lease_.shared()));
  }

  /// The values of `expression`, evaluated in the mod right now (no World lent).
  std::string eval(const std::string& expression) {
    lua_State* L = vm_->state();
    const int top = lua_gettop(L);
    if (!vm_->push_environment("walker")) return "no environment";
    const std::string chunk = "return encode_all(table.pack(" + expression + "))";
    if (!lua::compile(L, chunk, "=probe", -1)) return "does not compile";
    lua_remove(L, -2);
    const auto entered = vm_->enter("walker", "probe", 0, 1);
    if (entered.status != LuaVm::Entry::Ran)
      return "failed: " + (entered.error ? entered.error->message() : std::string("skipped"));
    auto text = lua::to_text(L, -1);
    lua_settop(L, top);
    return text ? *text : "not text";
  }

  /// The values of `expression`, evaluated in the mod's tick hook around a lend.
  std::string in_tick(const std::string& expression) {
    const std::string queued = eval("set_job(function() return " + expression + " end)");
    if (!queued.empty()) return "not queued: " + queued;
    lend();
    auto ticked = vm_->tick(1);
    reclaim();
    if (!ticked) return "tick failed: " + ticked.error().message();
    if (!ticked->empty()) return "the mod failed";
    return eval("answer");
  }

  /// Poisons a slot the way a failing holder does.
  template <class Service>
  static void poison(const orrvik_core::script::ServiceSlot<Service>& slot) {
    try {
      slot->with([](auto&) -> int { throw std::runtime_error("holder fails"); });
    } catch (const std::runtime_error&) {
    }
  }

  std::unique_ptr<LuaVm> vm_;
};

TEST_F(ScriptReadsTest, ATickHookFindsTheFourBlockRoute) {
  stone_floor(0);
  attach();
  EXPECT_EQ(in_tick("game.find_path({x = 0.5, y = 64, z = 0.5}, {x = 3.5, y = 64, z = 0.5})"),
            "{1={x=0.5,y=64.0,z=0.5},2={x=1.5,y=64.0,z=0.5},3={x=2.5,y=64.0,z=0.5},"
            "4={x=3.5,y=64.0,z=0.5}}");
  EXPECT_EQ(lease_.path_allowance->load(), kPathAllowance - 3);
  // One block: its centre at floor height. Too far: unreachable. The search runs in
  // `from`'s domain whatever `to` names.
  EXPECT_EQ(in_tick("game.find_path({x = 2.2, y = 64.7, z = 1.9}, {x = 2.9, y = 64, z = 1.1})"),
            "{1={x=2.5,y=64.0,z=1.5}}");
  EXPECT_EQ(in_tick("game.find_path({x = 0.5, y = 64, z = 0.5}, {x = 200.5, y = 64, z = 0.5})"),
            "nil unreachable");
  EXPECT_EQ(in_tick("#game.find_path({x = 0.5, y = 64, z = 0.5}, "
                    "{x = 3.5, y = 64, z = 0.5, domain = 'nether'})"),
            "4");
  EXPECT_EQ(in_tick("game.find_path({x = 0.5, y = 64, z = 0.5, domain = 'nether'}, "
                    "{x = 3.5, y = 64, z = 0.5})"),
            "nil unreachable");
}

TEST_F(ScriptReadsTest, PathOptionsThatDoNotConvertTakeTheirDefaults) {
  stone_floor(0);
  attach();
  const std::string route = "game.find_path({x = 0.5, y = 64, z = 0.5}, {x = 3.5, y = 64, z = 0.5}";
  struct Case {
    const char* options;
    const char* answer;
  };
  const Case cases[] = {
      {"{budget = 2}", "nil budget"},  // three expansions needed
      {"{budget = 'lots'}", "4 nil"},
      {"{budget = -5}", "4 nil"},
      {"{budget = 0}", "4 nil"},
      {"{budget = 50000}", "4 nil"},
      {"{height = 'tall', step_up = {}, max_drop = 2.5}", "4 nil"},
      {"nil", "4 nil"},
  };
  for (const Case& c : cases) {
    lease_.refill_allowance();
    const std::string answer = in_tick("(function() local r, why = " + route + ", " + c.options +
                                       ") return r and #r or nil, why end)()");
    EXPECT_EQ(answer, c.answer) << c.options;
  }
  // The tick's pool spent: every later search of the tick answers budget.
  lease_.path_allowance->store(0);
  EXPECT_EQ(in_tick(route + ")"), "nil budget");
}

TEST_F(ScriptReadsTest, SurfaceAtReadsPondsAndSolidGround) {
  // Air from y = 0 to 31 over stone at y = -1; dirt is passable.
  chunk({0, -1, 0}, stone_);
  chunk({0, 0, 0}, 0);
  chunk({0, 1, 0}, 0);
  auto ponds = std::make_shared<orrvik_core::PoisonableRw<fluid::Ponds>>();
  {
    auto held = ponds->write();
    ASSERT_TRUE(held);
    (*held)->of("overworld").set({3, 5, 0}, orrvik_core::fluid::make_word(2, 5));
  }
  lease_ = std::move(lease_).with_terrain({dirt_}, ponds);
  put({1, 3, 0}, orrvik_core::block::Full{dirt_});
  attach();
  const std::string stone = std::to_string(stone_);
  const std::string dirt = std::to_string(dirt_);
  struct Case {
    const char* spec;
    std::string answer;
  };
  const Case cases[] = {
      {"{x = 3, z = 0, from = 20}", "{fluid=2,material=0,occupancy=0,volume=5,y=5}"},
      {"{x = 3, z = 0, from = 20, skip_fluid = true}",
       "{material=" + stone + ",occupancy=134217727,y=-1}"},
      {"{x = 1, z = 0, from = 20}", "{material=" + dirt + ",occupancy=134217727,y=3}"},
      {"{x = 1, z = 0, from = 20, skip_passable = 1}",
       "{material=" + stone + ",occupancy=134217727,y=-1}"},
      {"{x = 1, z = 0, from = 20, depth = 0}", "nil"},
      {"{x = 1, z = 0, from = 20, depth = 17}", "nil"},  // 20 down to 4
      {"{x = 1, z = 0, from = 20, depth = 18}", "{material=" + dirt + ",occupancy=134217727,y=3}"},
      {"{x = 1, z = 0, from = 20, depth = 18, skip_passable = true}", "nil"},
      {"{x = 1, z = 0, from = 20, domain = 'nether'}", "nil"},
      {"{x = 1, z = 0, from = 20, domain = ''}", "{material=" + dirt + ",occupancy=134217727,y=3}"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(in_tick("game.surface_at(" + std::string(c.spec) + ")"), c.answer) << c.spec;
  // The pond's word as the fluid service keeps it.
  EXPECT_EQ(in_tick("(function() local s = game.surface_at({x = 3, z = 0, from = 20}) "
                    "return s.fluid * 32 + s.volume end)()"),
            "69");
}

TEST_F(ScriptReadsTest, BlockAndLightReads) {
  chunk({0, 0, 0}, 0);
  put({1, 1, 1}, orrvik_core::block::Full{stone_});
  put({2, 1, 1}, orrvik_core::block::Partial{dirt_, 0x10});
  orrvik_core::CellMaterials cells{};
  cells[0] = 4;
  cells[26] = 7;
  put({3, 1, 1}, orrvik_core::block::MixedCells{cells});
  auto lights = std::make_shared<orrvik_core::PoisonableRw<light::Lights>>();
  {
    auto held = lights->write();
    (*held)
        ->of("overworld")
        .layers.emplace(ChunkPos{0, 0, 0}, light::LightLayer(light::LightLayer::Uniform{0xF0A3}));
  }
  vm_->set_light_source(std::make_shared<light::Shared>(lights));
  attach();
  const std::string stone = std::to_string(stone_);
  EXPECT_EQ(in_tick("game.get_block({x = 1, y = 1, z = 1})"),
            "{material=" + stone + ",occupancy=134217727}");
  EXPECT_EQ(in_tick("game.get_block({x = 2, y = 1, z = 1, domain = 'overworld'})"),
            "{material=" + std::to_string(dirt_) + ",occupancy=16}");
  EXPECT_EQ(in_tick("game.get_block({x = 0, y = 0, z = 0})"), "{material=0,occupancy=0}");
  EXPECT_EQ(in_tick("(function() local b = game.get_block({x = 3, y = 1, z = 1}) "
                    "return b.material, b.occupancy, #b.cells, b.cells[1], b.cells[2], "
                    "b.cells[27] end)()"),
            "nil 67108865 27 4 0 7");
  EXPECT_EQ(in_tick("game.get_block({x = 0, y = 16, z = 0})"), "nil");  // not resident
  EXPECT_EQ(in_tick("game.get_block({x = 0, y = 0, z = 0, domain = 'nether'})"), "nil");
  EXPECT_EQ(in_tick("game.get_light({x = 5, y = 5, z = 5})"), "{b=3,g=10,r=0,sun=15}");
  EXPECT_EQ(in_tick("game.get_light({x = 16, y = 5, z = 5})"), "{b=0,g=0,r=0,sun=0}");
  // Light needs no lend: it is the light service's own state.
  EXPECT_EQ(eval("game.get_light({x = 5, y = 5, z = 5})"), "{b=3,g=10,r=0,sun=15}");
}

TEST_F(ScriptReadsTest, WhatPlayersSeeAndLinesOfSight) {
  stone_floor(0);
  add_player(uuid_of(1), {0, 4, 0}, {1.5f, 0.0f, 1.5f}, {0.0f, -0.25f});
  attach();
  const std::string player = quoted(uuid_of(1));
  EXPECT_EQ(in_tick("game.looking_at(" + player + ")"),
            "{domain=overworld,face={x=0,y=1,z=0},material=" + std::to_string(stone_) +
                ",x=1,y=191,z=1}");
  // Either case of the digits names the player.
  EXPECT_EQ(in_tick("game.looking_at(string.upper(" + player + ")).y"), "191");
  EXPECT_EQ(in_tick("game.looking_at(" + quoted(uuid_of(2)) + ")"), "nil");
  EXPECT_EQ(in_tick("(function() local d = game.look_direction(" + player +
                    ") return d.domain, d.x == 0, math.abs(d.y + 1) < 1e-6, math.abs(d.z) < "
                    "1e-6 end)()"),
            "overworld true true true");
  EXPECT_EQ(in_tick("game.line_of_sight({x = 0.5, y = 65.5, z = 0.5}, {x = 1.5, y = 65.5, z = "
                    "0.5}), game.line_of_sight({x = 0.5, y = 65.5, z = 0.5}, {x = 0.5, y = "
                    "62.5, z = 0.5}), game.line_of_sight({x = 0.5, y = 65, z = 0.5}, {x = 0.5, "
                    "y = 0/0, z = 0.5})"),
            "true false false");
  // The gaze reads only the players' bodies: it answers while nothing is lent.
  EXPECT_EQ(eval("game.look_direction(" + player + ").domain"), "overworld");
}

// The crosshair makes the choice a use makes: an entity nearer than any cell is the
// answer; an entity whose collider is unusable is not aimed at.
TEST_F(ScriptReadsTest, AnEntityNearerThanTheFloorIsWhatThePlayerLooksAt) {
  stone_floor(0);
  add_player(uuid_of(1), {0, 4, 0}, {1.5f, 0.0f, 1.5f}, {0.0f, -0.25f});
  const auto population = orrvik_server::ent::make_shared_population();
  const auto spawn_below = [&](orrvik_core::phys::Shape collider) {
    ent::Entity mob;
    mob.transform.chunk = {0, 4, 0};
    mob.transform.local = {1.5f, 0.0f, 1.5f};
    mob.collider = collider;
    return (*population->write())->spawn(std::move(mob));
  };
  const auto broken = spawn_below({std::numeric_limits<float>::quiet_NaN(), 1.0f});
  lease_ = std::move(lease_).with_population(population);
  attach();
  const std::string player = quoted(uuid_of(1));
  EXPECT_EQ(in_tick("game.looking_at(" + player + ").y"), "191");
  const auto mob = spawn_below({1.0f, 1.0f});
  EXPECT_EQ(in_tick("game.looking_at(" + player + ")"),
            "{domain=overworld,entity=" + std::to_string(mob.value) + "}");
  (void)(*population->write())->despawn(mob);
  (void)(*population->write())->despawn(broken);
  EXPECT_EQ(in_tick("game.looking_at(" + player + ").y"), "191");
}

TEST_F(ScriptReadsTest, OutsideALendEveryQueryAnswersNoWorld) {
  // While loading, no slot was filled.
  EXPECT_EQ(eval("at_load"), kNoWorldAnswers);
  stone_floor(0);
  add_player(uuid_of(1), {0, 4, 0}, {1.5f, 0.0f, 1.5f}, {0.0f, -0.25f});
  attach();
  const std::string player = quoted(uuid_of(1));
  orrvik_core::log::Capture capture;
  EXPECT_EQ(eval("game.get_block({x = 0, y = 63, z = 0}), game.surface_at({x = 0, z = 0, from "
                 "= 70}), game.looking_at(" +
                 player +
                 "), game.line_of_sight({x = 0.5, y = 65, z = 0.5}, {x = 1.5, y = 65, z = 0.5}), "
                 "game.find_path({x = 0.5, y = 64, z = 0.5}, {x = 3.5, y = 64, z = 0.5})"),
            "nil nil nil nil nil no world");
  EXPECT_TRUE(capture.contains(
      "debug game.line_of_sight was asked while there was no world to look through; it is "
      "available from on_tick and an entity's on_step, and not from on_generate mod_id=walker"));
  EXPECT_TRUE(capture.contains(
      "debug game.find_path was asked while there was no world to search mod_id=walker"));
  // The same calls inside the tick see the world.
  EXPECT_EQ(in_tick("game.get_block({x = 0, y = 63, z = 0}).occupancy, #game.find_path({x = "
                    "0.5, y = 64, z = 0.5}, {x = 3.5, y = 64, z = 0.5})"),
            "134217727 4");
}

TEST_F(ScriptReadsTest, MalformedArgumentsRaiseBeforeTheSlotIsLookedAt) {
  // No world attached: the checks come first all the same.
  struct Case {
    const char* call;
    const char* error;
  };
  const Case cases[] = {
      {"game.find_path, {x = 0, z = 0}, {x = 1, y = 0, z = 0}",
       "bad argument #1 to 'find_path' (`y`: expected a number, got nil)"},
      {"game.find_path, {x = 0, y = 0, z = 0}, 5",
       "bad argument #2 to 'find_path' (expected a table, got integer)"},
      {"game.find_path, {x = 0, y = 0, z = 0}, {x = 0, y = 0, z = 0}, 'fast'",
       "bad argument #3 to 'find_path' (expected a table, got string)"},
      {"game.find_path, {x = 0, y = 0, z = 0, domain = {}}, {x = 0, y = 0, z = 0}",
       "bad argument #1 to 'find_path' (`domain`: expected a string, got table)"},
      {"game.looking_at, string.rep('a', 63)",
       "looking_at takes a player UUID in hex, as a hook event reports one"},
      {"game.look_direction, string.rep('g', 64)",
       "look_direction takes a player UUID in hex, as a hook event reports one"},
      {"game.line_of_sight, {x = 0, y = 0, z = 0}",
       "bad argument #2 to 'line_of_sight' "
       "(expected a table, got nil)"},
      {"game.get_block, {x = 0, y = 1.5, z = 0}",
       "bad argument #1 to 'get_block' (`y`: 1.5 is "
       "not a whole number)"},
      {"game.get_light", "bad argument #1 to 'get_light' (expected a table, got nil)"},
      {"game.surface_at, {x = 0, z = 0}",
       "bad argument #1 to 'surface_at' (`from`: expected an integer, got nil)"},
      {"game.surface_at, {x = 0, z = 0, from = 9, depth = -1}",
       "bad argument #1 to 'surface_at' (`depth`: -1 does not fit in 0..4294967295)"},
      {"game.steer_entity, 2.5, {x = 0, y = 0, z = 0}",
       "an entity id must be a whole number, not 2.5"},
      {"game.steer_entity, 'x', {x = 0, y = 0, z = 0}",
       "an entity id must be an integer, not "
       "string"},
      {"game.steer_entity, 1, {x = 0, y = 0}",
       "bad argument #2 to 'steer_entity' (`z`: expected a number, got nil)"},
      {"game.steer_entity, 1, {x = 0, y = 0, z = 0}, {}",
       "bad argument #3 to 'steer_entity' (expected a string, got table)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(eval("pcall(" + std::string(c.call) + ")"), std::string("false ") + c.error)
        << c.call;
}

TEST_F(ScriptReadsTest, PoisonedSlotsRaiseOrAnswerNothing) {
  stone_floor(0);
  attach();
  auto entities = std::make_shared<SteeredEntities>();
  entities->entities[1] = ent::Entity{};
  vm_->set_entity_access(entities);
  poison(vm_->slots().sight);
  poison(vm_->slots().path);
  poison(vm_->slots().light);
  const std::string lease = "false the world lease is poisoned; the simulation thread panicked";
  EXPECT_EQ(eval("pcall(game.get_block, {x = 0, y = 0, z = 0})"), lease);
  EXPECT_EQ(eval("pcall(game.surface_at, {x = 0, z = 0, from = 0})"), lease);
  EXPECT_EQ(eval("pcall(game.line_of_sight, {x = 0, y = 0, z = 0}, {x = 0, y = 0, z = 0})"), lease);
  EXPECT_EQ(eval("pcall(game.looking_at, string.rep('0', 64))"), lease);
  EXPECT_EQ(eval("pcall(game.look_direction, string.rep('0', 64))"), lease);
  EXPECT_EQ(eval("pcall(game.find_path, {x = 0, y = 0, z = 0}, {x = 0, y = 0, z = 0})"), lease);
  EXPECT_EQ(eval("pcall(game.get_light, {x = 0, y = 0, z = 0})"),
            "false the light store is poisoned; the simulation thread panicked");
  // Steering treats a poisoned path slot, then a poisoned entity slot, as empty ones.
  EXPECT_EQ(eval("pcall(game.steer_entity, 1, {x = 0, y = 0, z = 0})"), "true nil");
  poison(vm_->slots().entity);
  EXPECT_EQ(eval("pcall(game.steer_entity, 1, {x = 0, y = 0, z = 0})"), "true nil");
  EXPECT_EQ(entities->entities.at(1).drive, orrvik_core::phys::kRestingIntent);
}

class SteerTest : public ScriptReadsTest {
 protected:
  void SetUp() override {
    ScriptReadsTest::SetUp();
    stone_floor(0);
    entities_ = std::make_shared<SteeredEntities>();
    vm_->set_entity_access(entities_);
    attach();
  }
  /// An entity standing at (0.5, 64, 0.5) with the id 42.
  ent::Entity& walker(std::optional<orrvik_core::phys::Shape> collider = std::nullopt) {
    ent::Entity entity;
    entity.transform = ent::Transform::from_world(0.5, 64.0, 0.5);
    entity.collider = collider;
    entity.drive.walk = {0.25f, 0.25f};
    return entities_->entities[42] = entity;
  }
  const orrvik_core::phys::Intent& drive() { return entities_->entities.at(42).drive; }

  std::shared_ptr<SteeredEntities> entities_;
};

TEST_F(SteerTest, WalksTowardTheTargetAndStopsOnArrival) {
  walker();
  EXPECT_EQ(in_tick("game.steer_entity(42, {x = 10.5, y = 64, z = 0.5})"), "true");
  EXPECT_EQ(drive().walk, (std::array<float, 2>{1.0f, 0.0f}));
  EXPECT_EQ(drive().gait, orrvik_core::phys::Gait::Walk);
  EXPECT_FALSE(drive().jump);
  EXPECT_FALSE(drive().fly);
  // Within 0.6 blocks across the ground, whatever the height: arrived, standing still.
  EXPECT_EQ(in_tick("game.steer_entity(42, {x = 0.5, y = 70, z = 1.0})"), "false");
  EXPECT_EQ(drive(), orrvik_core::phys::kRestingIntent);
  // Gaits are matched byte for byte; anything else walks.
  struct Case {
    const char* gait;
    orrvik_core::phys::Gait expected;
  };
  const Case cases[] = {{"'sprint'", orrvik_core::phys::Gait::Sprint},
                        {"'sneak'", orrvik_core::phys::Gait::Sneak},
                        {"'Sprint'", orrvik_core::phys::Gait::Walk},
                        {"'run'", orrvik_core::phys::Gait::Walk},
                        {"nil", orrvik_core::phys::Gait::Walk}};
  for (const Case& c : cases) {
    EXPECT_EQ(
        in_tick("game.steer_entity(42, {x = 0.5, y = 64, z = -9.5}, " + std::string(c.gait) + ")"),
        "true");
    EXPECT_EQ(drive().gait, c.expected) << c.gait;
    EXPECT_EQ(drive().walk, (std::array<float, 2>{0.0f, -1.0f}));
  }
  // A stale id steers nothing; outside a lend there is no ground to look at.
  EXPECT_EQ(in_tick("game.steer_entity(43, {x = 10.5, y = 64, z = 0.5})"), "nil");
  EXPECT_EQ(eval("game.steer_entity(42, {x = 10.5, y = 64, z = 0.5})"), "nil");
  EXPECT_EQ(drive().walk, (std::array<float, 2>{0.0f, -1.0f}));
}

TEST_F(SteerTest, JumpsWhereItsHeadroomIsClear) {
  // A wall block ahead at the feet, and a block five above it.
  put({1, 64, 0}, orrvik_core::block::Full{stone_});
  put({1, 69, 0}, orrvik_core::block::Full{stone_});
  const std::string toward = "game.steer_entity(42, {x = 10.5, y = 64, z = 0.5})";
  // Without a collider one block above the rise is enough.
  walker();
  EXPECT_EQ(in_tick(toward), "true");
  EXPECT_TRUE(drive().jump);
  // A collider 1.8 high wants two blocks: clear.
  walker(orrvik_core::phys::Shape{0.6f, 1.8f});
  EXPECT_EQ(in_tick(toward), "true");
  EXPECT_TRUE(drive().jump);
  // 5.4 high wants six: the block at 69 is in the way.
  walker(orrvik_core::phys::kPlayerShape);
  EXPECT_EQ(in_tick(toward), "true");
  EXPECT_FALSE(drive().jump);
}

}  // namespace
}  // namespace orrvik_server::lease::testing
