// Posing: the model-space matrix of every joint of one figure at one moment, from one clip,
// the caller's extra bends and the parent chain. Pure functions over unchanging records.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/model/model.h"

namespace orrvik_core::model::animate {

/// One extra local transform for one joint, applied inside the clip's motion.
struct JointOverride {
  std::uint8_t joint = 0;  // index in the skin's joints
  Mat4 matrix = kIdentity;
};

/// The product a × b of two column-major matrices (b applied first).
Mat4 multiply(const Mat4& a, const Mat4& b);

/// The model-space matrix of every joint, in joint order, with `clip` (or none) sampled at
/// `time` seconds (any value: clips loop) and the overrides applied in list order.
std::vector<Mat4> joint_matrices_with(const Skin& skin, const Clip* clip,
                                      std::span<const JointOverride> overrides, float time);

/// `joint_matrices_with` times each joint's inverse bind matrix: what moves a bind-space
/// vertex onto the posed figure.
std::vector<Mat4> skinning_matrices_with(const Skin& skin, const Clip* clip,
                                         std::span<const JointOverride> overrides, float time);

}  // namespace orrvik_core::model::animate
