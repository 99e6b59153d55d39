// The simulation's chunk source: forwarding to the script VM and the fallbacks when there
// is none or a call fails.
#include "server/world/source.h"

#include <gtest/gtest.h>

#include "core/base/log.h"
#include "core/script/lua_bind.h"
#include "server/world/hosted_vm.h"
#include "tests/server/support/worker_setup.h"

namespace orrvik_server::world {
namespace {

namespace script_error = orrvik_core::script::vm::script_error;
using orrvik_core::ent::EntityId;

// The hook name is fixed at `on_generate` whichever call fails, so the log line for a failed tick
// further down also reads "errored in on_generate". Only the mod id tells the fake's errors apart.
ScriptError runtime_error(std::string mod_id) {
  return ScriptError(script_error::Runtime{std::move(mod_id), "on_generate", "boom"});
}

/// What the fake VM and tick calls answer, set by the test; they record what was asked.
struct FakeState {
    // Each of the four flags makes its whole call return an error in place of a result. That
    // differs from a call that succeeds and reports single mods as failed.
    bool fail_generate = false;
    bool fail_tint = false;
    bool fail_fog = false;
    bool fail_tick = false;
    // Returned as it stands by a successful fog call. Empty means the call worked and the chunk
    // has no fog, which is a different path from `fail_fog`.
    std::optional<ChunkFog> fog;
    std::vector<std::string> steppers;
    std::set<std::string> failing_steps;                       // the whole call fails
    std::set<std::string> faulting_steps;                      // the mod fails and is disabled
    std::vector<std::pair<std::string, std::size_t>> stepped;  // mod, entity count
    std::vector<std::string> faulted;
    // Stays empty until the first generation call, then holds the fill of the latest one.
    std::optional<orrvik_core::MaterialId> fill;
    std::optional<std::uint64_t> seed;
};

/// A script VM's generation calls answering from a FakeState.
class FakeVm final : public GeneratorVm {
 public:
  using State = FakeState;
  // Keeps a reference, not a copy, so a test can still change and read the state after the VM has
  // moved into a Generator. The state must outlive that Generator; the tests get this by declaring
  // the state first.
  explicit FakeVm(State& state) : s_(state) {}

  // Records the fill before it looks at the failure flag. The material depends on the seed, so a
  // test can tell that the seed was passed on: seed 3 gives material 2 + 3 = 5.
  std::expected<GeneratedChunk, ScriptError> generate_chunk(std::string_view, std::uint64_t seed,
                                                            ChunkPos pos,
                                                            orrvik_core::MaterialId fill) override {
    s_.fill = fill;
    if (s_.fail_generate) return std::unexpected(runtime_error("gen"));
    FluidLayer fluid;
    // One non-zero entry is enough for the layer to count as not dry.
    fluid.set(0, 0, 0, (1u << 5) | 2u);
    return GeneratedChunk{Chunk::filled(pos, static_cast<orrvik_core::MaterialId>(2 + seed)),
                          fluid};
  }
  std::expected<Tint, ScriptError> chunk_tint(std::string_view, std::uint64_t, ChunkPos) override {
    if (s_.fail_tint) return std::unexpected(runtime_error("tint"));
    return Tint{1, 2, 3};
  }
  std::expected<std::optional<ChunkFog>, ScriptError> chunk_fog(std::string_view, std::uint64_t,
                                                                ChunkPos) override {
    if (s_.fail_fog) return std::unexpected(runtime_error("fog"));
    return s_.fog;
  }
  void set_world_seed(std::uint64_t seed) override { s_.seed = seed; }
  void fault(std::string_view mod_id) override { s_.faulted.emplace_back(mod_id); }
  std::vector<std::string> faulted_mods() const override { return s_.faulted; }
  // Even a successful tick carries one failed mod, `slow`, so a test can see the list passed
  // through. Only `fail_tick` turns the whole call into an error.
  std::expected<ModFailures, ScriptError> tick(std::uint32_t) override {
    if (s_.fail_tick) return std::unexpected(runtime_error("ticker"));
    return ModFailures{{"slow", runtime_error("slow")}};
  }
  std::vector<std::string> entity_steppers() override { return s_.steppers; }
  // Notes the call before choosing an outcome, so failed calls show up in `stepped` too. There are
  // three results: an error when the call fails as a whole, a Fault when the mod fails, and an
  // empty optional on success. A mod named in both sets gets the error, as that set is checked
  // first.
  std::expected<std::optional<Fault>, ScriptError> entity_step(std::string_view mod_id,
                                                               std::span<const EntityId> entities,
                                                               std::uint32_t) override {
    s_.stepped.emplace_back(std::string(mod_id), entities.size());
    if (s_.failing_steps.contains(std::string(mod_id))) {
      return std::unexpected(runtime_error(std::string(mod_id)));
    }
    if (s_.faulting_steps.contains(std::string(mod_id))) {
      return Fault{std::string(mod_id), runtime_error(std::string(mod_id))};
    }
    return std::nullopt;
  }

 private:
  State& s_;
};



/// A generator over a fake VM.
Generator faked(FakeState& state) { return Generator(std::make_unique<FakeVm>(state)); }

TEST(Generator, WithoutAVmEveryOperationGivesItsFallback) {
  Generator generator;
  const GeneratedChunk made = generator.generate_with_fluid("overworld", {1, -2, 3}, 9);
  // The fallback chunk carries the requested position and not the origin.
  EXPECT_EQ(made.chunk.pos(), (ChunkPos{1, -2, 3}));
  EXPECT_EQ(made.chunk.to_parts(), air_chunk({1, -2, 3}).to_parts());
  ASSERT_EQ(made.chunk.palette().size(), 1u);
  // A chunk is 16 blocks along each side, so one palette entry covers all 16 * 16 * 16 = 4096
  // blocks.
  EXPECT_EQ(made.chunk.palette()[0].count, 4096u);
  EXPECT_EQ(made.chunk.palette()[0].permeability, 63);
  EXPECT_TRUE(made.fluid.is_dry());
  EXPECT_EQ(generator.generate("overworld", {0, 0, 0}, 9).to_parts(), air_chunk({}).to_parts());
  EXPECT_EQ(generator.tint("overworld", {}, 9), kGreyTint);
  EXPECT_EQ(generator.fog("overworld", {}, 9), std::nullopt);
  // With no VM there is nobody to record the fault, so the call is accepted and the list stays
  // empty.
  generator.fault("m");
  EXPECT_TRUE(generator.faulted().empty());
  EXPECT_TRUE(generator.tick(1).empty());
  EXPECT_TRUE(generator.entity_step({{"m", {EntityId{1}}}}, 1).empty());
}

TEST(Generator, ForwardsToTheVm) {
  FakeVm::State state;
  state.fog = ChunkFog{{1, 2, 3}, 40, 64, std::nullopt};
  Generator generator = faked(state);
  const GeneratedChunk made = generator.generate_with_fluid("overworld", {4, 0, 0}, 3);
  EXPECT_EQ(state.fill, orrvik_core::MaterialId{0});  // the buffer starts as air
  // Seed 3 makes the fake fill the chunk with material 2 + 3 = 5, which shows that both the seed
  // and the chunk came through unchanged.
  EXPECT_EQ(made.chunk.get_block_local({}).cell(0), 5);
  EXPECT_FALSE(made.fluid.is_dry());
  // `generate` is the same chunk without its fluid.
  EXPECT_EQ(generator.generate("overworld", {4, 0, 0}, 3).to_parts(), made.chunk.to_parts());
  EXPECT_EQ(generator.tint("overworld", {}, 3), (Tint{1, 2, 3}));
  EXPECT_EQ(generator.fog("overworld", {}, 3), state.fog);
  generator.fault("m");
  EXPECT_EQ(generator.faulted(), std::vector<std::string>{"m"});
  // The tick itself succeeded here; the list holds the mod that the VM reported, handed on to the
  // caller.
  const ModFailures failed = generator.tick(1);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].mod_id, "slow");
}

TEST(Generator, FailuresFallBackToAirGreyAndNoFog) {
  FakeVm::State state;
  state.fail_generate = state.fail_tint = state.fail_fog = state.fail_tick = true;
  // Gives the fake a fog to return, so the missing fog below can only come from the failure and
  // not from an empty state.
  state.fog = ChunkFog{};
  Generator generator = faked(state);
  orrvik_core::log::Capture log;
  const GeneratedChunk made = generator.generate_with_fluid("overworld", {7, -8, 9}, 1);
  EXPECT_EQ(made.chunk.to_parts(), air_chunk({7, -8, 9}).to_parts());
  EXPECT_TRUE(made.fluid.is_dry());
  EXPECT_EQ(log.count("chunk generation failed, falling back to air: mod `gen` errored in "
                      "on_generate pos=7,-8,9"),
            1u);
  EXPECT_EQ(generator.tint("overworld", {}, 1), kGreyTint);
  EXPECT_EQ(generator.fog("overworld", {}, 1), std::nullopt);
  EXPECT_EQ(log.lines().size(), 1u);  // tint and fog failures are the VM's to report
  EXPECT_TRUE(generator.tick(1).empty());
  // A tick that fails as a whole names no mod in its result. It returns an empty list and leaves
  // its trace in the log alone.
  EXPECT_TRUE(log.contains("script VM failed during tick: mod `ticker` errored in on_generate"));
}

TEST(Generator, EntityStepsReachOnlyStepperModsWithEntities) {
  FakeVm::State state;
  state.steppers = {"a", "b", "c", "d"};
  state.failing_steps = {"b"};
  state.faulting_steps = {"c", "d"};
  Generator generator = faked(state);

  EXPECT_TRUE(generator.entity_step({}, 1).empty());
  EXPECT_TRUE(state.stepped.empty());  // an empty map calls no mod

  orrvik_core::log::Capture log;
  // One entry for each outcome: `a` succeeds, `b` fails the whole call, `c` comes back as a fault
  // and `z` is never asked.
  const OwnedEntities owned{{"a", {EntityId{1}, EntityId{2}}},
                            {"b", {EntityId{3}}},
                            {"c", {EntityId{4}}},
                            {"z", {EntityId{5}}}};  // not a stepper
  const ModFailures failed = generator.entity_step(owned, 1);
  // "d" steps but owns nothing: not called; "b" failed as a whole: warned, and "c" still ran.
  EXPECT_EQ(state.stepped,
            (std::vector<std::pair<std::string, std::size_t>>{{"a", 2}, {"b", 1}, {"c", 1}}));
  // Only a returned Fault becomes an entry. `b` goes to the log instead, and `d`, set up to fault,
  // would appear here if it had been called.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].mod_id, "c");
  EXPECT_EQ(log.count("script VM failed during an entity step: mod `b` errored"), 1u);
}

TEST(Generator, DrivesTheLoadedModsThroughAHostedVm) {
  const std::vector<std::string> terrain{"terrain"};
  auto hosted = orrvik_server::testing::tick_vm(orrvik_server::testing::kGenMods, terrain);
  // Registers the fluids and gives the VM their ids, as the engine's start-up does.
  (void)orrvik_server::testing::worker_spec(*hosted, orrvik_server::testing::kGenMods, terrain);
  // Taken before the move below gives `hosted` away. The pointer stays usable because the move
  // hands over ownership and leaves the VM object where it is, so it is good for as long as the
  // generator lives.
  HostedVm::LuaVm* lua = &hosted->vm();
  // Looked up by name, since the number depends on what was registered.
  const auto stone = lua->block_ids().at("terrain:stone");
  Generator generator(std::move(hosted));
  const GeneratedChunk deep = generator.generate_with_fluid("overworld", {0, 1, 0}, 5);
  EXPECT_EQ(deep.chunk.block_cells({0, 0, 0})[0], stone);
  EXPECT_EQ(generator.tint("overworld", {0, 1, 0}, 5), (Tint{115, 128, 115}));
  EXPECT_EQ(generator.tint("overworld", {0, 9, 0}, 5), kGreyTint);
  // The answer depends on the chunk: y = -1 has fog and y = 1 has none, with the same working VM
  // behind both.
  ASSERT_TRUE(generator.fog("overworld", {0, -1, 0}, 5).has_value());
  EXPECT_EQ(generator.fog("overworld", {0, 1, 0}, 5), std::nullopt);

  // A call that fails as a whole (the generator list is broken) falls back to air.
  lua_State* L = lua->state();
  // Overwrites the generator list with a plain integer. The same chunk held stone a moment ago, so
  // getting air now shows the fallback at work.
  lua_pushinteger(L, 1);
  ASSERT_TRUE(orrvik_core::script::lua::set_registry(L, "orrvik.generators"));
  orrvik_core::log::Capture log;
  EXPECT_EQ(generator.generate("overworld", {0, 1, 0}, 5).to_parts(),
            air_chunk({0, 1, 0}).to_parts());
  EXPECT_EQ(log.count("chunk generation failed, falling back to air: could not initialise the "
                      "lua54 script VM pos=0,1,0"),
            1u);

  // The tick reaches the mods' tick hooks: one whose hook fails is reported and disabled.
  ASSERT_TRUE(orrvik_core::script::lua::compile(
      L, "return {'terrain'}, function() error('no tick here') end", "=hooks"));
  // Runs the compiled snippet with no arguments and keeps its two results on the stack: the table
  // of ticker names below, the failing function on top.
  ASSERT_TRUE(orrvik_core::script::lua::call(L, 0, 2));
  // Each call stores the value on top of the stack, so the function has to go first and the table
  // second. Swapped, the hook entry would receive the list of names.
  ASSERT_TRUE(orrvik_core::script::lua::set_registry(L, "orrvik.on_tick.terrain"));
  ASSERT_TRUE(orrvik_core::script::lua::set_registry(L, "orrvik.tickers"));
  const ModFailures ticked = generator.tick(1);
  ASSERT_EQ(ticked.size(), 1u);
  EXPECT_EQ(ticked[0].mod_id, "terrain");
  EXPECT_TRUE(generator.entity_step({{"terrain", {EntityId{1}}}}, 1).empty());  // no steppers
  EXPECT_EQ(generator.faulted(), std::vector<std::string>{"terrain"});
  // The failed tick has already listed this mod; faulting it again must not add a second entry.
  generator.fault("terrain");
  EXPECT_EQ(generator.faulted(), std::vector<std::string>{"terrain"});
  // The same position and seed gave 115, 128, 115 before the mod was disabled.
  EXPECT_EQ(generator.tint("overworld", {0, 1, 0}, 5), kGreyTint);  // its callbacks are off
}

}  // namespace
}  // namespace orrvik_server::world
