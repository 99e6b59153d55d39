// The once-per-world pre-pass with its marker and maps, the sky clock, the default tool,
// the absorption table, the engine's rule tables and the fluids.
#include <cmath>
#include <limits>

#include "core/script/lua_vm/lua_vm.h"
#include "tests/server/handle/start_fixture.h"

namespace orrvik_server::handle {
namespace {

namespace vm = orrvik_core::script::vm;
namespace persist = orrvik_core::persist;
using orrvik_core::script::LuaVm;

class PrePassTest : public testing::StartFixture {
 protected:
  // Opens a world without mods, since these tests drive the pre-pass by hand. A fatal failure here
  // makes googletest skip the test body, so the tests can rely on world_ being set.
  void SetUp() override {
    auto opened = open_world_db(settings(false), materials_);
    ASSERT_TRUE(opened.has_value()) << orrvik_core::format_error_chain(opened.error());
    world_.emplace(std::move(*opened));
  }
  static std::unique_ptr<LuaVm> fresh_vm() {
    // Each simulated server start gets its own VM, so a map found in a later one must have come
    // from the database and not from memory.
    return std::move(*LuaVm::create(LuaVm::kServerMemoryLimit, LuaVm::kServerInstructionBudget));
  }
  static orrvik_core::detgen::map::Map small_map() {
    orrvik_core::detgen::map::Map map;
    map.side = 2;
    // The samples hold side * side values, here 2 * 2 = 4.
    map.samples = {1, 2, 3, 4};
    return map;
  }
  // A pre-pass that builds one map in `vm`, counts its calls and answers `answer`.
  WorldInit building(vm::ScriptVm& into, WorldInitResult answer = std::vector<vm::Fault>{}) {
    // `into` is captured by reference and must outlive the returned function; `answer` is copied,
    // so a temporary may be passed for it.
    return [this, &into, answer] {
      ++world_inits_;
      // The map is loaded before the answer is given, so even a failing answer leaves a map behind
      // to be stored.
      into.load_maps({{"m", "height", small_map()}});
      return answer;
    };
  }
  persist::WorldDb& db() { return world_->db; }
  // An empty result means that the marker was not written, which is different from a marker
  // holding zero bytes.
  std::optional<std::vector<std::uint8_t>> marker() {
    return *db().meta(persist::meta_key::kWorldPrePassDone);
  }

  orrvik_core::material::Registry materials_;
  std::optional<OpenWorld> world_;
};

TEST_F(PrePassTest, RunsOnceInAWorldsLifeAndStoresItsMaps) {
  auto first = fresh_vm();
  run_world_pre_pass(db(), *first, building(*first));
  EXPECT_EQ(world_inits_, 1);
  EXPECT_EQ(marker(), std::vector<std::uint8_t>{0x01});
  ASSERT_EQ(db().all_maps()->size(), 1u);

  // The next start loads the stored map and does not run the pre-pass.
  auto second = fresh_vm();
  // The callback is handed over again but must not run: the count stays at 1.
  run_world_pre_pass(db(), *second, building(*second));
  EXPECT_EQ(world_inits_, 1);
  // As building() did not run for this VM, the map can only have been loaded from the database.
  const auto loaded = second->take_maps();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].map.samples, small_map().samples);
}

TEST_F(PrePassTest, AMarkerOtherThanOneRunsItAgain) {
  // The marker counts as done when it is the single byte 0x01. Tried here are a wrong byte, an
  // empty value, and two bytes that merely contain a 1.
  for (const std::vector<std::uint8_t>& stored :
       {std::vector<std::uint8_t>{0x00}, std::vector<std::uint8_t>{},
        std::vector<std::uint8_t>{2, 1}}) {
    ASSERT_TRUE(db().set_meta(persist::meta_key::kWorldPrePassDone, stored).has_value());
    auto script = fresh_vm();
    // The counter adds up over the rounds, so each round compares against its own starting value.
    const int before = world_inits_;
    run_world_pre_pass(db(), *script, building(*script));
    EXPECT_EQ(world_inits_, before + 1);
    EXPECT_EQ(marker(), std::vector<std::uint8_t>{0x01});
  }
}

TEST_F(PrePassTest, FailuresAreLoggedAndTheMapsStillStored) {
  auto script = fresh_vm();
  // An unexpected answer means that the pre-pass as a whole could not run. The map is stored and
  // the marker written all the same, so the next start will not try again.
  run_world_pre_pass(
      db(), *script,
      building(*script, std::unexpected(vm::ScriptError(vm::script_error::Vm{"lua54", "broken"}))));
  EXPECT_EQ(log_.count("error the world pre-pass could not run: "), 1u);
  EXPECT_EQ(db().all_maps()->size(), 1u);
  EXPECT_EQ(marker(), std::vector<std::uint8_t>{0x01});

  // Setting the marker back to 0 lets the pre-pass run a second time in the same database.
  ASSERT_TRUE(db().set_meta(persist::meta_key::kWorldPrePassDone, std::vector<std::uint8_t>{0}));
  auto again = fresh_vm();
  // A list of faults is the milder outcome: the pre-pass ran, and each fault is logged with the id
  // of the mod it disables.
  std::vector<vm::Fault> faults{{"m", vm::ScriptError(vm::script_error::Load{"m"})}};
  run_world_pre_pass(db(), *again, building(*again, faults));
  EXPECT_EQ(log_.count("error mod disabled after a world pre-pass failure: "), 1u);
  EXPECT_TRUE(log_.contains("mod_id=m"));
}

TEST_F(PrePassTest, AMapThatIsNotStoredLeavesTheMarkerUnwritten) {
  // Without its table, both the read at the start and the store after the pre-pass fail, which
  // accounts for the two log entries below.
  ASSERT_TRUE(db().connection().execute_batch("DROP TABLE mod_maps").has_value());
  auto script = fresh_vm();
  run_world_pre_pass(db(), *script, building(*script));
  EXPECT_EQ(log_.count("error could not read this world's maps: "), 1u);
  EXPECT_EQ(log_.count("error could not store a map: "), 1u);
  // Leaving the marker out matters: had it been written, the next start would skip the pre-pass
  // and the world would be left without its map.
  EXPECT_EQ(marker(), std::nullopt);
}

TEST_F(PrePassTest, AnUnreadableMarkerWarnsAndRunsThePrePass) {
  // Raw SQL gets a text value into the row, which set_meta() would not do as it takes bytes.
  // Reading it back as bytes then fails.
  ASSERT_TRUE(db().connection()
                  .execute_batch("INSERT INTO meta VALUES ('world_pre_pass_done', 'text')")
                  .has_value());
  auto script = fresh_vm();
  run_world_pre_pass(db(), *script, building(*script));
  EXPECT_EQ(world_inits_, 1);
  EXPECT_EQ(log_.count("warning could not read whether the world pre-pass ran"), 1u);
  // The unreadable value is overwritten, so the following start finds a proper marker.
  EXPECT_EQ(marker(), std::vector<std::uint8_t>{0x01});
}

// No keyframes are set, because the clock depends on just the day length and the start time.
vm::Sky registered_sky(std::optional<std::string> domain, std::uint32_t day, float start) {
  vm::Sky s;
  s.domain = std::move(domain);
  s.day_length_ticks = day;
  s.start_time = start;
  return s;
}

TEST(SkyClockTest, DayLengthAndStartTick) {
  const std::vector<vm::Sky> default_sky{registered_sky(std::nullopt, 24000, 0.25f),
                                         registered_sky("b", 100, 0.9f)};
  const SkyClock clock = sky_clock(skies::SkyBook::from_registered(default_sky));
  EXPECT_TRUE(clock.any);
  EXPECT_EQ(clock.day_length, 24000u);
  // 24000 * 0.25 = 6000. The "b" sky's 100 ticks and 0.9 play no part while a default sky exists.
  EXPECT_EQ(clock.start_tick, 6000u);

  // Only domain skies: the first listed sets the day, the first by name the start time.
  const std::vector<vm::Sky> domains{registered_sky("b", 1200, 0.5f),
                                     registered_sky("a", 2400, 0.25f)};
  const SkyClock of_domains = sky_clock(skies::SkyBook::from_registered(domains));
  EXPECT_EQ(of_domains.day_length, 1200u);
  // The two values come from different skies: 1200 ticks from "b", listed first, times 0.25 from
  // "a", first by name, gives 300.
  EXPECT_EQ(of_domains.start_tick, 300u);

  EXPECT_FALSE(sky_clock(skies::SkyBook{}).any);
  EXPECT_EQ(sky_clock(skies::SkyBook{}).start_tick, 0u);

  // NaN and negative products have no unsigned value, and converting them directly is undefined in
  // C++, so both are expected to give tick 0.
  EXPECT_EQ(start_tick_of(std::nanf(""), 24000), 0u);
  EXPECT_EQ(start_tick_of(-0.5f, 24000), 0u);
  // The product is about 2.9999998. Rounding to nearest would give 3, a full day, which is outside
  // the day's ticks 0 to 2.
  EXPECT_EQ(start_tick_of(0.99999994f, 3), 2u);  // truncated toward zero
  // The product is about 1.4e48, far beyond 64 bits. It has to be capped before the conversion,
  // which would otherwise be undefined.
  EXPECT_EQ(start_tick_of(std::numeric_limits<float>::max(), 4'000'000'000u),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(DefaultToolTest, AModsOwnDefaultToolWinsOverAReferenceMods) {
  auto tool = [](std::string id, bool is_default) {
    vm::Tool t;
    t.id = std::move(id);
    t.default_ = is_default;
    return t;
  };
  using Tools = std::map<std::string, vm::Tool, std::less<>>;
  // The set holds mod ids, which are matched against the part of a tool id before the colon.
  const std::set<std::string, std::less<>> reference{"base"};
  // "base:hand" comes first in the sorted map, so "zmod:fist" can win only because base is a
  // reference mod.
  EXPECT_EQ(choose_default_tool(Tools{{"base:hand", tool("base:hand", true)},
                                      {"zmod:fist", tool("zmod:fist", true)}},
                                reference),
            "zmod:fist");
  // Between two ordinary mods the lower id wins. The map sorts its keys, so the order written here
  // has no effect.
  EXPECT_EQ(
      choose_default_tool(Tools{{"b:x", tool("b:x", true)}, {"a:y", tool("a:y", true)}}, reference),
      "a:y");
  // The reference mod's default still serves when no other mod flags one; the unflagged a:pick
  // does not count.
  EXPECT_EQ(choose_default_tool(
                Tools{{"base:hand", tool("base:hand", true)}, {"a:pick", tool("a:pick", false)}},
                reference),
            "base:hand");
  EXPECT_EQ(choose_default_tool(Tools{{"a:pick", tool("a:pick", false)}}, reference), std::nullopt);
}

TEST(AbsorptionTest, SlotsFollowTheRulesThatAbsorb) {
  orrvik_core::material::Registry materials;
  // Ids 0 and 1 belong to the engine's own materials, so these four get 2, 3, 4 and 5 in this
  // order.
  for (const char* name : {"m:sponge", "m:wet", "m:dry", "m:late"}) {
    ASSERT_TRUE(materials.register_name(name).has_value());
  }
  orrvik_core::fluid::Fluids fluids;
  // This first fluid gets fluid id 1. Its material 3 is the block it is drawn with and has no
  // bearing on the slots below.
  ASSERT_TRUE(fluids.register_fluid({.name = "m:water", .material = 3}).has_value());
  auto rule = [](std::string id, std::uint32_t rate, std::optional<std::string> becomes,
                 std::optional<std::string> fluid) {
    vm::BlockRules r;
    r.id = std::move(id);
    r.absorbs = {rate, std::move(becomes), std::move(fluid)};
    return r;
  };
  const std::vector<vm::BlockRules> rules{
      rule("m:sponge", 4, "m:wet", "m:water"), rule("m:dry", 0, "m:wet", std::nullopt),
      rule("m:late", 2, "m:nothing", "m:lava"), rule("m:ghost", 5, std::nullopt, std::nullopt)};
  const AbsorptionTable table = absorption_table(rules, materials, fluids);
  ASSERT_EQ(table.size(), 6u);  // up to m:late (5)
  // A slot holds what the block becomes, its rate and its fluid: m:wet is material 3, the rate is
  // 4 and m:water is fluid 1.
  EXPECT_EQ(table[2], (AbsorbSlot{3, 4, 1}));
  EXPECT_FALSE(table[4].has_value());                     // rate 0
  // The unregistered m:nothing leaves the first part empty, but the slot stays because its rate is
  // above 0.
  EXPECT_EQ(table[5], (AbsorbSlot{std::nullopt, 2, 0}));  // unregistered fluid gives 0
  // m:wet has no rule of its own, so its place is a gap. The table is indexed by material id and
  // needs such gaps; the unregistered m:ghost has no id and adds nothing.
  EXPECT_FALSE(table[3].has_value());
}

class RuleTablesTest : public testing::StartFixture {};

TEST_F(RuleTablesTest, TablesFromTheBlockRules) {
  write_mod("m",
            "game.register_block{id = 'stone', drops = {['m:stone'] = 2, ['m:nothing'] = 1}, "
            "light_emit = {r = 15, g = 3}, light_falloff = 2, friction = 0.5, hardness = 2}\n"
            "game.register_block{id = 'glass', transparent = true, passable = true, whole = true, "
            "sweeps = false, shape = {'#########', '.........', '.........'}, washes_away = true}\n"
            "game.register_block{id = 'grass', billboard = 'cross'}\n"
            "game.register_item{id = 'gem'}\n");
  orrvik_core::material::Registry materials;
  auto mods = load(materials);
  ASSERT_NE(mods.host, nullptr);
  // Checked first so that a mistake in the Lua text fails here and not as a string of odd table
  // values below.
  ASSERT_TRUE(mods.host->failed.empty());
  const RuleTables t =
      build_rule_tables(mods.host.get(), materials, orrvik_core::persist::MaterialMap::identity());
  // stone 2, glass 3, grass 4, gem 5.
  EXPECT_EQ(t.drops.at(2), (std::vector<orrvik_core::dig::drops::Rule>{{2, 2}}));
  EXPECT_EQ(log_.count("warning a block's `drops` names a material nobody registered; left out "
                       "block=m:stone drop=m:nothing"),
            1u);
  ASSERT_GE(t.light_emission.size(), 3u);
  // Red sits in bits 8 to 11 and green in bits 4 to 7, so 15 and 3 give 3840 + 48 = 3888. Blue is
  // not given and adds 0.
  EXPECT_EQ(t.light_emission[2], (15 << 8) | (3 << 4));
  EXPECT_EQ(t.light_emission[0], 0);
  EXPECT_EQ(t.light_falloff.at(2), 2);
  EXPECT_EQ(t.light_passage.at(3), 1);
  EXPECT_EQ(t.light_passage.at(2), 0);
  EXPECT_EQ(t.passable, std::vector<orrvik_core::MaterialId>{3});
  EXPECT_EQ(t.washes_away, std::vector<orrvik_core::MaterialId>{3});
  EXPECT_EQ(t.friction, (std::vector<std::pair<orrvik_core::MaterialId, float>>{{2, 0.5f}}));
  // The 27 bits are the cells of a 3x3x3 grid, with x stepping by 1, y by 3 and z by 9. The first
  // shape string fills y = 0, which is three bits at each of the offsets 0, 9 and 18.
  EXPECT_EQ(t.whole_shapes.at(3), 7u | 7u << 9 | 7u << 18);  // the bottom layer, y = 0
  EXPECT_TRUE(t.standing_whole.contains(3));
  EXPECT_EQ(t.billboards, std::set<orrvik_core::MaterialId>{4});
  EXPECT_EQ(t.items, std::set<orrvik_core::MaterialId>{5});
  EXPECT_EQ(t.resistance.at(2).hardness, 2.0f);
  // The four registered names plus engine:air and engine:unknown.
  EXPECT_EQ(t.all_names.size(), 6u);
}

TEST_F(RuleTablesTest, FluidsTakeIdsInOrderAndSkipTheUnregistrable) {
  // a_lost is turned away before it takes an id, so f01 still gets 1. The zero-padded numbers make
  // name order and registration order the same.
  write_mod(
      "m",
      "game.register_block{id = 'w'}\n"
      "game.register_fluid{id = 'a_lost', material = 'm:nothing'}\n"
      "for i = 1, 16 do game.register_fluid{id = string.format('f%02d', i), material = 'm:w'} "
      "end\n");
  orrvik_core::material::Registry materials;
  auto mods = load(materials);
  ASSERT_NE(mods.host, nullptr);
  FluidSetup setup = register_fluids(mods.host.get(), materials);
  // Sixteen usable fluids compete for 15 ids; f16 is the one refused, with a single warning.
  ASSERT_EQ(setup.fluids.registered.size(), 15u);
  EXPECT_EQ(setup.ids.front(), (std::pair<std::string, orrvik_core::fluid::FluidId>{"m:f01", 1}));
  EXPECT_EQ(setup.ids.back(), (std::pair<std::string, orrvik_core::fluid::FluidId>{"m:f15", 15}));
  EXPECT_EQ(log_.count("warning a fluid names a block nothing registered; it will not be drawn "
                       "fluid=m:a_lost"),
            1u);
  EXPECT_EQ(log_.count("warning could not register a fluid: "), 1u);

  // A placeholder keeps its id but is not sent.
  EXPECT_FALSE(setup.fluids.register_placeholder("old:lava").has_value());  // 15 held
  orrvik_core::fluid::Fluids few;
  ASSERT_TRUE(few.register_fluid({.name = "m:water", .material = 2}).has_value());
  // The placeholder takes id 2, which pushes m:oil to 3.
  ASSERT_TRUE(few.register_placeholder("old:lava").has_value());
  ASSERT_TRUE(few.register_fluid({.name = "m:oil", .material = 9}).has_value());
  const auto table = fluid_table(few, orrvik_core::persist::MaterialMap::identity());
  ASSERT_EQ(table.size(), 2u);
  // The ids are sent as they are, with a gap at 2. Numbering the rows afresh would make clients
  // read stored fluid 3 as something else.
  EXPECT_EQ(table[0].id, 1);
  EXPECT_EQ(table[1].id, 3);
  EXPECT_EQ(table[1].name, "m:oil");
}

class PrepareTest : public testing::StartFixture {};

TEST_F(PrepareTest, ANewWorldWithModsRunsThePrePassOnceAndFillsTheSharedSetup) {
  ::setenv("ORRVIK_GEN_THREADS", "0", 1);
  write_mod("m",
            "game.register_block{id = 'stone'}\n"
            "game.register_tool{id = 'pick', default = true}\n"
            "game.register_sky{day_length_ticks = 24000, start_time = 0.25, "
            "keyframes = {{time = 0.5, intensity = 1, sky = {1, 1, 1}, sun = {1, 1, 1}}}}\n");
  // The callback must run here, as the world directory is new and has no marker yet.
  auto first = prepare_world(settings(), counting_init());
  ASSERT_TRUE(first.has_value()) << orrvik_core::format_error_chain(first.error());
  EXPECT_EQ(world_inits_, 1);
  EXPECT_FALSE(first->pool.has_value());
  EXPECT_TRUE(log_.contains("info a mod registered a sky day_length_ticks=24000"));
  EXPECT_TRUE(log_.contains("info breaking rules built hardness=1 tools=1"));
  transport::endpoint::SharedSetup setup;
  fill_shared_setup(*first, setup);
  EXPECT_EQ(setup.default_tool, "m:pick");
  // 24000 * 0.25 = 6000: the sky's start time has become the clock of the new world.
  EXPECT_EQ(setup.time_of_day, 6000u);
  ASSERT_NE(setup.skies, nullptr);
  EXPECT_EQ(setup.skies->day_length_ticks(), 24000u);
  EXPECT_EQ(setup.mod_list.size(), 1u);
  // engine:air, engine:unknown and m:stone.
  EXPECT_EQ(setup.material_defs.size(), 3u);
  first = std::unexpected(StartError(start_error::Mods{}));  // releases the world

  auto second = prepare_world(settings(), counting_init());
  ASSERT_TRUE(second.has_value()) << orrvik_core::format_error_chain(second.error());
  // Same directory, new process state: the marker left by the first start keeps the count at 1.
  EXPECT_EQ(world_inits_, 1);
  ::unsetenv("ORRVIK_GEN_THREADS");
}

TEST_F(PrepareTest, OfTwoDefaultToolsTheOnePlayersHoldIsTheOnlyOneFlaggedAndTheLogSaysSo) {
  ::setenv("ORRVIK_GEN_THREADS", "0", 1);
  // hand is registered first but fist sorts first, so the choice goes by id. Both carry the name
  // 'Hand', so a name could not tell them apart.
  write_mod("m",
            "game.register_block{id = 'stone'}\n"
            "game.register_tool{id = 'hand', name = 'Hand', default = true}\n"
            "game.register_tool{id = 'fist', name = 'Hand', default = true}\n"
            "game.register_tool{id = 'pick'}\n");
  auto prepared = prepare_world(settings(), counting_init());
  ASSERT_TRUE(prepared.has_value()) << orrvik_core::format_error_chain(prepared.error());
  // tools=2 counts the flagged tools, not all three.
  EXPECT_TRUE(log_.contains("several tools are marked `default`; players hold one of them "
                            "tools=2 chosen=m:fist"));
  transport::endpoint::SharedSetup setup;
  fill_shared_setup(*prepared, setup);
  EXPECT_EQ(setup.default_tool, "m:fist");
  // A client holds the first flagged tool of its table: only the chosen one is.
  std::vector<std::string> flagged;
  for (const auto& def : setup.tool_defs) {
    if (def.default_) flagged.push_back(def.id);
  }
  EXPECT_EQ(flagged, std::vector<std::string>{"m:fist"});
  // m:hand loses its flag in the client table, not its entry.
  EXPECT_EQ(setup.tool_defs.size(), 3u);
  prepared = std::unexpected(StartError(start_error::Mods{}));  // releases the world
  ::unsetenv("ORRVIK_GEN_THREADS");
}

}  // namespace
}  // namespace orrvik_server::handle

namespace orrvik_server::handle {
namespace {

class WorkerSpecTest : public testing::StartFixture {};

TEST_F(WorkerSpecTest, TheWorkersGetTheMapsThePrePassStored) {
  write_mod("m", "game.register_block{id = 'stone'}");
  orrvik_core::material::Registry materials;
  auto mods = load(materials);
  ASSERT_NE(mods.host, nullptr);
  auto world = open_world_db(settings(), materials);
  ASSERT_TRUE(world.has_value());
  const FluidSetup fluids = register_fluids(mods.host.get(), materials);
  Settings s = settings();
  s.enabled_mods = std::vector<std::string>{"m"};

  orrvik_core::detgen::map::Map map;
  map.side = 1;
  map.samples = {7};
  // This has to run before worker_spec(), which reads the maps back from the database. The map is
  // loaded into the same VM that is passed in, since that is where the pre-pass collects maps to
  // store.
  run_world_pre_pass(world->db, *mods.host->vm, [&]() -> WorldInitResult {
    mods.host->vm->load_maps({{"m", "built", map}});
    return std::vector<vm::Fault>{};
  });
  auto spec = worker_spec(s, {{"m:o", "v"}}, *mods.host, world->db, fluids);
  ASSERT_EQ(spec.maps.size(), 1u);
  EXPECT_EQ(spec.maps[0].name, "built");
  EXPECT_EQ(spec.selected, s.enabled_mods);
  EXPECT_EQ(spec.options, (WorldOptions{{"m:o", "v"}}));
  // Only the mod's material is listed; the engine's ids 0 and 1 are left out.
  EXPECT_EQ(spec.materials,
            (std::vector<std::pair<std::string, orrvik_core::MaterialId>>{{"m:stone", 2}}));

  // When the stored maps cannot be read again the workers get the main VM's.
  ASSERT_TRUE(world->db.connection().execute_batch("DROP TABLE mod_maps").has_value());
  spec = worker_spec(s, {}, *mods.host, world->db, fluids);
  EXPECT_EQ(log_.count("error could not read this world's maps for the workers: "), 1u);
  ASSERT_EQ(spec.maps.size(), 1u);
  // Dropping the table destroyed the stored copy alone. Storing the maps had left them in the main
  // VM, so they can still be handed out.
  EXPECT_EQ(spec.maps[0].map.samples, std::vector<float>{7});
}

}  // namespace
}  // namespace orrvik_server::handle
