/*
 * Supplies the vector, matrix and quaternion arithmetic for 3D transforms. Matrices are
 * column-major and act on column vectors: row r of column c sits at index 4·c + r, and the
 * translation fills 12 to 14. Quaternions are stored x, y, z, w. Products of either kind apply the
 * right operand first, so a chain of transforms reads from right to left.
 */
#include "client/math.h"

namespace client::math {

// A zero or non-finite length gives the zero vector, so callers that need a direction must check
// for it.
Vec3 normalise(const Vec3& a) {
  const float l = length(a);
  if (!std::isfinite(l) || l == 0) return {0, 0, 0};
  return scale(a, 1.0f / l);
}

// mul(translation, scaling) scales first: a shift of 1 and a factor of 2 take x = 3 to 7.
Mat4 mul(const Mat4& a, const Mat4& b) {
  Mat4 r{};
  for (int c = 0; c < 4; ++c)
    for (int row = 0; row < 4; ++row) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += a[4 * k + row] * b[4 * c + k];
      r[4 * c + row] = s;
    }
  return r;
}

Vec4 mul(const Mat4& m, const Vec4& v) {
  Vec4 r{};
  for (int row = 0; row < 4; ++row)
    r[row] = m[row] * v[0] + m[4 + row] * v[1] + m[8 + row] * v[2] + m[12 + row] * v[3];
  return r;
}

// Moves points with w = 1; directions with w = 0 pass unchanged.
Mat4 translation(const Vec3& t) {
  Mat4 m = kIdentity;
  m[12] = t[0];
  m[13] = t[1];
  m[14] = t[2];
  return m;
}

Mat4 scaling(const Vec3& s) {
  Mat4 m = kIdentity;
  m[0] = s[0];
  m[5] = s[1];
  m[10] = s[2];
  return m;
}

std::optional<Mat4> inverse(const Mat4& m) {
  // Cofactor expansion over 2 × 2 minors of the column pairs, in double for headroom.
  auto e = [&](int r, int c) { return static_cast<double>(m[4 * c + r]); };
  // The s values are the minors of the top two rows and the c values those of the bottom two; the
  // determinant and all sixteen cofactors reuse them.
  const double s0 = e(0, 0) * e(1, 1) - e(1, 0) * e(0, 1);
  const double s1 = e(0, 0) * e(1, 2) - e(1, 0) * e(0, 2);
  const double s2 = e(0, 0) * e(1, 3) - e(1, 0) * e(0, 3);
  const double s3 = e(0, 1) * e(1, 2) - e(1, 1) * e(0, 2);
  const double s4 = e(0, 1) * e(1, 3) - e(1, 1) * e(0, 3);
  const double s5 = e(0, 2) * e(1, 3) - e(1, 2) * e(0, 3);
  const double c5 = e(2, 2) * e(3, 3) - e(3, 2) * e(2, 3);
  const double c4 = e(2, 1) * e(3, 3) - e(3, 1) * e(2, 3);
  const double c3 = e(2, 1) * e(3, 2) - e(3, 1) * e(2, 2);
  const double c2 = e(2, 0) * e(3, 3) - e(3, 0) * e(2, 3);
  const double c1 = e(2, 0) * e(3, 2) - e(3, 0) * e(2, 2);
  const double c0 = e(2, 0) * e(3, 1) - e(3, 0) * e(2, 1);
  const double det = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
  // Only an exact zero or a non-finite determinant is refused. Scaling by 2 on each axis gives 8,
  // and a zero factor gives none.
  if (det == 0 || !std::isfinite(det)) return std::nullopt;
  const double k = 1.0 / det;
  double r[4][4];  // r[row][col]
  r[0][0] = (e(1, 1) * c5 - e(1, 2) * c4 + e(1, 3) * c3) * k;
  r[0][1] = (-e(0, 1) * c5 + e(0, 2) * c4 - e(0, 3) * c3) * k;
  r[0][2] = (e(3, 1) * s5 - e(3, 2) * s4 + e(3, 3) * s3) * k;
  r[0][3] = (-e(2, 1) * s5 + e(2, 2) * s4 - e(2, 3) * s3) * k;
  r[1][0] = (-e(1, 0) * c5 + e(1, 2) * c2 - e(1, 3) * c1) * k;
  r[1][1] = (e(0, 0) * c5 - e(0, 2) * c2 + e(0, 3) * c1) * k;
  r[1][2] = (-e(3, 0) * s5 + e(3, 2) * s2 - e(3, 3) * s1) * k;
  r[1][3] = (e(2, 0) * s5 - e(2, 2) * s2 + e(2, 3) * s1) * k;
  r[2][0] = (e(1, 0) * c4 - e(1, 1) * c2 + e(1, 3) * c0) * k;
  r[2][1] = (-e(0, 0) * c4 + e(0, 1) * c2 - e(0, 3) * c0) * k;
  r[2][2] = (e(3, 0) * s4 - e(3, 1) * s2 + e(3, 3) * s0) * k;
  r[2][3] = (-e(2, 0) * s4 + e(2, 1) * s2 - e(2, 3) * s0) * k;
  r[3][0] = (-e(1, 0) * c3 + e(1, 1) * c1 - e(1, 2) * c0) * k;
  r[3][1] = (e(0, 0) * c3 - e(0, 1) * c1 + e(0, 2) * c0) * k;
  r[3][2] = (-e(3, 0) * s3 + e(3, 1) * s1 - e(3, 2) * s0) * k;
  r[3][3] = (e(2, 0) * s3 - e(2, 1) * s1 + e(2, 2) * s0) * k;
  Mat4 out{};
  for (int row = 0; row < 4; ++row)
    for (int c = 0; c < 4; ++c) out[4 * c + row] = static_cast<float>(r[row][c]);
  return out;
}

// The axis must have length 1, or the result is not a unit quaternion, which rotate and rotation
// rely on. Half angles are used because rotating applies the quaternion twice.
Quat quat_axis_angle(const Vec3& axis, float angle) {
  const float s = std::sin(angle / 2);
  return {axis[0] * s, axis[1] * s, axis[2] * s, std::cos(angle / 2)};
}

Quat quat_mul(const Quat& a, const Quat& b) {
  return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
          a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
          a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
          a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

// Expands q·v·q⁻¹ for a unit q into two cross products. A quarter turn about z takes (1, 0, 0) to
// (0, 1, 0): t is (0, 1.414, 0), its w share adds (0, 1, 0), and the last cross product cancels
// the 1 in x.
Vec3 rotate(const Quat& q, const Vec3& v) {
  const Vec3 u{q[0], q[1], q[2]};
  const Vec3 t = scale(cross(u, v), 2);
  return add(add(v, scale(t, q[3])), cross(u, t));
}

// Gives the same turn as rotate for a unit q. The entries are listed column by column, so each
// group of four is where an axis lands.
Mat4 rotation(const Quat& q) {
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  return {1 - 2 * (y * y + z * z),
          2 * (x * y + w * z),
          2 * (x * z - w * y),
          0,
          2 * (x * y - w * z),
          1 - 2 * (x * x + z * z),
          2 * (y * z + w * x),
          0,
          2 * (x * z + w * y),
          2 * (y * z - w * x),
          1 - 2 * (x * x + y * y),
          0,
          0,
          0,
          0,
          1};
}

}  // namespace client::math
