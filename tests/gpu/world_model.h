// What the world shader's GPU tests share: processor models of its lattice hash and value
// noise, written from their formulas.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>

#include "client/render/device.h"
#include "client/render/gpu/gpu.h"

namespace gpu_test::world_model {

/// 0..1 from an integer lattice point (wrapping 32-bit arithmetic).
inline float lattice_hash(std::int32_t i, std::int32_t j, std::int32_t k) {
  std::uint32_t h = std::uint32_t(i) * 0x9E3779B9u;
  h = (h ^ (std::uint32_t(j) * 0x85EBCA6Bu)) * 0xC2B2AE35u;
  h = (h ^ (std::uint32_t(k) * 0x27D4EB2Fu)) * 0x165667B1u;
  h ^= h >> 15;
  h *= 0x2545F491u;
  h ^= h >> 13;
  return float(h & 0xFFFFFFu) / 16777215.0f;
}

inline float blend(float a, float b, float t) {
  return a + (b - a) * t;
}

/// Trilinear value noise of the hash lattice with the quintic fade, x first, then y, then z.
inline float value_noise(float x, float y, float z) {
  const float base[3] = {std::floor(x), std::floor(y), std::floor(z)};
  const float v[3] = {x, y, z};
  float w[3];
  for (int a = 0; a < 3; ++a) {
    const float f = v[a] - base[a];
    w[a] = f * f * f * (f * (f * 6.0f - 15.0f) + 10.0f);
  }
  const auto h = [&](int dx, int dy, int dz) {
    return lattice_hash(std::int32_t(base[0]) + dx, std::int32_t(base[1]) + dy,
                        std::int32_t(base[2]) + dz);
  };
  const float x00 = blend(h(0, 0, 0), h(1, 0, 0), w[0]);
  const float x10 = blend(h(0, 1, 0), h(1, 1, 0), w[0]);
  const float x01 = blend(h(0, 0, 1), h(1, 0, 1), w[0]);
  const float x11 = blend(h(0, 1, 1), h(1, 1, 1), w[0]);
  return blend(blend(x00, x10, w[1]), blend(x01, x11, w[1]), w[2]);
}

}  // namespace gpu_test::world_model
