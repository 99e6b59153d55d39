// Pose evaluation: sample the clip into local transforms, bend, compose parents first.
#include "core/model/animate.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace orrvik_core::model::animate {

namespace {

constexpr float kEpsilon = 1.1920929e-7f;  // single-precision epsilon

// Where in a channel time `t` falls: the key before it, the key after it (the same at
// either end) and the blend between them.
struct KeySpan {
  std::size_t from = 0;
  std::size_t to = 0;
  float u = 0;
};

// A forward walk over the times: the channel's keys are few and nearly always in order.
KeySpan find_keys(const std::vector<float>& times, float t) {
  const std::size_t last = times.size() - 1;
  std::size_t next = 0;
  while (next < times.size() && !(times[next] > t)) ++next;
  KeySpan span;
  span.from = next == 0 ? 0 : next == times.size() ? last : next - 1;
  span.to = std::min(span.from + 1, last);
  const float width = times[span.to] - times[span.from];
  if (width > kEpsilon) span.u = std::clamp((t - times[span.from]) / width, 0.0f, 1.0f);
  return span;
}

void sample(const Channel& channel, float t, LocalTransform& local) {
  const KeySpan keys = find_keys(channel.times, t);
  const float u = keys.u;
  if (channel.path == ChannelPath::Rotation) {
    const float* a = &channel.values[keys.from * 4];
    std::array<float, 4> b{};
    std::copy_n(&channel.values[keys.to * 4], 4, b.begin());
    // The shorter arc: q and −q are the same turn.
    if (a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3] < 0)
      for (float& v : b) v = -v;
    std::array<float, 4> q{};
    for (std::size_t i = 0; i < 4; ++i) q[i] = a[i] + u * (b[i] - a[i]);
    const float length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (length > kEpsilon) {
      for (float& v : q) v /= length;
      local.rotation = q;
    } else {
      local.rotation = {0, 0, 0, 1};
    }
    return;
  }
  std::array<float, 3>& target =
      channel.path == ChannelPath::Translation ? local.translation : local.scale;
  const float* a = &channel.values[keys.from * 3];
  const float* b = &channel.values[keys.to * 3];
  for (std::size_t i = 0; i < 3; ++i) target[i] = a[i] + u * (b[i] - a[i]);
}

// translation × rotation × scale, from the quaternion as it is (not renormalised).
Mat4 local_matrix(const LocalTransform& l) {
  const auto [x, y, z, w] = l.rotation;
  const auto [sx, sy, sz] = l.scale;
  return {sx * (1 - 2 * (y * y + z * z)),
          sx * (2 * (x * y + z * w)),
          sx * (2 * (x * z - y * w)),
          0,
          sy * (2 * (x * y - z * w)),
          sy * (1 - 2 * (x * x + z * z)),
          sy * (2 * (y * z + x * w)),
          0,
          sz * (2 * (x * z + y * w)),
          sz * (2 * (y * z - x * w)),
          sz * (1 - 2 * (x * x + y * y)),
          0,
          l.translation[0],
          l.translation[1],
          l.translation[2],
          1};
}

}  // namespace

Mat4 multiply(const Mat4& a, const Mat4& b) {
  Mat4 out{};
  for (std::size_t col = 0; col < 4; ++col) {
    for (std::size_t row = 0; row < 4; ++row) {
      float sum = 0;
      for (std::size_t k = 0; k < 4; ++k) sum += a[k * 4 + row] * b[col * 4 + k];
      out[col * 4 + row] = sum;
    }
  }
  return out;
}

std::vector<Mat4> joint_matrices_with(const Skin& skin, const Clip* clip,
                                      std::span<const JointOverride> overrides, float time) {
  const std::size_t count = skin.joints.size();
  std::vector<LocalTransform> locals(count);
  for (std::size_t j = 0; j < count; ++j) locals[j] = skin.joints[j].rest;

  if (clip != nullptr && clip->duration > 0) {
    float t = std::fmod(time, clip->duration);
    if (t < 0) t += clip->duration;
    for (const Channel& channel : clip->channels) {
      const std::size_t width = channel.path == ChannelPath::Rotation ? 4 : 3;
      if (channel.joint >= count || channel.times.empty() ||
          channel.values.size() < channel.times.size() * width)
        continue;
      sample(channel, t, locals[channel.joint]);
    }
  }

  std::vector<Mat4> world(count);
  for (std::size_t j = 0; j < count; ++j) {
    Mat4 local = local_matrix(locals[j]);
    for (const JointOverride& o : overrides) {
      if (o.joint == j) local = multiply(local, o.matrix);
    }
    // A parent not below the joint (only a hand-built skin has one) makes the joint a
    // root, so no world matrix is read before it is computed.
    const auto parent = skin.joints[j].parent;
    world[j] = parent && *parent < j ? multiply(world[*parent], local) : local;
  }
  return world;
}

std::vector<Mat4> skinning_matrices_with(const Skin& skin, const Clip* clip,
                                         std::span<const JointOverride> overrides, float time) {
  std::vector<Mat4> matrices = joint_matrices_with(skin, clip, overrides, time);
  for (std::size_t i = 0; i < matrices.size(); ++i)
    matrices[i] = multiply(matrices[i], skin.joints[i].inverse_bind);
  return matrices;
}

}  // namespace orrvik_core::model::animate
