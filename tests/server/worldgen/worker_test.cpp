// One job of a generation worker over a VM the test drives: every job is answered (air,
// grey and no fog after a crash or a failed call), faults published by other VMs are
// applied by the size rule, the job's own faults are listed, and the busy record is kept.
#include "server/worldgen/worker.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/base/log.h"
#include "tests/core/support/panic_capture.h"

namespace orrvik_server::worldgen {
namespace {

using namespace std::chrono_literals;
using orrvik_core::log::Capture;
using orrvik_core::proto::ChunkFog;
using world::GeneratedChunk;
using world::ScriptError;
using world::Tint;

/// A VM whose generation the test scripts; it records the calls.
class ScriptedVm final : public world::GeneratorVm {
 public:
  // A generation ends in one of three ways: a chunk, an error returned as a value, or an
  // exception. The last two differ for the job: after an error the tint and fog are still asked,
  // after an exception they are not.
  enum class Generation { Stone, Fails, Throws };

  std::expected<GeneratedChunk, ScriptError> generate_chunk(std::string_view, std::uint64_t seed,
                                                            ChunkPos pos,
                                                            orrvik_core::MaterialId) override {
    calls.push_back("generate");
    generated_with = seed;
    // Copied before this generation's own faults go in, so it holds just what was disabled by the
    // time generation began.
    faulted_at_generation = faulted;
    // Inserted directly, not through `fault`, so `calls` shows no entry for them. This comes
    // before the switch, so a generation that fails or throws leaves its faults behind too.
    for (const std::string& id : faults_in_generation) faulted.insert(id);
    if (pause > 0ms) std::this_thread::sleep_for(pause);
    switch (generation) {
      case Generation::Stone:
        break;
      case Generation::Fails:
        return std::unexpected(
            ScriptError(orrvik_core::script::vm::script_error::Vm{"lua54", "broken"}));
      case Generation::Throws:
        // A `raise` that returns normally still ends in the exception below.
        if (raise) raise();
        throw std::runtime_error("the VM broke");
    }
    // Material 2 throughout, so that a generated chunk can be told from the air one used as the
    // fallback.
    return GeneratedChunk{Chunk::filled(pos, 2), {}};
  }
  std::expected<Tint, ScriptError> chunk_tint(std::string_view, std::uint64_t, ChunkPos) override {
    calls.push_back("tint");
    return Tint{1, 2, 3};
  }
  std::expected<std::optional<ChunkFog>, ScriptError> chunk_fog(std::string_view, std::uint64_t,
                                                                ChunkPos) override {
    calls.push_back("fog");
    return ChunkFog{{4, 5, 6}, 7, std::nullopt, std::nullopt};
  }
  // Leaves no entry in `calls`; the seed is checked through `installed_seed` instead.
  void set_world_seed(std::uint64_t seed) override { installed_seed = seed; }
  void fault(std::string_view mod_id) override {
    calls.push_back("fault " + std::string(mod_id));
    faulted.emplace(mod_id);
  }
  // The set hands its ids out in ascending order, without duplicates.
  std::vector<std::string> faulted_mods() const override {
    return {faulted.begin(), faulted.end()};
  }

  Generation generation = Generation::Stone;
  std::vector<std::string> faults_in_generation;  // mods the generation disables
  std::chrono::milliseconds pause{0};             // how long generation takes
  std::function<void()> raise;                    // what `Throws` throws, if not its own
  std::vector<std::string> calls;
  std::set<std::string> faulted;
  std::set<std::string> faulted_at_generation;
  // Empty until a seed is installed, which keeps "never called" apart from seed 0.
  std::optional<std::uint64_t> installed_seed;
  std::optional<std::uint64_t> generated_with;
};

// Each test gets a fresh fixture, so the VM, both fault sets and the busy record carry over only
// between the runs within one test.
class AnswerTest : public ::testing::Test {
 protected:
  Done run(const Job& job = Job{"overworld", {1, 2, 3}, 99, 5}) {
    return answer(vm_, job, spec_, faults_, local_, busy_);
  }
  // Adds to the shared set as another VM's fault would. The write guard ends with this function,
  // so the lock is free again when `run` needs it.
  void publish(std::initializer_list<const char*> ids) {
    auto set = faults_.write();
    ASSERT_TRUE(set.has_value());
    for (const char* id : ids) (*set)->insert(id);
  }
  // Returns a copy, so the lock is not held while the test compares; a poisoned lock fails the
  // test and gives an empty record.
  Busy busy_record() {
    auto record = busy_.lock();
    EXPECT_TRUE(record.has_value());
    return record ? **record : Busy{};
  }

  ScriptedVm vm_;
  WorkerSpec spec_ = [] {
    WorkerSpec spec;
    spec.material_map = orrvik_core::persist::MaterialMap::identity();
    return spec;
  }();
  FaultSet faults_;
  // The faults this worker already accounts for, applied or its own. Its size is compared with
  // that of `faults_` to decide whether there is anything to apply.
  LocalFaults local_;
  orrvik_core::Poisonable<Busy> busy_;
};

TEST_F(AnswerTest, AGeneratedChunkWithItsTintFogAndSummaries) {
  const Done done = run();
  EXPECT_EQ(vm_.installed_seed, 99u);
  EXPECT_EQ(vm_.calls, (std::vector<std::string>{"generate", "tint", "fog"}));
  EXPECT_EQ(done.domain, "overworld");
  EXPECT_EQ(done.pos, (ChunkPos{1, 2, 3}));
  EXPECT_EQ(done.seed, 99u);
  EXPECT_EQ(done.seq, 5u);
  EXPECT_EQ(done.chunk.to_parts(), Chunk::filled({1, 2, 3}, 2).to_parts());
  EXPECT_EQ(done.tint, (Tint{1, 2, 3}));
  EXPECT_EQ(done.fog, (ChunkFog{{4, 5, 6}, 7, std::nullopt, std::nullopt}));
  // Encoded again from the answer's own chunk and fluid, so the summaries must describe exactly
  // what is delivered with them.
  EXPECT_EQ(done.summaries, world::World::encode_chain(done.chunk, done.fluid, spec_.fluids,
                                                       spec_.material_map));
  EXPECT_FALSE(done.summaries.empty());
  EXPECT_FALSE(busy_record().since.has_value());
  // This was the first job on a fresh record, so the total is its time alone.
  EXPECT_EQ(busy_record().total, done.took);
}

TEST_F(AnswerTest, ACrashStillAnswersAirGreyAndNoFog) {
  vm_.generation = ScriptedVm::Generation::Throws;
  vm_.pause = 5ms;
  vm_.faults_in_generation = {"m"};
  Capture log;
  const Done done = run();
  EXPECT_EQ(done.chunk.to_parts(), world::air_chunk({1, 2, 3}).to_parts());
  EXPECT_TRUE(done.fluid.is_dry());
  EXPECT_EQ(done.tint, world::kGreyTint);
  EXPECT_EQ(done.fog, std::nullopt);
  EXPECT_EQ(vm_.calls, std::vector<std::string>{"generate"});  // the crash ended the guard
  EXPECT_GE(done.took, 5ms);  // covering the failed attempt
  // The fault was raised before the exception, and a crash must not lose it.
  EXPECT_EQ(done.faulted, std::vector<std::string>{"m"});
  EXPECT_EQ(log.count("error generation panicked; the chunk is air pos=1,2,3"), 1u);
  EXPECT_EQ(log.lines().size(), 1u);  // the crash's own message is dropped
  EXPECT_EQ(busy_record().total, done.took);
  // The VM is kept: the next job is generated as usual.
  vm_.generation = ScriptedVm::Generation::Stone;
  EXPECT_EQ(run().chunk.to_parts(), Chunk::filled({1, 2, 3}, 2).to_parts());
}

TEST_F(AnswerTest, ACrashIsReportedOnceAsAPanicWithItsMessage) {
  vm_.generation = ScriptedVm::Generation::Throws;
  for (const auto& thrown : orrvik_core::testing::thrown_kinds()) {
    SCOPED_TRACE(thrown.kind);
    vm_.raise = thrown.raise;
    // Made anew in each round, so its reports hold this round's crash alone.
    orrvik_core::testing::PanicCapture panics;
    EXPECT_EQ(run().chunk.to_parts(), world::air_chunk({1, 2, 3}).to_parts());
    EXPECT_TRUE(orrvik_core::testing::one_panic(panics.reports(), thrown.message,
                                                "server/worldgen/worker.cpp"));
  }
}

TEST_F(AnswerTest, AFailedGenerationIsAirButTintAndFogAreStillAsked) {
  vm_.generation = ScriptedVm::Generation::Fails;
  Capture log;
  const Done done = run();
  EXPECT_EQ(done.chunk.to_parts(), world::air_chunk({1, 2, 3}).to_parts());
  EXPECT_EQ(vm_.calls, (std::vector<std::string>{"generate", "tint", "fog"}));
  EXPECT_EQ(done.tint, (Tint{1, 2, 3}));
  EXPECT_TRUE(done.fog.has_value());
  EXPECT_EQ(log.count("warning chunk generation failed, falling back to air: could not initialise "
                      "the lua54 script VM pos=1,2,3"),
            1u);
  EXPECT_FALSE(log.contains("panicked"));
}

TEST_F(AnswerTest, TheJobsOwnFaultsAreListedAscending) {
  vm_.faulted = {"old"};
  // "old" was disabled before the job, so raising it again makes it neither a new fault nor a
  // local one.
  vm_.faults_in_generation = {"zeta", "alpha", "old"};
  const Done done = run();
  EXPECT_EQ(done.faulted, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(local_, (LocalFaults{"alpha", "zeta"}));
}

TEST_F(AnswerTest, PublishedFaultsApplyBeforeGenerationWhenTheSizesDiffer) {
  publish({"x"});
  (void)run();
  // One id is published and none is local, 1 against 0, so "x" is applied ahead of generation.
  EXPECT_EQ(vm_.calls.front(), "fault x");
  EXPECT_EQ(vm_.faulted_at_generation, (std::set<std::string>{"x"}));
  EXPECT_EQ(local_, (LocalFaults{"x"}));

  // This worker's own new fault is not in the set yet, another's is: the sizes match and
  // the application waits until they differ again.
  vm_.faults_in_generation = {"own"};
  (void)run();
  // The run began with one id on each side, so nothing was applied; "own" then made the local set
  // two.
  EXPECT_EQ(local_, (LocalFaults{"own", "x"}));
  publish({"other"});
  vm_.faults_in_generation.clear();
  vm_.calls.clear();
  (void)run();
  // Published are "other" and "x", local are "own" and "x": two against two, so "other" goes
  // unnoticed for now.
  EXPECT_EQ(vm_.calls, (std::vector<std::string>{"generate", "tint", "fog"}));
  publish({"own", "third"});
  vm_.calls.clear();
  (void)run();
  // Now four are published against two local. Only the ids missing locally are applied, in
  // ascending order; "own" and "x" are not repeated.
  EXPECT_EQ(vm_.calls,
            (std::vector<std::string>{"fault other", "fault third", "generate", "tint", "fog"}));
  EXPECT_EQ(local_, (LocalFaults{"other", "own", "third", "x"}));
}

TEST_F(AnswerTest, PoisonedLocksSkipTheirStepsAndTheJobIsAnswered) {
  try {
    // Both guards need names to live until the throw: being destroyed while the exception unwinds
    // is what poisons their locks.
    auto set = faults_.write();
    auto record = busy_.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  ASSERT_FALSE(faults_.read().has_value());
  ASSERT_FALSE(busy_.lock().has_value());
  const Done done = run();
  EXPECT_EQ(vm_.calls, (std::vector<std::string>{"generate", "tint", "fog"}));
  EXPECT_EQ(done.chunk.to_parts(), Chunk::filled({1, 2, 3}, 2).to_parts());
}

}  // namespace
}  // namespace orrvik_server::worldgen
