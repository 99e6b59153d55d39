// Posing skinned figures on the CPU: which clip a figure plays, the arms bent by carried
// items, attachments, the model scale rule, the cull radius, buffer growth and culling.
#include "client/render/skinned.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "client/render/null_renderer.h"
#include "core/model/animate.h"
#include "core/model/humanoid.h"

namespace skinned_cpu_test {

namespace skinned = client::render::skinned;
namespace model = orrvik_core::model;
namespace animate = orrvik_core::model::animate;
using client::render::Frustum;
using client::render::Mat4;

/// Joints named as given, each a root one cell above the origin.
model::Model jointed(std::initializer_list<const char*> names) {
  // The position of a name in the list becomes its joint index, so {"chest", "arm.l", "arm.r"}
  // puts "arm.r" at index 2. The tests below compare override indices against that order.
  model::Model m;
  for (const char* name : names) {
    model::Joint j;
    j.name = name;
    // The lift keeps the rest matrix from being the identity, so a pose comes out as the identity
    // only once an inverse bind takes the lift away again.
    j.rest.translation = {0, 1, 0};
    m.skin.joints.push_back(j);
  }
  return m;
}

/// A clip named `name` turning joint 0 about z by `angle` throughout.
model::Clip turning(const char* name, float angle) {
  model::Channel c;
  c.path = model::ChannelPath::Rotation;
  c.joint = 0;
  c.times = {0, 1};
  // A quaternion holds the half angle, and a turn about z has the form (0, 0, sin(angle / 2),
  // cos(angle / 2)).
  const float s = std::sin(angle / 2);
  const float w = std::cos(angle / 2);
  // Both keys hold the same quaternion, four floats per key, so sampling at 0.5 or at any other
  // clock gives the same turn and the tests need not care about interpolation.
  c.values = {0, 0, s, w, 0, 0, s, w};
  return {name, {c}, 1.0f};
}

// The clips are stored in an order that differs from the gait numbers. "sneak" sits at index 0, so
// using the gait as an index would give gait 0 the wrong clip.
TEST(SkinnedPosing, GaitPicksTheClipByNameAndIdleForAnyOtherValue) {
  model::Model m = jointed({"root"});
  for (const char* name : {"sneak", "idle", "walk", "run", "swing", "swim"}) {
    m.clips.push_back(turning(name, 0.1f));
  }
  const struct {
    std::uint8_t gait;
    const char* clip;
  } cases[] = {{0, "idle"}, {1, "walk"},  {2, "run"},  {3, "swing"},
               {4, "swim"}, {5, "sneak"}, {6, "idle"}, {255, "idle"}};
  for (const auto& c : cases) {
    const model::Clip* clip = skinned::clip_for(m, c.gait);
    // Asserted rather than expected, because the next line reads through the pointer.
    ASSERT_NE(clip, nullptr) << int{c.gait};
    EXPECT_EQ(clip->name, c.clip) << int{c.gait};
  }
  // The first of two clips of one name.
  m.clips.insert(m.clips.begin(), turning("walk", 0.7f));
  // The result points into the model's own clip list. Both clips are named "walk", so their
  // addresses tell them apart where a name check could not.
  EXPECT_EQ(skinned::clip_for(m, 1), &m.clips.front());
}

TEST(SkinnedPosing, AModelWithoutTheClipStandsInItsRestPose) {
  model::Model m = jointed({"root"});
  // Matrices are column-major, so the last four values are a translation of −1 along y. That
  // cancels the +1 rest translation given by jointed.
  m.skin.joints[0].inverse_bind = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -1, 0, 1};
  m.clips.push_back(turning("walk", 1.0f));
  // Gait 0 asks for "idle" and this model has just "walk". The lookup gives null instead of some
  // other clip, and pose_into then has to cope with that null.
  EXPECT_EQ(skinned::clip_for(m, 0), nullptr);
  std::vector<Mat4> palette;
  skinned::pose_into(m, {.clock = 0.5f, .gait = 0}, palette);
  ASSERT_EQ(palette.size(), 1u);
  EXPECT_EQ(palette[0], model::kIdentity);  // rest times its own inverse bind
  // Walking turns it.
  skinned::pose_into(m, {.clock = 0.5f, .gait = 1}, palette);
  // pose_into appends to the palette and leaves earlier figures in place, so the second figure's
  // matrix is at index 1. Clearing inside it would lose the figures already posed.
  ASSERT_EQ(palette.size(), 2u);
  EXPECT_NE(palette[1], model::kIdentity);
}

TEST(SkinnedPosing, AModelWithoutJointsTakesOneIdentityPerFigure) {
  model::Model m;
  std::vector<Mat4> palette;
  // A gait and a carried item are asked for, but there is neither a clip nor an arm to apply them
  // to. The figure still takes one palette entry, which keeps later figures at the right offset.
  skinned::pose_into(m, {.gait = 1, .main_hand = true}, palette);
  skinned::pose_into(m, {}, palette);
  EXPECT_EQ(palette, (std::vector<Mat4>{model::kIdentity, model::kIdentity}));
  EXPECT_FALSE(skinned::attachment(m, {}, "hand.r"));
}

TEST(SkinnedPosing, CarryBendsTheArmsThatExistRightFirst) {
  const model::Model both = jointed({"chest", "arm.l", "arm.r"});
  const auto overrides = skinned::carry_pose(both, true, true);
  ASSERT_EQ(overrides.size(), 2u);
  // The right arm leads although "arm.l" comes first in the skin, so the order follows the hands
  // and not the joint indices.
  EXPECT_EQ(overrides[0].joint, 2);
  EXPECT_EQ(overrides[1].joint, 1);
  const float c = std::cos(0.35f);
  const float s = std::sin(0.35f);
  // Read by columns, this is a turn of −0.35 radians about x: y goes to (0, c, −s) and z to (0, s,
  // c).
  EXPECT_EQ(overrides[0].matrix, (Mat4{1, 0, 0, 0, 0, c, -s, 0, 0, s, c, 0, 0, 0, 0, 1}));
  EXPECT_EQ(skinned::carry_pose(both, false, true).size(), 1u);
  EXPECT_TRUE(skinned::carry_pose(both, false, false).empty());

  const model::Model left_only = jointed({"chest", "arm.l"});
  // The first flag belongs to the right arm. When that joint is missing the bend is dropped, not
  // moved to the left arm.
  EXPECT_TRUE(skinned::carry_pose(left_only, true, false).empty());
  // A missing right arm does not stop the left one from being bent, and the left keeps its own
  // joint index of 1.
  const auto left = skinned::carry_pose(left_only, true, true);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].joint, 1);
}

// Index 256 is the first that does not fit in a byte. Cut down to 8 bits it would become 0 and
// bend an unrelated joint, so both lookups must treat the joint as absent.
TEST(SkinnedPosing, AJointPastByteRangeIsNeverUsed) {
  model::Model m;
  m.skin.joints.resize(257);
  m.skin.joints[256].name = "arm.r";
  EXPECT_TRUE(skinned::carry_pose(m, true, false).empty());
  EXPECT_FALSE(skinned::attachment(m, {}, "arm.r"));
}

TEST(SkinnedPosing, AttachmentIsTheJointsPosedMatrixWithTheCarryBend) {
  const model::Model h = model::humanoid::humanoid();
  const skinned::Figure figure{.clock = 0.3f, .gait = 1, .main_hand = true};
  const auto hand = skinned::attachment(h, figure, "hand.r");
  ASSERT_TRUE(hand);
  const model::Clip* walk = skinned::clip_for(h, 1);
  ASSERT_NE(walk, nullptr);
  const auto bends = skinned::carry_pose(h, true, false);
  // The expected matrix is built from the same clip, bends and clock that attachment has to use,
  // which is why the comparison can be exact.
  const auto all = animate::joint_matrices_with(h.skin, walk, bends, 0.3f);
  EXPECT_EQ(*hand, all[6]);  // "hand.r" is the seventh joint
  // Without the item the arm hangs elsewhere.
  EXPECT_NE(*skinned::attachment(h, {.clock = 0.3f, .gait = 1}, "hand.r"), *hand);
  EXPECT_FALSE(skinned::attachment(h, figure, "tail"));
}

TEST(SkinnedModel, ScaleAppliesOnlyBeyondOneStepFromOne) {
  model::Model m;
  m.vertices.push_back({.position = {1.5f, -3, 0.25f}});
  // The float nearest 1.0000001 is one step above 1. Multiplying by it would change these
  // coordinates in their last bits, so exact equality shows that the scale was skipped.
  EXPECT_EQ(skinned::scaled(m, 1.0000001f).vertices[0].position,
            (std::array<float, 3>{1.5f, -3, 0.25f}));
  EXPECT_EQ(skinned::scaled(m, 2).vertices[0].position, (std::array<float, 3>{3, -6, 0.5f}));
  EXPECT_EQ(skinned::scaled(m, 0.5f).vertices[0].position,
            (std::array<float, 3>{0.75f, -1.5f, 0.125f}));
}

TEST(SkinnedModel, CullRadiusAndVertexConversion) {
  model::Model m;
  m.vertices.push_back({.position = {3, 4, 0},
                        .normal = {0, 0, 1},
                        .uv = {0.25f, 0.75f},
                        .joints = {1, 2, 3, 200},
                        .weights = {0.5f, 0.25f, 0.25f, 0}});
  m.vertices.push_back({.position = {0, -1, 0}});
  // The farthest vertex is (3, 4, 0) at length 5, giving 5 / 3 × 1.5 + 1 = 3.5. Doubling the model
  // gives 6, and a model with no vertices keeps the constant 1.
  EXPECT_FLOAT_EQ(skinned::cull_radius(m), 5.0f / 3.0f * 1.5f + 1.0f);
  EXPECT_FLOAT_EQ(skinned::cull_radius(skinned::scaled(m, 2)), 10.0f / 3.0f * 1.5f + 1.0f);
  EXPECT_FLOAT_EQ(skinned::cull_radius(model::Model{}), 1.0f);

  const auto v = skinned::convert(m);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].position, (std::array<float, 3>{3, 4, 0}));
  EXPECT_EQ(v[0].uv, (std::array<float, 2>{0.25f, 0.75f}));
  // Joint indices are widened to 32 bits, and index 200 is kept even though its weight is 0.
  EXPECT_EQ(v[0].joints, (std::array<std::uint32_t, 4>{1, 2, 3, 200}));
  EXPECT_EQ(v[0].weights, (std::array<float, 4>{0.5f, 0.25f, 0.25f, 0}));
}

TEST(SkinnedModel, BuffersGrowToPowersOfTwo) {
  EXPECT_EQ(skinned::grown(0), 1u);
  // Exact powers of two stay as they are and other sizes round up, while 0 still asks for one
  // element.
  EXPECT_EQ(skinned::grown(1), 1u);
  EXPECT_EQ(skinned::grown(257), 512u);
  EXPECT_EQ(skinned::grown(6'145), 8'192u);
  EXPECT_EQ(skinned::grown(8'192), 8'192u);
}

TEST(SkinnedCulling, TestedHeadIsCulledAndTheTailAlwaysFollows) {
  // Looking down +z from the origin: the box x, y in [−1, 1], z in [1, 10].
  Frustum camera;
  camera.planes = {
      {{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, 0, 1}, {0, -1, 0, 1}, {0, 0, 1, -1}, {0, 0, -1, 10}}};
  Frustum behind;  // z in [−10, −1]
  behind.planes = {
      {{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, 0, 1}, {0, -1, 0, 1}, {0, 0, -1, -1}, {0, 0, 1, 10}}};
  // Yaw has no part in the culling here; it serves as a tag to recognise the survivors by.
  const std::vector<skinned::Figure> figures{
      {.position = {0, 0, 5}, .yaw = 1},     // in view
      {.position = {0, 0, -5}, .yaw = 2},    // behind: only in the extra volume
      {.position = {50, 0, 5}, .yaw = 3},    // nowhere
      {.position = {2.5f, 0, 5}, .yaw = 4},  // outside, but its box reaches in
      {.position = {90, 0, 0}, .yaw = 5},    // the tail
  };
  const auto yaws = [](const std::vector<skinned::Figure>& list) {
    std::vector<float> out;
    for (const auto& f : list) out.push_back(f.yaw);
    return out;
  };
  EXPECT_EQ(yaws(skinned::choose(figures, 4, 2, true, camera, {})), (std::vector<float>{1, 4, 5}));
  const Frustum extra[] = {behind};
  // A figure stays if the camera or an extra volume holds it, and the survivors keep their input
  // order.
  EXPECT_EQ(yaws(skinned::choose(figures, 4, 2, true, camera, extra)),
            (std::vector<float>{1, 2, 4, 5}));
  EXPECT_EQ(yaws(skinned::choose(figures, 4, 2, false, camera, {})),
            (std::vector<float>{1, 2, 3, 4, 5}));
  // With all five figures in the tested head there is no tail, so the last one is culled too.
  EXPECT_EQ(yaws(skinned::choose(figures, 5, 2, true, camera, {})), (std::vector<float>{1, 4}));
  // A head of 9 is longer than the list and must not read past its end. With size 1 the fourth
  // figure's box starts at x = 1.5 and misses the view, while size 2 lets it reach 0.5.
  EXPECT_EQ(yaws(skinned::choose(figures, 9, 1, true, camera, {})), (std::vector<float>{1}));
}

TEST(SkinnedWithoutGpu, TheNullRendererNamesItsModelsAndPlacesHandsAsTheHumanoidDoes) {
  client::render::NullRenderer r;
  EXPECT_FALSE(r.has_model("mod:crab"));
  r.add_model("mod:crab", std::make_shared<const model::Model>(), 2);
  EXPECT_TRUE(r.has_model("mod:crab"));
  // Gives clear_models a figure list to drop, since it must empty these lists as well as the
  // models.
  r.figures.by_model["mod:crab"] = {{}};
  const skinned::Figure figure{.clock = 0.4f, .gait = 2, .off_hand = true};
  const auto hand = r.attachment(figure, "hand.l");
  ASSERT_TRUE(hand);
  EXPECT_EQ(*hand, *skinned::attachment(model::humanoid::humanoid(), figure, "hand.l"));
  EXPECT_FALSE(r.attachment(figure, "tail"));
  r.clear_models();
  EXPECT_FALSE(r.has_model("mod:crab"));
  EXPECT_TRUE(r.figures.by_model.empty());
}

}  // namespace skinned_cpu_test
