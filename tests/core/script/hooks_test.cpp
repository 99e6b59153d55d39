// Hook registration and the freeze: the registrars' refusals with their exact texts, what
// they write into the registry, and how the freeze closes them and checks `materials`.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/log.h"
#include "hook_fixture.h"

namespace orrvik_core::script {
namespace {

using testing::HookFixture;

// Runs small init scripts through a real mod VM, then reads the registry to see what the
// `game.register_*` calls left there. A successful registration leaves two traces: the callback
// under a key that ends in the mod's id, and that id in a list for the hook, while random ticks
// are keyed by material instead. The tests cover the refusals, then the writes, then the freeze,
// after which registration is closed. Tests that need several clean registries, or an unfrozen one
// after a freeze, build a new VM midway.
class HooksTest : public HookFixture {
 protected:
  // Calls the function stored at registry[key] and answers its integer result (-1 when
  // the call fails).
  lua_Integer call_entry(const std::string& key) {
    lua_State* L = vm_->state();
    lua_getfield(L, LUA_REGISTRYINDEX, key.c_str());
    // A failed `lua_pcall` leaves its error object where the single result would have been, so one
    // value is on the stack either way and the one pop below balances both outcomes.
    lua_Integer answer = lua_pcall(L, 0, 1, 0) == LUA_OK ? lua_tointeger(L, -1) : -1;
    lua_pop(L, 1);
    return answer;
  }
};

TEST_F(HooksTest, RefusalsCarryTheirExactTexts) {
  put_block("base:stone", 7);
  // `message` is searched for inside the error, not compared whole, so a case may leave out the
  // end of a long text, as the duplicate-registration and random tick cases do.
  struct Case {
    const char* init;
    const char* message;
  };
  // Some inputs rely on Lua's table rules. `{true}` stores its value under the integer key 1, so
  // the refusal speaks of an option of type integer. `{nil, 'kiln'}` has nothing at index 1, so it
  // counts as naming no blocks. In the random tick pair, 7 and 'base:stone' collide because
  // `put_block` maps that id to material 7.
  const Case cases[] = {
      {"game.register_on_place(function() end, {})",
       "mod `m`: `register_on_place` takes no options"},
      {"game.register_on_chat(function() end, {x = 1})",
       "mod `m`: `register_on_chat` takes no options"},
      {"game.register_on_place(function() end) game.register_on_place(function() end)",
       "mod `m` already registered `on_place`. One callback per hook per mod — combine them "
       "into one function."},
      {"game.register_on_use(function() end, {anywhere = 1})",
       "mod `m`: `anywhere` is true or false, not integer"},
      {"game.register_on_use(function() end, {anywhere = 1.5})",
       "mod `m`: `anywhere` is true or false, not number"},
      {"game.register_on_use(function() end, {true})",
       "mod `m`: `register_on_use` has no option of type integer"},
      {"game.register_on_use(function() end, {materials = 5})",
       "mod `m`: `materials` is a list of block ids, not integer"},
      {"game.register_on_use(function() end, {materials = {'a', 3}})",
       "mod `m`: every entry of `materials` is a block id string"},
      {"game.register_on_use(function() end, {materials = {}})",
       "mod `m`: `materials` names no blocks; leave it out to hear every use"},
      {"game.register_on_use(function() end, {materials = {nil, 'kiln'}})",
       "mod `m`: `materials` names no blocks; leave it out to hear every use"},
      {"game.register_on_use(function() end, {colour = 'red'})",
       "mod `m`: `register_on_use` has no option `colour`"},
      {"game.register_on_use(function() end, {materials = {'x'}, anywhere = true})",
       "mod `m`: `anywhere` is for the handler with no `materials` — a listed `on_use` is asked "
       "only at its blocks, never at nothing"},
      {"game.register_on_use(function() end) game.register_on_use(function() end)",
       "mod `m` already registered an unlisted `on_use` (one with no `materials`). `on_use` may "
       "be registered twice — once with `materials`, once without — and no more; combine your "
       "unlisted handlers into the one call."},
      {"game.register_on_use(function() end, {materials = {'x'}}) "
       "game.register_on_use(function() end, {materials = {'y'}})",
       "mod `m` already registered a listed `on_use` (one with `materials`). `on_use` may be "
       "registered twice — once with `materials`, once without — and no more; combine your "
       "listed handlers into the one call."},
      {"game.register_random_tick(70000, function() end)", "material id 70000 is out of range"},
      {"game.register_random_tick(-1, function() end)", "material id -1 is out of range"},
      {"game.register_random_tick('stone', function() end)",
       "no block registered with id `stone`"},
      {"game.register_random_tick({}, function() end)",
       "material must be a block id or a numeric material, got table"},
      {"game.register_random_tick(7, function() end) game.register_random_tick('base:stone', "
       "function() end)",
       "mod `m`: a random tick is already registered for that material; one handler per "
       "material"},
      {"game.register_chunk_tint(function() end) game.register_chunk_tint(function() end)",
       "mod `m`: one register_chunk_tint per mod"},
      {"game.register_chunk_fog(function() end) game.register_chunk_fog(function() end)",
       "mod `m`: one register_chunk_fog per mod"},
      {"game.register_on_place(5)", "register_on_place: expected a function, got integer"},
      {"game.register_on_use(function() end, 'all')",
       "register_on_use: expected a table, got string"},
  };
  for (const auto& c : cases) {
    // Each case loads a mod called `m`, so it needs a VM where `m` has registered nothing;
    // otherwise a hook taken by an earlier case could bring the duplicate refusal instead of the
    // expected one. The memory cap is 4 MiB.
    make_vm(4u << 20, 1'000'000);
    // The new VM starts with a new registry, so the block has to be put in again for the case that
    // names it by id.
    put_block("base:stone", 7);
    // An init that loads without complaint gives "" here, in which no message can be found, so a
    // missing refusal fails the case too.
    std::string error = load_error("m", c.init);
    EXPECT_NE(error.find(c.message), std::string::npos) << c.init << "\n got: " << error;
  }
}

TEST_F(HooksTest, ARefusedCallWritesNothing) {
  // Each `pcall` swallows the refusal so that init runs on and the mod loads; what the registry
  // holds afterwards is then the work of the accepted calls alone. The fog callbacks return 1 and
  // 2 to tell them apart.
  load_ok("m",
          "game.register_chunk_fog(function() return 1 end) "
          "pcall(game.register_chunk_fog, function() return 2 end) "
          "game.register_on_use(function() end) "
          "pcall(game.register_on_use, function() end, {materials = {'x'}, anywhere = true}) "
          "pcall(game.register_on_place, function() end, {})");
  // A refused second call that had already appended its mod would show here as two entries of `m`.
  EXPECT_EQ(list("orrvik.chunk_foggers"), (std::vector<std::string>{"m"}));
  EXPECT_EQ(list("orrvik.users"), (std::vector<std::string>{"m"}));
  // An empty result differs from {"<missing>"}: the list table exists although no registration has
  // filled it.
  EXPECT_EQ(list("orrvik.users_scoped"), (std::vector<std::string>{}));
  // The options were refused as a pair, `materials` with `anywhere`, so neither the scoped
  // callback nor the scoped list entry may remain from reading the first of them.
  EXPECT_EQ(entry_type("orrvik.on_use.scoped.m"), "nil");
  EXPECT_EQ(entry_type("orrvik.on_place.m"), "nil");
  EXPECT_EQ(list("orrvik.placers"), (std::vector<std::string>{}));
  EXPECT_EQ(call_entry("orrvik.chunk_fog.m"), 1);  // the first fog callback stays
}

TEST_F(HooksTest, UseRegistrationsFillTheirLists) {
  load_ok("a", "game.register_on_use(function() end, {anywhere = true})");
  // One listed and one unlisted `on_use` may stand side by side in a mod. An empty options table
  // makes the second call an unlisted one.
  load_ok("b", "game.register_on_use(function() end, {materials = {'fire', 'other:kiln'}}) "
               "game.register_on_use(function() end, {})");
  // A nil options argument counts as none, and `anywhere = false` is accepted beside `materials`,
  // where true is refused. The nil inside the list ends it, so 'kiln' is dropped.
  load_ok("c", "game.register_on_use(function() end, nil) "
               "game.register_on_use(function() end, {materials = {'fire', nil, 'kiln'}, "
               "anywhere = false})");
  // Lists keep load order. `b` and `c` registered both kinds, so they appear here and in the
  // scoped list, while `a` appears only here and in the anywhere list.
  EXPECT_EQ(list("orrvik.users"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(list("orrvik.users_anywhere"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(list("orrvik.users_scoped"), (std::vector<std::string>{"b", "c"}));
  // A bare id takes the registering mod's prefix, so 'fire' from `b` becomes `b:fire`; an id that
  // already has a prefix, `other:kiln`, is stored unchanged.
  EXPECT_EQ(list("orrvik.use_materials.b"), (std::vector<std::string>{"b:fire", "other:kiln"}));
  EXPECT_EQ(list("orrvik.use_materials.c"), (std::vector<std::string>{"c:fire"}));
  EXPECT_EQ(entry_type("orrvik.on_use.b"), "function");
  EXPECT_EQ(entry_type("orrvik.on_use.scoped.b"), "function");
  EXPECT_EQ(entry_type("orrvik.on_use.a"), "function");
  EXPECT_EQ(entry_type("orrvik.on_use.scoped.a"), "nil");
}

TEST_F(HooksTest, EveryHookFillsItsOwnListUnderItsOwnKey) {
  const std::pair<const char*, const char*> hooks[] = {
      {"on_dig_complete", "orrvik.diggers"},     {"on_dig_start", "orrvik.dig_starters"},
      {"on_place", "orrvik.placers"},            {"on_punch", "orrvik.punchers"},
      {"on_use", "orrvik.users"},                {"on_use_entity", "orrvik.entity_users"},
      {"on_fluid_flow", "orrvik.flowers"},       {"on_player_move", "orrvik.movers"},
      {"on_dismount", "orrvik.dismounters"},     {"on_player_join", "orrvik.joiners"},
      {"on_player_leave", "orrvik.leavers"},     {"on_domain_exit", "orrvik.domain_exiters"},
      {"on_domain_enter", "orrvik.domain_enterers"}, {"on_action", "orrvik.actors"},
      {"on_chat", "orrvik.chatters"},            {"on_dialog_event", "orrvik.dialogists"},
  };
  std::string init;
  for (const auto& [hook, list_key] : hooks)
    init += fmt::format("game.register_{}(function() end)\n", hook);
  // All the hooks are registered by one mod in one init, so a hook that wrote to another's list
  // would leave its own list empty and give the other a second `m`.
  load_ok("m", init);
  for (const auto& [hook, list_key] : hooks) {
    EXPECT_EQ(list(list_key), (std::vector<std::string>{"m"})) << hook;
    EXPECT_EQ(entry_type(fmt::format("orrvik.{}.m", hook)), "function") << hook;
  }
}

// A hook the engine calls but no mod can register for would never run.
TEST_F(HooksTest, EveryHookTheEngineCallsHasItsRegistrar) {
  // An empty mod is enough: it only supplies an environment in which `game` can be inspected.
  load_ok("m", "");
  // The names come from the engine's own table, so a hook added there without a registrar makes
  // `type` answer "nil" and fails here.
  for (std::string_view hook : vm::kHooks)
    EXPECT_EQ(eval("m", fmt::format("type(game.register_{})", hook)), "function") << hook;
}

TEST_F(HooksTest, RandomTicksArePerMaterialOverAllMods) {
  put_block("a:ore", 9);
  load_ok("a", "game.register_random_tick('a:ore', function() return 'a' end) "
               "game.register_random_tick(3, function() end)");
  // Mod `b` names by number the material that `a` named by id. Both resolve to 9, and the clash is
  // found across mods, not just within one.
  std::string error = load_error("b", "game.register_random_tick(9, function() end)");
  EXPECT_NE(error.find("mod `b`: a random tick is already registered for that material"),
            std::string::npos)
      << error;
  // The refused call leaves the first owner in place.
  EXPECT_EQ(entry_text("orrvik.random_tick_owners", 9), "a");
  EXPECT_EQ(entry_type("orrvik.random_ticks", 9), "function");
  // The materials come back in ascending order, although 9 was registered before 3.
  EXPECT_EQ(vm_->random_tick_materials(), (std::vector<MaterialId>{3, 9}));
}

TEST_F(HooksTest, WorldInitReplacesAndListsTheModOnce) {
  load_ok("m", "game.register_on_world_init(function() return 1 end) "
               "game.register_on_world_init(function() return 2 end) "
               "game.register_on_entity_step(function() end) "
               "game.register_on_entity_step(function() end)");
  // A repeated call is accepted for these two hooks, but the mod must not be listed twice.
  EXPECT_EQ(list("orrvik.world_init"), (std::vector<std::string>{"m"}));
  EXPECT_EQ(list("orrvik.entity_steppers"), (std::vector<std::string>{"m"}));
  // The later callback replaces the earlier one, so the answer is 2; chunk fog behaves the other
  // way, refusing the repeat and keeping the first.
  EXPECT_EQ(call_entry("orrvik.on_world_init.m"), 2);
}

TEST_F(HooksTest, ARegistrarRegistersForTheModItWasMadeFor) {
  // The `string` table is shared by all mods, which lets `a` hand its registrar to `b`.
  load_ok("a", "string.leaked_registrar = game.register_on_chat");
  load_ok("b", "string.leaked_registrar(function() end)");
  // The call ran while `b` was loading, yet the registration belongs to `a`: the registrar carries
  // its mod with it and does not look at who is calling.
  EXPECT_EQ(list("orrvik.chatters"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(entry_type("orrvik.on_chat.a"), "function");
  EXPECT_EQ(entry_type("orrvik.on_chat.b"), "nil");
}

TEST_F(HooksTest, AfterTheFreezeEveryRegistrarRefuses) {
  const char* registrars[] = {
      "register_on_dig_complete", "register_on_dig_start", "register_on_place",
      "register_on_punch", "register_on_use", "register_on_use_entity", "register_on_fluid_flow",
      "register_on_player_move", "register_on_dismount", "register_on_player_join",
      "register_on_player_leave", "register_on_domain_exit", "register_on_domain_enter",
      "register_on_action", "register_on_chat", "register_on_dialog_event",
      "register_on_world_init", "register_on_entity_step", "register_chunk_tint",
      "register_chunk_fog"};
  load_ok("m", "");
  ASSERT_TRUE(vm_->freeze());
  for (const char* name : registrars) {
    // `pcall` returns false and then the error, and `select(2, ...)` keeps the error. The
    // comparison is exact, so the text must come without a position prefix.
    EXPECT_EQ(eval("m", fmt::format("select(2, pcall(game.{}, function() end))", name)),
              "mod `m`: registration is closed")
        << name;
  }
  // Tested apart from the others because its first argument is a material, not the callback.
  EXPECT_EQ(eval("m", "select(2, pcall(game.register_random_tick, 3, function() end))"),
            "mod `m`: registration is closed");
  for (const char* key : {"orrvik.placers", "orrvik.users", "orrvik.world_init",
                          "orrvik.chunk_tinters", "orrvik.random_tick_owners"})
    EXPECT_EQ(list(key), (std::vector<std::string>{})) << key;
  EXPECT_TRUE(vm_->random_tick_materials().empty());
}

TEST_F(HooksTest, TheFreezeWarnsOfListedBlocksNobodyRegistered) {
  {
    log::Capture capture;
    // An unlisted handler names no blocks, so the freeze has nothing to warn about.
    load_ok("z", "game.register_on_use(function() end)");
    ASSERT_TRUE(vm_->freeze());
    EXPECT_TRUE(capture.lines().empty());
  }
  // The first VM is frozen and would refuse the registrations below, so the second half needs a
  // new one.
  make_vm(4u << 20, 1'000'000);
  load_ok("a", "game.register_on_use(function() end, {materials = {'fire', 'other:kiln', "
               "'other:kiln'}})");
  load_ok("b", "game.register_on_use(function() end, {materials = {'other:kiln'}})");
  // The check belongs to the freeze and not to the registrar, so a mod may list a block that is
  // registered later.
  put_block("a:fire", 2);  // registered after a's list named it: no warning
  log::Capture capture;
  ASSERT_TRUE(vm_->freeze());
  const std::string warning =
      "warning `register_on_use` lists a block nobody registered; that entry is never asked";
  // One line per mod while its entries repeat the warning: a list cannot flood the log.
  EXPECT_EQ(capture.count(warning), 2u);
  EXPECT_EQ(capture.count(warning + " mod_id=a block=other:kiln"), 1u);
  EXPECT_EQ(capture.count(warning + " mod_id=b block=other:kiln"), 1u);
  // The warning changes nothing in the list: the unknown block and its duplicate both stay.
  EXPECT_EQ(list("orrvik.use_materials.a"),
            (std::vector<std::string>{"a:fire", "other:kiln", "other:kiln"}));
}

}  // namespace
}  // namespace orrvik_core::script
