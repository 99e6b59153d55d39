// The client's small linear algebra: 3- and 4-vectors, column-major 4 × 4 matrices (element
// (row r, column c) at 4c + r), a general inverse and unit quaternions. Written out by hand so
// the renderer's transforms follow its own conventions exactly (depth 0..1, right-handed).
#pragma once

#include <array>
#include <cmath>
#include <optional>

namespace client::math {

using Vec3 = std::array<float, 3>;
using Vec4 = std::array<float, 4>;
using Mat4 = std::array<float, 16>;
using Quat = std::array<float, 4>;  // x, y, z, w

inline constexpr Mat4 kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

constexpr Vec3 add(const Vec3& a, const Vec3& b) {
  return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
constexpr Vec3 sub(const Vec3& a, const Vec3& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
constexpr Vec3 scale(const Vec3& a, float k) {
  return {a[0] * k, a[1] * k, a[2] * k};
}
constexpr float dot(const Vec3& a, const Vec3& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
constexpr Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline float length(const Vec3& a) {
  return std::sqrt(dot(a, a));
}
/// `a` over its length; a zero or non-finite length gives (0, 0, 0).
Vec3 normalise(const Vec3& a);

constexpr float at(const Mat4& m, int row, int col) {
  return m[4 * col + row];
}
/// a × b.
Mat4 mul(const Mat4& a, const Mat4& b);
/// m × v.
Vec4 mul(const Mat4& m, const Vec4& v);
Mat4 translation(const Vec3& t);
Mat4 scaling(const Vec3& s);
/// The inverse by cofactors; none when the determinant is zero or not finite.
std::optional<Mat4> inverse(const Mat4& m);

/// The rotation of `angle` radians about the unit `axis`.
Quat quat_axis_angle(const Vec3& axis, float angle);
/// a then b applied after it: the Hamilton product a × b.
Quat quat_mul(const Quat& a, const Quat& b);
Vec3 rotate(const Quat& q, const Vec3& v);
/// The rotation matrix of a unit quaternion.
Mat4 rotation(const Quat& q);

}  // namespace client::math
