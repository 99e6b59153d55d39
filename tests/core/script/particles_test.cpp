// Particles and badges: defaults, clamps and colour bytes of what reaches the service,
// the refusals with their texts, and the answer without a world.
#include <gtest/gtest.h>

#include <cmath>

#include "present_fixture.h"

namespace orrvik_core::script {
namespace {

using testing::PresentFixture;

// Runs short Lua calls to game.emit_particles and game.show_over in mod m and checks either what
// the recording particle service received or which error text came back. SetUp attaches the
// recording services once the mod is loaded; emit() and badge() then run one call, check the count
// it returns and hand out the newest record. That record lives in a vector, so a reference to it
// must be read before the next successful call appends another. The refusal tests compare texts,
// then check that nothing was recorded.
class ParticlesTest : public PresentFixture {
 protected:
  void SetUp() override {
    PresentFixture::SetUp();
    attach();
  }
  // Emits `spec`; the emission the service saw.
  const particle::Emission& emit(const std::string& spec) {
    // The 3 is the fixed answer of RecordingParticles::emit, so this also checks that the
    // service's count comes back to Lua.
    EXPECT_EQ(run("m", "game.emit_particles(" + spec + ")"), "ok: 3") << spec;
    // Static, so the returned reference stays valid when nothing was recorded; the check above has
    // failed by then.
    static const particle::Emission none;
    return particles_->emitted.empty() ? none : particles_->emitted.back();
  }
  // The entity id is fixed at 7 here; a test of another id has to call run() itself.
  const testing::RecordingParticles::Shown& badge(const std::string& spec) {
    EXPECT_EQ(run("m", "game.show_over(7, " + spec + ")"), "ok: 2") << spec;
    static const testing::RecordingParticles::Shown none;
    return particles_->shown.empty() ? none : particles_->shown.back();
  }
};

TEST_F(ParticlesTest, ABurstTakesItsDefaults) {
  const auto& e = emit("{pos = {x = 1, y = 2.5, z = -3}}");
  EXPECT_EQ(e.domain, "overworld");
  EXPECT_EQ(e.radius, 32.0f);
  EXPECT_EQ(e.player, std::nullopt);
  const particle::Burst& b = e.burst;
  EXPECT_EQ(b.pos, (std::array<double, 3>{1, 2.5, -3}));
  EXPECT_EQ(b.count, 8);
  EXPECT_EQ(b.colour, (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(b.size, 0.1f);
  EXPECT_EQ(b.lifetime, 1.0f);
  EXPECT_EQ(b.velocity, (std::array<float, 3>{}));
  EXPECT_EQ(b.area, (std::array<float, 3>{}));
  EXPECT_EQ(b.spread, 0.0f);
  EXPECT_EQ(b.gravity, 0.0f);
  EXPECT_TRUE(b.collide);
  EXPECT_EQ(b.texture, std::nullopt);
  EXPECT_EQ(emit("{pos = {x = 0, y = 0, z = 0, domain = ''}}").domain, "overworld");
  EXPECT_EQ(emit("{pos = {x = 0, y = 0, z = 0, domain = 'nether'}}").domain, "nether");
}

TEST_F(ParticlesTest, NumbersAreClampedNotRefused) {
  const auto& b =
      emit(
          "{pos = {x = 0/0, y = 1, z = 2}, count = 1000, size = 1e300, lifetime = -1, "
          "velocity = {y = 14, x = 100}, area = {z = 1/0}, spread = 0/0, gravity = -100, "
          "radius = 500, collide = false, colour = {r = 0.5, g = 0/0, b = -1}}")
          .burst;
  // 0/0 is NaN in Lua. A NaN coordinate becomes 0, while a missing one is refused, as
  // BurstRefusals shows for `pos.z`.
  EXPECT_EQ(b.pos[0], 0.0);
  EXPECT_EQ(b.count, 256);
  EXPECT_EQ(b.size, 4.0f);  // a huge finite size is large, not "not finite"
  EXPECT_EQ(b.lifetime, 0.0f);
  // x is cut from 100 to 64, and the z left out of the table is 0.
  EXPECT_EQ(b.velocity, (std::array<float, 3>{64, 14, 0}));
  // 1/0 is infinity, which becomes 0 instead of being cut to an upper bound as the finite 1e300
  // is.
  EXPECT_EQ(b.area, (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(b.spread, 0.0f);
  EXPECT_EQ(b.gravity, -64.0f);
  EXPECT_FALSE(b.collide);
  // 0.5 * 255 = 127.5 is cut to 127, not rounded. The NaN green and the missing alpha take the
  // default 255, and the negative blue is clamped to 0.
  EXPECT_EQ(b.colour, (std::array<std::uint8_t, 4>{127, 255, 0, 255}));
  EXPECT_EQ(particles_->emitted.back().radius, 128.0f);
  // A count of 0 still reaches the service: emit() expects its answer of 3.
  EXPECT_EQ(emit("{pos = {x = 0, y = 0, z = 0}, count = -5}").burst.count, 0);
  // A NaN radius falls back to the default 32, whereas the finite 500 above was cut to 128.
  EXPECT_EQ(emit("{pos = {x = 0, y = 0, z = 0}, radius = 0/0}").radius, 32.0f);
  // '0f' repeated 32 times gives the 64 hex characters a texture needs, which decode to 32 bytes
  // of 0x0F.
  const auto& targeted = emit(
      "{pos = {x = 0, y = 0, z = 0}, player = P, texture = "
      "string.rep('0f', 32)}");
  EXPECT_EQ(targeted.player, testing::player_p());
  particle::ContentHash hash;
  hash.fill(0x0F);
  EXPECT_EQ(targeted.burst.texture, hash);
}

TEST_F(ParticlesTest, BurstRefusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "emit_particles needs a `pos` table"},
      {"{pos = 5}", "emit_particles needs a `pos` table"},
      {"{pos = {x = 0, y = 0, z = 0}, colour = 5}",
       "emit_particles: `colour` is a table { r, g, b, a }"},
      {"{pos = {x = 0, y = 0, z = 0}, velocity = 3}",
       "emit_particles: `velocity` is a table { x, y, z }"},
      {"{pos = {x = 0, y = 0, z = 0}, area = 'wide'}",
       "emit_particles: `area` is a table { x, y, z }"},
      {"{pos = {x = 0, y = 0, z = 0}, player = 'bob'}",
       "emit_particles: `player` is a player's UUID in hex, not `bob`"},
      {"{pos = {x = 0, y = 0, z = 0}, texture = 'abc'}",
       "`texture` must be a content hash: 64 hex characters, as game.content_hash answers"},
      {"{pos = {x = 0, y = 0}}", "`pos.z`: expected a number, got nil"},
  };
  for (const auto& [spec, expected] : cases)
    EXPECT_EQ(run("m", std::string("game.emit_particles(") + spec + ")"), expected) << spec;
  // A spec that is no table fails as a Lua argument error, so only the stable part of its text is
  // searched for.
  EXPECT_NE(run("m", "game.emit_particles(5)").find("bad argument #1 to 'emit_particles'"),
            std::string::npos);
  EXPECT_TRUE(particles_->emitted.empty());
}

TEST_F(ParticlesTest, BadgesTakeTheirDefaultsAndClamps) {
  const std::string picture = "picture = string.rep('ab', 32)";
  // Read in full before the next badge() call, which may move the records.
  const auto& plain = badge("{" + picture + "}");
  EXPECT_EQ(plain.badge.entity, 7u);
  EXPECT_EQ(plain.badge.count, 1);
  EXPECT_EQ(plain.badge.seconds, 2.0f);
  EXPECT_EQ(plain.badge.size, 0.4f);
  EXPECT_EQ(plain.badge.colour, (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(plain.radius, 32.0f);
  EXPECT_EQ(plain.badge.picture[31], 0xAB);
  const auto& clamped = badge("{" + picture +
                              ", count = 100, seconds = 0/0, size = 9, radius = -1, "
                              "colour = {r = 0.5, a = 0/0}, player = P}");
  EXPECT_EQ(clamped.badge.count, 16);
  // NaN seconds take the default 2, not a bound of the range.
  EXPECT_EQ(clamped.badge.seconds, 2.0f);
  EXPECT_EQ(clamped.badge.size, 4.0f);
  EXPECT_EQ(clamped.radius, 0.0f);
  EXPECT_EQ(clamped.badge.colour, (std::array<std::uint8_t, 4>{127, 255, 255, 255}));
  EXPECT_EQ(clamped.player, testing::player_p());
  // An explicit 0 is kept and sent; only a missing count becomes 1.
  EXPECT_EQ(badge("{" + picture + ", count = 0}").badge.count, 0);
  // A float with a whole value is accepted as an id: 3.0 arrives as 3, while 3.5 is refused below.
  EXPECT_EQ(run("m", "game.show_over(3.0, {" + picture + "})"), "ok: 2");
  EXPECT_EQ(particles_->shown.back().badge.entity, 3u);
}

TEST_F(ParticlesTest, BadgeRefusals) {
  // The two rows with a bad id have no picture either, yet the id is what gets reported, so it is
  // checked first.
  const std::pair<const char*, const char*> cases[] = {
      {"7, {}",
       "`picture` must be a content hash: 64 hex characters, as game.content_hash answers"},
      {"3.5, {}", "an entity id must be a whole number, not 3.5"},
      {"'e', {}", "an entity id must be an integer, not string"},
      {"7, {picture = string.rep('ab', 32), colour = 1}",
       "show_over: `colour` is a table { r, g, b, a }"},
      {"7, {picture = string.rep('ab', 32), player = 'x'}",
       "show_over: `player` is a player's UUID in hex, not `x`"},
  };
  for (const auto& [args, expected] : cases)
    EXPECT_EQ(run("m", std::string("game.show_over(") + args + ")"), expected) << args;
  EXPECT_TRUE(particles_->shown.empty());
}

TEST_F(ParticlesTest, WithoutAWorldNobodyIsTold) {
  // attach() is not called again after make_vm, so this VM has no particle service; m has to be
  // loaded again before run() can use it.
  make_vm(4u << 20, 1'000'000);
  ASSERT_TRUE(load("m", ""));
  EXPECT_EQ(run("m", "game.emit_particles{pos = {x = 0, y = 0, z = 0}}"), "ok: 0");
  EXPECT_EQ(run("m", "game.show_over(1, {picture = string.rep('ab', 32)})"), "ok: 0");
}

}  // namespace
}  // namespace orrvik_core::script
