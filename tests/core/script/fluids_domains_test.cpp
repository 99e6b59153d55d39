// Fluids, domains, generators and tickers: defaults, the values that fall back silently,
// the refusals, positions in the universe, and the readers' order.
#include <gtest/gtest.h>

#include "registration_fixture.h"

namespace orrvik_core::script {
namespace {

using testing::RegistrationFixture;

// Registers fluids and domains from Lua as mod `m` and compares what the state kept with exact
// records and exact refusal texts. The fixture loads `m` with an empty script before each test, so
// each case is one `run` call made in that mod's name, answering `ok: nil` or the refusal's text.
// The lookups then read the records back through `vm_`, while `registry` and the raw Lua stack
// show how they are stored. The refusal tables end by checking that nothing was registered.
class FluidsDomainsTest : public RegistrationFixture {
 protected:
  void SetUp() override {
    RegistrationFixture::SetUp();
    ASSERT_TRUE(load("m", ""));
  }
  // Registers fluid `id` with material "block" and `fields`; answers its record.
  std::optional<vm::FluidRules> fluid(const std::string& id, const std::string& fields) {
    // With empty `fields` the table ends in a comma, which Lua accepts.
    std::string answer =
        run("m", "game.register_fluid{id = '" + id + "', material = 'block', " + fields + "}");
    // A refusal fails here without ending the test; the lookup then finds no record and the caller
    // gets nullopt.
    EXPECT_EQ(answer, "ok: nil") << fields;
    for (auto& rules : vm_->registered_fluids())
      if (rules.id == "m:" + id) return rules;
    return std::nullopt;
  }
  // Takes the full name with its namespace, such as `m:moon`, unlike `fluid`, which adds the `m:`
  // itself.
  std::optional<domain::Spec> domain_spec(const std::string& id) {
    for (auto& [name, spec] : vm_->registered_domains())
      if (name == id) return spec;
    return std::nullopt;
  }
};

TEST_F(FluidsDomainsTest, FluidDefaultsAndFallbacks) {
  auto water = fluid("water", "");
  ASSERT_TRUE(water);
  // After the id and material come waterlogs_at, evaporates, the three color parts, tick_rate,
  // opacity, light_falloff and washes.
  EXPECT_EQ(*water,
            (vm::FluidRules{"m:water", "m:block", 14, 0, 255, 255, 255, 1, 0.72f, 0, true}));
  // Whole numbers outside 0..255 act as if the field were absent: tick_rate 256 gives 1 and
  // light_falloff 300 gives 0. Numbers that fit that range but break the field's own rule are
  // refused instead, as FluidRefusals shows with 0, 16 and 28. The string '0.5' is read as a
  // number, washes = 0 reads as true, and a color naming only `r` keeps 255 for the other two. The
  // last row takes the highest accepted waterlogs_at and light_falloff, 27 and 15.
  const std::pair<const char*, vm::FluidRules> fallbacks[] = {
      {"waterlogs_at = -1, tick_rate = 256, light_falloff = 300, evaporates = -5, opacity = {}",
       {"", "m:block", 14, 0, 255, 255, 255, 1, 0.72f, 0, true}},
      {"tick_rate = -1, opacity = '0.5', washes = 0, color = {r = 10}, evaporates = 9",
       {"", "m:block", 14, 9, 10, 255, 255, 1, 0.5f, 0, true}},
      {"washes = false, opacity = -0.0, waterlogs_at = 27, light_falloff = 15",
       {"", "m:block", 27, 0, 255, 255, 255, 1, -0.0f, 15, false}},
  };
  int n = 0;
  // Each pair is copied, so the id can be filled in although the table is const.
  for (auto [fields, expected] : fallbacks) {
    // The id must be set before the next line advances `n`; the rows register as f0, f1 and f2.
    expected.id = "m:f" + std::to_string(n);
    EXPECT_EQ(fluid("f" + std::to_string(n++), fields), expected) << fields;
  }
  // The id alone decides a duplicate: another material does not make it a new fluid.
  EXPECT_EQ(run("m", "game.register_fluid{id = 'water', material = 'other'}"),
            "fluid `m:water` is already registered");
  // Fluids are read back by id and not by time of registration: `m:water` came first, yet `m:f0`
  // leads.
  EXPECT_EQ(vm_->registered_fluids().front().id, "m:f0");
}

TEST_F(FluidsDomainsTest, FluidRefusals) {
  // The quoted name tells how far a call got. An unknown field is reported under the id as
  // written, \"w\", while later checks use the full \"m:w\". The material goes through the
  // namespace rule too, so naming another mod's block is refused.
  const std::pair<const char*, const char*> cases[] = {
      {"{material = 'b'}", "register_fluid: missing required field `id`"},
      {"{id = 'w', material = 'b', colour = 1}", "register_fluid(\"w\"): unknown field `colour`"},
      {"{id = 'w'}",
       "register_fluid(\"m:w\"): missing required field `material`. A fluid is drawn as a "
       "registered block; name the one it should look like."},
      {"{id = 'w', material = 'other:stone'}",
       "mod `m` may not register into namespace `other`: a mod owns only its own id as a "
       "namespace"},
      {"{id = 'w', material = 'b', waterlogs_at = 0}",
       "register_fluid(\"m:w\"): waterlogs_at must be 1..=27, got 0. It is how many of a "
       "block's 27 cells must be filled before this fluid treats it as floor."},
      {"{id = 'w', material = 'b', waterlogs_at = 28}",
       "register_fluid(\"m:w\"): waterlogs_at must be 1..=27, got 28. It is how many of a "
       "block's 27 cells must be filled before this fluid treats it as floor."},
      {"{id = 'w', material = 'b', tick_rate = 0}",
       "register_fluid(\"m:w\"): tick_rate must be at least 1, got 0. A fluid that updates "
       "every zeroth tick never moves, which reads as the engine ignoring the mod."},
      {"{id = 'w', material = 'b', light_falloff = 16}",
       "register_fluid(\"m:w\"): light_falloff must be 0..=15, got 16. It is how many levels of "
       "light a block of this fluid takes out of what reaches it; 0 is like air and 15 is pitch "
       "dark one block down."},
      {"{id = 'w', material = 'b', color = {g = 256}}",
       "register_fluid(\"m:w\"): color.g must be 0..=255, got 256"},
      {"{id = 'w', material = 'b', color = {b = -1}}",
       "register_fluid(\"m:w\"): color.b must be 0..=255, got -1"},
  };
  for (const auto& [spec, text] : cases)
    EXPECT_EQ(run("m", std::string("game.register_fluid") + spec), text) << spec;
  // NaN needs its own case because it fails every ordered comparison: a test for below 0 or above
  // 1 would let it pass.
  for (auto [value, shown] : {std::pair{"1.5", "1.5"}, std::pair{"-0.1", "-0.1"},
                              std::pair{"0/0", "NaN"}, std::pair{"math.huge", "inf"}})
    EXPECT_EQ(run("m", std::string("game.register_fluid{id = 'w', material = 'b', opacity = ") +
                           value + "}"),
              std::string("register_fluid(\"m:w\"): opacity must be 0.0..=1.0, got ") + shown +
                  ". It is how much of what is behind a surface of this fluid it hides — 1.0 "
                  "for lava, 0.72 for water.")
        << value;
  // A refused call must leave no partial record behind, whichever field stopped it.
  EXPECT_TRUE(vm_->registered_fluids().empty());
}

TEST_F(FluidsDomainsTest, DomainsAndTheirPositions) {
  // With only an id given, the kind is stored as its default, but a missing position is stored as
  // nothing at all. The reader can therefore tell a domain without a place from one at 0, 0, 0.
  ASSERT_EQ(run("m", "game.register_domain{id = 'plain'}"), "ok: nil");
  EXPECT_EQ(registry("orrvik.domains", {"m:plain", "kind"}), "voxel");
  EXPECT_EQ(registry("orrvik.domains", {"m:plain", "position_x"}), "absent");
  // The fields are position, scale, sparse and instanced.
  EXPECT_EQ(domain_spec("m:plain"), (domain::Spec{std::nullopt, 1.0, false, false}));
  ASSERT_EQ(run("m",
                "game.register_domain{id = 'moon', kind = true, scale = 'abc', "
                "instanced = 1, position = {x = 10.7, y = -3.9, z = 0}}"),
            "ok: nil");
  // Coordinates are cut toward zero, so -3.9 becomes -3 where rounding down would give -4. A kind
  // or scale of the wrong type falls back to voxel and 1.0, and instanced = 1 counts as true.
  EXPECT_EQ(domain_spec("m:moon"), (domain::Spec{sky::UniversalPos{10, -3, 0}, 1.0, false, true}));
  // 4e18 is the largest distance accepted on either side and still fits a signed 64-bit integer. A
  // generator that is not a function is ignored, so this sparse domain is accepted; a real
  // function would be refused.
  ASSERT_EQ(run("m",
                "game.register_domain{id = 'far', kind = 'sparse', scale = 2, "
                "generator = 'not a function', position = {x = 4e18, y = -4e18, z = 1}}"),
            "ok: nil");
  EXPECT_EQ(
      domain_spec("m:far"),
      (domain::Spec{sky::UniversalPos{4'000'000'000'000'000'000, -4'000'000'000'000'000'000, 1},
                    2.0, true, false}));
  auto domains = vm_->registered_domains();
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(domains.size(), 3u);
  EXPECT_EQ(domains[0].first, "m:far");
  EXPECT_EQ(domains[2].first, "m:plain");
}

TEST_F(FluidsDomainsTest, DomainRefusals) {
  // Refusals made once the id has its namespace share this prefix; the first two cases come
  // earlier and spell out their own.
  const std::string at = "register_domain(\"m:d\")";
  // Kinds are matched by exact case. A scale that is a number but zero, negative or infinite is
  // refused, whereas the text 'abc' falls back to 1.0. 5e18 would fit a 64-bit integer, so it is
  // the 4e18 limit that refuses it.
  const std::pair<const char*, std::string> cases[] = {
      {"{}", "register_domain: missing required field `id`"},
      {"{id = 'd', colour = 1}", "register_domain(\"d\"): unknown field `colour`"},
      {"{id = 'd', kind = 'Voxel'}", at + ": `kind` is \"voxel\" or \"sparse\", not \"Voxel\""},
      {"{id = 'd', scale = 0}", at + ": `scale` must be a positive number"},
      {"{id = 'd', scale = -2}", at + ": `scale` must be a positive number"},
      {"{id = 'd', scale = math.huge}", at + ": `scale` must be a positive number"},
      {"{id = 'd', position = {x = 1, y = 2}}",
       at + ": `position` needs `z`, a number of blocks in the universe"},
      {"{id = 'd', position = {x = 5e18, y = 0, z = 0}}",
       at + ": `position.x` must be a finite number within 4e18 blocks, got 5000000000000000000"},
      {"{id = 'd', position = {x = 0, y = math.huge, z = 0}}",
       at + ": `position.y` must be a finite number within 4e18 blocks, got inf"},
      {"{id = 'd', kind = 'sparse', generator = function() end}",
       at + ": a sparse domain holds no voxels, so a generator would never run"},
  };
  for (const auto& [spec, text] : cases)
    EXPECT_EQ(run("m", std::string("game.register_domain") + spec), text) << spec;
  // The id `d` must still be free here, because the registration below uses it again.
  EXPECT_TRUE(vm_->registered_domains().empty());

  // A second registration leaves the first domain and its generator in place.
  ASSERT_EQ(run("m", "game.register_domain{id = 'd', generator = function() return 1 end}"),
            "ok: nil");
  // The two generators return different numbers so that the call below can tell which one was
  // kept.
  EXPECT_EQ(run("m", "game.register_domain{id = 'd', generator = function() return 2 end}"),
            at + ": already registered; a second registration would silently replace the first");
  lua_State* L = vm_->state();
  // Leaves the stored generator on top of the stack, where lua_pcall takes it and puts its one
  // result in its place.
  ASSERT_TRUE(lua::get_registry(L, "orrvik.domain_generate.m:d"));
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
  EXPECT_EQ(lua_tointeger(L, -1), 1);
  lua_pop(L, 1);
  // A second table names the mod each generator belongs to, keyed by the domain.
  EXPECT_EQ(registry("orrvik.domain_generators", {"m:d"}), "m");
}

TEST_F(FluidsDomainsTest, GeneratorsAndTickersListEveryCall) {
  // A second mod registers between the two calls of `m`, so the list's order can be seen.
  ASSERT_TRUE(load("n", ""));
  ASSERT_EQ(run("m", "game.register_on_tick(function() return 'first' end)"), "ok: nil");
  ASSERT_EQ(run("n", "game.register_on_tick(function() return 'other' end)"), "ok: nil");
  ASSERT_EQ(run("m", "game.register_on_tick(function() return 'second' end)"), "ok: nil");
  ASSERT_EQ(run("m", "game.register_on_generate(function() end)"), "ok: nil");
  lua_State* L = vm_->state();
  ASSERT_TRUE(lua::get_registry(L, "orrvik.tickers"));
  // Each call adds an entry, even from a mod already listed. A failed size check ends the test
  // before the loop reads missing entries.
  ASSERT_EQ(lua_rawlen(L, -1), 3u);
  std::vector<std::string> tickers;
  for (int i = 1; i <= 3; ++i) {
    // Every turn pops what it pushed, so index -1 is the list again at the next read.
    lua_rawgeti(L, -1, i);
    tickers.push_back(lua::to_text(L, -1).value());
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  EXPECT_EQ(tickers, (std::vector<std::string>{"m", "n", "m"}));
  // The handler has a single slot per mod: the later call replaced the earlier one, although `m`
  // stands in the list twice.
  ASSERT_TRUE(lua::get_registry(L, "orrvik.on_tick.m"));
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
  EXPECT_EQ(lua::to_text(L, -1).value(), "second");
  lua_pop(L, 1);
  ASSERT_TRUE(lua::get_registry(L, "orrvik.generators"));
  EXPECT_EQ(lua_rawlen(L, -1), 1u);
  lua_pop(L, 1);
  // For a stored function, `registry` answers the name of its type.
  EXPECT_EQ(registry("orrvik.on_generate.m"), "function");
  EXPECT_EQ(run("m", "game.register_on_tick('no')"),
            "bad argument #1 to 'register_on_tick' (function expected, got string)");
}

}  // namespace
}  // namespace orrvik_core::script
