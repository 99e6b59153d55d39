// The engine's own figure: ten boxes on an eleven-joint skeleton with six procedural clips,
// measured in cells (3 to a block), soles on y = 0, +Y up, facing +Z, its left side +X.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/model/model.h"

namespace orrvik_core::model::humanoid {

/// An axis-aligned box as offsets from its joint's position.
struct Box {
  std::array<float, 3> min{};
  std::array<float, 3> max{};
};

/// One row of the built-in skeleton; the table's order is the joint order, parents first.
struct Bone {
  std::string_view name;
  std::optional<std::string_view> parent;  // name of an earlier row; none for the root
  std::array<float, 3> position{};         // where the joint sits in model space at rest
  std::optional<Box> extent;               // the box bound to this joint, if any
};

/// The skeleton table.
std::span<const Bone> bones();

/// The built-in figure; the same model on every call.
Model humanoid();

/// A limb swing: a rotation channel on `joint` about +X with keys at 0, ¼, ½, ¾ and the
/// whole of `period`, turning by s·angle, 0, −s·angle, 0, s·angle radians (s = −1 when
/// `flip`). A positive angle swings a hanging limb backward (toward −Z).
Channel swing(std::uint8_t joint, bool flip, float period, float angle);

/// A walking cycle of `period` seconds: the legs swing opposite each other and each arm
/// opposite its leg; a `lean` other than 0 tips the chest forward by that many radians.
Clip gait(std::string_view name, float period, float leg_angle, float arm_angle, float lean);

}  // namespace orrvik_core::model::humanoid
