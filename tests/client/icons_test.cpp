/*
 * Checks `scaled` by where skinning finally puts the vertices, not by the stored data. `posed`
 * does that skinning here for both the original and the scaled model, so a joint, bind matrix or
 * clip left at its old size shows up as a vertex out of place. Scales that change nothing or make
 * no sense must return an equal model.
 */
#include "client/icons.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "core/model/animate.h"
#include "core/model/humanoid.h"
#include "core/model/model.h"

namespace client::icons {
namespace {

namespace model = orrvik_core::model;

// Where skinning puts vertex `v` of `m` with its first clip at `time`.
std::array<float, 3> posed(const model::Model& m, std::size_t v, float time) {
  const auto matrices = model::animate::skinning_matrices_with(
      m.skin, m.clips.empty() ? nullptr : &m.clips[0], {}, time);
  const auto& vertex = m.vertices[v];
  std::array<float, 3> out{};
  for (int k = 0; k < 4; ++k) {
    if (vertex.weights[k] == 0) continue;
    const model::Mat4& a = matrices[vertex.joints[k]];
    for (int r = 0; r < 3; ++r) {
      // The matrices are stored by columns, so elements 12 to 14 hold the translation. It is
      // weighted along with the rest.
      out[r] += vertex.weights[k] * (a[r] * vertex.position[0] + a[4 + r] * vertex.position[1] +
                                     a[8 + r] * vertex.position[2] + a[12 + r]);
    }
  }
  return out;
}

TEST(Scaled, AnAnimatedSkinnedFigureScalesAsAWhole) {
  model::Model figure = model::humanoid::humanoid();
  figure.clips = {model::humanoid::gait("walk", 1.0f, 0.6f, 0.4f, 0.1f)};
  const model::Model big = scaled(figure, 2.5f);
  ASSERT_EQ(big.vertices.size(), figure.vertices.size());
  for (const float time : {0.0f, 0.3f, 0.71f}) {
    // Every seventh vertex is enough to sample the figure and keeps the test short.
    for (std::size_t v = 0; v < figure.vertices.size(); v += 7) {
      const auto small_at = posed(figure, v, time);
      const auto big_at = posed(big, v, time);
      for (int axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(big_at[axis], 2.5f * small_at[axis], 1e-4f) << "vertex " << v;
      }
    }
  }
}

TEST(Scaled, AScaleThatIsNotANumberLeavesTheModelAsItWas) {
  const model::Model figure = model::humanoid::humanoid();
  // Multiplying by NaN or infinity would ruin the positions, so such a scale is ignored.
  EXPECT_EQ(scaled(figure, std::numeric_limits<float>::quiet_NaN()), figure);
  EXPECT_EQ(scaled(figure, std::numeric_limits<float>::infinity()), figure);
  EXPECT_EQ(scaled(figure, 1.0f), figure);
}

}  // namespace
}  // namespace client::icons
