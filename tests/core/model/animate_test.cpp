// Pose evaluation: clip sampling, overrides and the parent chain.
#include "core/model/animate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace model_animate_test {

using namespace orrvik_core::model;
using animate::joint_matrices_with;
using animate::JointOverride;
using animate::multiply;
using animate::skinning_matrices_with;

Mat4 translation(float x, float y, float z) {
  Mat4 m = kIdentity;
  m[12] = x;
  m[13] = y;
  m[14] = z;
  return m;
}

// One root joint and a child one unit above it.
Skin two_joints() {
  Skin skin;
  skin.joints.push_back(Joint{.name = "root", .rest = {}, .inverse_bind = kIdentity, .parent = {}});
  skin.joints.push_back(Joint{.name = "child",
                              .rest = {.translation = {0, 1, 0}},
                              .inverse_bind = translation(0, -1, 0),
                              .parent = 0});
  return skin;
}

Clip slide(float duration) {
  return Clip{"slide",
              {Channel{.times = {0, 1},
                       .values = {0, 0, 0, 1, 0, 0},
                       .path = ChannelPath::Translation,
                       .joint = 0}},
              duration};
}

TEST(Posing, MultiplyAppliesTheRightFactorFirst) {
  Mat4 scale = kIdentity;
  scale[0] = 2;
  // (T × S) moves a point after scaling it: its translation column stays (1, 0, 0).
  const Mat4 ts = multiply(translation(1, 0, 0), scale);
  EXPECT_EQ(ts[0], 2);
  EXPECT_EQ(ts[12], 1);
  const Mat4 st = multiply(scale, translation(1, 0, 0));
  EXPECT_EQ(st[12], 2);
}

TEST(Posing, ClipsLoopOverTheirDuration) {
  const Skin skin = two_joints();
  const Clip clip = slide(1.0f);
  const struct {
    float time, x;
  } rows[] = {{2.25f, 0.25f}, {-0.25f, 0.75f}, {0.5f, 0.5f}, {1.0f, 0.0f}};
  for (const auto& row : rows) {
    const auto world = joint_matrices_with(skin, &clip, {}, row.time);
    EXPECT_FLOAT_EQ(world[0][12], row.x) << row.time;
    EXPECT_FLOAT_EQ(world[1][12], row.x) << "the child moves with its parent";
    EXPECT_FLOAT_EQ(world[1][13], 1.0f);
  }
  // A clip shorter than its last key wraps before reaching it.
  const Clip short_clip = slide(0.5f);
  EXPECT_FLOAT_EQ(joint_matrices_with(skin, &short_clip, {}, 0.75f)[0][12], 0.25f);
}

TEST(Posing, NoClipOrZeroDurationStandsAtRest) {
  const Skin skin = two_joints();
  const Clip still = slide(0.0f);
  const Clip nan = slide(std::nanf(""));
  for (const Clip* clip : {static_cast<const Clip*>(nullptr), &still, &nan}) {
    const auto skinning = skinning_matrices_with(skin, clip, {}, 0.3f);
    ASSERT_EQ(skinning.size(), 2u);
    for (const Mat4& m : skinning) EXPECT_EQ(m, kIdentity);
  }
}

TEST(Posing, RotationKeysBlendTheShortWayAndNormalise) {
  Skin skin;
  skin.joints.push_back(Joint{});
  const float s = std::sin(0.3f), c = std::cos(0.3f);
  // Keys q and −q: the same turn, so q at every time.
  const Clip same{"same",
                  {Channel{.times = {0, 1},
                           .values = {s, 0, 0, c, -s, 0, 0, -c},
                           .path = ChannelPath::Rotation,
                           .joint = 0}},
                  1};
  for (const float t : {0.0f, 0.3f, 0.5f, 0.9f}) {
    const Mat4 m = joint_matrices_with(skin, &same, {}, t)[0];
    EXPECT_NEAR(m[5], 1 - 2 * s * s, 1e-6f) << t;
    EXPECT_NEAR(m[6], 2 * s * c, 1e-6f) << t;
  }
  // A zero quaternion blends to length 0: the identity.
  const Clip zero{
      "zero",
      {Channel{.times = {0}, .values = {0, 0, 0, 0}, .path = ChannelPath::Rotation, .joint = 0}},
      1};
  EXPECT_EQ(joint_matrices_with(skin, &zero, {}, 0.5f)[0], kIdentity);
}

TEST(Posing, SingleKeyHoldsAndBrokenChannelsAreSkipped) {
  Skin skin = two_joints();
  const Clip clip{
      "held",
      {Channel{.times = {0.5f}, .values = {0, 0, 3}, .path = ChannelPath::Translation, .joint = 0},
       Channel{.times = {0}, .values = {9, 9, 9}, .path = ChannelPath::Translation, .joint = 20},
       Channel{.times = {0, 1}, .values = {9, 9, 9}, .path = ChannelPath::Scale, .joint = 1},
       Channel{.times = {}, .values = {}, .path = ChannelPath::Scale, .joint = 1}},
      2};
  for (const float t : {0.0f, 1.7f}) {
    const auto world = joint_matrices_with(skin, &clip, {}, t);
    EXPECT_EQ(world[0], translation(0, 0, 3));
    EXPECT_EQ(world[1], translation(0, 1, 3));
  }
}

TEST(Posing, OverridesApplyInListOrderInsideTheJoint) {
  const Skin skin = two_joints();
  Mat4 scale = kIdentity;
  scale[0] = 2;
  const std::vector<JointOverride> overrides{{0, scale}, {0, translation(1, 0, 0)}};
  const auto world = joint_matrices_with(skin, nullptr, overrides, 0);
  // L × S × T: the translation is scaled too.
  EXPECT_EQ(world[0][12], 2);
  EXPECT_EQ(world[1][12], 2) << "children move with the bent joint";
}

TEST(Posing, EmptySkinAndOutOfOrderParents) {
  EXPECT_TRUE(joint_matrices_with(Skin{}, nullptr, {}, 0).empty());
  EXPECT_TRUE(skinning_matrices_with(Skin{}, nullptr, {}, 0).empty());
  // A hand-built skin whose joint 0 names joint 1 as parent: joint 0 is taken as a root,
  // and no world matrix is read before it is computed.
  Skin skin = two_joints();
  skin.joints[0].parent = 1;
  skin.joints[0].rest.translation = {5, 0, 0};
  skin.joints[1].parent = 1;
  const auto world = joint_matrices_with(skin, nullptr, {}, 0);
  EXPECT_EQ(world[0], translation(5, 0, 0));
  EXPECT_EQ(world[1], translation(0, 1, 0));
}

}  // namespace model_animate_test
