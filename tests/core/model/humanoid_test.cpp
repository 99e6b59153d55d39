// The built-in humanoid: its table, its mesh and its clips as posing sees them.
#include "core/model/humanoid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "core/model/animate.h"

namespace model_humanoid_test {

using namespace orrvik_core::model;

// A miss records a non-fatal failure and returns 0, so the test goes on with the root's index and
// may report further mismatches. ADD_FAILURE is used because the ASSERT macros cannot sit in a
// function that returns a value.
std::size_t joint_named(const Model& m, std::string_view name) {
  for (std::size_t i = 0; i < m.skin.joints.size(); ++i)
    if (m.skin.joints[i].name == name) return i;
  ADD_FAILURE() << "no joint " << name;
  return 0;
}

// The result refers into the model's own clip list, so the model must outlive it. The fallback to
// the first clip needs a model with at least one clip.
const Clip& clip_named(const Model& m, std::string_view name) {
  for (const Clip& c : m.clips)
    if (c.name == name) return c;
  ADD_FAILURE() << "no clip " << name;
  return m.clips.front();
}

// The angle a world matrix turns about +X, from its Y column.
float turn_about_x(const Mat4& m) {
  // Matrices are column-major, so elements 4 to 7 are the Y column. A turn by a about +X leaves
  // cos a in element 5 and sin a in element 6.
  return std::atan2(m[6], m[5]);
}

TEST(Humanoid, ShapeOfTheFigure) {
  const Model m = humanoid::humanoid();
  // With one joint carrying no box, ten boxes remain: 10 × 24 vertices is 240 and 10 × 36 indices
  // is 360.
  EXPECT_EQ(m.skin.joints.size(), 11u);
  EXPECT_EQ(m.vertices.size(), 240u);
  EXPECT_EQ(m.indices.size(), 360u);
  // Fatal on purpose, since the loop below indexes six clips.
  ASSERT_EQ(m.clips.size(), 6u);
  const char* names[] = {"idle", "walk", "run", "swing", "swim", "sneak"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(m.clips[i].name, names[i]);
  EXPECT_EQ(m, humanoid::humanoid()) << "the same model on every call";

  const auto [low, high] =
      std::ranges::minmax(m.vertices, {}, [](const Vertex& v) { return v.position[1]; });
  EXPECT_EQ(low.position[1], 0.0f);
  EXPECT_EQ(high.position[1], 5.4f);
  for (std::size_t i = 0; i < m.indices.size(); ++i) ASSERT_LT(m.indices[i], 240u);
  // Every vertex rigid on the joint of its box; "hips" has no box.
  for (const Vertex& v : m.vertices) {
    // This relies on "hips" being joint 0.
    EXPECT_NE(v.joints[0], 0);
    EXPECT_EQ(v.weights, (std::array<float, 4>{1, 0, 0, 0}));
  }
}

TEST(Humanoid, FacesTurnOutward) {
  // Each triangle's winding, counter-clockwise seen from outside, agrees with its normal.
  const Model m = humanoid::humanoid();
  for (std::size_t t = 0; t < m.indices.size(); t += 3) {
    const auto& a = m.vertices[m.indices[t]].position;
    const auto& b = m.vertices[m.indices[t + 1]].position;
    const auto& c = m.vertices[m.indices[t + 2]].position;
    const std::array<float, 3> u{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const std::array<float, 3> v{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    // The cross product of two edges points to the side from which the corners run
    // counter-clockwise. Only the sign of its dot product with the stored normal counts, and a
    // triangle without area would give 0 and fail.
    const std::array<float, 3> n{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                                 u[0] * v[1] - u[1] * v[0]};
    const auto& normal = m.vertices[m.indices[t]].normal;
    EXPECT_GT(n[0] * normal[0] + n[1] * normal[1] + n[2] * normal[2], 0) << t;
  }
}

TEST(Humanoid, HandHangsFromItsArm) {
  const Model m = humanoid::humanoid();
  const Joint& hand = m.skin.joints[4];
  EXPECT_EQ(hand.name, "hand.l");
  EXPECT_EQ(hand.parent, std::optional<std::uint8_t>(3));
  // The joint's rest offset is relative to its parent, whose height is 4.104. The subtraction is
  // repeated in float so that exact equality sees the same rounding.
  EXPECT_EQ(hand.rest.translation, (std::array<float, 3>{0, 3.2670002f - 4.104f, 0}));
  EXPECT_NEAR(hand.rest.translation[1], -0.837f, 1e-6f);
  // Elements 12 and 13 hold the translation. The inverse bind negates the joint's place in model
  // space, not its offset from the parent.
  EXPECT_EQ(hand.inverse_bind[12], -0.71999997f);
  EXPECT_EQ(hand.inverse_bind[13], -3.2670002f);
}

TEST(Humanoid, RestSkinningIsIdentity) {
  const Model m = humanoid::humanoid();
  // A null clip leaves the rest pose, where each joint's world matrix must cancel its inverse
  // bind.
  for (const Mat4& s : animate::skinning_matrices_with(m.skin, nullptr, {}, 0)) {
    for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR(s[i], kIdentity[i], 1e-6f);
  }
}

TEST(Humanoid, IdleBreathesAtItsMiddle) {
  const Model m = humanoid::humanoid();
  const Clip& idle = clip_named(m, "idle");
  // Rotation keys are x, y, z, w, so values 4 to 7 are the second key. An angle of 0.03 is stored
  // by its half: sin 0.015 and cos 0.015.
  const auto& values = idle.channels[0].values;
  // (0.0149994, 0, 0, 0.9998875), as written to seven digits.
  EXPECT_NEAR(values[4], 0.0149994f, 5e-8f);
  EXPECT_NEAR(values[7], 0.9998875f, 5e-8f);
  EXPECT_EQ(values[5], 0.0f);
  EXPECT_EQ(values[6], 0.0f);
  const auto world = animate::joint_matrices_with(m.skin, &idle, {}, 1.5f);
  EXPECT_NEAR(turn_about_x(world[joint_named(m, "chest")]), 0.03f, 1e-6f);
}

TEST(Humanoid, WalkSwingsLimbsAgainstEachOther) {
  const Model m = humanoid::humanoid();
  const Clip& walk = clip_named(m, "walk");
  EXPECT_EQ(walk.channels.size(), 4u);
  const auto half = animate::joint_matrices_with(m.skin, &walk, {}, 0.5f);
  // Half a second is the opposite extreme of the swing. Left leg and right leg have opposite
  // signs, and the left arm goes against the left leg.
  EXPECT_NEAR(turn_about_x(half[joint_named(m, "leg.l")]), -0.55f, 1e-6f);
  EXPECT_NEAR(turn_about_x(half[joint_named(m, "leg.r")]), 0.55f, 1e-6f);
  EXPECT_NEAR(turn_about_x(half[joint_named(m, "arm.l")]), 0.45f, 1e-6f);
  EXPECT_NEAR(turn_about_x(half[joint_named(m, "chest")]), 0.0f, 1e-6f);
  // A quarter second falls midway between the extremes, where all four limbs pass through zero.
  const auto quarter = animate::joint_matrices_with(m.skin, &walk, {}, 0.25f);
  for (const char* limb : {"leg.l", "leg.r", "arm.l", "arm.r"})
    EXPECT_NEAR(turn_about_x(quarter[joint_named(m, limb)]), 0.0f, 1e-6f) << limb;
}

TEST(Humanoid, RunLeansTheChest) {
  const Model m = humanoid::humanoid();
  const Clip& run = clip_named(m, "run");
  // Four limb channels plus one for the chest. The lean is sampled at several times because it
  // must hold steady instead of swinging.
  EXPECT_EQ(run.channels.size(), 5u);
  for (const float t : {0.0f, 0.17f, 0.45f}) {
    const auto world = animate::joint_matrices_with(m.skin, &run, {}, t);
    EXPECT_NEAR(turn_about_x(world[joint_named(m, "chest")]), 0.22f, 1e-6f) << t;
  }
}

TEST(Humanoid, SneakCrouchesFromTheRestHeight) {
  // The hips drop 0.648 cells from where they stand, so the figure stays above ground.
  const Model m = humanoid::humanoid();
  const Clip& sneak = clip_named(m, "sneak");
  const auto world = animate::joint_matrices_with(m.skin, &sneak, {}, 0.3f);
  // Element 13 is the Y translation: 2.43 − 0.648 = 1.782.
  EXPECT_FLOAT_EQ(world[joint_named(m, "hips")][13], 2.43f - 0.648f);
}

TEST(Humanoid, SwingChannelKeys) {
  // Five keys split the 2-second duration into quarters, with four floats each. The x part is the
  // sine of half the angle, so an angle of 0.5 gives sin 0.25 at key 2, and key 1 is the identity.
  const Channel c = humanoid::swing(7, true, 2.0f, 0.5f);
  EXPECT_EQ(c.joint, 7);
  EXPECT_EQ(c.path, ChannelPath::Rotation);
  EXPECT_EQ(c.times, (std::vector<float>{0, 0.5f, 1.0f, 1.5f, 2.0f}));
  ASSERT_EQ(c.values.size(), 20u);
  EXPECT_EQ(c.values[0], std::sin(-0.25f));  // flipped: −angle first
  EXPECT_EQ(c.values[8], std::sin(0.25f));
  EXPECT_EQ(c.values[4], 0.0f);
  EXPECT_EQ(c.values[7], 1.0f);
  const Clip still = humanoid::gait("g", 1.0f, 0.1f, 0.1f, 1e-8f);
  EXPECT_EQ(still.channels.size(), 4u) << "a lean within epsilon adds no chest channel";
}

}  // namespace model_humanoid_test
