/*
 * Checks the start-up steps that bring back a world's options, time of day and domains, and those
 * that pick the fluids that matter to light and test the thread's float mode. The world tests open
 * the fixture's database, store or settle something, run the step, then look at the log, the
 * shared state or the returned registry. Where input is refused, what stood before must still
 * stand. The last two tests need no database.
 */
#include "server/sim/startup.h"

#include <gtest/gtest.h>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <thread>

#include "core/base/little_endian.h"
#include "core/base/log.h"
#include "server/endpoint/shared.h"
#include "tests/core/persist/world_fixture.h"
#include "tests/server/support/endpoint.h"

namespace orrvik_server::sim {
namespace {

namespace log = orrvik_core::log;
namespace persist = orrvik_core::persist;
using orrvik_core::modload::manifest::WorldOptionValue;

class StartupTest : public persist::testing::WorldFixture {};

TEST_F(StartupTest, ResolvedOptionsAreStoredOnceAndTheStoredOnesLoggedAfterwards) {
  {
    // This handle ends with the block, so the second half can learn the options only from what was
    // stored.
    auto db = open_ok();
    log::Capture capture;
    settle_world_options(db, {});
    EXPECT_FALSE(capture.contains("world option"));  // nothing resolved: nothing stored

    const ResolvedOptions resolved = {{"terrain:caves", {WorldOptionValue::Toggle{true}}},
                                      {"terrain:size", {WorldOptionValue::Choice{"large"}}}};
    settle_world_options(db, resolved);
    EXPECT_TRUE(capture.contains("world option option=terrain:caves value=true"));
    EXPECT_TRUE(capture.contains("world option option=terrain:size value=large"));
  }
  auto db = open_ok();
  log::Capture capture;
  const ResolvedOptions other = {{"terrain:caves", {WorldOptionValue::Toggle{false}}}};
  settle_world_options(db, other);  // the stored options win
  EXPECT_TRUE(capture.contains("world option option=terrain:caves value=true"));
  EXPECT_FALSE(capture.contains("value=false"));
}

// A sky book whose day has no length.
class NoDaySkyBook final : public transport::endpoint::SkyBook {
 public:
  orrvik_core::proto::ServerMessage::SkyTable table_for_with(
      std::string_view, const orrvik_core::sky::UniversalPos&,
      const std::optional<orrvik_core::domain::DomainSky>&) const override {
    return {};
  }
  // A modulo by zero is undefined, so a restore has to notice this value before dividing.
  std::uint32_t day_length_ticks() const override { return 0; }
};

TEST_F(StartupTest, TheTimeOfDayComesBackModuloTheDayOnlyFromEightBytes) {
  auto db = open_ok();
  auto shared = testing::make_shared_state();  // a day of 24,000 ticks
  const struct {
    std::vector<std::uint8_t> stored;
    std::uint64_t expected;
  } cases[] = {
      {[] {
         std::vector<std::uint8_t> b;
         // One full day of 24,000 ticks and 5 more, hence the expected 5.
         orrvik_core::append_le<std::uint64_t>(b, 24005);
         return b;
       }(),
       5},
      {std::vector<std::uint8_t>(7, 1), 77},  // other lengths are ignored
      {std::vector<std::uint8_t>(9, 1), 77},
  };
  for (const auto& c : cases) {
    // Set anew each round, so that 77 afterwards means untouched and not a value left by an
    // earlier case.
    shared->time_of_day = 77;
    ASSERT_TRUE(db.set_meta(persist::meta_key::kTimeOfDay, c.stored).has_value());
    restore_time_of_day(db, *shared);
    EXPECT_EQ(shared->time_of_day.load(), c.expected) << c.stored.size() << " bytes";
  }

  auto setup = testing::basic_setup();
  setup.skies = std::make_shared<NoDaySkyBook>();
  auto no_day = testing::make_shared_state(std::move(setup));
  std::vector<std::uint8_t> eight;
  // A well-formed eight bytes, so only the zero day length can explain why 3 survives.
  orrvik_core::append_le<std::uint64_t>(eight, 9);
  ASSERT_TRUE(db.set_meta(persist::meta_key::kTimeOfDay, eight).has_value());
  no_day->time_of_day = 3;
  restore_time_of_day(db, *no_day);
  EXPECT_EQ(no_day->time_of_day.load(), 3u);
}

TEST_F(StartupTest, ADomainRegisteredTwiceIsRefusedAndStartUpGoesOn) {
  auto db = open_ok();
  log::Capture capture;
  const std::vector<std::pair<std::string, orrvik_core::domain::Spec>> registered = {
      {"m:moon", {}}, {"m:moon", {}}, {"m:caves", {}}};
  const auto registry = restore_domains(db, registered);
  EXPECT_EQ(capture.count("a mod's domain was refused err="), 1u);
  // Listed after the repeated name, so its presence shows that registration went on past the
  // refusal.
  EXPECT_TRUE(registry.spec("m:caves").has_value());
  EXPECT_TRUE(registry.spec("m:moon").has_value());
  EXPECT_TRUE(registry.spec("overworld").has_value());
}

// Ids count up from 1 in order of registration, so the expected 2 and 3 are lava and murk. Lava's
// material 3 has a non-zero emission. Murk shares the dark material 2 with water, so its falloff
// alone brings it in. Material 40 lies past the four-entry table and counts as not glowing.
TEST(LightFluids, FluidsThatGlowOrDimLight) {
  orrvik_core::fluid::Fluids fluids;
  ASSERT_TRUE(fluids.register_fluid({.name = "m:water", .material = 2}));
  ASSERT_TRUE(fluids.register_fluid({.name = "m:lava", .material = 3}));
  ASSERT_TRUE(fluids.register_fluid({.name = "m:murk", .material = 2, .light_falloff = 2}));
  ASSERT_TRUE(fluids.register_fluid({.name = "m:far", .material = 40}));  // past the table
  ASSERT_TRUE(fluids.register_placeholder("m:gone"));
  const std::vector<std::uint16_t> emission = {0, 0, 0, 0x0F00};
  EXPECT_EQ(light_fluids(fluids, emission), (std::set<orrvik_core::fluid::FluidId>{2, 3}));
}

TEST(FloatMode, AThreadThatFlushesSubnormalsIsRefused) {
  EXPECT_EQ(float_mode_fault(), std::nullopt);
#if !defined(__SSE__)
  GTEST_SKIP() << "setting flush-to-zero is written for SSE";
#else
  std::optional<std::string> fault;
  // The SSE control register belongs to a thread, so the changed mode ends with this one and the
  // test's own arithmetic keeps its mode.
  std::thread flushing([&] {
    _mm_setcsr(_mm_getcsr() | 0x8040);  // flush-to-zero and denormals-are-zero
    fault = float_mode_fault();
  });
  flushing.join();
  ASSERT_TRUE(fault.has_value());
  // The smallest normal f32 has the bits 0x00800000. Its half is subnormal, so a flushing thread
  // gets zero.
  EXPECT_TRUE(fault->starts_with(
      "this thread's FPU is in flush-to-zero or denormals-are-zero mode: halving the smallest "
      "normal f32 gave 0x00000000, expected 0x00400000. Subnormal results"));
#endif
}

}  // namespace
}  // namespace orrvik_server::sim
