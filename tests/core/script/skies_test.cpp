// Skies and clouds: the refusals in their order, the values read back (keyframes sorted
// and copied, start time wrapped, cave fog clamped), the sky precedence and the deck's
// sanitising.
#include <gtest/gtest.h>

#include "registration_fixture.h"

namespace orrvik_core::script {
namespace {

using testing::RegistrationFixture;

// A keyframe with just the four required fields, so a test that uses it can fail only through what
// it adds; `stars` and `grade` are left to their defaults.
constexpr const char* kFrame = "{time = 0.5, intensity = 1, sky = {1, 1, 1}, sun = {1, 1, 1}}";

// Three mods compete for the same skies and clouds. `a` is a reference mod, which yields to
// ordinary ones although its id sorts first, and `b` and `c` are ordinary, so the tests can tell
// that rank from the order of ids.
class SkiesTest : public RegistrationFixture {
 protected:
  void SetUp() override {
    RegistrationFixture::SetUp();
    vm_->reference_mods().insert("a");
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(load(id, ""));
  }

  // Supplies a valid day length, so `fields` is raw Lua text for the rest of the table. Calls that
  // test the day length itself are written out in full instead.
  std::string sky(const std::string& mod, const std::string& fields) {
    return run(mod, "game.register_sky{day_length_ticks = 24000, " + fields + "}");
  }
};

TEST_F(SkiesTest, SkyRefusals) {
  std::string frame = kFrame;
  // Several calls hold more than one mistake, and the expected message fixes which is reported
  // first. An unknown field comes before a day length of the wrong type, and a bad or missing day
  // length comes before empty keyframes.
  const std::pair<std::string, const char*> cases[] = {
      {"game.register_sky{day_length_ticks = 0, keyframes = {}}",
       "register_sky: day_length_ticks must be at least 1; a day of no ticks never advances"},
      {"game.register_sky{keyframes = {}}",
       "register_sky: missing required field `day_length_ticks`"},
      {"game.register_sky{keyframe = {}, day_length_ticks = 'x', [1] = 2}",
       "register_sky: unknown field `keyframe`"},
      {"game.register_sky{day_length_ticks = 24000, keyframes = {}}",
       "register_sky: `keyframes` is empty; a sky with no colours has nothing to draw"},
      {"game.register_sky{day_length_ticks = 24000}",
       "register_sky: missing required field `keyframes`"},
  };
  for (const auto& [call, want] : cases) EXPECT_EQ(run("b", call), want) << call;

  // Within a keyframe the order is time, intensity, sky, then sun: `{intensity = 1}` lacks both
  // colours too, yet only the time is named. The 0/0 case needs its own check because NaN compares
  // false with both bounds, so a plain test for below 0 or above 1 would let it through.
  const std::pair<const char*, const char*> frames[] = {
      {"{time = 1.5, intensity = 1, sky = {1, 1, 1}, sun = {1, 1, 1}}",
       "register_sky: keyframe time must be 0..=1, got 1.5"},
      {"{time = 0/0, intensity = 1, sky = {1, 1, 1}, sun = {1, 1, 1}}",
       "register_sky: keyframe time must be 0..=1, got NaN"},
      {"{intensity = 1}", "register_sky: every keyframe needs a `time`"},
      {"{time = 0, sky = {1, 1, 1}}", "register_sky: every keyframe needs an `intensity`"},
      {"{time = 0, intensity = 2}", "register_sky: keyframe intensity must be 0..=1, got 2"},
      {"{time = 0, intensity = 1, sun = {1, 1, 1}}",
       "register_sky: every keyframe needs a `sky` colour"},
      {"{time = 0, intensity = 1, sky = {1, 1}, sun = {1, 1, 1}}",
       "register_sky: `sky` must be three numbers, {r, g, b}"},
      {"{time = 0, intensity = 1, sky = {1, 'x', 1}, sun = {1, 1, 1}}",
       "register_sky: `sky` must be three numbers, {r, g, b}"},
      {"{time = 0, intensity = 1, sky = {r = 1, g = 1, b = 1}, sun = {1, 1, 1}}",
       "register_sky: `sky` must be three numbers, {r, g, b}"},
      {"{time = 0, intensity = 1, sky = {1, 1, 1}, sun = {1}}",
       "register_sky: `sun` must be three numbers, {r, g, b}"},
      {"{time = 0, intensity = 1, sky = {1, 1, 1}, sun = {1, 1, 1}, stars = 3}",
       "register_sky: keyframe stars must be 0..=1, got 3"},
      {"{time = 0, intensity = 1, sky = {1, 1, 1}, sun = {1, 1, 1}, grade = {gamma = 0}}",
       "register_sky: `grade.gamma` must be 0.1..=4, got 0"},
      {"{time = 0, intensity = 1, sky = {1, 1, 1}, sun = {1, 1, 1}, grade = {offset = {0, 0, "
       "-2}}}",
       "register_sky: `grade.offset` must be -1..=1, got -2"},
      {"{time = 0, intensity = 1, sky = {1, 1, 1}, sun = {1, 1, 1}, grade = {tint = {1, 1}}}",
       "register_sky: `grade.tint` must be three numbers, {r, g, b}"},
      {"{time = 0, intensity = 1, sky = {1, 1, 1}, sun = {1, 1, 1}, grade = {bloom = 1}}",
       "register_sky: unknown `grade` field `bloom`"},
  };
  // Each frame is the only one in its list, so the message can come from no other keyframe.
  for (const auto& [given, want] : frames)
    EXPECT_EQ(sky("b", std::string("keyframes = {") + given + "}"), want) << given;

  std::string long_domain(129, 'd');
  // The keyframe is valid in all of these, leaving the added field as the one at fault. A null
  // expectation means that only the start of the message is compared, which is used for the id of
  // 129 characters.
  const std::pair<std::string, const char*> fields[] = {
      {"domain = 'the end'", "register_sky: `domain` must be a domain id, got \"the end\""},
      {"domain = ''", "register_sky: `domain` must be a domain id, got \"\""},
      {"domain = '" + long_domain + "'", nullptr},
      {"start_time = 1/0", "register_sky: start_time must be a number, 0..1"},
      {"cave_fog = 3", "register_sky: `cave_fog` must be three numbers, {r, g, b}"},
      {"cave_fog = {1, 1}",
       "register_sky: `cave_fog` must be three numbers, {r, g, b}; `b` is missing or not a "
       "number"},
  };
  for (const auto& [given, want] : fields) {
    auto answer = sky("b", "keyframes = {" + frame + "}, " + given);
    if (want)
      EXPECT_EQ(answer, want) << given;
    else
      EXPECT_TRUE(answer.starts_with("register_sky: `domain` must be a domain id")) << answer;
  }
  // None of the refused calls may leave a partial sky behind. This has to be checked before the
  // next call, which succeeds: 128 characters is the longest domain accepted.
  EXPECT_TRUE(vm_->registered_skies().empty());
  EXPECT_EQ(sky("b", "keyframes = {" + frame + "}, domain = '" + std::string(128, 'd') + "'"),
            "ok: nil");
}

TEST_F(SkiesTest, SkiesReadBackSortedCopiedAndRanked) {
  // `frames` is still nil in `b`, and a nil value in a table constructor is the same as leaving
  // the field out, hence the message about a missing field.
  ASSERT_EQ(sky("b",
                "keyframes = frames, start_time = 7.25, cave_fog = {r = 2, g = 0.5, b = -1}"),
            "register_sky: missing required field `keyframes`");  // no global `frames`
  // The frames are given out of time order, two of them share the time 0.25, and only the first
  // sets `grade` and `stars`. `frames` is a global of `b`, so the later calls run in that mod can
  // reach it.
  ASSERT_EQ(eval("b",
                 "(function() frames = {"
                 "{time = 0.75, intensity = 0.5, sky = {1, 2, 3}, sun = {5, 5, 5}, "
                 "grade = {gamma = 2, tint = {1, 2, 3}}, stars = 0.5}, "
                 "{time = 0.25, intensity = 0, sky = {0, 0, 0}, sun = {0, 0, 0}}, "
                 "{time = 0.25, intensity = 1, sky = {1, 1, 1}, sun = {1, 1, 1}}} "
                 "return 'set' end)()"),
            "set");
  ASSERT_EQ(sky("b",
                "keyframes = frames, start_time = 7.25, cave_fog = {r = 2, g = 0.5, b = -1}"),
            "ok: nil");
  // The registry holds its own copy: changing the mod's table afterwards changes nothing.
  ASSERT_EQ(eval("b", "(function() frames[1].time = 0.1 frames[4] = 5 return 'x' end)()"), "x");
  ASSERT_EQ(sky("a", std::string("keyframes = {") + kFrame + "}"), "ok: nil");
  // `c` registers for the moon before `b` does, so `b` winning there cannot come from having
  // registered first.
  ASSERT_EQ(sky("c", std::string("keyframes = {") + kFrame + "}, domain = 'moon'"), "ok: nil");
  ASSERT_EQ(sky("b", std::string("keyframes = {") + kFrame + "}, domain = 'moon', start_time = -0.25"),
            "ok: nil");
  ASSERT_EQ(sky("b", std::string("keyframes = {") + kFrame + "}, domain = 'moon', start_time = 1"),
            "ok: nil");  // replaces b's first moon sky

  auto skies = vm_->registered_skies();
  // Five accepted calls give two skies, as only the winner for each domain is listed, with the sky
  // that names no domain first.
  ASSERT_EQ(skies.size(), 2u);
  const vm::Sky& sky0 = skies[0];
  EXPECT_EQ(sky0.mod_id, "b");  // an ordinary mod beats the reference mod `a`
  EXPECT_EQ(sky0.domain, std::nullopt);
  EXPECT_EQ(sky0.day_length_ticks, 24000u);
  // Only the fraction of a start time counts, so 7.25 becomes 0.25. It is exact in binary, which
  // makes the plain equality sound.
  EXPECT_EQ(sky0.start_time, 0.25f);
  // Cave fog is clamped to 0..1 per channel: 2 becomes 1 and -1 becomes 0. Keyframe colours are
  // not, as the sky of {1, 2, 3} below comes back whole.
  EXPECT_EQ(sky0.cave_fog, (std::array<float, 3>{1.0f, 0.5f, 0.0f}));
  ASSERT_EQ(sky0.keyframes.size(), 3u);
  EXPECT_EQ(sky0.keyframes[0].intensity, 0.0f);  // equal times keep the given order
  EXPECT_EQ(sky0.keyframes[1].intensity, 1.0f);
  // Still 0.75, although the mod has since set that frame's time to 0.1.
  EXPECT_EQ(sky0.keyframes[2].time, 0.75f);
  EXPECT_EQ(sky0.keyframes[2].sky, (std::array<float, 3>{1, 2, 3}));
  EXPECT_EQ(sky0.keyframes[2].gamma, 2.0f);
  EXPECT_EQ(sky0.keyframes[2].tint, (std::array<float, 3>{1, 2, 3}));
  // This frame's `grade` gave gamma and tint but no exposure, so exposure takes its default of 1
  // on its own.
  EXPECT_EQ(sky0.keyframes[2].exposure, 1.0f);
  EXPECT_EQ(sky0.keyframes[2].stars, 0.5f);
  EXPECT_EQ(sky0.keyframes[0].gamma, 1.0f);

  EXPECT_EQ(skies[1].mod_id, "b");  // between ordinary mods the smaller id
  EXPECT_EQ(skies[1].domain, "moon");
  // A start time of 1 wraps to 0. It also shows which of b's two moon skies is kept, since the
  // earlier one, with -0.25, would read 0.75.
  EXPECT_EQ(skies[1].start_time, 0.0f);
  EXPECT_EQ(skies[1].cave_fog, (std::array<float, 3>{0.05f, 0.05f, 0.06f}));
  auto only_a = vm_->sky_for(std::nullopt);
  ASSERT_TRUE(only_a);
  EXPECT_EQ(only_a->mod_id, "b");
  // A domain without a sky of its own gets none; the lookup does not fall back to the sky that has
  // no domain.
  EXPECT_FALSE(vm_->sky_for("mars"));
}

TEST_F(SkiesTest, StartTimeDefaultsAndWraps) {
  ASSERT_EQ(sky("c", std::string("keyframes = {") + kFrame + "}"), "ok: nil");
  EXPECT_EQ(vm_->registered_skies().at(0).start_time, 0.35f);
  ASSERT_EQ(sky("c", std::string("keyframes = {") + kFrame + "}, start_time = -0.25"), "ok: nil");
  // Wrapping goes upwards for negatives: -0.25 becomes 0.75. The second call replaced the mod's
  // first sky, so index 0 is the new one.
  EXPECT_EQ(vm_->registered_skies().at(0).start_time, 0.75f);
}

TEST_F(SkiesTest, CloudsAreSanitisedAndRanked) {
  EXPECT_EQ(vm_->registered_clouds(), std::nullopt);
  ASSERT_EQ(run("a", "game.register_clouds{}"), "ok: nil");
  // An empty table still registers a deck. Its octaves and shade are set here by hand, and the
  // other values must equal those of a default-constructed CloudLayer.
  atmosphere::CloudLayer defaults;
  defaults.octaves = 3;
  defaults.shade = {0.42f, 0.44f, 0.58f};
  EXPECT_EQ(vm_->registered_clouds(), defaults);

  // Numbers out of range are corrected, not refused: octaves 0 rises to 1, detail 9 drops to 4,
  // thickness 5000 to 1024 and drift 200 to 64. A negative frequency is swapped for a fixed
  // substitute instead of being moved to the nearest bound.
  ASSERT_EQ(run("c", "game.register_clouds{octaves = 0, detail = 9, thickness = 5000, "
                     "frequency = -1, drift = {x = 200}, colour = {r = 0.5, 2, 3}}"),
            "ok: nil");
  auto deck = vm_->registered_clouds();
  ASSERT_TRUE(deck);
  EXPECT_EQ(deck->octaves, 1);
  EXPECT_EQ(deck->detail, 4);
  EXPECT_EQ(deck->thickness, 1024.0f);
  EXPECT_EQ(deck->frequency, atmosphere::kFrequencySubstitute);
  EXPECT_EQ(deck->drift_x, 64.0f);
  EXPECT_EQ(deck->drift_z, 0.0f);
  // In `{r = 0.5, 2, 3}` position 1 holds 2 and position 2 holds 3. Red is taken by name, so the 2
  // goes unused; green finds the 3 and comes back as 2; blue has neither a name nor a position and
  // gets 1.
  EXPECT_EQ(deck->colour, (std::array<float, 3>{0.5f, 2.0f, 1.0f}));  // g from position 2

  ASSERT_EQ(run("b", "game.register_clouds{base = 100}"), "ok: nil");
  EXPECT_EQ(vm_->registered_clouds()->base, 100.0f);  // b beats c, both beat a

  EXPECT_EQ(run("b", "game.register_clouds{color = {1, 1, 1}}"),
            "register_clouds: unknown field `color`");
  // A value of the wrong type is refused outright, unlike a number that is merely out of range.
  EXPECT_NE(run("b", "game.register_clouds{colour = 'white'}"), "ok: nil");
  EXPECT_NE(run("b", "game.register_clouds{drift = {x = 'east'}}"), "ok: nil");
  // The refused calls came from `b` itself, so this shows that a failed call leaves the mod's
  // earlier deck in place.
  EXPECT_EQ(vm_->registered_clouds()->base, 100.0f);
  close_registration();
  EXPECT_EQ(run("b", "game.register_clouds{}"), "mod `b`: registration is closed");
  EXPECT_EQ(sky("b", std::string("keyframes = {") + kFrame + "}"),
            "mod `b`: registration is closed");
}

}  // namespace
}  // namespace orrvik_core::script
