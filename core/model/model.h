// An animated figure in memory: a triangle mesh bound to the joints of one skeleton, and
// named clips that move those joints. Built whole by the model file ingest or by the
// built-in humanoid, then only read (posing, drawing); plain values with no GPU state.
//
// Invariants every producer keeps and every reader may rely on:
//   1. at most 255 joints (joint indices are one byte);
//   2. parents first: a joint's parent index is below its own;
//   3. every vertex joint index is below the joint count (all 0 when there are no joints);
//   4. every channel's joint is below the joint count;
//   5. a channel holds keys × 3 values (translation, scale) or keys × 4 (rotation);
//   6. the index count is a multiple of 3 and every index is below the vertex count;
//   7. a clip read from a file lasts as long as the largest last key time of its channels.
// Pose evaluation still skips channels that break 4 or 5, so hand-built models draw.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orrvik_core::model {

/// A 4 × 4 matrix of four columns of four floats (column-major); A × B applies B first.
using Mat4 = std::array<float, 16>;

/// The identity matrix.
inline constexpr Mat4 kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

/// One vertex of the figure, in the model's bind space.
struct Vertex {
  std::array<float, 3> position{};
  std::array<float, 3> normal{};                // not necessarily unit length
  std::array<float, 2> uv{};                    // texture coordinate, not flipped
  std::array<std::uint8_t, 4> joints{};         // indices into `Skin::joints`
  std::array<float, 4> weights{1.0f, 0, 0, 0};  // one weight per joint; rigid is (1, 0, 0, 0)

  bool operator==(const Vertex&) const = default;
};

/// A joint's transform relative to its parent: matrix = translation × rotation × scale.
struct LocalTransform {
  std::array<float, 3> translation{};
  std::array<float, 4> rotation{0, 0, 0, 1};  // quaternion x, y, z, w
  std::array<float, 3> scale{1, 1, 1};

  bool operator==(const LocalTransform&) const = default;
};

/// One joint of the skeleton.
struct Joint {
  std::string name;               // at most 60 characters from a file; "hand.r" …
  LocalTransform rest;            // when no clip moves it
  Mat4 inverse_bind = kIdentity;  // bind space into the joint's own space
  std::optional<std::uint8_t>
      parent;  // index in `Skin::joints`, below this joint's; none for a root

  bool operator==(const Joint&) const = default;
};

/// The skeleton; a model without one has no joints.
struct Skin {
  std::vector<Joint> joints;  // parents first

  bool operator==(const Skin&) const = default;
};

/// Which part of a joint's local transform a channel drives (one byte).
enum class ChannelPath : std::uint8_t { Translation = 0, Rotation = 1, Scale = 2 };

/// Keys of one joint's translation, rotation or scale; always sampled linearly.
struct Channel {
  std::vector<float> times;   // seconds, meant to ascend
  std::vector<float> values;  // 3 floats a key (x, y, z), 4 for rotation (x, y, z, w)
  ChannelPath path = ChannelPath::Translation;
  std::uint8_t joint = 0;  // index in `Skin::joints`

  bool operator==(const Channel&) const = default;
};

/// A named animation.
struct Clip {
  std::string name;  // at most 60 characters from a file; empty when the file names none
  std::vector<Channel> channels;
  float duration = 0;  // seconds of one loop; 0: the clip moves nothing

  bool operator==(const Clip&) const = default;
};

/// A model ready to be drawn.
struct Model {
  std::vector<Vertex> vertices;
  std::vector<std::uint32_t> indices;  // triangle list, counter-clockwise front faces
  Skin skin;
  std::vector<Clip> clips;  // in the order of the file

  bool operator==(const Model&) const = default;
};

}  // namespace orrvik_core::model
