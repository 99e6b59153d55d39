// The built-in humanoid: skeleton and boxes from one table, clips built in code.
#include "core/model/humanoid.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

namespace orrvik_core::model::humanoid {

namespace {

constexpr float kEpsilon = 1.1920929e-7f;  // single-precision epsilon

// Limbs are 0.324 cells thick; the arm is 0.837 long, the leg 1.215. The three values
// written with eight digits are the floats one step off 0.72, 3.267 and 1.08.
constexpr Box kLimb{{-0.162f, -0.837f, -0.162f}, {0.162f, 0, 0.162f}};
constexpr Box kLeg{{-0.252f, -1.215f, -0.252f}, {0.252f, 0, 0.252f}};
constexpr Box kFoot{{-0.252f, -1.215f, -0.252f}, {0.252f, 0, 0.45f}};

constexpr Bone kBones[] = {
    {"hips", std::nullopt, {0, 2.43f, 0}, std::nullopt},
    {"chest", "hips", {0, 2.43f, 0}, Box{{-0.594f, 0, -0.306f}, {0.594f, 1.674f, 0.306f}}},
    {"head", "chest", {0, 4.32f, 0}, Box{{-0.54f, 0, -0.54f}, {0.54f, 1.0799999f, 0.54f}}},
    {"arm.l", "chest", {0.71999997f, 4.104f, 0}, kLimb},
    {"hand.l", "arm.l", {0.71999997f, 3.2670002f, 0}, kLimb},
    {"arm.r", "chest", {-0.71999997f, 4.104f, 0}, kLimb},
    {"hand.r", "arm.r", {-0.71999997f, 3.2670002f, 0}, kLimb},
    {"leg.l", "hips", {0.315f, 2.43f, 0}, kLeg},
    {"foot.l", "leg.l", {0.315f, 1.215f, 0}, kFoot},
    {"leg.r", "hips", {-0.315f, 2.43f, 0}, kLeg},
    {"foot.r", "leg.r", {-0.315f, 1.215f, 0}, kFoot},
};

// The six faces of a box: normal, then four corners counter-clockwise seen from outside,
// each corner choosing per axis the box's low (0) or high (1) value.
struct Face {
  std::array<float, 3> normal;
  std::array<std::array<int, 3>, 4> corners;
};
constexpr Face kFaces[] = {
    {{0, 0, 1}, {{{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}}}},
    {{0, 0, -1}, {{{1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {1, 1, 0}}}},
    {{1, 0, 0}, {{{1, 0, 1}, {1, 0, 0}, {1, 1, 0}, {1, 1, 1}}}},
    {{-1, 0, 0}, {{{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}}}},
    {{0, 1, 0}, {{{0, 1, 1}, {1, 1, 1}, {1, 1, 0}, {0, 1, 0}}}},
    {{0, -1, 0}, {{{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}}},
};
constexpr std::array<std::array<float, 2>, 4> kCornerUv{{{0, 0}, {1, 0}, {0, 0}, {1, 0}}};

// The index of the first row named `name`.
std::uint8_t joint_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kBones); ++i) {
    if (kBones[i].name == name) return static_cast<std::uint8_t>(i);
  }
  return 0;  // every name asked for is in the table
}

// A rotation by `angle` radians about a unit axis (axis 0 = X, 2 = Z), half-angle sine and
// cosine in single precision.
std::array<float, 4> turn(int axis, float angle) {
  std::array<float, 4> q{0, 0, 0, std::cos(angle / 2)};
  q[static_cast<std::size_t>(axis)] = std::sin(angle / 2);
  return q;
}

// A rotation channel from (time, angle) keys about one axis.
Channel turning(std::uint8_t joint, int axis, std::initializer_list<std::pair<float, float>> keys) {
  Channel channel{.times = {}, .values = {}, .path = ChannelPath::Rotation, .joint = joint};
  for (const auto& [time, angle] : keys) {
    channel.times.push_back(time);
    const auto q = turn(axis, angle);
    channel.values.insert(channel.values.end(), q.begin(), q.end());
  }
  return channel;
}

constexpr int kX = 0;
constexpr int kZ = 2;

Channel swing_named(std::string_view joint, bool flip, float period, float angle) {
  return swing(joint_named(joint), flip, period, angle);
}

std::vector<Clip> clips() {
  std::vector<Clip> out;
  out.push_back(
      {"idle", {turning(joint_named("chest"), kX, {{0, 0}, {1.5f, 0.03f}, {3.0f, 0}})}, 3.0f});
  out.push_back(gait("walk", 1.0f, 0.55f, 0.45f, 0));
  out.push_back(gait("run", 0.6f, 0.95f, 0.8f, 0.22f));
  out.push_back(
      {"swing",
       {turning(joint_named("arm.r"), kX, {{0, -2.2f}, {0.12f, -2.6f}, {0.28f, 0.4f}, {0.4f, 0}})},
       0.4f});
  out.push_back({"swim",
                 {turning(joint_named("hips"), kX, {{0, 1.2f}, {1.6f, 1.2f}}),
                  swing_named("arm.l", false, 1.6f, 1.1f), swing_named("arm.r", true, 1.6f, 1.1f),
                  swing_named("leg.l", true, 1.6f, 0.3f), swing_named("leg.r", false, 1.6f, 0.3f)},
                 1.6f});
  // A translation key replaces the joint's rest translation, so the crouch is the hips'
  // rest height lowered by 0.648 cells, not 0.648 below the soles.
  const std::uint8_t hips = joint_named("hips");
  const auto& rest = kBones[hips].position;
  const std::array<float, 3> crouched{rest[0], rest[1] - 0.648f, rest[2]};
  Channel lowered{
      .times = {0, 1.0f}, .values = {}, .path = ChannelPath::Translation, .joint = hips};
  for (int key = 0; key < 2; ++key)
    lowered.values.insert(lowered.values.end(), crouched.begin(), crouched.end());
  out.push_back(
      {"sneak",
       {std::move(lowered), turning(joint_named("chest"), kX, {{0, 0.35f}, {1.0f, 0.35f}}),
        turning(joint_named("leg.l"), kZ, {{0, 0.12f}, {0.5f, -0.12f}, {1.0f, 0.12f}}),
        turning(joint_named("leg.r"), kZ, {{0, -0.12f}, {0.5f, 0.12f}, {1.0f, -0.12f}})},
       1.0f});
  return out;
}

}  // namespace

std::span<const Bone> bones() {
  return kBones;
}

Channel swing(std::uint8_t joint, bool flip, float period, float angle) {
  const float s = flip ? -1.0f : 1.0f;
  return turning(joint, kX,
                 {{0, s * angle},
                  {0.25f * period, 0},
                  {0.5f * period, -s * angle},
                  {0.75f * period, 0},
                  {period, s * angle}});
}

Clip gait(std::string_view name, float period, float leg_angle, float arm_angle, float lean) {
  Clip clip{
      std::string(name),
      {swing_named("leg.l", false, period, leg_angle),
       swing_named("leg.r", true, period, leg_angle), swing_named("arm.l", true, period, arm_angle),
       swing_named("arm.r", false, period, arm_angle)},
      period};
  if (std::fabs(lean) > kEpsilon)
    clip.channels.push_back(turning(joint_named("chest"), kX, {{0, lean}, {period, lean}}));
  return clip;
}

Model humanoid() {
  Model model;
  for (std::size_t i = 0; i < std::size(kBones); ++i) {
    const Bone& bone = kBones[i];
    Joint joint;
    joint.name = bone.name;
    std::array<float, 3> origin{};
    if (bone.parent) {
      const std::uint8_t parent = joint_named(*bone.parent);
      joint.parent = parent;
      origin = kBones[parent].position;
    }
    for (std::size_t a = 0; a < 3; ++a) {
      joint.rest.translation[a] = bone.position[a] - origin[a];
      joint.inverse_bind[12 + a] = -bone.position[a];
    }
    model.skin.joints.push_back(std::move(joint));
  }

  model.vertices.reserve(240);
  model.indices.reserve(360);
  for (std::size_t i = 0; i < std::size(kBones); ++i) {
    const Bone& bone = kBones[i];
    if (!bone.extent) continue;
    std::array<std::array<float, 3>, 2> bounds{};  // low, high
    for (std::size_t a = 0; a < 3; ++a) {
      bounds[0][a] = bone.position[a] + bone.extent->min[a];
      bounds[1][a] = bone.position[a] + bone.extent->max[a];
    }
    for (const Face& face : kFaces) {
      const auto b = static_cast<std::uint32_t>(model.vertices.size());
      for (std::size_t c = 0; c < 4; ++c) {
        Vertex v;
        for (std::size_t a = 0; a < 3; ++a)
          v.position[a] = bounds[static_cast<std::size_t>(face.corners[c][a])][a];
        v.normal = face.normal;
        v.uv = kCornerUv[c];
        v.joints = {static_cast<std::uint8_t>(i), 0, 0, 0};
        v.weights = {1, 0, 0, 0};
        model.vertices.push_back(v);
      }
      for (const std::uint32_t k : {0u, 1u, 2u, 0u, 2u, 3u}) model.indices.push_back(b + k);
    }
  }
  model.clips = clips();
  return model;
}

}  // namespace orrvik_core::model::humanoid
