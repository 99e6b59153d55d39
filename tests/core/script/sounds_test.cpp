// Sounds, cues, loops and the clock from a mod: what reaches the sound service after the
// names are qualified and the numbers clamped, the binding list, and every refusal text.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/world/sound_access.h"
#include "registration_fixture.h"

namespace orrvik_core::script {
namespace {

using identity::PlayerUuid;

// Runs Lua calls as the mods `birds` and `other` and compares both the reply text and the values a
// recording sound service received. The fixture loads `birds` and then `other`, so four bindings
// stand in a known order before a test body starts. The VM gets the service only through attach(),
// which lets a test make the same call with and without it. play, start_loop and stop_loop return
// 4, 5 and 6, so an `ok:` reply shows which of them was reached.
struct RecordingSound : sound::Access {
  // Holds the arguments of one stop_loop call. The id is an owned string because the call passes a
  // string_view, which need not outlive it.
  struct Stop {
    std::string id;
    std::uint32_t fade_ticks = 0;
    std::optional<PlayerUuid> player;
    // Lets a test compare the whole list of stops with one EXPECT_EQ.
    bool operator==(const Stop&) const = default;
  };
  std::vector<sound::Sound> played;
  std::vector<sound::LoopRequest> loops;
  std::vector<Stop> stops;
  std::vector<float> times;
  // A quarter is exact in binary, so the reply reads 0.25 with no rounding digits.
  float time = 0.25f;
  std::uint32_t play(const sound::Sound& s) override {
    played.push_back(s);
    return 4;
  }
  std::uint32_t start_loop(const sound::LoopRequest& loop) override {
    loops.push_back(loop);
    return 5;
  }
  float time_of_day() override { return time; }
  bool set_time_of_day(float t) override {
    times.push_back(t);
    return true;
  }
  std::uint32_t stop_loop(std::string_view id, std::uint32_t fade_ticks,
                          std::optional<PlayerUuid> player) override {
    stops.push_back({std::string(id), fade_ticks, player});
    return 6;
  }
};

class SoundsTest : public testing::RegistrationFixture {
 protected:
  // Loading order decides binding order: the three from `birds` come before the one from `other`.
  // A failed ASSERT_TRUE here keeps the test body from running on a half-built list.
  void SetUp() override {
    RegistrationFixture::SetUp();
    ASSERT_TRUE(load("birds",
                     "game.bind_sound('chirp', 'tweet')\n"
                     "game.bind_sound('engine:jump', 'other:thud')\n"
                     "game.bind_sound('song', 'first')\n"));
    ASSERT_TRUE(load("other", "game.bind_sound('birds:song', 'last')\n"));
  }
  // Ownership is shared, so the test can go on reading the records and changing `time` after the
  // VM has the service.
  void attach() { vm_->set_sound_access(sound_); }

  std::shared_ptr<RecordingSound> sound_ = std::make_shared<RecordingSound>();
};

TEST_F(SoundsTest, BindingsAreQualifiedAndKeptInCallOrder) {
  // Each row is cue, sound and the mod that made the binding. A bare name gains the caller's id,
  // while `engine:jump` and `other:thud` keep theirs. `birds:song` appears twice, since a later
  // binding does not replace the earlier entry.
  const std::vector<vm::CueBinding> expected{
      {"birds:chirp", "birds:tweet", "birds"},
      {"engine:jump", "other:thud", "birds"},
      {"birds:song", "birds:first", "birds"},
      {"birds:song", "other:last", "other"},
  };
  EXPECT_EQ(vm_->registered_bindings(), expected);
}

// Every refusal a mod can meet, with its exact text; before and after a service is
// attached the checks are the same.
TEST_F(SoundsTest, RefusalsGiveTheirTexts) {
  struct Row {
    std::string call;
    std::string error;
  };
  // Spliced into calls that test another field, so that a missing position is not what gets them
  // refused.
  const std::string kPos = "pos = {x = 0, y = 0, z = 0}";
  // In Lua 0/0 is a NaN and -1/0 is negative infinity. 1e300 is finite as a double but too large
  // for a float, and it meets the same refusal. For entities, 1.5 and -1.0 are both floats yet
  // give different texts.
  const Row rows[] = {
      {"game.cue{cue = 'engine:land', " + kPos + "}",
       "`engine:land` is the engine's to emit; a mod may bind a sound to it but not raise it"},
      {"game.set_time_of_day(0/0)",
       "set_time_of_day: the time is 0..1, midnight to midnight, and not a NaN"},
      {"game.set_time_of_day(-1/0)",
       "set_time_of_day: the time is 0..1, midnight to midnight, and not a NaN"},
      {"game.set_time_of_day(1e300)",
       "set_time_of_day: the time is 0..1, midnight to midnight, and not a NaN"},
      {"game.stop_loop(42)",
       "stop_loop takes the loop's id, or a table with `id`, `fade_ticks` and `player`"},
      {"game.stop_loop()",
       "stop_loop takes the loop's id, or a table with `id`, `fade_ticks` and `player`"},
      {"game.play_loop{id = 'other:storm', sound = 's'}",
       "mod `birds` may not register into namespace `other`: a mod owns only its own id as a "
       "namespace"},
      {"game.stop_loop('other:storm')",
       "mod `birds` may not register into namespace `other`: a mod owns only its own id as a "
       "namespace"},
      {"game.play_loop{id = 'storm', sound = 's', player = 'xyz'}",
       "play_loop: `player` is a player's UUID in hex, not `xyz`"},
      {"game.stop_loop{id = 'storm', player = 'xyz'}",
       "stop_loop: `player` is a player's UUID in hex, not `xyz`"},
      {"game.cue{cue = 'chirp', " + kPos + ", player = 'xyz'}",
       "cue: `player` is a player's UUID in hex, not `xyz`"},
      {"game.play_sound{sound = 's', " + kPos + ", entity = 1.5}",
       "an entity id must be a whole number, not 1.5"},
      {"game.play_sound{sound = 's', " + kPos + ", entity = -1.0}",
       "an entity id must be an integer, not number"},
      {"game.play_sound{sound = 's', " + kPos + ", entity = '7'}",
       "an entity id must be an integer, not string"},
      {"game.play_sound{pos = {x = 0, y = 0, z = 0}}", "`sound`: expected a string, got nil"},
      {"game.play_sound{sound = 's', entity = 7}", "`pos`: expected a table, got nil"},
      {"game.play_sound{sound = 's', pos = {x = 0, z = 0}}", "`pos.y`: expected a number, got nil"},
      {"game.play_loop{id = 'storm', sound = 's', everywhere = 1}",
       "`everywhere`: expected a boolean, got integer"},
  };
  // The pass without a service has to come first, because attach() is not undone between passes.
  for (bool attached : {false, true}) {
    if (attached) attach();
    for (const Row& row : rows) EXPECT_EQ(run("birds", row.call), row.error) << row.call;
  }
  // The second pass ran with the service attached, so empty lists show that each refusal came
  // before the service was called.
  EXPECT_TRUE(sound_->played.empty());
  EXPECT_TRUE(sound_->loops.empty());
  EXPECT_TRUE(sound_->stops.empty());
  EXPECT_TRUE(sound_->times.empty());
}

TEST_F(SoundsTest, BindingAfterTheFreezeIsRefused) {
  close_registration();
  EXPECT_EQ(run("birds", "game.bind_sound('chirp', 'tweet')"),
            "mod `birds`: registration is closed");
  // The four bindings from SetUp remain, so the refused call added nothing.
  EXPECT_EQ(vm_->registered_bindings().size(), 4u);
}

TEST_F(SoundsTest, ACueFindsItsLastBindingAndAnUnboundCueIsNothing) {
  attach();
  // Unbound: 0, and the missing `pos` is never looked at.
  EXPECT_EQ(run("birds", "game.cue{cue = 'land'}"), "ok: 0");
  // A `pos` that is not a table would be an error for a bound cue; the 0 shows that the binding is
  // looked up first.
  EXPECT_EQ(run("birds", "game.cue{cue = 'other:chirp', pos = 'not a table'}"), "ok: 0");
  EXPECT_TRUE(sound_->played.empty());
  // The bare `chirp` becomes `birds:chirp`, whose binding names `birds:tweet`, and that is the
  // sound the service gets.
  EXPECT_EQ(run("birds", "game.cue{cue = 'chirp', pos = {x = 1, y = 2, z = 3}}"), "ok: 4");
  ASSERT_EQ(sound_->played.size(), 1u);
  EXPECT_EQ(sound_->played[0].sound, "birds:tweet");
  EXPECT_EQ(sound_->played[0].pos, (std::array<double, 3>{1, 2, 3}));
  // Two mods bound birds:song; the binding made last wins, whoever raises it.
  EXPECT_EQ(run("other", "game.cue{cue = 'birds:song', pos = {x = 0, y = 0, z = 0}}"), "ok: 4");
  EXPECT_EQ(sound_->played.back().sound, "other:last");
}

TEST_F(SoundsTest, PlayedSoundsAreClampedNotRefused) {
  attach();
  struct Row {
    std::string fields;
    sound::Sound expected;
  };
  // Matches the string.rep('A', 64) in the last row; the dereference needs from_hex to accept
  // those 64 digits.
  const auto p = *PlayerUuid::from_hex(std::string(64, 'A'));
  // Entity -1 is expected as the same 64 bits read unsigned, which is the largest value.
  constexpr std::uint64_t kAllBits = std::numeric_limits<std::uint64_t>::max();
  // The expected fields run entity, sound, position, radius, gain, player. Left out, radius is 16
  // and gain is 1. NaN or infinite coordinates become 0 and a NaN radius falls back to 16, while
  // radius 1e300 is cut to 512 and gains of 100 and -1 become 8 and 0. 2^53 is a float in Lua, but
  // a whole one, so it is accepted as an entity.
  const Row rows[] = {
      {"sound = 'ping', pos = {x = 1, y = 2.5, z = -3}",
       {std::nullopt, "birds:ping", {1, 2.5, -3}, 16, 1, std::nullopt}},
      {"sound = 'other:ping', pos = {x = 0/0, y = 1/0, z = 2}, radius = 0/0, gain = 100",
       {std::nullopt, "other:ping", {0, 0, 2}, 16, 8, std::nullopt}},
      {"sound = 'ping', pos = {x = 0, y = 0, z = 0}, radius = 1e300, gain = -1, entity = -1",
       {kAllBits, "birds:ping", {0, 0, 0}, 512, 0, std::nullopt}},
      {"sound = 'ping', pos = {x = 0, y = 0, z = 0}, entity = 2^53, player = string.rep('A', 64)",
       {std::uint64_t{1} << 53, "birds:ping", {0, 0, 0}, 16, 1, p}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(run("birds", "game.play_sound{" + row.fields + "}"), "ok: 4") << row.fields;
    // Calling back() on an empty vector is undefined, so the test stops here if nothing was
    // recorded.
    ASSERT_FALSE(sound_->played.empty());
    EXPECT_EQ(sound_->played.back(), row.expected) << row.fields;
  }
}

TEST_F(SoundsTest, LoopsStayInTheModsNamespace) {
  attach();
  EXPECT_EQ(run("birds", "game.play_loop{id = 'storm', sound = 'rain', fade_ticks = 5000}"),
            "ok: 5");
  // The call gave no position, so the loop sits at the origin, and its fade of 5000 ticks is cut
  // to 1200.
  sound::LoopRequest expected{"birds:storm", "birds:rain", {0, 0, 0},   16, 1,
                              1200,          false,        std::nullopt};
  ASSERT_EQ(sound_->loops.size(), 1u);
  EXPECT_EQ(sound_->loops[0], expected);
  EXPECT_EQ(run("birds",
                "game.play_loop{id = 'birds:wind', sound = 'other:gust', everywhere = true, "
                "pos = {x = 4, y = 5, z = 6}, radius = 600, gain = 2, player = P}"),
            "ok: 5");
  // An id that already carries the mod's namespace is not prefixed again. Radius 600 is cut to
  // 512, gain 2 is within range and stays, and the omitted fade is 0.
  expected = {"birds:wind", "other:gust", {4, 5, 6}, 512, 2, 0, true, std::nullopt};
  // P is nil in this mod: the field is absent.
  EXPECT_EQ(sound_->loops[1], expected);

  // A bare string, a table with a bare id and a table with a qualified id must all reach the
  // service as `birds:storm` with no fade and no player.
  for (const std::string arg : {"'storm'", "{id = 'storm'}", "{id = 'birds:storm'}"})
    EXPECT_EQ(run("birds", "game.stop_loop(" + arg + ")"), "ok: 6") << arg;
  EXPECT_EQ(run("birds",
                "game.stop_loop{id = 'storm', fade_ticks = 5000, player = string.rep("
                "'b', 64)}"),
            "ok: 6");
  const RecordingSound::Stop plain{"birds:storm", 0, std::nullopt};
  const std::vector<RecordingSound::Stop> stops{
      plain, plain, plain, {"birds:storm", 1200, *PlayerUuid::from_hex(std::string(64, 'b'))}};
  EXPECT_EQ(sound_->stops, stops);
}

TEST_F(SoundsTest, TheClockPassesThroughAndIsNeutralWithoutAService) {
  // No service yet: counts 0, the clock 0 and unmoved; well-formed calls only.
  EXPECT_EQ(run("birds", "game.time_of_day()"), "ok: 0.0");
  // The reply is false because no service took the time, where the recording service would return
  // true.
  EXPECT_EQ(run("birds", "game.set_time_of_day(0.5)"), "ok: false");
  EXPECT_EQ(run("birds", "game.play_sound{sound = 's', pos = {x = 0, y = 0, z = 0}}"), "ok: 0");
  EXPECT_EQ(run("birds", "game.play_loop{id = 'l', sound = 's'}"), "ok: 0");
  EXPECT_EQ(run("birds", "game.stop_loop('l')"), "ok: 0");
  attach();
  EXPECT_EQ(run("birds", "game.time_of_day()"), "ok: 0.25");
  // Finite times outside 0..1 are the service's to wrap.
  EXPECT_EQ(run("birds", "game.set_time_of_day(1.25)"), "ok: true");
  EXPECT_EQ(run("birds", "game.set_time_of_day(-0.25)"), "ok: true");
  // Both values are exact in binary, so they can be compared as floats without a tolerance.
  EXPECT_EQ(sound_->times, (std::vector<float>{1.25f, -0.25f}));
}

}  // namespace
}  // namespace orrvik_core::script
